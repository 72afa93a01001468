// Calls through real webrtcbin peers on 127.0.0.1, with PulseAudio null sinks and
// a local STUN server; run by scripts/call-test-env.sh inside a loopback-only
// network namespace.
#include "audio_jobs.h"
#include "call_manager.h"
#include "devices.h"
#include "test_support.h"

#include <QProcess>
#include <QStringList>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>

using namespace vesparo;
using namespace std::chrono_literals;
using testing_support::run_until;
using testing_support::spin;

namespace {

const char* const TONE = "sine=frequency=440:sample_rate=48000";
const char* const SILENCE = "anullsrc=r=48000:cl=mono";
const char* const PATTERN = "testsrc=size=320x240:rate=30";

class CallEnv : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("VESPARO_CALL_ENV"))
            GTEST_SKIP() << "needs scripts/call-test-env.sh (network namespace, PulseAudio, STUN)";
        PeerConnection::set_extra_local_address_for_testing("127.0.0.1");
    }
    void TearDown() override { spin(200ms); }
};

struct Sent {
    std::string kind, to, payload;
};

// One side of a call with everything it reports recorded.
struct Side {
    std::vector<Sent> sent;
    std::vector<std::string> states;
    int ended = 0;
    int video_frames = 0;
    int video_w = 0, video_h = 0;
    std::vector<std::string> tracks;
    std::string gathering_when_sent;
    std::function<void(const Sent&)> deliver;
    // Nonzero: a signal takes this long to go out, the way a relay round trip can.
    std::chrono::milliseconds send_delay{0};
    bool sending = false;
    // Called at the end of on_call_ended and of on_state_change.
    std::function<void()> after_end;
    std::function<void(const std::string&)> after_state;
    std::unique_ptr<CallManager> manager;

    Side() {
        manager = std::make_unique<CallManager>(
            [this](std::string kind, std::string to, std::string payload) -> QCoro::Task<> {
                gathering_when_sent =
                    manager->pc() ? manager->pc()->iceGatheringState() : std::string("none");
                sending = true;
                if (send_delay.count() > 0)
                    co_await QCoro::sleepFor(send_delay);
                sending = false;
                sent.push_back({kind, to, payload});
                if (deliver)
                    deliver(sent.back());
            },
            [this](std::shared_ptr<RemoteTrack> t) { tracks.push_back(t->kind_name()); },
            [this] {
                ++ended;
                if (after_end)
                    after_end();
            },
            [this](const std::string& s) {
                states.push_back(s);
                if (after_state)
                    after_state(s);
            },
            [this](const RgbImage& img) {
                ++video_frames;
                video_w = img.width;
                video_h = img.height;
                EXPECT_EQ(img.data.size(), static_cast<std::size_t>(img.width) * img.height * 3);
            });
        manager->set_capture_input_format("lavfi");
    }
    bool has_state(const std::string& s) const {
        return std::find(states.begin(), states.end(), s) != states.end();
    }
};

// Wires two sides so that each one's signals reach the other directly.
void wire(Side& caller, Side& callee, const std::optional<std::string>& callee_mic,
          const std::optional<std::string>& callee_camera) {
    caller.deliver = [&callee, callee_mic, callee_camera](const Sent& s) {
        ASSERT_EQ(s.kind, "offer");
        spawn_call_task(callee.manager->handle_offer("alice", s.payload, callee_mic, callee_camera,
                                                     std::nullopt),
                        "handle_offer");
    };
    callee.deliver = [&caller](const Sent& s) {
        ASSERT_EQ(s.kind, "answer");
        spawn_call_task(caller.manager->handle_answer(s.payload), "handle_answer");
    };
}

// Dominant frequency of mono S16 audio, searched from 100 to 2000 Hz in 5 Hz steps.
double dominant_frequency(const int16_t* samples, std::size_t n, int rate) {
    double best = 0, best_f = 0;
    for (int f = 100; f <= 2000; f += 5) {
        double re = 0, im = 0;
        const double w = 2 * M_PI * f / rate;
        for (std::size_t i = 0; i < n; ++i) {
            re += samples[i] * std::cos(w * i);
            im += samples[i] * std::sin(w * i);
        }
        const double mag = re * re + im * im;
        if (mag > best) {
            best = mag;
            best_f = f;
        }
    }
    return best_f;
}

// Median dominant frequency of the 100 ms chunks that carry sound, or 0 without any.
// Playback on a loaded machine has underrun gaps; judging chunk by chunk keeps the
// check about the tone, not about the gaps.
double tone_frequency(const std::vector<int16_t>& samples) {
    constexpr std::size_t CHUNK = 4800;
    std::vector<double> found;
    for (std::size_t at = 0; at + CHUNK <= samples.size(); at += CHUNK) {
        double energy = 0;
        for (std::size_t i = at; i < at + CHUNK; ++i)
            energy += double(samples[i]) * samples[i];
        if (std::sqrt(energy / CHUNK) > 500)
            found.push_back(dominant_frequency(samples.data() + at, CHUNK, 48000));
    }
    if (found.empty())
        return 0;
    std::sort(found.begin(), found.end());
    return found[found.size() / 2];
}

} // namespace

TEST_F(CallEnv, RealCallCarriesToneAndPatternAndHangUpEndsTheOtherSide) {
    Side caller, callee;
    // The callee stands for a peer that sends no heartbeat: the caller, quick to
    // judge silence here, must leave such a peer alone.
    caller.manager->set_timings({.peer_silence = 1500ms});
    callee.manager->set_timings({.heartbeat = 0ms});
    wire(caller, callee, std::string(SILENCE), std::string(PATTERN));
    spawn_call_task(caller.manager->start_call("bob", std::string(TONE), std::string(PATTERN),
                                               std::nullopt, true),
                    "start_call");
    ASSERT_TRUE(run_until(
        [&] { return caller.has_state("connected") && callee.has_state("connected"); }, 15s));

    // The offer went out once gathering had completed, with its candidates in it.
    ASSERT_EQ(caller.sent.size(), 1u);
    EXPECT_EQ(caller.sent[0].to, "bob");
    EXPECT_EQ(caller.gathering_when_sent, "complete");
    const SessionDescription offer = CallManager::parse_payload(caller.sent[0].payload);
    EXPECT_EQ(offer.type, "offer");
    EXPECT_NE(offer.sdp.find("a=candidate:"), std::string::npos);
    EXPECT_NE(offer.sdp.find("m=video"), std::string::npos);
    EXPECT_EQ(caller.sent[0].payload.rfind("{\"sdp\":", 0), 0u);
    ASSERT_EQ(callee.sent.size(), 1u);
    EXPECT_EQ(callee.sent[0].to, "alice");
    EXPECT_EQ(CallManager::parse_payload(callee.sent[0].payload).type, "answer");

    ASSERT_TRUE(
        run_until([&] { return callee.video_frames >= 10 && caller.video_frames >= 10; }, 10s));
    EXPECT_EQ(callee.video_w, 320);
    EXPECT_EQ(callee.video_h, 240);
    // Each remote track appears once its decoder has output, so the audio track may
    // come well after the video frames on a busy machine.
    ASSERT_TRUE(run_until(
        [&] {
            return !callee.manager->audio_sinks().empty() &&
                   callee.manager->audio_sinks()[0]->stream_open();
        },
        10s));
    EXPECT_EQ(callee.manager->audio_sinks().size(), 1u);

    // The callee's speaker (the default null sink) carries the caller's tone.
    const std::vector<int16_t> recorded = testing_support::record_speakers(2000ms);
    if (const char* dump = std::getenv("VESPARO_DUMP_RECORDING")) {
        FILE* f = std::fopen(dump, "wb");
        std::fwrite(recorded.data(), 2, recorded.size(), f);
        std::fclose(f);
    }
    ASSERT_GT(recorded.size(), 48000u);
    EXPECT_NEAR(tone_frequency(recorded), 440.0, 10.0);
    EXPECT_FALSE(caller.has_state("disconnected"));
    EXPECT_EQ(caller.ended, 0);

    // Hang-up on the caller's side; the callee learns it from its connection state.
    QCoro::waitFor(caller.manager->end_call());
    EXPECT_EQ(caller.ended, 1);
    EXPECT_FALSE(caller.manager->pc());
    EXPECT_FALSE(caller.manager->peer_id());
    ASSERT_TRUE(run_until([&] { return callee.ended >= 1; }, 60s));
    EXPECT_FALSE(callee.manager->pc());
    EXPECT_TRUE(callee.has_state("failed") || callee.has_state("disconnected") ||
                callee.has_state("closed"));
}

TEST_F(CallEnv, WatchdogTimesOutAnUnansweredCallThenTheManagerCallsAgain) {
    Side caller, callee;
    caller.manager->set_timings({.watchdog = 5000ms, .gathering = 8000ms});
    spawn_call_task(
        caller.manager->start_call("bob", std::string(TONE), std::nullopt, std::nullopt, false),
        "start_call");
    ASSERT_TRUE(run_until([&] { return caller.ended == 1; }, 15s));
    EXPECT_TRUE(caller.has_state("timeout"));
    // The offer normally went out first; on a slow machine the watchdog may come
    // before gathering ends, and then nothing is sent at all.
    EXPECT_LE(caller.sent.size(), 1u);
    EXPECT_FALSE(caller.manager->pc());
    EXPECT_FALSE(caller.manager->peer_id());
    EXPECT_EQ(caller.manager->player(), nullptr);

    // Same manager, second call, answered this time.
    caller.manager->set_timings({});
    caller.states.clear();
    wire(caller, callee, std::string(SILENCE), std::nullopt);
    spawn_call_task(
        caller.manager->start_call("bob", std::string(TONE), std::nullopt, std::nullopt, false),
        "start_call");
    ASSERT_TRUE(run_until(
        [&] { return caller.has_state("connected") && callee.has_state("connected"); }, 15s));
    QCoro::waitFor(caller.manager->end_call());
    QCoro::waitFor(callee.manager->end_call());
    EXPECT_EQ(caller.ended, 2);
}

TEST_F(CallEnv, WithoutMicrophoneOrCameraTheOfferStillGoesOut) {
    Side caller;
    caller.manager->set_default_input_provider([] { return std::nullopt; });
    ::testing::internal::CaptureStdout();
    spawn_call_task(
        caller.manager->start_call("bob", std::nullopt, std::string(PATTERN), std::nullopt, false),
        "start_call");
    const bool sent = run_until([&] { return caller.sent.size() == 1; }, 10s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(sent);
    EXPECT_NE(out.find("[calling] WARNING: no microphone or camera resolved -- this side will "
                       "send no media. Check that a default input device exists and PortAudio "
                       "is installed.\n"),
              std::string::npos);
    EXPECT_EQ(caller.manager->player(), nullptr);
    const SessionDescription offer = CallManager::parse_payload(caller.sent[0].payload);
    EXPECT_NE(offer.sdp.find("m=application"), std::string::npos);
    EXPECT_EQ(offer.sdp.find("m=audio"), std::string::npos);
    EXPECT_EQ(offer.sdp.find("m=video"), std::string::npos);
    QCoro::waitFor(caller.manager->end_call());
    EXPECT_EQ(caller.ended, 1);
}

TEST_F(CallEnv, UnopenableDeviceIsRecordedAndTheCallGoesOn) {
    Side caller;
    ::testing::internal::CaptureStdout();
    spawn_call_task(caller.manager->start_call("bob", std::string("no_such_filter_xyz"),
                                               std::string(PATTERN), std::nullopt, true),
                    "start_call");
    const bool sent = run_until([&] { return caller.sent.size() == 1; }, 10s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(caller.manager->last_media_error());
    EXPECT_EQ(caller.manager->last_media_error()->rfind("MediaDeviceError: ", 0), 0u);
    EXPECT_NE(out.find("[calling] WARNING: failed to open media device (no_such_filter_xyz): " +
                       *caller.manager->last_media_error() + "\n"),
              std::string::npos);
    EXPECT_NE(out.find("[calling] Call will proceed as a connection-only/no-media session unless "
                       "this is fixed.\n"),
              std::string::npos);
    EXPECT_EQ(caller.manager->player(), nullptr);
    EXPECT_EQ(CallManager::parse_payload(caller.sent[0].payload).sdp.find("m=audio"),
              std::string::npos);
    // A hang-up after the call has ended still reports the end and leaves the manager idle.
    QCoro::waitFor(caller.manager->end_call());
    QCoro::waitFor(caller.manager->end_call());
    EXPECT_EQ(caller.ended, 2);
    EXPECT_FALSE(caller.manager->peer_id());
    // The error of the last failure stays.
    EXPECT_TRUE(caller.manager->last_media_error());
}

TEST_F(CallEnv, AnswerWithoutVideoInTheOfferLeavesTheCameraClosed) {
    Side caller, callee;
    wire(caller, callee, std::string(SILENCE), std::string(PATTERN));
    // with_video false: the camera is not opened even though one is chosen
    spawn_call_task(caller.manager->start_call("bob", std::string(TONE), std::string(PATTERN),
                                               std::nullopt, false),
                    "start_call");
    ASSERT_TRUE(run_until([&] { return callee.sent.size() == 1; }, 15s));
    EXPECT_EQ(CallManager::parse_payload(caller.sent[0].payload).sdp.find("m=video"),
              std::string::npos);
    ASSERT_NE(callee.manager->player(), nullptr);
    EXPECT_TRUE(callee.manager->player()->audio());
    EXPECT_FALSE(callee.manager->player()->video());
    // An ICE candidate signal changes nothing.
    QCoro::waitFor(callee.manager->handle_ice("{\"candidate\":\"x\"}"));
    EXPECT_EQ(callee.manager->peer_id(), "alice");
    QCoro::waitFor(caller.manager->end_call());
    QCoro::waitFor(callee.manager->end_call());
    // An answer with no call in progress is ignored.
    QCoro::waitFor(caller.manager->handle_answer(callee.sent[0].payload));
    EXPECT_FALSE(caller.manager->pc());
}

TEST_F(CallEnv, AudioSinkPrimesThreeFramesThenPlays) {
    auto track = std::make_shared<RemoteTrack>(RemoteTrack::Kind::Audio);
    AudioSink sink(track, std::string());
    sink.start();
    auto frame = [](int rate, int channels) {
        AudioFrame f;
        f.sample_rate = rate;
        f.layout_channels = channels;
        f.samples = SampleArray{2, 1, 960 * channels, std::vector<int16_t>(960 * channels, 100)};
        return f;
    };
    ::testing::internal::CaptureStdout();
    track->push_audio(frame(24000, 2));
    track->push_audio(frame(24000, 2));
    spin(100ms);
    EXPECT_FALSE(sink.stream_open());
    track->push_audio(frame(24000, 2));
    run_until([&] { return sink.stream_open(); }, 3s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(sink.stream_open());
    EXPECT_EQ(sink.stream_rate(), 24000);
    EXPECT_EQ(sink.stream_channels(), 2);
    EXPECT_EQ(out, "[calling] audio playback started (24000Hz, 2ch, device=default)\n");
    sink.stop();
    sink.stop();
    EXPECT_FALSE(sink.stream_open());
}

// The peer process is killed mid-call: nothing closes, webrtcbin goes on reporting
// "connected", and only the silence of the peer's heartbeat ends the call here.
TEST_F(CallEnv, APeerProcessKilledMidCallEndsTheCallThroughItsSilence) {
    QProcess peer;
    peer.setProcessChannelMode(QProcess::SeparateChannels);
    peer.start(QCoreApplication::applicationDirPath() + "/vesparo-test-call-peer", QStringList{});
    ASSERT_TRUE(peer.waitForStarted(5000));
    std::string buffered;
    std::vector<std::string> lines;
    auto read_lines = [&] {
        buffered += peer.readAllStandardOutput().toStdString();
        for (std::size_t nl; (nl = buffered.find('\n')) != std::string::npos;) {
            const std::string line = buffered.substr(0, nl);
            buffered.erase(0, nl + 1);
            if (line.rfind("@@ ", 0) == 0)
                lines.push_back(line.substr(3));
        }
    };
    auto has_line = [&](const std::string& prefix) {
        read_lines();
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0)
                return true;
        return false;
    };
    Side caller;
    caller.manager->set_timings({.peer_silence = 3000ms});
    caller.deliver = [&](const Sent& s) { peer.write((s.payload + "\n").c_str()); };
    spawn_call_task(caller.manager->start_call("bob", std::string(TONE), std::string(PATTERN),
                                               std::nullopt, true),
                    "start_call");
    ASSERT_TRUE(run_until([&] { return has_line("answer "); }, 20s));
    for (const auto& l : lines)
        if (l.rfind("answer ", 0) == 0)
            spawn_call_task(caller.manager->handle_answer(l.substr(7)), "handle_answer");
    ASSERT_TRUE(run_until(
        [&] { return caller.has_state("connected") && has_line("state connected"); }, 15s));
    // Both directions carry video of the other side's size.
    ASSERT_TRUE(
        run_until([&] { return has_line("video 20 320x240") && caller.video_frames >= 20; }, 15s));
    EXPECT_EQ(caller.video_w, 160);
    EXPECT_EQ(caller.video_h, 120);
    // Heartbeats flow: a live peer is not judged.
    spin(1000ms);
    EXPECT_EQ(caller.ended, 0);

    ::testing::internal::CaptureStdout();
    peer.kill();
    peer.waitForFinished(5000);
    const bool ended = run_until([&] { return caller.ended == 1; }, 15s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    EXPECT_NE(out.find("[calling] nothing heard from the peer for 3.0s -- the connection is lost\n"
                       "[calling] connection state -> disconnected\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(caller.has_state("disconnected"));
    EXPECT_FALSE(caller.has_state("timeout"));
    EXPECT_FALSE(caller.manager->pc());
    EXPECT_FALSE(caller.manager->peer_id());
}

namespace {

// 960 rows of mono at 48 kHz, every sample `value`.
AudioFrame constant_frame(int16_t value, int channels = 1) {
    AudioFrame f;
    f.sample_rate = 48000;
    f.layout_channels = channels;
    f.samples = SampleArray{2, 1, 960 * channels, std::vector<int16_t>(960 * channels, value)};
    return f;
}

} // namespace

// Frames that pile up while the stream is being opened are not played late: the
// first callback starts with the newest of them.
TEST_F(CallEnv, AudioSinkStartsPlayingWithTheNewestFrames) {
    auto track = std::make_shared<RemoteTrack>(RemoteTrack::Kind::Audio);
    AudioSink sink(track, std::nullopt);
    std::atomic<int> first_heard{0};
    sink.set_callback_probe([&](const int16_t* out, unsigned long frames, int) {
        for (unsigned long i = 0; i < frames && first_heard == 0; ++i)
            first_heard = out[i];
    });
    sink.start();
    // Hold the stream jobs back until every frame is queued, however slow this machine.
    std::promise<void> release;
    post_audio_job([gate = release.get_future().share()] { gate.wait(); });
    constexpr int FRAMES = 23;
    for (int i = 0; i < FRAMES; ++i)
        track->push_audio(constant_frame(static_cast<int16_t>(100 + i)));
    const bool queued = run_until([&] { return sink._queue()->size() == FRAMES; }, 3s);
    release.set_value();
    ASSERT_TRUE(queued);
    ASSERT_TRUE(run_until([&] { return sink.stream_open() && first_heard != 0; }, 5s));
    EXPECT_EQ(first_heard, 100 + FRAMES - PLAYBACK_TARGET_BLOCKS);
    sink.stop();
    EXPECT_FALSE(sink.stream_open());
}

TEST_F(CallEnv, AudioSinkReportsAStreamThatCannotOpen) {
    auto track = std::make_shared<RemoteTrack>(RemoteTrack::Kind::Audio);
    AudioSink sink(track, std::nullopt);
    sink.start();
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < PRIME_COUNT; ++i)
        track->push_audio(constant_frame(1, 255)); // more channels than any device has
    run_until([&] { return !sink.running(); }, 5s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(sink.running());
    EXPECT_FALSE(sink.stream_open());
    EXPECT_EQ(out.rfind("[calling] audio playback error (call continues, but you won't hear the "
                        "other side): cannot open the output stream: ",
                        0),
              0u)
        << out;
}

namespace {

// The offer of a call placed by a throwaway manager.
std::string make_offer(bool with_video) {
    Side caller;
    spawn_call_task(caller.manager->start_call("bob", std::string(TONE), std::string(PATTERN),
                                               std::nullopt, with_video),
                    "start_call");
    run_until([&] { return caller.sent.size() == 1; }, 10s);
    QCoro::waitFor(caller.manager->end_call());
    return caller.sent.empty() ? std::string() : caller.sent[0].payload;
}

} // namespace

// A window closed while its call is being set up destroys the manager with tasks
// of it still waiting; they must end without touching it, and no hook is called.
TEST_F(CallEnv, DestroyingTheManagerMidSetupEndsItsTasksQuietly) {
    const std::string offer = make_offer(false);
    ASSERT_FALSE(offer.empty());
    struct Case {
        const char* name;
        bool answering;
        std::chrono::milliseconds send_delay;
        // What the task waits for when the manager goes.
        std::function<bool(Side&)> reached;
    };
    const std::vector<Case> cases = {
        {"placing: creating the offer", false, 0ms,
         [](Side& s) { return s.manager->pc() != nullptr; }},
        {"placing: sending the offer", false, 400ms, [](Side& s) { return s.sending; }},
        {"answering: applying the offer", true, 0ms,
         [](Side& s) { return s.manager->pc() != nullptr; }},
        {"answering: sending the answer", true, 400ms, [](Side& s) { return s.sending; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Side side;
        side.send_delay = c.send_delay;
        if (c.answering)
            spawn_call_task(side.manager->handle_offer("alice", offer, std::string(SILENCE),
                                                       std::nullopt, std::nullopt),
                            "handle_offer");
        else
            spawn_call_task(side.manager->start_call("bob", std::string(TONE), std::nullopt,
                                                     std::nullopt, false),
                            "start_call");
        const std::weak_ptr<PeerConnection> pc = side.manager->pc();
        ASSERT_TRUE(run_until([&] { return c.reached(side); }, 10s));
        const auto states_before = side.states;
        side.manager.reset();
        // The connection is closed and released without its manager.
        EXPECT_TRUE(run_until([&] { return pc.expired(); }, 10s));
        spin(c.send_delay + 300ms);
        EXPECT_EQ(side.ended, 0);
        EXPECT_EQ(side.states, states_before);
        // A signal already on its way still goes out: it belongs to the session.
        EXPECT_EQ(side.sent.size(), c.send_delay.count() > 0 ? 1u : 0u);
    }
}

// The watchdog has reported "timeout" and waits in end_call for the connection to
// close when the manager goes.
TEST_F(CallEnv, DestroyingTheManagerWhileItsWatchdogEndsTheCall) {
    Side caller;
    caller.manager->set_timings({.watchdog = 500ms});
    bool was_ending = false;
    caller.after_state = [&](const std::string& state) {
        if (state != "timeout")
            return;
        // Runs before the end of the close that the watchdog is about to wait for.
        QMetaObject::invokeMethod(
            qApp,
            [&] {
                was_ending = caller.manager->pc() == nullptr && caller.ended == 0;
                caller.manager.reset();
            },
            Qt::QueuedConnection);
    };
    spawn_call_task(
        caller.manager->start_call("bob", std::string(TONE), std::nullopt, std::nullopt, false),
        "start_call");
    const std::weak_ptr<PeerConnection> pc = caller.manager->pc();
    ASSERT_TRUE(run_until([&] { return !caller.manager; }, 10s));
    EXPECT_TRUE(was_ending);
    EXPECT_TRUE(run_until([&] { return pc.expired(); }, 10s));
    spin(300ms);
    EXPECT_EQ(caller.ended, 0);
}

// A manager destroyed before its watchdog fires reports nothing afterwards.
TEST_F(CallEnv, DestroyingTheManagerBeforeItsWatchdogFires) {
    Side caller;
    caller.manager->set_timings({.watchdog = 300ms});
    spawn_call_task(
        caller.manager->start_call("bob", std::string(TONE), std::nullopt, std::nullopt, false),
        "start_call");
    const std::weak_ptr<PeerConnection> pc = caller.manager->pc();
    caller.manager.reset(); // the loop has not turned yet: the watchdog still waits
    EXPECT_TRUE(run_until([&] { return pc.expired(); }, 10s));
    spin(500ms);
    EXPECT_FALSE(caller.has_state("timeout"));
    EXPECT_EQ(caller.ended, 0);
}

// The owner may drop the manager from inside its own end hook.
TEST_F(CallEnv, AManagerDestroyedByItsEndHookStopsThere) {
    Side caller;
    caller.after_end = [&] { caller.manager.reset(); };
    spawn_call_task(
        caller.manager->start_call("bob", std::string(TONE), std::nullopt, std::nullopt, false),
        "start_call");
    ASSERT_TRUE(run_until([&] { return caller.sent.size() == 1; }, 10s));
    spawn_call_task(caller.manager->end_call(), "end_call");
    ASSERT_TRUE(run_until([&] { return caller.ended == 1; }, 10s));
    spin(300ms);
    EXPECT_FALSE(caller.manager);
    EXPECT_EQ(caller.ended, 1);
}

// Destroying a manager mid-call closes its connection; the peer sees the call end.
TEST_F(CallEnv, DestroyingTheManagerMidCallEndsTheCallForThePeer) {
    Side caller, callee;
    callee.manager->set_timings({.peer_silence = 3000ms});
    wire(caller, callee, std::string(SILENCE), std::nullopt);
    spawn_call_task(
        caller.manager->start_call("bob", std::string(TONE), std::nullopt, std::nullopt, false),
        "start_call");
    ASSERT_TRUE(run_until(
        [&] {
            return caller.has_state("connected") && callee.has_state("connected") &&
                   !callee.manager->audio_sinks().empty() &&
                   callee.manager->audio_sinks()[0]->stream_open();
        },
        15s));
    spin(1500ms); // heartbeats heard both ways
    const std::weak_ptr<PeerConnection> pc = caller.manager->pc();
    caller.manager.reset();
    ASSERT_TRUE(run_until([&] { return callee.ended == 1; }, 15s));
    EXPECT_TRUE(run_until([&] { return pc.expired(); }, 10s));
    EXPECT_EQ(caller.ended, 0);
    EXPECT_FALSE(callee.manager->pc());
}
