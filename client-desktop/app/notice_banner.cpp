/*
 * Lays out one notice as a row of mark, text and close button, coloured by its kind. The text is
 * cut to the limit both on construction and in set_text. The banner never removes itself: a click
 * on the close button only emits dismissed, and whoever holds the banner acts on it.
 */
#include "notice_banner.h"

#include "theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace vesparo {

NoticeBanner::NoticeBanner(NoticeKind kind, const QString& text, QWidget* parent)
    : QFrame(parent), kind_(kind) {
    // The sheet below selects by this name, so its border and background stay off the labels and
    // buttons inside.
    setObjectName(QStringLiteral("NoticeBanner"));
    setAttribute(Qt::WA_StyledBackground, true);
    const bool error = kind == NoticeKind::Error;
    const QLatin1String edge(error ? theme::ACCENT : theme::ONLINE);
    setStyleSheet(QStringLiteral("#NoticeBanner { background-color: %1; border: 1px solid %2; "
                                 "border-left: 4px solid %3; border-radius: 4px; }")
                      .arg(QLatin1String(error ? theme::ERROR_BG : theme::BG_INPUT),
                           QLatin1String(theme::BORDER), edge));
    auto* row = new QHBoxLayout(this);
    row_ = row;
    row->setContentsMargins(10, 6, 6, 6);
    row->setSpacing(8);

    auto* mark = new QLabel(error ? QStringLiteral("\u26A0") : QStringLiteral("\u2139"));
    mark->setStyleSheet(QStringLiteral("color: %1; font-size: 14px; font-weight: 700;")
                            .arg(error ? QLatin1String(theme::ERROR_TEXT) : edge));
    row->addWidget(mark, 0, Qt::AlignTop);

    text_ = new QLabel(theme::clipped(text, MAX_NOTICE_CHARS));
    // Markup in a relay reason or a user's name is shown literally instead of being rendered.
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

void NoticeBanner::set_text(const QString& text) {
    // Only the label changes; a running lifetime timer in NoticeStack is not restarted.
    text_->setText(theme::clipped(text, MAX_NOTICE_CHARS));
}

QPushButton* NoticeBanner::add_action(const QString& label) {
    // Created without a parent; inserting it into the row hands it to the banner. With the mark at
    // 0, the text at 1 and the close button at 2, the first action takes index 2 and the next one
    // index 3, so actions appear in the order they were added.
    auto* button = new QPushButton(label);
    // Before the close button, which stays at the end of the row.
    row_->insertWidget(row_->indexOf(close_), button, 0, Qt::AlignVCenter);
    return button;
}

} // namespace vesparo
