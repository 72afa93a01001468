/*
 * Draws the strip that tells how the link to the relay stands. set_status() is the one place that
 * changes it: it stores the status and derives the colours, text, tooltip and retry button from
 * it, so nothing carries over from the state before. The strip does no reconnecting itself; a
 * click on the button only emits retry_requested() for the owner to act on.
 */
#include "link_indicator.h"

#include "theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace vesparo {
namespace {

// A relay's reason is shown on one line of the strip; longer ones are cut.
constexpr int MAX_SHOWN_REASON = 120;
// The tooltip has room for more of the reason, but it is bounded as well.
constexpr int MAX_TIP_REASON = 1000;
constexpr int STRIP_HEIGHT = 28;

// The colours that differ by state: the dot's own and the one behind the whole strip.
struct Look {
    const char* dot;
    const char* background;
};

Look look_of(LinkState state) {
    switch (state) {
    case LinkState::Connected:
        return {theme::ONLINE, theme::BG_DEEPEST};
    case LinkState::Connecting:
        return {theme::WARNING, theme::BG_DEEPEST};
    case LinkState::Reconnecting:
        return {theme::WARNING, theme::WARNING_BG};
    case LinkState::Offline:
        return {theme::ACCENT, theme::ERROR_BG};
    }
    // Reached only by a value outside the enumerators, as each named state returns above.
    return {theme::TEXT_DIM, theme::BG_DEEPEST};
}

// Rounds up, so a wait that still runs does not read as 0 s: 1 ms and 1000 ms give 1, 1001 ms
// gives 2. Zero or a negative span gives 0.
long long seconds_up(std::chrono::milliseconds span) {
    const long long ms = span.count();
    return ms <= 0 ? 0 : (ms + 999) / 1000;
}

} // namespace

QString link_text(const LinkStatus& status) {
    switch (status.state) {
    case LinkState::Connected:
        return QStringLiteral("Connected");
    case LinkState::Connecting:
        return QStringLiteral("Connecting\u2026");
    case LinkState::Reconnecting:
        return QStringLiteral("Reconnecting in %1 s").arg(seconds_up(status.retry_in));
    case LinkState::Offline:
        if (status.reason.empty()) {
            return QStringLiteral("Offline");
        }
        return QStringLiteral("Offline: ") +
               theme::clipped(QString::fromStdString(status.reason), MAX_SHOWN_REASON);
    }
    return {};
}

LinkIndicator::LinkIndicator(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("LinkStrip"));
    setAttribute(Qt::WA_StyledBackground, true);
    // The same height in every state, so nothing below moves when "Retry now" comes.
    setFixedHeight(STRIP_HEIGHT);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(8);
    dot_ = new QLabel(QStringLiteral("\u25CF"));
    text_ = new QLabel;
    // Relay reasons are shown as they came, never as markup.
    text_->setTextFormat(Qt::PlainText);
    // A long reason is cut at the window's edge instead of widening the window.
    text_->setMinimumWidth(1);
    retry_ = new QPushButton(QStringLiteral("Retry now"));
    retry_->setObjectName(QStringLiteral("LinkRetry"));
    retry_->setCursor(Qt::PointingHandCursor);
    retry_->setStyleSheet(QStringLiteral("QPushButton#LinkRetry { background: transparent; "
                                         "border: none; padding: 0px 4px; color: %1; "
                                         "text-decoration: underline; font-weight: 600; }"
                                         "QPushButton#LinkRetry:hover { color: %2; }")
                              .arg(QLatin1String(theme::TEXT_MAIN), QLatin1String(theme::WARNING)));
    connect(retry_, &QPushButton::clicked, this, &LinkIndicator::retry_requested);
    row->addWidget(dot_);
    row->addWidget(text_);
    row->addWidget(retry_);
    row->addStretch();
    // Paints the default status, so the labels have text and colours before the owner sends a
    // first one.
    set_status(status_);
}

void LinkIndicator::set_status(const LinkStatus& status) {
    status_ = status;
    const Look look = look_of(status.state);
    // Bound to the object name, or the labels and the button inside would take the background and
    // the border line too.
    setStyleSheet(
        QStringLiteral("#LinkStrip { background-color: %1; border-bottom: 1px solid %2; }")
            .arg(QLatin1String(look.background), QLatin1String(theme::BORDER)));
    dot_->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(QLatin1String(look.dot)));
    text_->setText(link_text(status));
    const bool up = status.state == LinkState::Connected;
    text_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;")
                             .arg(QLatin1String(up ? theme::TEXT_MUTED : theme::TEXT_MAIN)));
    // The longer reason for whoever hovers; a paragraph, so the escapes are read as such.
    setToolTip(status.reason.empty()
                   ? QString()
                   : QStringLiteral("<p>") +
                         theme::clipped(QString::fromStdString(status.reason), MAX_TIP_REASON)
                             .toHtmlEscaped() +
                         QStringLiteral("</p>"));
    // Only a waiting reconnect can be cut short; the other three states have no button.
    retry_->setVisible(status.state == LinkState::Reconnecting);
}

} // namespace vesparo
