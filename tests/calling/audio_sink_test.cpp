#include "audio_sink.h"
#include "devices.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace vesparo;

namespace {

std::vector<int16_t> iota_values(int n, int16_t start = 0) {
    std::vector<int16_t> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

AudioFrame frame_of(std::optional<int> layout, int dims, int rows, int cols,
                    std::vector<int16_t> values) {
    AudioFrame f;
    f.sample_rate = 48000;
    f.layout_channels = layout;
    f.samples = SampleArray{dims, rows, cols, std::move(values)};
    return f;
}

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
        if (!HAVE_PORTAUDIO())
            GTEST_SKIP() << "PortAudio did not initialise";
        track = std::make_shared<RemoteTrack>(RemoteTrack::Kind::Audio);
        sink = std::make_unique<AudioSink>(track, std::nullopt);
        sink->start();
        sink->_set_stream_channels_for_testing(1);
    }
    std::vector<int16_t> play(unsigned long frames) {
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
    EXPECT_EQ(sink->_queue()->size(), 1u);
    const auto out = play(20);
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 10), iota_values(10, 5000));
    EXPECT_EQ(std::vector<int16_t>(out.begin() + 10, out.end()), std::vector<int16_t>(10, 0));
}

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
    for (int i = 0; i < 41; ++i)
        sink->_enqueue(block_of(1, static_cast<int16_t>(i)));
    EXPECT_EQ(sink->_queue()->size(), 40u);
    EXPECT_EQ(sink->_queue()->try_get()->data, std::vector<int16_t>{1});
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
    set_portaudio_enabled_for_testing(true);
    EXPECT_EQ(out, "[calling] WARNING: PortAudio not available -- cannot play received audio\n");
    EXPECT_EQ(sink._queue(), nullptr);
    EXPECT_FALSE(sink.running());
}

TEST(CameraProbe, WithoutOpenCvTheListIsEmpty) {
    set_opencv_enabled_for_testing(false);
    EXPECT_TRUE(list_camera_devices().empty());
    set_opencv_enabled_for_testing(true);
}
