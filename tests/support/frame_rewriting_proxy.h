#pragma once
// A relay in the middle: a TLS WebSocket server on 127.0.0.1 with the test CA's
// server certificate, in front of the real relay. Every client connection gets
// its own connection to the relay; each text frame goes through `rewrite` on
// its way, which may change or drop it (the hostile relay a test plays).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QWebSocket>
#include <QWebSocketServer>

namespace vesparo::test {

class FrameRewritingProxy {
public:
    enum class Toward { Relay, Client };
    // The frame to pass on, or nullopt to drop it.
    using Rewrite = std::function<std::optional<QString>(Toward, const QString&)>;

    // `certs`: the folder with server.pem, server.key and ca.pem of the test CA.
    FrameRewritingProxy(std::string relay_url, const std::filesystem::path& certs);
    ~FrameRewritingProxy();
    FrameRewritingProxy(const FrameRewritingProxy&) = delete;
    FrameRewritingProxy& operator=(const FrameRewritingProxy&) = delete;

    std::string url() const; // wss://127.0.0.1:port

    // Set or replaced at any time; empty passes every frame unchanged.
    Rewrite rewrite;
    // Frames the rewrite changed or dropped so far.
    int rewritten() const { return rewritten_; }

private:
    struct Link {
        QWebSocket* client = nullptr; // owned by the server's parent chain: deleted here
        std::unique_ptr<QWebSocket> relay;
        std::vector<QString> waiting; // from the client before the relay link opened
        bool relay_open = false;
    };

    void accept(QWebSocket* client);
    void pass(Link& link, Toward toward, const QString& frame);
    void drop(Link* link);

    std::string relay_url_;
    std::filesystem::path ca_file_;
    std::unique_ptr<QWebSocketServer> server_;
    std::vector<std::unique_ptr<Link>> links_;
    int rewritten_ = 0;
};

} // namespace vesparo::test
