// A whole call between two desktop client processes through the real relay,
// inside the call test network (loopback only, local STUN, PulseAudio null sinks).
#include "call_pair.h"
#include "desktop_harness.h"

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vesparo::test {
namespace {

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool has_ending(const std::vector<std::string>& lines, const std::string& prefix,
                const std::string& suffix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind(prefix, 0) == 0 && l.size() >= suffix.size() &&
               l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += "  " + l + "\n";
    }
    return out;
}

TEST(DesktopCall, TwoClientsConnectShowVideoAndHangUp) {
    if (!std::getenv("VESPARO_CALL_ENV")) {
        GTEST_SKIP() << "needs scripts/call-test-env.sh (network namespace, PulseAudio, STUN)";
    }
    DesktopEnv& env = desktop_env();
    const std::string alice = fresh_id("caller");
    const std::string bob = fresh_id("callee");
    const CallPairResult r = run_call_pair(env.proxy->url(), alice, bob);
    const std::string report = "caller:\n" + joined(r.caller_lines) + "callee:\n" +
                               joined(r.callee_lines) + "caller console:\n" + r.caller_console +
                               "callee console:\n" + r.callee_console;
    ASSERT_EQ(r.failed_step, "") << report;

    // The caller's window went from "Ready to call" through "Calling..."; the
    // callee's opened on the offer with "Incoming call..." and went on from "Accept".
    const std::string connected = "status Connected \u2705";
    for (const auto& [lines, first, second] :
         {std::tuple{&r.caller_lines, "status Ready to call", "status Calling..."},
          std::tuple{&r.callee_lines, "status Incoming call...", "status Connecting..."}}) {
        auto at = [&](const std::string& line) {
            return std::find(lines->begin(), lines->end(), line) - lines->begin();
        };
        EXPECT_LT(at(first), at(second)) << report;
        EXPECT_LT(at(second), at(connected)) << report;
        EXPECT_LT(at(connected), at("status Call ended")) << report;
    }
    // Both windows said so while they looked for devices, before anything else.
    for (const auto* lines : {&r.caller_lines, &r.callee_lines}) {
        const auto looking =
            std::find(lines->begin(), lines->end(), "status Looking for devices\u2026");
        const auto ready = std::find_if(lines->begin(), lines->end(), [](const std::string& l) {
            return l == "status Ready to call" || l == "status Incoming call...";
        });
        EXPECT_LT(looking - lines->begin(), ready - lines->begin()) << report;
    }
    // The event loop's longest stall from the button to the call's end: a figure,
    // not a limit.
    for (const auto& [name, lines] :
         {std::pair{"caller", &r.caller_lines}, std::pair{"callee", &r.callee_lines}}) {
        const auto stall = std::find_if(lines->begin(), lines->end(), [](const std::string& l) {
            return l.rfind("longest stall ", 0) == 0;
        });
        ASSERT_NE(stall, lines->end()) << report;
        std::printf("[figure] %s: %s\n", name, stall->c_str());
    }
    EXPECT_TRUE(has(r.caller_lines, "window Call with " + bob)) << report;
    EXPECT_TRUE(has(r.callee_lines, "window Call with " + alice)) << report;
    // The callee sees the caller's 16:9 video at 400x225, the caller the callee's
    // 4:3 video at 346x260.
    EXPECT_TRUE(has_ending(r.callee_lines, "frames ", " 400x225 visible")) << report;
    EXPECT_TRUE(has_ending(r.caller_lines, "frames ", " 346x260 visible")) << report;
    // The caller's window closed at once; the callee's stayed open, ended at once
    // and was told of the hang-up, also when the media link's close outran the
    // relay on loopback (its window then read "Connection lost" for a moment).
    EXPECT_TRUE(has(r.caller_lines, "closed")) << report;
    EXPECT_FALSE(has(r.callee_lines, "closed")) << report;
    EXPECT_NE(r.callee_console.find("[calling] " + alice + " ended the call\n"), std::string::npos)
        << report;
    const auto last_status =
        std::find_if(r.callee_lines.rbegin(), r.callee_lines.rend(),
                     [](const std::string& l) { return l.rfind("status ", 0) == 0; });
    EXPECT_TRUE(last_status != r.callee_lines.rend() && *last_status == "status Call ended")
        << report;
    const auto hangups = env.proxy->frames_of(alice, "rtc_hangup");
    ASSERT_EQ(hangups.size(), 1u) << report;
    EXPECT_EQ(hangups[0].value("payload", ""), R"({"reason":"ended"})");
    // The tone played on both sides.
    for (const std::string* console : {&r.caller_console, &r.callee_console}) {
        EXPECT_NE(console->find("[calling] audio playback started ("), std::string::npos) << report;
    }
    EXPECT_EQ(r.caller_exit, 0) << report;
    EXPECT_EQ(r.callee_exit, 0) << report;

    // The signals went through the relay: one offer, one answer.
    const auto offers = env.proxy->frames_of(alice, "rtc_offer");
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].value("to_user", ""), bob);
    const auto answers = env.proxy->frames_of(bob, "rtc_answer");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].value("to_user", ""), alice);
    // Both descriptions went out signed, and each side verified the other's.
    for (const Json* frame : {&offers[0], &answers[0]}) {
        EXPECT_TRUE(Json::parse(frame->value("payload", "{}")).contains("sig")) << *frame;
    }
    EXPECT_NE(r.callee_console.find("[calling] offer from " + alice + ": verified\n"),
              std::string::npos)
        << report;
    EXPECT_NE(r.caller_console.find("[calling] answer from " + bob + ": verified\n"),
              std::string::npos)
        << report;
}

// A call that cannot start says why in its window, instead of staying at
// "Calling...": the caller alone, calling someone who is not signed in.
TEST(DesktopCall, AWindowSaysWhyItsCallCannotStart) {
    if (!std::getenv("VESPARO_CALL_ENV")) {
        GTEST_SKIP() << "needs scripts/call-test-env.sh (network namespace, PulseAudio, STUN)";
    }
    DesktopEnv& env = desktop_env();
    QTemporaryDir no_plugins;
    ASSERT_TRUE(no_plugins.isValid());
    const QString empty = no_plugins.filePath(QStringLiteral("plugins"));
    ASSERT_TRUE(QDir().mkpath(empty));
    struct Case {
        const char* name;
        std::string camera;
        QStringList environment;
        std::string status; // a status line starting with this
    };
    const std::vector<Case> cases = {
        {"camera device path missing",
         "/dev/vesparo-no-such-camera",
         {},
         "status A microphone or camera could not be opened (the call goes on without it): "
         "MediaDeviceError: /dev/vesparo-no-such-camera"},
        {"peer offline", CALLER_PATTERN, {}, "status "},
        {"GStreamer elements missing",
         CALLER_PATTERN,
         {QStringLiteral("GST_PLUGIN_SYSTEM_PATH_1_0=") + empty,
          QStringLiteral("GST_PLUGIN_PATH_1_0=") + empty,
          QStringLiteral("GST_REGISTRY_1_0=") + no_plugins.filePath(QStringLiteral("registry"))},
         "status Calls are not possible: GStreamer elements missing: webrtcbin (plugin webrtc)"},
    };
    for (const Case& c : cases) {
        const std::string caller_id = fresh_id("lonely");
        const std::string peer = fresh_id("absent");
        CallClient caller("caller", caller_id, peer, env.proxy->url(), c.camera, c.environment);
        std::string status = c.status;
        if (status == "status ") {
            status += peer + " is not online -- the call could not be placed.";
        }
        EXPECT_TRUE(caller.wait_for(status, 30s, true)) << c.name << "\n"
                                                        << joined(caller.lines) << caller.console;
        EXPECT_FALSE(caller.lines.empty() || caller.lines.back() == "status Calling...") << c.name;
        caller.send("quit");
        EXPECT_EQ(caller.finish(20s), 0) << c.name << "\n" << caller.console;
    }
}

} // namespace
} // namespace vesparo::test
