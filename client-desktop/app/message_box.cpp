/*
 * Runs the box on the stack, so callers wait until the user closes it.
 */
#include "message_box.h"

namespace vesparo {

void show_box(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace vesparo
