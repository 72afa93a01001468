// Calls between vesparo-cli and headless Chromium, in both roles. The CLI signs in
// at the real relay as usual; the descriptions travel over the CLI's standard input
// and output (VESPARO_TEST_SIGNAL_STDIO) and over the standard input and output of
// chromium_peer.mjs, which drives Chromium through playwright-core. Run by
// scripts/call-test-env.sh inside a loopback-only network namespace with PulseAudio
// null sinks and a local STUN server.
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "call_description.h"
#include "cli_process.h"
#include "e2e_support.h"
#include "test_support.h"

namespace vesparo::test {
namespace {

constexpr double OUR_TONE_HZ = 440.0;
constexpr double CHROMIUM_TONE_HZ = 660.0;
constexpr int WIDTH = 320;
constexpr int HEIGHT = 240;
const char* const CHROMIUM_PEER = "chromium";

// A child process that prints JSON lines, with every line read so far and the
// time the test first saw it.
struct JsonLineProcess {
    std::unique_ptr<QProcess> proc;
    std::string pending;
    std::string err;
    std::string text; // standard output lines that are not JSON (console lines)
    std::vector<Json> events;
    std::vector<qint64> seen_ms;
    const QElapsedTimer* clock = nullptr;

    void poll() {
        pending += proc->readAllStandardOutput().toStdString();
        err += proc->readAllStandardError().toStdString();
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, nl);
            const Json j = Json::parse(line, nullptr, false);
            pending.erase(0, nl + 1);
            if (j.is_object()) {
                events.push_back(j);
                seen_ms.push_back(clock->elapsed());
            } else {
                text += line + "\n";
            }
        }
    }
    // Index of the first event named `event` whose members include `with`, or -1.
    int find(const std::string& event, const Json& with = Json::object()) {
        poll();
        for (size_t i = 0; i < events.size(); ++i) {
            bool all = events[i].value("event", "") == event;
            for (const auto& [k, v] : with.items()) {
                all = all && events[i].contains(k) && events[i][k] == v;
            }
            if (all) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    // Waits for the event (or the end of the process); its index or -1.
    int wait_for(const std::string& event, const Json& with, std::chrono::milliseconds limit) {
        testing_support::run_until([&] { return find(event, with) >= 0 || !running(); }, limit);
        return find(event, with);
    }
    void write_line(const Json& line) {
        proc->write(QByteArray::fromStdString(line.dump() + "\n"));
    }
    bool running() const { return proc->state() != QProcess::NotRunning; }
    bool finished(std::chrono::milliseconds limit) {
        const bool done = testing_support::run_until(
            [&] {
                poll();
                return !running();
            },
            limit);
        poll();
        return done;
    }
};

enum class Caller { Chromium, Us };
// How Chromium ends the call: closing the data channel first (our hang-up signal
// between browser and us), or closing its peer connection alone.
enum class Ending { HangUp, CloseOnly };
// How long our side may take to notice a peer that closed without a word: the
// silence limit (PEER_SILENCE_TIMEOUT, 5 s) with room for a loaded machine.
constexpr auto LOST_PEER_LIMIT = 15s;

class ChromiumInterop : public TempHomeTest {
protected:
    void SetUp() override {
        if (std::getenv("VESPARO_CALL_ENV") == nullptr) {
            GTEST_SKIP() << "needs scripts/call-test-env.sh (network namespace, PulseAudio, STUN)";
        }
        TempHomeTest::SetUp();
        ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium"))
            << "Debian's chromium package is missing: run scripts/install-deps.sh";
        ASSERT_TRUE(std::filesystem::exists(std::string(VESPARO_INTEROP_DIR) +
                                            "/node_modules/playwright-core/package.json"))
            << "playwright-core is missing: run scripts/install-deps.sh (npm ci in tests/interop)";
        clock_.start();
        relay_ = std::make_unique<RelayProcess>(home / "relay.db");
    }
    void TearDown() override {
        for (JsonLineProcess* p : {&chromium_, &cli_}) {
            if (p->proc && p->running()) {
                p->proc->kill();
                p->proc->waitForFinished(5000);
            }
        }
        relay_.reset();
        if (std::getenv("VESPARO_CALL_ENV") != nullptr) {
            TempHomeTest::TearDown();
        }
    }

    void start_chromium(Caller caller) {
        const std::filesystem::path work = home / "chromium";
        std::filesystem::create_directories(work);
        chromium_.clock = &clock_;
        chromium_.proc = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(work.string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((work / "config").string()));
        env.insert("XDG_CACHE_HOME", QString::fromStdString((work / "cache").string()));
        env.insert("PULSE_SINK", "drain");
        chromium_.proc->setProcessEnvironment(env);
        chromium_.proc->start("node",
                              {QString(VESPARO_INTEROP_DIR) + "/chromium_peer.mjs", "--role",
                               caller == Caller::Chromium ? "caller" : "callee", "--work",
                               QString::fromStdString(work.string()), "--tone-hz",
                               QString::number(CHROMIUM_TONE_HZ), "--width", QString::number(WIDTH),
                               "--height", QString::number(HEIGHT)});
        ASSERT_TRUE(chromium_.proc->waitForStarted(10000));
    }

    void start_cli(Caller caller) {
        CliPlace place{home, relay_->url(), relay_->ca_file()};
        const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
        place.env = {
            {"VESPARO_TEST_SIGNAL_STDIO", "1"},
            {"VESPARO_TEST_ICE_ADDRESS", "127.0.0.1"},
            {"PULSE_SINK", "drain"},
            // Under the sanitizers: the slow unwinder on every allocation would make
            // the media pipelines too slow for real-time calls.
            {"ASAN_OPTIONS",
             system.value("ASAN_OPTIONS").toStdString() + ":fast_unwind_on_malloc=1"},
            {"LSAN_OPTIONS", std::string("suppressions=") + VESPARO_CLI_LSAN_SUPP},
        };
        QStringList command = {
            "--audio-source", QString("lavfi:sine=frequency=%1:sample_rate=48000").arg(OUR_TONE_HZ),
            "--video-source", QString("lavfi:testsrc=size=%1x%2:rate=30").arg(WIDTH).arg(HEIGHT),
            "--seconds",      "40"};
        command =
            (caller == Caller::Us ? QStringList{"call", CHROMIUM_PEER} : QStringList{"answer"}) +
            command;
        cli_.clock = &clock_;
        cli_.proc = vesparo::test::start_cli(place, "ours", "--signup", command);
    }

    // Hands the description Chromium printed to the CLI.
    bool chromium_to_cli(const char* type) {
        const int at = chromium_.wait_for(type, Json::object(), 30s);
        if (at < 0) {
            return false;
        }
        const std::string sdp = chromium_.events[at]["sdp"];
        cli_.write_line({{"kind", type},
                         {"from", CHROMIUM_PEER},
                         {"payload", write_call_payload({sdp, type, std::nullopt})}});
        return true;
    }

    // Hands the description the CLI printed to Chromium.
    bool cli_to_chromium(const char* type) {
        const int at = cli_.wait_for("signal", {{"kind", type}, {"to", CHROMIUM_PEER}}, 30s);
        if (at < 0) {
            return false;
        }
        const CallDescriptionPayload payload =
            read_call_payload(cli_.events[at]["payload"].get<std::string>());
        EXPECT_EQ(payload.type, type);
        // What other stacks need of ours, as it was sent (candidates included).
        for (const char* line : {"a=rtpmap:111 OPUS/48000/2\r\n", "a=msid:", "a=candidate:"}) {
            EXPECT_NE(payload.sdp.find(line), std::string::npos) << line << "\n" << payload.sdp;
        }
        chromium_.write_line({{"type", type}, {"sdp", payload.sdp}});
        return true;
    }

    // Places the call in the given direction, lets media flow, and has Chromium
    // hang up; checks what each side received.
    void call(Caller caller, Ending ending = Ending::HangUp) {
        start_chromium(caller);
        const int ready = chromium_.wait_for("ready", Json::object(), 40s);
        ASSERT_GE(ready, 0) << chromium_.err;
        std::cout << "[figure] Chromium launched with its fake devices in "
                  << chromium_.events[ready]["launch_ms"] << " ms" << std::endl;
        // Started only now, so that the test sees its lines as they come.
        start_cli(caller);
        if (caller == Caller::Chromium) {
            ASSERT_GE(cli_.wait_for("ready", Json::object(), 30s), 0) << cli_.err;
            chromium_.write_line({{"type", "call"}});
            ASSERT_TRUE(chromium_to_cli("offer")) << chromium_.err;
            ASSERT_TRUE(cli_to_chromium("answer")) << cli_.err;
        } else {
            ASSERT_TRUE(cli_to_chromium("offer")) << cli_.err;
            ASSERT_TRUE(chromium_to_cli("answer")) << chromium_.err;
        }
        const int connected = cli_.wait_for("state", {{"state", "connected"}}, 20s);
        ASSERT_GE(connected, 0) << cli_.err << chromium_.err;
        ASSERT_GE(cli_.wait_for("track", {{"kind", "video"}}, 10s), 0) << cli_.err;
        // Media both ways for a while.
        testing_support::run_until([] { return false; }, 4s);
        chromium_.write_line({{"type", ending == Ending::HangUp ? "finish" : "drop"}});
        const int report = chromium_.wait_for("report", Json::object(), 20s);
        ASSERT_GE(report, 0) << chromium_.err;
        check_chromium_received(chromium_.events[report]);
        if (ending == Ending::CloseOnly) {
            expect_lost_peer_noticed();
            chromium_.write_line({{"type", "finish"}});
        }
        // Chromium's hang-up reaches us through the closed data channel.
        ASSERT_TRUE(cli_.finished(20s)) << cli_.err;
        EXPECT_EQ(cli_.proc->exitCode(), 0) << cli_.err;
        check_we_received();
        ASSERT_TRUE(chromium_.finished(20s)) << chromium_.err;
        EXPECT_EQ(chromium_.proc->exitCode(), 0) << chromium_.err;
        print_figures(caller, chromium_.events[report], connected);
    }

    // Chromium closed its peer connection and said nothing: our side ends the call
    // on the silence, within its limit, and says why.
    void expect_lost_peer_noticed() {
        const int dropped = chromium_.wait_for("dropped", Json::object(), 10s);
        ASSERT_GE(dropped, 0) << chromium_.err;
        ASSERT_TRUE(cli_.finished(LOST_PEER_LIMIT)) << cli_.err;
        const int lost = cli_.find("state", {{"state", "disconnected"}});
        ASSERT_GE(lost, 0) << cli_.err;
        std::cout << "[figure] Chromium's silent close -> our call ended after "
                  << cli_.seen_ms[lost] - chromium_.seen_ms[dropped] << " ms" << std::endl;
        EXPECT_NE((cli_.text + cli_.err).find("the connection is lost"), std::string::npos)
            << cli_.text << cli_.err;
    }

    void check_chromium_received(const Json& r) {
        SCOPED_TRACE("what Chromium received: " + r.dump());
        EXPECT_NE(std::find(r["states"].begin(), r["states"].end(), "connected"),
                  r["states"].end());
        EXPECT_NEAR(r["audio_peak_hz"].get<double>(), OUR_TONE_HZ, 10.0);
        EXPECT_GT(r["audio_blocks"].get<int>(), 10);
        EXPECT_EQ(r["video_width"], WIDTH);
        EXPECT_EQ(r["video_height"], HEIGHT);
        EXPECT_GT(r["video_frames"].get<int>(), 30);
    }

    void check_we_received() {
        ASSERT_FALSE(cli_.events.empty());
        const Json& s = cli_.events.back();
        SCOPED_TRACE("what we received: " + s.dump());
        ASSERT_EQ(s["event"], "summary");
        EXPECT_NEAR(s["audio_peak_hz"].get<double>(), CHROMIUM_TONE_HZ, 5.0);
        EXPECT_EQ(s["audio_rate"], 48000);
        EXPECT_GT(s["audio_frames"].get<int>(), 50);
        EXPECT_EQ(s["video_width"], WIDTH);
        EXPECT_EQ(s["video_height"], HEIGHT);
        EXPECT_GT(s["video_frames"].get<int>(), 30);
        EXPECT_GE(cli_.find("state", {{"state", "disconnected"}}), 0) << cli_.err;
    }

    void print_figures(Caller caller, const Json& report, int connected) {
        std::cout << "[figure] Chromium connect time (from "
                  << (caller == Caller::Chromium ? "its offer" : "taking our offer")
                  << "): " << report["connect_ms"] << " ms, of which its ICE gathering "
                  << report["gather_ms"] << " ms" << std::endl;
        if (caller == Caller::Us) {
            const qint64 calling = cli_.seen_ms[cli_.find("calling")];
            std::cout << "[figure] our connect time as caller (from \"calling\", seen by the "
                         "test): "
                      << cli_.seen_ms[connected] - calling << " ms, of which until our offer "
                      << cli_.seen_ms[cli_.find("signal", {{"kind", "offer"}})] - calling << " ms"
                      << std::endl;
        } else {
            const int answer = cli_.find("signal", {{"kind", "answer"}});
            std::cout << "[figure] our connect time as callee (from our answer, seen by the "
                         "test): "
                      << cli_.seen_ms[connected] - cli_.seen_ms[answer] << " ms" << std::endl;
        }
    }

    QElapsedTimer clock_;
    std::unique_ptr<RelayProcess> relay_;
    JsonLineProcess chromium_;
    JsonLineProcess cli_;
};

TEST_F(ChromiumInterop, ChromiumCallsUsAndBothHearAndSeeEachOther) {
    call(Caller::Chromium);
}

TEST_F(ChromiumInterop, WeCallChromiumAndBothHearAndSeeEachOther) {
    call(Caller::Us);
}

TEST_F(ChromiumInterop, ChromiumClosingItsConnectionSilentlyEndsOurCall) {
    call(Caller::Us, Ending::CloseOnly);
}

} // namespace
} // namespace vesparo::test
