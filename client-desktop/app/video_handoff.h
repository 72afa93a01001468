#pragma once
// The peer's video on its way to the call window: each frame is scaled to the
// display size on the media thread that decoded it, and the GUI thread is handed
// a ready image through a queued call. Only the newest frame waits; a frame that
// arrives before the GUI took the last one replaces it.
#include "media_frames.h"

#include <QImage>
#include <QSize>

#include <functional>
#include <memory>

namespace vesparo {

class VideoHandoff {
public:
    // Runs on the GUI thread, only while this handoff lives.
    using Show = std::function<void(const QImage&)>;

    explicit VideoHandoff(Show show);
    ~VideoHandoff();
    VideoHandoff(const VideoHandoff&) = delete;
    VideoHandoff& operator=(const VideoHandoff&) = delete;

    // GUI thread: the size frames are scaled into (keeping their shape).
    void set_target(QSize size);
    // Any thread; safe to keep and call after this handoff is gone (frames are dropped).
    std::function<void(const RgbImage&)> sink() const;

    // The image of `image` scaled into `target`, in the pixmaps' format (RGB32);
    // a null image when `image` is not a whole frame.
    static QImage scaled(const RgbImage& image, QSize target);

private:
    struct State;
    // GUI thread: shows the newest image, if any.
    static void deliver(const std::weak_ptr<State>& weak);
    std::shared_ptr<State> state_;
};

} // namespace vesparo
