#include "video_handoff.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <mutex>
#include <optional>

namespace vesparo {

struct VideoHandoff::State {
    explicit State(Show s) : show(std::move(s)) {}
    const Show show;
    std::atomic<int> width{0};
    std::atomic<int> height{0};
    std::mutex mutex;
    std::optional<QImage> newest;
    // One queued call at a time: frames coming faster than the GUI takes them
    // replace `newest` instead of piling up events.
    std::atomic<bool> posted{false};
    // Cleared (GUI thread) when the owner goes: a queued call then shows nothing.
    bool alive = true;
};

VideoHandoff::VideoHandoff(Show show) : state_(std::make_shared<State>(std::move(show))) {}

VideoHandoff::~VideoHandoff() {
    state_->alive = false;
}

void VideoHandoff::set_target(QSize size) {
    state_->width = size.width();
    state_->height = size.height();
}

QImage VideoHandoff::scaled(const RgbImage& image, QSize target) {
    const qsizetype row_bytes = qsizetype(image.width) * 3;
    if (image.width <= 0 || image.height <= 0 ||
        image.data.size() < std::size_t(row_bytes) * std::size_t(image.height)) {
        return {}; // not a whole frame; never read past its pixels
    }
    const QImage frame(image.data.data(), image.width, image.height, row_bytes,
                       QImage::Format_RGB888);
    // Both make new images, so the frame's buffer may go right after. The
    // pixmap's own format too: the GUI thread then only copies the pixels.
    const QImage sized = target.isEmpty()
                             ? frame
                             : frame.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return sized.convertToFormat(QImage::Format_RGB32);
}

std::function<void(const RgbImage&)> VideoHandoff::sink() const {
    std::weak_ptr<State> weak = state_;
    return [weak](const RgbImage& image) {
        const std::shared_ptr<State> state = weak.lock();
        QCoreApplication* app = QCoreApplication::instance();
        if (!state || !app) {
            return;
        }
        QImage ready = scaled(image, QSize(state->width, state->height));
        if (ready.isNull()) {
            return;
        }
        {
            std::lock_guard lock(state->mutex);
            state->newest = std::move(ready);
        }
        if (!state->posted.exchange(true)) {
            // The application object outlives every window (and its calls).
            QMetaObject::invokeMethod(
                app, [weak] { deliver(weak); }, Qt::QueuedConnection);
        }
    };
}

void VideoHandoff::deliver(const std::weak_ptr<State>& weak) {
    const std::shared_ptr<State> state = weak.lock();
    if (!state) {
        return;
    }
    std::optional<QImage> image;
    {
        std::lock_guard lock(state->mutex);
        image.swap(state->newest);
        state->posted = false;
    }
    if (image && state->alive) {
        state->show(*image);
    }
}

} // namespace vesparo
