#pragma once
#include "media_frames.h"
#include "remote_track.h"

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>

namespace vesparo {

// Runs on the media thread that decoded the frame (or on the GUI thread for a
// frame that arrived before the sink started): it must not touch widgets.
using FrameCallback = std::function<void(const RgbImage&)>;

// Turns one remote video track into RGB images for the call window, off the GUI
// thread. The end of the track (or a malformed frame) stops it on the GUI thread.
class VideoSink : public QObject {
    Q_OBJECT
public:
    VideoSink(std::shared_ptr<RemoteTrack> track, FrameCallback on_frame,
              QObject* parent = nullptr);
    ~VideoSink() override;

    void start();
    // Waits for a frame being converted to be handed on.
    void stop();
    bool running() const { return running_; }
    std::shared_ptr<RemoteTrack> track() const { return track_; }

    // Drops the row padding of a decoded frame.
    static RgbImage to_rgb_image(const VideoFrame& frame);

private:
    void on_frames();
    // The media thread's path.
    void on_pushed(VideoFrame&& frame);
    void fail(const std::string& reason);

    std::shared_ptr<RemoteTrack> track_;
    FrameCallback on_frame_;
    bool running_ = false;
    // Set on the media thread by the first malformed frame: later ones are ignored.
    std::atomic<bool> failed_{false};
    QMetaObject::Connection connection_;
};

} // namespace vesparo
