/*
 * Turns the frames of a RemoteTrack into tightly packed RGB images for a callback. While the sink
 * runs, on_pushed() converts frames on the pushing thread; on_frames() runs on the sink's own
 * thread and handles a frame the track has stored, or its end. The callback can therefore be
 * called from either thread. Errors on both paths end in fail(), which logs the reason and stops
 * the sink.
 */
#include "video_sink.h"

#include "call_log.h"
#include "error.h"

#include <cstring>

namespace vesparo {

VideoSink::VideoSink(std::shared_ptr<RemoteTrack> track, FrameCallback on_frame, QObject* parent)
    : QObject(parent), track_(std::move(track)), on_frame_(std::move(on_frame)) {}

VideoSink::~VideoSink() {
    stop();
}

void VideoSink::start() {
    if (running_)
        return;
    running_ = true;
    connection_ = connect(track_.get(), &RemoteTrack::frames_ready, this, &VideoSink::on_frames);
    track_->set_video_consumer([this](VideoFrame&& frame) { on_pushed(std::move(frame)); });
    // Looks once at what the track already holds, since a frame or an end signalled before the
    // connection was made would bring no further signal.
    QMetaObject::invokeMethod(this, &VideoSink::on_frames, Qt::QueuedConnection);
}

void VideoSink::stop() {
    running_ = false;
    QObject::disconnect(connection_);
    // Waits for an on_pushed() in progress, so the pushing thread no longer uses this sink
    // afterwards; the destructor relies on that.
    track_->set_video_consumer({});
}

RgbImage VideoSink::to_rgb_image(const VideoFrame& frame) {
    const std::size_t row = static_cast<std::size_t>(frame.width) * 3;
    // The last row needs no padding: 2 x 2 pixels with a stride of 8 take 8 * 1 + 6 = 14 bytes,
    // not 16.
    if (frame.width <= 0 || frame.height <= 0 || static_cast<std::size_t>(frame.stride) < row ||
        frame.data.size() < static_cast<std::size_t>(frame.stride) * (frame.height - 1) + row)
        throw Error("malformed video frame");
    RgbImage image;
    image.width = frame.width;
    image.height = frame.height;
    image.data.resize(row * frame.height);
    for (int y = 0; y < frame.height; ++y)
        std::memcpy(image.data.data() + row * y,
                    frame.data.data() + static_cast<std::size_t>(frame.stride) * y, row);
    return image;
}

void VideoSink::on_pushed(VideoFrame&& frame) {
    if (failed_)
        return;
    try {
        const RgbImage image = to_rgb_image(frame);
        if (on_frame_)
            on_frame_(image);
    } catch (const std::exception& e) {
        // Stopping right here would deadlock: set_video_consumer() needs the mutex that
        // push_video() holds around this call.
        failed_ = true;
        // stop() waits for this call to return, so this sink is alive until the
        // invocation is queued; a sink deleted first drops it.
        QMetaObject::invokeMethod(
            this, [this, reason = std::string(e.what())] { fail(reason); }, Qt::QueuedConnection);
    }
}

void VideoSink::fail(const std::string& reason) {
    // A failure queued by on_pushed() can arrive after the sink was stopped.
    if (!running_)
        return;
    call_log_line("[calling] video render error: " + reason);
    stop();
}

void VideoSink::on_frames() {
    if (!running_)
        return;
    try {
        std::optional<VideoFrame> frame = track_->take_video();
        if (!frame) {
            if (auto reason = track_->end_reason())
                throw Error(*reason);
            return;
        }
        const RgbImage image = to_rgb_image(*frame);
        if (on_frame_)
            on_frame_(image);
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

} // namespace vesparo
