#pragma once
#include "media_frames.h"
#include "remote_track.h"

#include <QObject>
#include <functional>
#include <memory>

namespace vesparo {

using FrameCallback = std::function<void(const RgbImage&)>;

// Turns one remote video track into RGB images for the call window.
class VideoSink : public QObject {
    Q_OBJECT
public:
    VideoSink(std::shared_ptr<RemoteTrack> track, FrameCallback on_frame,
              QObject* parent = nullptr);
    ~VideoSink() override;

    void start();
    void stop();
    bool running() const { return running_; }
    std::shared_ptr<RemoteTrack> track() const { return track_; }

    // Drops the row padding of a decoded frame.
    static RgbImage to_rgb_image(const VideoFrame& frame);

private:
    void on_frames();

    std::shared_ptr<RemoteTrack> track_;
    FrameCallback on_frame_;
    bool running_ = false;
    QMetaObject::Connection connection_;
};

} // namespace vesparo
