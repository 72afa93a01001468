// vesparo-relay: the relay server. See --help for the options.
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <iostream>
#include <sys/socket.h>
#include <unistd.h>

#include "relay_config.h"
#include "relay_server.h"
#include "relay_store.h"

namespace {

// The handler writes to [0] and the event loop watches [1].
int g_signal_fds[2] = {-1, -1};

void on_signal(int) {
    char b = 1;
    // Only async-signal-safe work here; the event loop does the rest.
    [[maybe_unused]] ssize_t n = ::write(g_signal_fds[0], &b, 1);
}

} // namespace

// Exit codes: 2 for bad arguments, 1 for a failure while starting or running, 0 for a normal stop
// or when the arguments leave nothing to run.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::vector<std::string> args(argv, argv + argc);
    std::optional<vesparo::RelayConfig> cfg;
    try {
        cfg = vesparo::parse_relay_args(args);
    } catch (const vesparo::UsageError& e) {
        std::cerr << "vesparo-relay: " << e.what() << "\nTry 'vesparo-relay --help'.\n";
        return 2;
    }
    if (!cfg)
        return 0;

    try {
        // Declared before the server, which holds a plain pointer to it: destruction runs in
        // reverse, so the store goes last.
        auto store = vesparo::open_relay_store(cfg->db_file, cfg->sync);
        vesparo::RelayServer server(*cfg, store.get());
        server.start();

        // The pair must exist before the handlers are installed, or an early signal would write to
        // descriptor -1.
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signal_fds) != 0)
            throw vesparo::Error("cannot create the signal pipe");
        QSocketNotifier notifier(g_signal_fds[1], QSocketNotifier::Read);
        // Runs in the event loop, where streams and Qt calls are allowed. Reading the byte keeps
        // the notifier from firing again for the same signal.
        QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
            char b;
            [[maybe_unused]] ssize_t n = ::read(g_signal_fds[1], &b, 1);
            std::cout << "[relay] stopping" << std::endl;
            app.quit();
        });
        // A signal that lands before app.exec() is not lost: its byte waits in the socket until
        // the loop starts.
        std::signal(SIGTERM, on_signal);
        std::signal(SIGINT, on_signal);

        std::cout << "[relay] listening on " << cfg->host << ":" << server.port() << " ("
                  << (cfg->tls() ? "wss" : "ws") << (cfg->echo ? ", echo enabled" : "")
                  << (cfg->turn.enabled()
                          ? ", " + std::to_string(cfg->turn.urls.size()) + " TURN server(s)"
                          : std::string())
                  << "), database "
                  // A URI may carry a password: only its kind is logged.
                  << (vesparo::is_postgres_uri(cfg->db_file) ? "PostgreSQL" : cfg->db_file)
                  << std::endl;
        // Port 0 means there is no metrics listener to announce.
        if (server.metrics_port() != 0)
            std::cout << "[relay] metrics on " << cfg->metrics_host << ":" << server.metrics_port()
                      << std::endl;
        // Blocks until quit(); the shutdown then runs while the store is still alive.
        app.exec();
        server.shutdown();
        std::cout << "[relay] stopped" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "vesparo-relay: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
