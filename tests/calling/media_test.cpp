/*
 * Checks the media side of a call without a network or a second peer: how device names become
 * capture inputs, how the signalling payload is written and read, how captured, muted and ringing
 * media look, and how received video reaches its image hook. The early tests compare plain return
 * values. The later ones push frames into a track and look at what its consumer or sink hands on,
 * which may happen on another thread, so the shared counters there are atomic or read only after a
 * join. Real capture runs on generated lavfi sources, so no camera or microphone is needed.
 */
#include "call_manager.h"
#include "media_player.h"
#include "ringer.h"
#include "test_support.h"
#include "video_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

using namespace vesparo;
using namespace std::chrono_literals;

TEST(SourceString, FollowsTheDeviceTable) {
    const std::string mic = "Microphone (USB Audio)", cam = "Camera 0";
    EXPECT_EQ(CallManager::source_string(mic, cam), "video=Camera 0:audio=Microphone (USB Audio)");
    EXPECT_EQ(CallManager::source_string(std::nullopt, cam), "video=Camera 0");
    EXPECT_EQ(CallManager::source_string(mic, std::nullopt), "audio=Microphone (USB Audio)");
    EXPECT_EQ(CallManager::source_string(std::nullopt, std::nullopt), std::nullopt);
    // An empty name counts as no device, so two empty names give nothing rather than
    // "video=:audio=".
    EXPECT_EQ(CallManager::source_string(std::string(), std::string()), std::nullopt);
}

TEST(SignallingPayload, HasSdpThenTypeAndRejectsBadInput) {
    const std::string payload = CallManager::make_payload({"v=0\r\n", "offer"});
    // The text is compared whole, so key order and the lack of spaces matter. In the raw literal,
    // \r\n is four characters, the JSON escapes, which parsing turns back into a real line end.
    EXPECT_EQ(payload, R"({"sdp":"v=0\r\n","type":"offer"})");
    const SessionDescription d = CallManager::parse_payload(payload);
    EXPECT_EQ(d.sdp, "v=0\r\n");
    EXPECT_EQ(d.type, "offer");
    // One input that is not JSON, one without sdp, one without type, and one whose sdp is a
    // number: each must throw instead of giving a half-filled description.
    for (const char* bad :
         {"not json", R"({"type":"offer"})", R"({"sdp":"x"})", R"({"sdp":1,"type":"offer"})"})
        EXPECT_THROW(CallManager::parse_payload(bad), Error) << bad;
}

TEST(CaptureInputs, MapDeviceNamesToLocalInputs) {
    using V = std::vector<MediaInput>;
    // The audio input comes first in the result although the source string names video first; the
    // camera's number becomes the device node's number.
    EXPECT_EQ(MediaPlayer::inputs_for("video=Camera 2:audio=pulse", "dshow"),
              (V{{"pulse", "default"}, {"v4l2", "/dev/video2"}}));
    // The name itself holds colons and a comma, so it can't be cut at every colon; only the part
    // in parentheses goes to ALSA.
    EXPECT_EQ(MediaPlayer::inputs_for("audio=HDA Intel PCH: ALC3246 Analog (hw:0,0)", "dshow"),
              (V{{"alsa", "hw:0,0"}}));
    EXPECT_EQ(MediaPlayer::inputs_for("video=Camera 0", "dshow"), (V{{"v4l2", "/dev/video0"}}));
    // Filter arguments contain ":" and "=" too. The split has to fall at ":audio=", so that
    // ":rate=5" stays with the video source.
    EXPECT_EQ(MediaPlayer::inputs_for("video=testsrc=size=64x48:rate=5:audio=sine=frequency=440",
                                      "lavfi"),
              (V{{"lavfi", "sine=frequency=440"}, {"lavfi", "testsrc=size=64x48:rate=5"}}));
    EXPECT_THROW(MediaPlayer::inputs_for("nonsense", "dshow"), MediaDeviceError);
}

TEST(CaptureInputs, EachKindCanHaveItsOwnInputFormat) {
    using V = std::vector<MediaInput>;
    const std::string tone = "sine=frequency=440", pattern = "testsrc=size=64x48:rate=5";
    struct Case {
        std::optional<std::string> mic;
        std::string audio_format;
        std::optional<std::string> camera;
        std::string video_format;
        // Microphone before camera. The format of an absent device has no effect, and with neither
        // device the list is empty.
        V expected;
    };
    const std::vector<Case> cases = {
        // one format: the source string, as the desktop client opens it
        {"pulse", "dshow", "Camera 1", "dshow", V{{"pulse", "default"}, {"v4l2", "/dev/video1"}}},
        {tone, "lavfi", pattern, "lavfi", V{{"lavfi", tone}, {"lavfi", pattern}}},
        // the default microphone with a test camera
        {"pulse", "dshow", pattern, "lavfi", V{{"pulse", "default"}, {"lavfi", pattern}}},
        {tone, "lavfi", "/dev/video3", "v4l2", V{{"lavfi", tone}, {"v4l2", "/dev/video3"}}},
        // one device only: its own format
        {std::nullopt, "dshow", pattern, "lavfi", V{{"lavfi", pattern}}},
        {tone, "lavfi", std::nullopt, "dshow", V{{"lavfi", tone}}},
        {std::nullopt, "lavfi", std::nullopt, "v4l2", V{}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CallManager::capture_inputs(c.mic, c.audio_format, c.camera, c.video_format),
                  c.expected)
            << c.audio_format << "/" << c.video_format;
}

TEST(CaptureSource, DeliversDecodedTestMediaToSubscribers) {
    MediaPlayer player(
        "video=testsrc=size=160x120:rate=30:audio=sine=frequency=440:sample_rate=48000", "lavfi");
    ASSERT_TRUE(player.audio());
    ASSERT_TRUE(player.video());
    TrackFanOut fanout;
    auto audio = fanout.subscribe(player.audio());
    auto video = fanout.subscribe(player.video());
    // The test thread only sleeps while it waits, so the consumers run on another thread and these
    // values must be atomic.
    std::atomic<int> audio_frames{0}, video_frames{0}, rate{0}, width{0}, height{0};
    std::atomic<std::size_t> i420{0};
    audio->add_consumer({[&](const RawAudio& a) {
                             // Stored before the counter goes up, so once five frames are counted
                             // the rate is known to be set.
                             rate = a.sample_rate;
                             ++audio_frames;
                         },
                         {}});
    video->add_consumer({{}, [&](const RawVideo& v) {
                             width = v.width;
                             height = v.height;
                             i420 = v.i420.size();
                             ++video_frames;
                         }});
    // Waits at most 300 times 10 ms, about 3 seconds, and leaves early once both kinds have five
    // frames.
    for (int i = 0; i < 300 && (audio_frames < 5 || video_frames < 5); ++i)
        std::this_thread::sleep_for(10ms);
    player.stop();
    EXPECT_GE(audio_frames, 5);
    EXPECT_GE(video_frames, 5);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(width, 160);
    EXPECT_EQ(height, 120);
    // I420 has a full-size luma plane and two quarter-size chroma planes: 19200 + 4800 + 4800 =
    // 28800 bytes.
    EXPECT_EQ(i420, 160u * 120 * 3 / 2);
}

// A muted track goes on in the same format, with silence and black frames.
TEST(LocalTrackMute, MutedTracksCarrySilenceAndBlackInTheSameFormat) {
    LocalTrack audio(LocalTrack::Kind::Audio);
    LocalTrack video(LocalTrack::Kind::Video);
    std::vector<RawAudio> heard;
    std::vector<RawVideo> seen;
    audio.add_consumer({[&](const RawAudio& a) { heard.push_back(a); }, {}});
    video.add_consumer({{}, [&](const RawVideo& v) { seen.push_back(v); }});
    const RawAudio tone{48000, 2, {1000, -1000, 2000, -2000}};
    // Four luma bytes for the 2x2 picture, then one byte for each chroma plane.
    const RawVideo picture{2, 2, {200, 201, 202, 203, 50, 60}};
    // The third pass shows that unmuting brings the real media back.
    for (bool muted : {false, true, false}) {
        audio.set_muted(muted);
        video.set_muted(muted);
        audio.deliver(tone);
        video.deliver(picture);
    }
    // Muting replaces frames but drops none, and each one has reached its consumer by the time
    // deliver returns.
    ASSERT_EQ(heard.size(), 3u);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(heard[0].samples, tone.samples);
    EXPECT_EQ(heard[1].samples, (std::vector<int16_t>{0, 0, 0, 0}));
    EXPECT_EQ(heard[1].sample_rate, 48000);
    EXPECT_EQ(heard[1].channels, 2);
    EXPECT_EQ(heard[2].samples, tone.samples);
    EXPECT_EQ(seen[0].i420, picture.i420);
    // Black in video-range YUV is luma 16 with neutral chroma 128; all zeros would show as green.
    EXPECT_EQ(seen[1].i420, (std::vector<uint8_t>{16, 16, 16, 16, 128, 128}));
    EXPECT_EQ(seen[1].width, 2);
    EXPECT_EQ(seen[1].height, 2);
    EXPECT_EQ(seen[2].i420, picture.i420);
}

// The ring: a tone for RING_ON, then silence until the period is over.
TEST(RingPattern, ToneThenPauseRepeated) {
    const auto samples_of = [](std::chrono::milliseconds span) {
        return std::uint64_t(span.count()) * RING_RATE / 1000;
    };
    const std::uint64_t on = samples_of(RING_ON);
    const std::uint64_t period = on + samples_of(RING_OFF);
    const auto peak = [](const SampleBlock& b) {
        int p = 0;
        for (int16_t v : b.data)
            p = std::max(p, std::abs(int(v)));
        return p;
    };
    // Starting one and seven periods in must give the same pattern as the start, so a block
    // depends on its position within the period.
    for (std::uint64_t start : {std::uint64_t(0), period, 7 * period}) {
        const SampleBlock first = Ringer::ring_block(start);
        EXPECT_EQ(first.channels, 1);
        EXPECT_EQ(first.data.size(), std::size_t(RING_RATE / 50));
        EXPECT_GT(peak(first), 4000) << start;
        EXPECT_EQ(peak(Ringer::ring_block(start + on)), 0) << start;
        // The last 20 ms block before the next ring, still fully silent.
        EXPECT_EQ(peak(Ringer::ring_block(start + period - RING_RATE / 50)), 0) << start;
    }
    // RING_TONE_HZ: that many rising zero crossings in one second of tone.
    int crossings = 0;
    int16_t last = 0;
    for (std::uint64_t at = 0; at < on; at += RING_RATE / 50) {
        for (int16_t v : Ringer::ring_block(at).data) {
            // Counts steps from below zero to zero or above. Because last is kept from block to
            // block, a crossing on a block border is counted as well.
            crossings += last < 0 && v >= 0;
            last = v;
        }
    }
    // Scales the count to one second: 200 crossings in a 500 ms tone would mean 400 Hz.
    EXPECT_NEAR(crossings * 1000.0 / double(RING_ON.count()), RING_TONE_HZ, 5.0);
}

TEST(CaptureSource, UnknownInputFailsWithADeviceError) {
    EXPECT_THROW(MediaPlayer("audio=no_such_filter_xyz", "lavfi"), MediaDeviceError);
    // Camera 9 stands for /dev/video9, so this expects a machine without that device.
    EXPECT_THROW(MediaPlayer("video=Camera 9", "dshow"), MediaDeviceError);
}

TEST(VideoSinkImage, DropsRowPaddingAndRejectsShortFrames) {
    VideoFrame f;
    f.width = 3;
    f.height = 2;
    f.stride = 12; // 9 bytes of pixels padded to 12
    f.data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 0, 0};
    const RgbImage img = VideoSink::to_rgb_image(f);
    EXPECT_EQ(img.width, 3);
    EXPECT_EQ(img.height, 2);
    EXPECT_EQ(img.data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17,
                                              18, 19}));
    // The second row starts at byte 12 and needs 9 bytes, up to 21, so 15 bytes are too few.
    f.data.resize(15);
    EXPECT_THROW(VideoSink::to_rgb_image(f), Error);
}

TEST(VideoSinkLoop, ConvertsOnThePushingThreadAndStopsTakingFramesWhenStopped) {
    auto track = std::make_shared<RemoteTrack>(RemoteTrack::Kind::Video);
    std::atomic<int> frames{0};
    std::thread::id converted_on;
    VideoSink sink(track, [&](const RgbImage& img) {
        EXPECT_EQ(img.data.size(), 6u);
        converted_on = std::this_thread::get_id();
        ++frames;
    });
    sink.start();
    std::thread::id pusher;
    std::thread([&] {
        pusher = std::this_thread::get_id();
        // Two pixels take 6 bytes and the stride is 8, so the image hook must see 6 bytes after
        // the padding is dropped.
        track->push_video({2, 1, 8, std::vector<uint8_t>(8, 7)});
    }).join();
    // No event loop has run since the push, so the hook was called inside push_video; the join
    // makes the plain thread ids readable here.
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(converted_on, pusher);
    sink.stop();
    std::thread([&] { track->push_video({2, 1, 8, std::vector<uint8_t>(8, 7)}); }).join();
    EXPECT_EQ(frames, 1);
}

TEST(VideoSinkLoop, DeliversFramesAndReportsTheEndOfItsTrack) {
    auto track = std::make_shared<RemoteTrack>(RemoteTrack::Kind::Video);
    int frames = 0;
    VideoSink sink(track, [&](const RgbImage& img) {
        EXPECT_EQ(img.width, 2);
        ++frames;
    });
    sink.start();
    track->push_video({2, 1, 8, std::vector<uint8_t>(8, 7)});
    ASSERT_TRUE(testing_support::run_until([&] { return frames == 1; }, 2s));
    ::testing::internal::CaptureStdout();
    // Capture starts before the end is signalled and is read only once the sink has stopped
    // running, so the message can't be missed.
    track->end("track ended");
    testing_support::run_until([&] { return !sink.running(); }, 2s);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[calling] video render error: track ended\n");
}
