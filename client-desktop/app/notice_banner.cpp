#include "notice_banner.h"

#include "theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace vesparo {

NoticeBanner::NoticeBanner(NoticeKind kind, const QString& text, QWidget* parent)
    : QFrame(parent), kind_(kind) {
    setObjectName(QStringLiteral("NoticeBanner"));
    setAttribute(Qt::WA_StyledBackground, true);
    const bool error = kind == NoticeKind::Error;
    const QLatin1String edge(error ? theme::ACCENT : theme::ONLINE);
    setStyleSheet(QStringLiteral("#NoticeBanner { background-color: %1; border: 1px solid %2; "
                                 "border-left: 4px solid %3; border-radius: 4px; }")
                      .arg(QLatin1String(error ? theme::ERROR_BG : theme::BG_INPUT),
                           QLatin1String(theme::BORDER), edge));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 6, 6, 6);
    row->setSpacing(8);

    auto* mark = new QLabel(error ? QStringLiteral("\u26A0") : QStringLiteral("\u2139"));
    mark->setStyleSheet(QStringLiteral("color: %1; font-size: 14px; font-weight: 700;")
                            .arg(error ? QLatin1String(theme::ERROR_TEXT) : edge));
    row->addWidget(mark, 0, Qt::AlignTop);

    text_ = new QLabel(theme::clipped(text, MAX_NOTICE_CHARS));
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A word too long to wrap is cut at the edge instead of widening the window.
    text_->setMinimumWidth(1);
    row->addWidget(text_, 1);

    close_ = new QPushButton(QStringLiteral("\u2715"));
    close_->setObjectName(QStringLiteral("NoticeClose"));
    close_->setToolTip(QStringLiteral("Dismiss"));
    close_->setCursor(Qt::PointingHandCursor);
    close_->setStyleSheet(
        QStringLiteral("QPushButton#NoticeClose { background: transparent; "
                       "border: none; padding: 0px 4px; color: %1; }"
                       "QPushButton#NoticeClose:hover { color: %2; }")
            .arg(QLatin1String(theme::TEXT_MUTED), QLatin1String(theme::TEXT_MAIN)));
    connect(close_, &QPushButton::clicked, this, &NoticeBanner::dismissed);
    row->addWidget(close_, 0, Qt::AlignTop);
}

QString NoticeBanner::text() const {
    return text_->text();
}

NoticeStack::NoticeStack(QWidget* parent) : QWidget(parent) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(12, 8, 12, 0);
    column_->setSpacing(6);
    hide();
}

void NoticeStack::post(NoticeKind kind, const QString& text) {
    const QString shown = theme::clipped(text, MAX_NOTICE_CHARS);
    auto same = std::find_if(shown_.begin(), shown_.end(), [&](const Shown& s) {
        return s.banner->kind() == kind && s.banner->text() == shown;
    });
    if (same != shown_.end()) {
        Shown again = *same;
        shown_.erase(same);
        column_->removeWidget(again.banner);
        column_->addWidget(again.banner);
        again.timer->start(lifetime_);
        shown_.push_back(again);
        return;
    }
    while (shown_.size() >= MAX_NOTICES) {
        remove(shown_.front().banner);
    }
    auto* banner = new NoticeBanner(kind, text, this);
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
