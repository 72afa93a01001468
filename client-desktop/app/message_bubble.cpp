#include "message_bubble.h"

#include "emoji_font.h"
#include "theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace vesparo {
namespace {

// A relay's reason for a failed text, cut to keep the row narrow.
constexpr int MAX_SHOWN_REASON = 120;
constexpr int REASON_WIDTH = 220;
// Left and right padding of the bubble's sheet, for sizing before it is laid out.
constexpr int BUBBLE_CHROME = 24;
// The wrapping text layout's own side margins (4 px each) and rounding of advances.
constexpr int LAYOUT_SLACK = 12;
// A text of emoji alone (a quick reaction) is shown large.
constexpr int EMOJI_ONLY_PX = 26;

// A bubble's text is as wide as its longest line needs, up to the bubble's
// maximum, rather than QLabel's squarish guess for wrapped text.
class BubbleText : public QLabel {
public:
    explicit BubbleText(const QString& plain) : plain_(plain) {
        // Peer-supplied text is shown verbatim, never interpreted as rich text;
        // mixed text with emoji is escaped first, its emoji runs in the colour family.
        const QString rich = theme::emoji_only(plain) ? QString() : theme::emoji_rich_text(plain);
        setTextFormat(rich.isEmpty() ? Qt::PlainText : Qt::RichText);
        setText(rich.isEmpty() ? plain : rich);
    }

    const QString& plain() const { return plain_; }

    QSize sizeHint() const override {
        ensurePolished();
        const QFontMetrics metrics = fontMetrics();
        int widest = 0;
        for (const QString& line : plain_.split(QLatin1Char('\n'))) {
            widest = std::max(widest, metrics.horizontalAdvance(line));
        }
        const int chrome = width() - contentsRect().width();
        const int w =
            std::min(widest + std::max(chrome, BUBBLE_CHROME) + LAYOUT_SLACK, maximumWidth());
        return QSize(w, heightForWidth(w));
    }

private:
    const QString plain_;
};

QString bubble_sheet(const char* background, const char* colour, const QString& text) {
    QString sheet = QStringLiteral("background-color: ") + QLatin1String(background) +
                    QStringLiteral("; color: ") + QLatin1String(colour) +
                    QStringLiteral("; border-radius: 12px; padding: 8px 12px;");
    if (theme::emoji_only(text)) {
        sheet += QLatin1Char(' ') + theme::emoji_first_sheet(EMOJI_ONLY_PX);
    }
    return sheet;
}

} // namespace

MessageBubble::MessageBubble(const QString& sender, const QString& text, bool mine,
                             const QString& avatar_id, QWidget* parent)
    : QFrame(parent), mine_(mine), sender_(sender) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 2, 4, 2);

    auto* label = new BubbleText(text);
    label_ = label;
    plain_ = label->plain();
    label_->setWordWrap(true);
    label_->setMaximumWidth(420);
    label_->setMinimumWidth(0);
    label_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    label_->setStyleSheet(bubble_sheet(mine ? "#e6394a" : "#2b2e37", "white", text));

    if (mine) {
        row->addStretch();
        row->addWidget(label_);
    } else {
        avatar_ = theme::avatar_widget(sender, avatar_id, 28);
        row->addWidget(avatar_);
        row->addWidget(label_);
        row->addStretch();
    }
}

void MessageBubble::set_avatar(const QString& avatar_id) {
    if (avatar_) {
        avatar_->setText(theme::avatar_emoji(avatar_id));
    }
}

void MessageBubble::show_sender_name() {
    if (mine_ || name_) {
        return;
    }
    auto* row = static_cast<QHBoxLayout*>(layout());
    const int at = row->indexOf(label_);
    row->removeWidget(label_);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    name_ = new QLabel(sender_);
    name_->setTextFormat(Qt::PlainText);
    name_->setStyleSheet(QStringLiteral("color: %1; font-size: 11px; font-weight: 600;")
                             .arg(QLatin1String(theme::TEXT_DIM)));
    column->addWidget(name_);
    column->addWidget(label_);
    row->insertLayout(at, column);
}

void MessageBubble::build_status() {
    status_ = new QWidget;
    auto* column = new QVBoxLayout(status_);
    column->setContentsMargins(0, 0, 0, 2);
    column->setSpacing(2);
    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    line->addStretch();
    mark_ = new QLabel;
    line->addWidget(mark_);
    retry_ = new QPushButton(QStringLiteral("Retry"));
    retry_->setObjectName(QStringLiteral("BubbleRetry"));
    retry_->setCursor(Qt::PointingHandCursor);
    retry_->setStyleSheet(QStringLiteral("QPushButton#BubbleRetry { background: transparent; "
                                         "border: none; padding: 0px; color: %1; "
                                         "text-decoration: underline; font-size: 11px; "
                                         "font-weight: 600; }")
                              .arg(QLatin1String(theme::TEXT_MAIN)));
    connect(retry_, &QPushButton::clicked, this, &MessageBubble::retry_requested);
    line->addWidget(retry_);
    reason_ = new QLabel;
    reason_->setTextFormat(Qt::PlainText);
    reason_->setAlignment(Qt::AlignRight);
    reason_->setStyleSheet(
        QStringLiteral("color: %1; font-size: 11px;").arg(QLatin1String(theme::ERROR_TEXT)));
    column->addWidget(reason_, 0, Qt::AlignRight);
    column->addLayout(line);
    // Between the stretch and the bubble, level with the bubble's foot.
    auto* row = static_cast<QHBoxLayout*>(layout());
    row->insertWidget(1, status_, 0, Qt::AlignBottom);
    // Shown now, not on the layout's later pass, so a bubble on screen is whole at once.
    status_->show();
}

void MessageBubble::set_delivery(DeliveryState state, const QString& reason) {
    if (!mine_) {
        return;
    }
    if (!status_) {
        build_status();
    }
    delivery_ = state;
    const bool failed = state == DeliveryState::Failed;
    switch (state) {
    case DeliveryState::Pending:
        mark_->setText(QStringLiteral("\u25F7"));
        mark_->setToolTip(QStringLiteral("Waiting to be sent"));
        mark_->setStyleSheet(
            QStringLiteral("color: %1; font-size: 13px;").arg(QLatin1String(theme::TEXT_DIM)));
        label_->setStyleSheet(bubble_sheet(theme::ACCENT_DIM, "#d6d7da", label_->text()));
        break;
    case DeliveryState::Sent:
        mark_->setText(QStringLiteral("\u2713"));
        mark_->setToolTip(QStringLiteral("Sent"));
        mark_->setStyleSheet(
            QStringLiteral("color: %1; font-size: 13px;").arg(QLatin1String(theme::TEXT_MUTED)));
        label_->setStyleSheet(bubble_sheet(theme::ACCENT, "white", label_->text()));
        break;
    case DeliveryState::Failed:
        mark_->setText(QStringLiteral("\u26A0 Not sent"));
        mark_->setToolTip(QString());
        mark_->setStyleSheet(QStringLiteral("color: %1; font-size: 11px; font-weight: 600;")
                                 .arg(QLatin1String(theme::ERROR_TEXT)));
        label_->setStyleSheet(bubble_sheet(theme::ACCENT_DIM, "white", label_->text()));
        break;
    }
    // One line, cut to fit; the whole (bounded) reason in the tooltip.
    const QString bounded = failed ? theme::clipped(reason, MAX_SHOWN_REASON) : QString();
    reason_->ensurePolished();
    reason_->setText(reason_->fontMetrics().elidedText(bounded, Qt::ElideRight, REASON_WIDTH));
    reason_->setToolTip(bounded.isEmpty() ? QString()
                                          : QStringLiteral("<p>") + bounded.toHtmlEscaped() +
                                                QStringLiteral("</p>"));
    reason_->setVisible(failed && !reason.isEmpty());
    retry_->setVisible(failed);
}

} // namespace vesparo
