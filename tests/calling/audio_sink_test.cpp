/*
 * Checks how received audio gets from decoded frames to the playback buffer, and how the device
 * lists and the sink behave with PortAudio or OpenCV switched off. Most sink tests put blocks
 * straight into the queue and call the audio callback by hand, so the sample values tell which
 * rows were played, kept or dropped. The backlog guard is first tested alone on made-up times,
 * then through a track and a sink in real time.
 */
#include "audio_sink.h"
#include "backlog_guard.h"
#include "devices.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

using namespace vesparo;
using namespace std::chrono_literals;

namespace {

// Consecutive values make a sample's position readable from its value: iota_values(3, 10) is 10,
// 11, 12.
std::vector<int16_t> iota_values(int n, int16_t start = 0) {
    std::vector<int16_t> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// For a one-dimensional array the callers pass 0 for rows and cols; the length then comes from
// values alone.
AudioFrame frame_of(std::optional<int> layout, int dims, int rows, int cols,
                    std::vector<int16_t> values) {
    AudioFrame f;
    f.sample_rate = 48000;
    f.layout_channels = layout;
    f.samples = SampleArray{dims, rows, cols, std::move(values)};
    return f;
}

// Values run on across channels, row by row: block_of(2, 5, 2) holds the rows 5 6 and 7 8.
SampleBlock block_of(int rows, int16_t first, int channels = 1) {
    SampleBlock b;
    b.channels = channels;
    b.data = iota_values(rows * channels, first);
    return b;
}

struct NormCase {
    const char* name;
    AudioFrame frame;
    int channels;
    std::vector<int16_t> expected; // row-major, one row per instant
};

} // namespace

TEST(FrameToArray, NormalisesEveryShapeToRowsOfInstants) {
    // Planar input has to be transposed, while packed input and rows of channels keep their order.
    // A 2 x 2 stereo array fits both readings; expecting 1 2 3 4 and not 1 3 2 4 fixes it as rows
    // of channels.
    const std::vector<NormCase> cases = {
        // packed stereo: one row of L R L R ...
        {"packed stereo", frame_of(2, 2, 1, 8, iota_values(8)), 2, iota_values(8)},
        // planar stereo: row 0 = left, row 1 = right
        {"planar stereo",
         frame_of(2, 2, 2, 4, {0, 1, 2, 3, 10, 11, 12, 13}),
         2,
         {0, 10, 1, 11, 2, 12, 3, 13}},
        {"packed mono", frame_of(1, 2, 1, 5, iota_values(5)), 1, iota_values(5)},
        {"one-dimensional", frame_of(2, 1, 0, 0, iota_values(6)), 2, iota_values(6)},
        {"already rows of channels", frame_of(2, 2, 3, 2, iota_values(6)), 2, iota_values(6)},
        {"square stereo stays", frame_of(2, 2, 2, 2, {1, 2, 3, 4}), 2, {1, 2, 3, 4}},
        // layout unreadable: channel count from the rows of a 2-D array (planar)
        {"no layout, planar",
         frame_of(std::nullopt, 2, 2, 3, {0, 1, 2, 10, 11, 12}),
         2,
         {0, 10, 1, 11, 2, 12}},
        {"no layout, 1-D", frame_of(std::nullopt, 1, 0, 0, iota_values(4)), 1, iota_values(4)},
    };
    for (const NormCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [block, channels] = AudioSink::_frame_to_array(c.frame);
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(block.channels, c.channels);
        EXPECT_EQ(block.data, c.expected);
        EXPECT_EQ(block.rows(), static_cast<int>(c.expected.size()) / c.channels);
    }
}

class AudioSinkCallback : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here also skips the test body, so no test touches the sink while it is still
        // null.
        if (!HAVE_PORTAUDIO())
            GTEST_SKIP() << "PortAudio did not initialise";
        track = std::make_shared<RemoteTrack>(RemoteTrack::Kind::Audio);
        sink = std::make_unique<AudioSink>(track, std::nullopt);
        sink->start();
        // With one channel, a frame is a single int16_t, which is what play() relies on when it
        // sizes its buffer.
        sink->_set_stream_channels_for_testing(1);
    }
    std::vector<int16_t> play(unsigned long frames) {
        // The -1 fill exposes samples the callback fails to write, as silence has to be written as
        // 0.
        std::vector<int16_t> out(frames, -1);
        sink->_audio_callback(out.data(), frames);
        return out;
    }
    std::shared_ptr<RemoteTrack> track;
    std::unique_ptr<AudioSink> sink;
};

TEST_F(AudioSinkCallback, EmptyQueueGivesSilence) {
    const auto out = play(960);
    EXPECT_EQ(out, std::vector<int16_t>(960, 0));
}

TEST_F(AudioSinkCallback, HalfABlockThenTheRestBeforeTheQueue) {
    sink->_enqueue(block_of(960, 0));
    sink->_enqueue(block_of(10, 5000));
    EXPECT_EQ(play(480), iota_values(480, 0));
    EXPECT_EQ(play(480), iota_values(480, 480));
    // The second half of the first block was kept outside the queue, so the block still queued is
    // the untouched second one.
    EXPECT_EQ(sink->_queue()->size(), 1u);
    const auto out = play(20);
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 10), iota_values(10, 5000));
    EXPECT_EQ(std::vector<int16_t>(out.begin() + 10, out.end()), std::vector<int16_t>(10, 0));
}

// The 960 rows are made up of 200 left over, 500 from the second block and 260 from the third,
// whose other 240 rows must survive for the next call.
TEST_F(AudioSinkCallback, LeftoverThenWholeBlockThenPartOfTheNext) {
    sink->_enqueue(block_of(300, 0)); // 100 played now, 200 left over
    ASSERT_EQ(play(100), iota_values(100, 0));
    sink->_enqueue(block_of(500, 1000));
    sink->_enqueue(block_of(500, 2000));
    const auto out = play(960);
    std::vector<int16_t> expected = iota_values(200, 100);
    const auto a = iota_values(500, 1000), b = iota_values(260, 2000);
    expected.insert(expected.end(), a.begin(), a.end());
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(out, expected);
    EXPECT_EQ(sink->_queue()->size(), 0u);
    EXPECT_EQ(play(240), iota_values(240, 2260)); // the kept 240 rows
}

TEST_F(AudioSinkCallback, FullQueueDropsItsOldestBlock) {
    // One block more than the 40 the queue holds: block 0 is pushed out and block 1 becomes the
    // front. No callback runs, so the loss comes from enqueuing alone.
    for (int i = 0; i < 41; ++i)
        sink->_enqueue(block_of(1, static_cast<int16_t>(i)));
    EXPECT_EQ(sink->_queue()->size(), 40u);
    EXPECT_EQ(sink->_queue()->try_get()->data, std::vector<int16_t>{1});
}

// Blocks of 10 rows, block i filled with the value 100 + i.
void enqueue_numbered(AudioSink& sink, int count, int first = 0) {
    for (int i = first; i < first + count; ++i) {
        SampleBlock b;
        b.data.assign(10, static_cast<int16_t>(100 + i));
        sink._enqueue(std::move(b));
    }
}

// Blocks that piled up before playback began would be heard as lasting delay, so the first
// callback cuts the queue to the target. With a target of 3 and 25 queued, blocks 122, 123 and 124
// are kept; 122 is played and 2 stay queued.
TEST_F(AudioSinkCallback, FirstCallbackKeepsOnlyTheNewestBlocks) {
    struct Case {
        int queued;
        int16_t first_played; // 0: silence
        std::size_t left_after;
    };
    // The first callback plays one block of 10 rows out of what it keeps.
    const std::vector<Case> cases = {
        {0, 0, 0},
        {2, 100, 1},
        {PLAYBACK_TARGET_BLOCKS, 100, PLAYBACK_TARGET_BLOCKS - 1},
        {PLAYBACK_TARGET_BLOCKS + 1, 101, PLAYBACK_TARGET_BLOCKS - 1},
        {25, static_cast<int16_t>(100 + 25 - PLAYBACK_TARGET_BLOCKS), PLAYBACK_TARGET_BLOCKS - 1},
        {AUDIO_QUEUE_CAPACITY,
         static_cast<int16_t>(100 + AUDIO_QUEUE_CAPACITY - PLAYBACK_TARGET_BLOCKS),
         PLAYBACK_TARGET_BLOCKS - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queued);
        // Each case needs a sink of its own, because the cut happens on a sink's first callback
        // and not on later ones.
        auto fresh_track = std::make_shared<RemoteTrack>(RemoteTrack::Kind::Audio);
        AudioSink fresh(fresh_track, std::nullopt);
        fresh.start();
        fresh._set_stream_channels_for_testing(1);
        enqueue_numbered(fresh, c.queued);
        std::vector<int16_t> out(10, -1);
        fresh._audio_callback(out.data(), 10);
        EXPECT_EQ(out, std::vector<int16_t>(10, c.first_played));
        EXPECT_EQ(fresh._queue()->size(), c.left_after);
    }
}

TEST_F(AudioSinkCallback, LaterCallbacksDropNothing) {
    enqueue_numbered(*sink, 2);
    ASSERT_EQ(play(10), std::vector<int16_t>(10, 100));
    // The first callback is over, so the 11 blocks now waiting, 101 to 111, must be played in
    // order although they exceed the target.
    enqueue_numbered(*sink, 10, 2);
    for (int16_t i = 1; i < 12; ++i)
        EXPECT_EQ(play(10), std::vector<int16_t>(10, static_cast<int16_t>(100 + i)));
}

TEST_F(AudioSinkCallback, AfterStopTheCallbackPlaysSilenceAndCallsNoProbe) {
    std::atomic<int> probed{0};
    sink->set_callback_probe([&](const int16_t*, unsigned long, int) { ++probed; });
    // Three blocks don't exceed the playback target, so the first callback drops none: it plays
    // one and leaves the two counted at the end.
    enqueue_numbered(*sink, 3);
    EXPECT_EQ(play(10), std::vector<int16_t>(10, 100));
    EXPECT_EQ(probed, 1);
    sink->stop();
    EXPECT_EQ(play(10), std::vector<int16_t>(10, 0));
    EXPECT_EQ(probed, 1);
    EXPECT_EQ(sink->_queue()->size(), 2u); // nothing is taken any more
}

// A drop is due once the depth has stayed above the ceiling for a full span, and its size is the
// lowest depth seen in that span minus the target. Depths 12, 10, 11, 12 thus give 10 - 3 = 7, not
// 12 - 3 = 9, so a momentary peak doesn't cost extra blocks.
TEST(BacklogGuardTest, DropsOnlyAStandingBacklogDownToTheTarget) {
    struct Step {
        int ms;
        std::size_t depth;
        std::size_t drop;
    };
    // In the dip case, depth 6 at 600 ms is not above the ceiling, so the span restarts at 900 ms:
    // 1800 ms is too early, while 1900 ms completes it and drops 20 - 3 = 17. After the drop at
    // 1000 ms, the new span starts with the observation at 1100 ms and ends at 2100 ms, dropping 8
    // - 3 = 5.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // target 3, ceiling 6, span 1 s
    const std::vector<Case> cases = {
        {"jitter under the ceiling", {{0, 3, 0}, {500, 6, 0}, {1500, 2, 0}, {3000, 6, 0}}},
        {"above for less than the span", {{0, 12, 0}, {400, 10, 0}, {999, 9, 0}}},
        {"above for the span: down to the target at its lowest",
         {{0, 12, 0}, {400, 10, 0}, {800, 11, 0}, {1000, 12, 7}}},
        {"a dip to the ceiling starts the span over",
         {{0, 20, 0}, {600, 6, 0}, {900, 20, 0}, {1800, 20, 0}, {1900, 20, 17}}},
        {"after a drop the next one needs a whole span again",
         {{0, 30, 0}, {1000, 30, 27}, {1100, 8, 0}, {1900, 8, 0}, {2100, 8, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BacklogGuard guard(3, 6, 1s);
        // Time is passed in, so whole seconds can be stepped through without sleeping.
        const auto t0 = BacklogGuard::Clock::time_point{};
        for (const Step& s : c.steps)
            EXPECT_EQ(guard.observe(s.depth, t0 + std::chrono::milliseconds(s.ms)), s.drop)
                << "at " << s.ms << " ms";
    }
}

// A backlog that stays above the ceiling while playing is cut down once the span
// has passed; the cut is reported.
TEST_F(AudioSinkCallback, StandingBacklogWhilePlayingIsDropped) {
    sink->_set_playing_for_testing(48000, 1);
    enqueue_numbered(*sink, 20);
    AudioFrame f = frame_of(1, 2, 1, 10, std::vector<int16_t>(10, 7));
    track->push_audio(f);
    // The pushed frame reaches the queue asynchronously. Waiting for it makes sure that the span
    // has begun, at depth 21, before the pause below.
    ASSERT_TRUE(testing_support::run_until([&] { return sink->_queue()->size() == 21; }, 2s));
    // The extra 100 ms put the next frame clearly past the end of the span.
    testing_support::spin(LATENCY_CEILING_SPAN + 100ms);
    ::testing::internal::CaptureStdout();
    // This frame raises the depth to 22, but the lowest depth in the span is 21, so 21 - 3 = 18
    // blocks go and 4 remain.
    track->push_audio(f);
    testing_support::run_until([&] { return sink->_queue()->size() != 21; }, 2s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Left are blocks 118 and 119 and the two pushed frames. The play() below is the sink's first
    // callback, which trims these four to the target of three; that is why 119 is heard and not
    // 118.
    EXPECT_EQ(sink->_queue()->size(), static_cast<std::size_t>(PLAYBACK_TARGET_BLOCKS) + 1);
    EXPECT_NE(out.find("[calling] audio playback fell behind: dropped 18 queued blocks to catch "
                       "up\n"),
              std::string::npos)
        << out;
    // The oldest went: the next block played is the newest of the backlog.
    EXPECT_EQ(play(10), std::vector<int16_t>(10, 100 + 19));
}

TEST(AudioWithoutLibrary, ListsAreEmptyAndTheSinkOnlyWarns) {
    set_portaudio_enabled_for_testing(false);
    EXPECT_TRUE(list_audio_input_devices().empty());
    EXPECT_TRUE(list_audio_output_devices().empty());
    EXPECT_EQ(default_input_device_name(), std::nullopt);
    EXPECT_EQ(_resolve_device_index(std::string("default")), std::nullopt);
    auto track = std::make_shared<RemoteTrack>(RemoteTrack::Kind::Audio);
    AudioSink sink(track, std::nullopt);
    ::testing::internal::CaptureStdout();
    sink.start();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Switched back on before the remaining checks, so that later tests find the library available
    // again. The checks above are EXPECT, not ASSERT, so a failure there still gets this far.
    set_portaudio_enabled_for_testing(true);
    EXPECT_EQ(out, "[calling] WARNING: PortAudio not available -- cannot play received audio\n");
    // Without the library, start() returns with no queue created, so code that uses _queue() must
    // allow for null.
    EXPECT_EQ(sink._queue(), nullptr);
    EXPECT_FALSE(sink.running());
}

TEST(CameraProbe, WithoutOpenCvTheListIsEmpty) {
    set_opencv_enabled_for_testing(false);
    // EXPECT lets the test go on after a failure, so OpenCV is enabled again either way.
    EXPECT_TRUE(list_camera_devices().empty());
    set_opencv_enabled_for_testing(true);
}
