#include "message_bubble.h"

#include "theme.h"

#include <QHBoxLayout>
#include <QLabel>

namespace vesparo {

MessageBubble::MessageBubble(const QString& sender, const QString& text, bool mine, QWidget* parent)
    : QFrame(parent), mine_(mine), sender_(sender) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 2, 4, 2);

    label_ = new QLabel(text);
    // Peer-supplied text is shown verbatim, never interpreted as rich text.
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setMaximumWidth(420);
    label_->setMinimumWidth(0);
    label_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    const QString colour = mine ? QStringLiteral("#e6394a") : QStringLiteral("#2b2e37");
    label_->setStyleSheet(
        QStringLiteral("background-color: ") + colour +
        QStringLiteral("; color: white; border-radius: 12px; padding: 8px 12px;"));

    if (mine) {
        row->addStretch();
        row->addWidget(label_);
    } else {
        row->addWidget(theme::avatar_widget(sender, QStringLiteral("default"), 28));
        row->addWidget(label_);
        row->addStretch();
    }
}

} // namespace vesparo
