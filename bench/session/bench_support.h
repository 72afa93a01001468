#pragma once
// What the session benchmarks share: a relay process on loopback (TLS) and a
// task run to its end on the event loop.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <unistd.h>

#include <QProcess>
#include <QTcpServer>

#include <qcoro/qcorotask.h>

#include "event_wait.h"
#include "port_wait.h"

namespace vesparo::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesparo::test::wait_until;

// A fresh temporary folder made HOME, so the bench's clients keep their files
// there; nothing when it cannot be made.
inline std::optional<fs::path> fresh_home(const std::string& name) {
    std::string tmpl = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        return std::nullopt;
    }
    ::setenv("HOME", tmpl.c_str(), 1);
    return fs::path(tmpl);
}

template <class T> T run(QCoro::Task<T> task) {
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    [](QCoro::Task<T> t, bool& d, std::exception_ptr& e, auto& v) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
            } else {
                v = co_await std::move(t);
            }
        } catch (...) {
            e = std::current_exception();
        }
        d = true;
    }(std::move(task), done, error, value);
    if (!wait_until([&] { return done; }, 120s)) {
        throw std::runtime_error("task did not finish");
    }
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*value);
    }
}

class Relay {
public:
    Relay(const fs::path& dir) : dir_(dir) {
        QProcess certs;
        certs.start("bash", {VESPARO_MAKE_CERTS, QString::fromStdString((dir / "certs").string())});
        if (!certs.waitForFinished(30000) || certs.exitCode() != 0) {
            throw std::runtime_error("make-certs.sh failed");
        }
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port_ = probe.serverPort();
        probe.close();
        start();
        ::setenv("SSL_CERT_FILE", (dir / "certs/ca.pem").c_str(), 1);
    }
    ~Relay() { stop(); }

    // Same port, same database.
    void start() {
        const fs::path& dir = dir_;
        proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc_.setStandardOutputFile(QProcess::nullDevice());
        // Limits raised for bulk traffic from one connection and for many
        // users signing up from one address (a group of 50); durability as in normal use
        // (full sync).
        proc_.start(VESPARO_RELAY_BIN,
                    {"--listen", QString("127.0.0.1:%1").arg(port_), "--cert",
                     QString::fromStdString((dir / "certs/server.pem").string()), "--key",
                     QString::fromStdString((dir / "certs/server.key").string()), "--db",
                     QString::fromStdString((dir / "relay.db").string()), "--max-queued", "100000",
                     "--max-queued-per-sender", "100000", "--max-requests-per-second", "1000000",
                     "--max-connections-per-address", "1000", "--max-registrations-per-address",
                     "1000"});
        if (!proc_.waitForStarted(10000)) {
            throw std::runtime_error("relay did not start");
        }
        if (!vesparo::test::wait_for_port(static_cast<uint16_t>(port_))) {
            throw std::runtime_error("relay is not listening");
        }
    }
    void stop() {
        if (proc_.state() == QProcess::NotRunning) {
            return;
        }
        proc_.terminate();
        if (!proc_.waitForFinished(5000)) {
            proc_.kill();
            proc_.waitForFinished(5000);
        }
    }
    std::string url() const { return "wss://127.0.0.1:" + std::to_string(port_); }

private:
    fs::path dir_;
    int port_ = 0;
    QProcess proc_;
};

} // namespace vesparo::bench
