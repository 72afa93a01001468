#pragma once
// --metrics HOST:PORT: a small plain-HTTP endpoint for health checks (/health) and
// Prometheus-style scraping (/metrics). It serves what render() returns; requests are
// bounded in size and time, and anything else gets 404.
#include <QObject>
#include <QTcpServer>

#include <functional>
#include <string>

namespace vesparo {

class MetricsEndpoint : public QObject {
public:
    explicit MetricsEndpoint(std::function<std::string()> render);
    // Throws Error when the address cannot be listened on.
    void listen(const std::string& host, uint16_t port);
    uint16_t port() const { return server_.serverPort(); }

private:
    void on_connection();
    void answer(QTcpSocket* sock);

    std::function<std::string()> render_;
    QTcpServer server_;
};

} // namespace vesparo
