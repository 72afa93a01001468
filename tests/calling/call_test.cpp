// Calls through real webrtcbin peers on 127.0.0.1, with PulseAudio null sinks and
// a local STUN server; run by scripts/call-test-env.sh inside a loopback-only
// network namespace.
#include "call_manager.h"
#include "devices.h"
#include "test_support.h"

#include <QProcess>
#include <QStringList>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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
    std::unique_ptr<CallManager> manager;

    Side() {
        manager = std::make_unique<CallManager>(
            [this](std::string kind, std::string to, std::string payload) -> QCoro::Task<> {
                gathering_when_sent =
                    manager->pc() ? manager->pc()->iceGatheringState() : std::string("none");
                sent.push_back({kind, to, payload});
                if (deliver)
                    deliver(sent.back());
                co_return;
            },
            [this](std::shared_ptr<RemoteTrack> t) { tracks.push_back(t->kind_name()); },
            [this] { ++ended; }, [this](const std::string& s) { states.push_back(s); },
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

// Records the default sink's monitor until `span` of audio has arrived (at most 10 s).
std::vector<int16_t> record_speakers(std::chrono::milliseconds span) {
    QProcess rec;
    rec.start("parec", {"--device=speakers.monitor", "--rate=48000", "--channels=1",
                        "--format=s16le", "--latency-msec=10", "--raw"});
    if (!rec.waitForStarted(3000))
        return {};
    const qint64 wanted = 48000 * 2 * span.count() / 1000;
    QByteArray raw;
    run_until(
        [&] {
            raw += rec.readAllStandardOutput();
            return raw.size() >= wanted;
        },
        10s);
    rec.terminate();
    rec.waitForFinished(3000);
    std::vector<int16_t> out(raw.size() / 2);
    std::memcpy(out.data(), raw.constData(), out.size() * 2);
    return out;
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
    EXPECT_EQ(callee.manager->audio_sinks().size(), 1u);
    ASSERT_TRUE(run_until(
        [&] {
            return !callee.manager->audio_sinks().empty() &&
                   callee.manager->audio_sinks()[0]->stream_open();
        },
        5s));

    // The callee's speaker (the default null sink) carries the caller's tone.
    const std::vector<int16_t> recorded = record_speakers(2000ms);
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
