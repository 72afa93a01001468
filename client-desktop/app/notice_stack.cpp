// The column of passing notices above the conversation.
#include "notice_banner.h"

#include "theme.h"

#include <QVBoxLayout>

#include <algorithm>

namespace vesparo {

NoticeStack::NoticeStack(QWidget* parent) : QWidget(parent) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(12, 8, 12, 0);
    column_->setSpacing(6);
    // An empty column stays hidden so that its margins take no room; post shows it and remove
    // hides it again.
    hide();
}

void NoticeStack::post(NoticeKind kind, const QString& text) {
    const QString shown = theme::clipped(text, MAX_NOTICE_CHARS);
    // Banners hold clipped text, so the clipped form is compared; two long notices that differ
    // only after the cut count as the same.
    auto same = std::find_if(shown_.begin(), shown_.end(), [&](const Shown& s) {
        return s.banner->kind() == kind && s.banner->text() == shown;
    });
    if (same != shown_.end()) {
        // Copied first, because erase invalidates the iterator.
        Shown again = *same;
        shown_.erase(same);
        column_->removeWidget(again.banner);
        column_->addWidget(again.banner);
        again.timer->start(lifetime_);
        shown_.push_back(again);
        return;
    }
    // remove erases the entry at once, so the loop ends: with three shown, a fourth post drops the
    // front one.
    while (shown_.size() >= MAX_NOTICES) {
        remove(shown_.front().banner);
    }
    auto* banner = new NoticeBanner(kind, text, this);
    // As the banner's child, the timer is deleted together with it.
    auto* timer = new QTimer(banner);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, banner] { remove(banner); });
    connect(banner, &NoticeBanner::dismissed, this, [this, banner] { remove(banner); });
    column_->addWidget(banner);
    shown_.push_back(Shown{banner, timer});
    timer->start(lifetime_);
    show();
}

std::vector<NoticeBanner*> NoticeStack::banners() const {
    std::vector<NoticeBanner*> out;
    for (const auto& s : shown_) {
        out.push_back(s.banner);
    }
    return out;
}

void NoticeStack::remove(NoticeBanner* banner) {
    auto it = std::find_if(shown_.begin(), shown_.end(),
                           [&](const Shown& s) { return s.banner == banner; });
    // A banner waiting for its deferred deletion can still signal; a second removal ends here.
    if (it == shown_.end()) {
        return;
    }
    shown_.erase(it);
    column_->removeWidget(banner);
    // Not deleted at once: this may run from the banner's own button or timer.
    banner->hide();
    banner->deleteLater();
    setVisible(!shown_.empty());
}

} // namespace vesparo
