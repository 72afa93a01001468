#include "system_note.h"

#include <QHBoxLayout>
#include <QLabel>

namespace vesparo {

SystemNote::SystemNote(const QString& text, QWidget* parent) : QFrame(parent) {
    auto* row = new QHBoxLayout(this);
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("color: #5c6068; font-style: italic; font-size: 11px;"));
    row->addWidget(label);
}

} // namespace vesparo
