// A client process for the crash tests: it signs up or logs in, sends texts
// through the outbox and shows what arrives, one JSON line per event on
// standard output, and can kill itself (SIGKILL, nothing cleaned up) right
// after a send or right after a text was shown.
//
//   outbox-client URL USER (signup|login) [--send PEER TEXT]... [--echo]
//                 [--die-after-send] [--die-after-receive] [--until-sent] [--run-ms N]
//
// Lines: {"ready":true} once connected, {"shown":TEXT,"from":PEER},
// {"sent":ID}, {"failed":ID,"reason":TEXT}, {"undecryptable":PEER}. Exits 0
// when --until-sent finds the outbox empty, or after --run-ms without it; 4
// when --until-sent ran out of time; 1 on a failure.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QTimer>

#include "detached.h"
#include "session.h"
#include "sodium_wrapper.h"

namespace {

using namespace vesparo;

struct Args {
    std::string url, user, mode;
    std::vector<std::pair<std::string, std::string>> sends;
    bool echo = false, die_after_send = false, die_after_receive = false, until_sent = false;
    int run_ms = 20'000;
};

void line(const nlohmann::ordered_json& j) {
    std::cout << j.dump() << std::endl;
}

[[noreturn]] void die() {
    std::cout.flush();
    ::raise(SIGKILL);
    std::abort();
}

Args parse(int argc, char** argv) {
    if (argc < 4) {
        throw Error("usage: outbox-client URL USER (signup|login) [options]");
    }
    Args a;
    a.url = argv[1];
    a.user = argv[2];
    a.mode = argv[3];
    for (int i = 4; i < argc; ++i) {
        const std::string o = argv[i];
        if (o == "--send" && i + 2 < argc) {
            a.sends.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (o == "--echo") {
            a.echo = true;
        } else if (o == "--die-after-send") {
            a.die_after_send = true;
        } else if (o == "--die-after-receive") {
            a.die_after_receive = true;
        } else if (o == "--until-sent") {
            a.until_sent = true;
        } else if (o == "--run-ms" && i + 1 < argc) {
            a.run_ms = std::stoi(argv[++i]);
        } else {
            throw Error("unknown option " + o);
        }
    }
    return a;
}

QCoro::Task<> run(GuiSession& s, const Args& a) {
    if (a.mode == "signup") {
        auto registration = s.setup_new_identity("pw-" + a.user);
        co_await s.connect();
        co_await s.register_device(registration);
    } else {
        s.unlock_existing_identity("pw-" + a.user);
        s.device_id = s.load_device_id();
        co_await s.connect();
    }
    line({{"ready", true}});
    for (const auto& [peer, text] : a.sends) {
        co_await s.send_to_peer(peer, text);
    }
    if (a.die_after_send && !a.sends.empty()) {
        die(); // the last text is stored and its frame handed to the socket
    }
    if (a.until_sent) {
        QTimer* poll = new QTimer(QCoreApplication::instance());
        QObject::connect(poll, &QTimer::timeout, [&s] {
            if (s.outbox_snapshot().empty()) {
                QCoreApplication::exit(0);
            }
        });
        poll->start(20);
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    vesparo::set_kdf_limits({1, 8u << 20});
    Args a;
    try {
        a = parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 2;
    }
    GuiSessionOptions o;
    o.relay_url = a.url;
    GuiSession s(a.user, false, o);
    s.on_message = [&](const std::string& peer, const std::string& text, bool mine) {
        if (mine) {
            return;
        }
        line({{"shown", text}, {"from", peer}});
        if (a.echo) {
            // Runs to its write at once: the peer's session exists.
            run_detached(s.send_to_peer(peer, "echo: " + text), "echo");
        }
        if (a.die_after_receive) {
            die(); // shown, not yet stored or acked
        }
    };
    s.on_undecryptable = [](const std::string& peer) { line({{"undecryptable", peer}}); };
    s.on_delivery = [](const DeliveryUpdate& u) {
        if (u.state == DeliveryState::Sent) {
            line({{"sent", u.id}});
        } else if (u.state == DeliveryState::Failed) {
            line({{"failed", u.id}, {"reason", u.reason}});
        }
    };
    QTimer::singleShot(0, [&] {
        [](GuiSession& session, const Args& args) -> QCoro::Task<> {
            try {
                co_await run(session, args);
            } catch (const std::exception& e) {
                std::cerr << "outbox-client: " << e.what() << std::endl;
                QCoreApplication::exit(1);
            }
        }(s, a);
    });
    // Listening ends well; waiting for the outbox in vain does not.
    QTimer::singleShot(a.run_ms, [&a] { QCoreApplication::exit(a.until_sent ? 4 : 0); });
    return app.exec();
}
