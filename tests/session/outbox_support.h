#pragma once
// Fixture of the outbox tests: the end-to-end fixture, a relay with chosen
// limits, delivery updates recorded per session, and client processes that
// can be killed mid-way (tests/session/outbox_client_main.cpp).
#include <QProcess>
#include <QProcessEnvironment>

#include "e2e_support.h"

namespace vesparo::test {

struct Deliveries {
    std::vector<OutgoingText> queued;
    std::vector<DeliveryUpdate> updates;

    std::vector<DeliveryState> states_of(const std::string& id) const {
        std::vector<DeliveryState> out;
        for (const auto& u : updates) {
            if (u.id == id) {
                out.push_back(u.state);
            }
        }
        return out;
    }
    size_t count(DeliveryState state) const {
        return static_cast<size_t>(std::count_if(updates.begin(), updates.end(),
                                                 [&](const auto& u) { return u.state == state; }));
    }
};

inline void track(GuiSession& s, Deliveries& d) {
    s.on_outgoing = [&d](const OutgoingText& t) { d.queued.push_back(t); };
    s.on_delivery = [&d](const DeliveryUpdate& u) { d.updates.push_back(u); };
}

// What a client process printed, and how it ended.
struct ClientRun {
    bool crashed = false; // killed (by itself or by the test)
    int exit_code = -1;
    std::vector<Json> lines;

    std::vector<std::string> values(const char* key) const {
        std::vector<std::string> out;
        for (const Json& l : lines) {
            if (l.contains(key)) {
                out.push_back(l.at(key).is_string() ? l.at(key).get<std::string>() : "");
            }
        }
        return out;
    }
};

class OutboxTest : public E2eTest {
protected:
    // The relay again, on a fresh database, with further options.
    void use_relay(const QStringList& extra) {
        relay_.reset();
        fs::remove(home / "relay.db");
        relay_ = std::make_unique<RelayProcess>(home / "relay.db", extra);
    }

    // Log-in with the delivery hooks in place before the stored outbox goes out.
    GuiSession& login_tracked(const std::string& id, Inbox* inbox, Deliveries& d) {
        auto s = std::make_unique<GuiSession>(id, false, options());
        s->unlock_existing_identity("pw-" + id);
        s->device_id = s->load_device_id();
        if (inbox != nullptr) {
            attach(*s, *inbox);
        }
        track(*s, d);
        run_task(s->connect());
        sessions_.push_back(std::move(s));
        return *sessions_.back();
    }

    // Runs outbox-client; `kill_when` is asked after every line and kills the
    // process (SIGKILL) when it says so.
    ClientRun run_client(const std::string& user, const QStringList& args,
                         const std::function<bool(const ClientRun&)>& kill_when = {},
                         std::chrono::milliseconds limit = 40s) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home.string()));
        env.insert("SSL_CERT_FILE", QString::fromStdString(relay_->ca_file().string()));
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(VESPARO_OUTBOX_CLIENT_BIN,
                QStringList{QString::fromStdString(relay_->url()), QString::fromStdString(user)} +
                    args);
        ClientRun run;
        if (!p.waitForStarted(10000)) {
            ADD_FAILURE() << "outbox-client did not start";
            return run;
        }
        QByteArray pending;
        bool killed = false;
        const bool ended = wait_until(
            [&] {
                pending += p.readAllStandardOutput();
                for (qsizetype nl; (nl = pending.indexOf('\n')) >= 0;) {
                    const std::string text = pending.left(nl).toStdString();
                    pending.remove(0, nl + 1);
                    if (!text.starts_with('{')) {
                        continue; // a log line of the session
                    }
                    run.lines.push_back(Json::parse(text));
                    if (!killed && kill_when && kill_when(run)) {
                        p.kill();
                        killed = true;
                    }
                }
                return p.state() == QProcess::NotRunning;
            },
            limit);
        if (!ended) {
            ADD_FAILURE() << "outbox-client did not end";
            p.kill();
            p.waitForFinished(5000);
        }
        run.crashed = p.exitStatus() == QProcess::CrashExit;
        run.exit_code = p.exitCode();
        return run;
    }
};

} // namespace vesparo::test
