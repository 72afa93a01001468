#pragma once
#include <QMessageBox>
#include <QString>

namespace vesparo {

// A modal box with one OK button. The text is shown as plain text: it may carry
// names chosen by other users (groups, relay reasons), which must not be read
// as markup.
void show_box(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text);

} // namespace vesparo
