/*
 * Runs command-line peers as child processes and turns each line of their standard output into a
 * JSON event that tests can search. The fixture starts a relay, then launches peers with its
 * address and CA file, so a relay that is to be replaced must be replaced before the first peer
 * starts. Nothing is read in the background: events appear only when a peer is polled, which
 * searches do themselves and the waiting helpers do repeatedly. Peers of one test share a home
 * directory and live until teardown.
 */
#pragma once
// Two or more vesparo-cli processes in calls through a relay started by the test,
// inside scripts/call-test-env.sh (network namespace, PulseAudio, STUN).
#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "test_support.h"

namespace vesparo::test {

// One vesparo-cli process and the JSON events it printed so far.
struct CliPeer {
    std::unique_ptr<QProcess> proc;
    std::string pending;
    std::vector<Json> events;
    std::string err;

    // Takes what has arrived without waiting. A partial line stays in `pending`: after
    // `{"event":"rea` no event is added until a later call brings the rest and its newline.
    void poll() {
        pending += proc->readAllStandardOutput().toStdString();
        err += proc->readAllStandardError().toStdString();
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // With exceptions off, a bad line yields a discarded value, which fails the test but
            // lets the later lines be read.
            const Json j = Json::parse(line, nullptr, false);
            EXPECT_FALSE(j.is_discarded()) << "not a JSON line on standard output: " << line;
            if (!j.is_discarded()) {
                events.push_back(j);
            }
        }
    }
    // Index of the first event named `event` whose members include `with`, or -1.
    int find(const std::string& event, const Json& with = Json::object()) {
        // Events are only appended, so an index stays valid and tests compare indexes to check
        // order.
        poll();
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i].value("event", "") != event) {
                continue;
            }
            bool all = true;
            for (const auto& [k, v] : with.items()) {
                // The `contains` check comes first because `[]` on a mutable object would insert
                // the absent key as null.
                all = all && events[i].contains(k) && events[i][k] == v;
            }
            if (all) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    bool has(const std::string& event, const Json& with = Json::object()) {
        return find(event, with) >= 0;
    }
    bool running() const { return proc->state() != QProcess::NotRunning; }
    // Does not poll and needs at least one event. A later poll that adds events can invalidate the
    // reference.
    const Json& last() const { return events.back(); }
};

class CliCallTest : public TempHomeTest {
protected:
    void SetUp() override {
        if (std::getenv("VESPARO_CALL_ENV") == nullptr) {
            GTEST_SKIP() << "needs scripts/call-test-env.sh (network namespace, PulseAudio, STUN)";
        }
        TempHomeTest::SetUp();
        relay_ = std::make_unique<RelayProcess>(home / "relay.db");
    }
    void TearDown() override {
        for (auto& p : peers_) {
            if (p->running()) {
                p->proc->kill();
                p->proc->waitForFinished(5000);
            }
        }
        peers_.clear();
        relay_.reset();
        // GoogleTest calls TearDown even after a skip in SetUp; the base SetUp has not run then.
        if (std::getenv("VESPARO_CALL_ENV") != nullptr) {
            TempHomeTest::TearDown();
        }
    }

    CliPeer& start(const std::string& user, const QStringList& command,
                   const std::map<QString, QString>& extra_env = {},
                   const char* mode = "--signup") {
        auto peer = std::make_unique<CliPeer>();
        peer->proc = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home.string()));
        env.insert("VESPARO_TEST_KDF_LIMITS", "1");
        // Derived from the name alone, so a second start of the same user with "--login" presents
        // the same passphrase.
        env.insert("VESPARO_PASSPHRASE", QString::fromStdString("pw-" + user));
        env.insert("VESPARO_TEST_ICE_ADDRESS", "127.0.0.1");
        // Some tests set this in their own process, and the child would inherit it; it gets the
        // relay's CA through --ca.
        env.remove("SSL_CERT_FILE");
        // Under the sanitizers: the slow unwinder on every allocation would make the
        // media pipelines too slow for real-time calls.
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":fast_unwind_on_malloc=1");
        env.insert("LSAN_OPTIONS", QString("suppressions=") + VESPARO_CLI_LSAN_SUPP);
        // Applied last, so a test can override the defaults above.
        for (const auto& [k, v] : extra_env) {
            env.insert(k, v);
        }
        peer->proc->setProcessEnvironment(env);
        QStringList args = {"--relay", QString::fromStdString(relay_->url()),
                            "--ca",    QString::fromStdString(relay_->ca_file().string()),
                            "--user",  QString::fromStdString(user),
                            mode};
        args += command;
        peer->proc->start(VESPARO_CLI_BIN, args);
        EXPECT_TRUE(peer->proc->waitForStarted(10000));
        peers_.push_back(std::move(peer));
        return *peers_.back();
    }

    // "answer" that is registered and waiting for an offer.
    CliPeer& answerer(const std::string& user, const QStringList& options,
                      const std::map<QString, QString>& extra_env = {},
                      const char* mode = "--signup") {
        CliPeer& p = start(user, QStringList{"answer"} + options, extra_env, mode);
        // An early exit also ends the wait, hence the second check that the peer still runs.
        const bool ready =
            testing_support::run_until([&] { return p.has("ready") || !p.running(); }, 30s);
        EXPECT_TRUE(ready && p.running()) << p.err;
        return p;
    }

    bool finished(CliPeer& p, std::chrono::milliseconds limit) {
        const bool done = testing_support::run_until(
            [&] {
                p.poll();
                return !p.running();
            },
            limit);
        // Output may arrive between the last poll and the exit being seen.
        p.poll();
        return done;
    }

    std::unique_ptr<RelayProcess> relay_;
    // Held by pointer so that references returned by `start` survive growth of the vector.
    std::vector<std::unique_ptr<CliPeer>> peers_;
};

inline bool connected_state(CliPeer& p) {
    return p.has("state", {{"state", "connected"}});
}

} // namespace vesparo::test
