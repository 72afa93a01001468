#include "busy_window.h"

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

namespace vesparo {

BusyWindow::BusyWindow(const QString& text)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("BusyWindow"));
    // Closing or hiding this note must never count as the application's last window.
    setAttribute(Qt::WA_QuitOnClose, false);
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(
        QStringLiteral("#BusyWindow { background-color: #313338; border: 1px solid #e6394a; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 20, 28, 20);
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("font-size: 14px;"));
    layout->addWidget(label);
    adjustSize();
}

void BusyWindow::show_now() {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
    show();
    raise();
    // The derivation that follows blocks the loop; paint first.
    for (int i = 0; i < 3; ++i) {
        QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    repaint();
}

BusyGuard::BusyGuard(const QString& text) : window_(new BusyWindow(text)) {
    window_->show_now();
}

BusyGuard::~BusyGuard() {
    window_->hide();
    delete window_;
}

} // namespace vesparo
