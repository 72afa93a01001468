/*
 * Puts up a small note while long work keeps the GUI thread busy. BusyGuard creates the window and
 * has show_now() paint it before the work begins, the work can report through window(), and the
 * guard's destructor takes the note down.
 */
#include "busy_window.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>

namespace vesparo {

BusyWindow::BusyWindow(const QString& text)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("BusyWindow"));
    // Closing or hiding this note must never count as the application's last window.
    setAttribute(Qt::WA_QuitOnClose, false);
    // A QWidget subclass does not draw its style sheet background without this.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(
        QStringLiteral("#BusyWindow { background-color: #313338; border: 1px solid #e6394a; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 20, 28, 20);
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("font-size: 14px;"));
    layout->addWidget(label);
    progress_label_ = new QLabel;
    progress_label_->setObjectName(QStringLiteral("BusyProgress"));
    progress_label_->setAlignment(Qt::AlignCenter);
    progress_label_->hide();
    layout->addWidget(progress_label_);
    bar_ = new QProgressBar;
    bar_->setRange(0, 0); // moving: a derivation reports no progress of its own
    bar_->setTextVisible(false);
    bar_->setFixedHeight(6);
    layout->addWidget(bar_);
    adjustSize();
}

void BusyWindow::set_progress(size_t finished, size_t total) {
    progress_label_->setText(QStringLiteral("%1 of %2 keys ready").arg(finished).arg(total));
    progress_label_->show();
    // Range 0 to 0 keeps the bar moving, so at 1 of 2 it still moves; at 2 of 2 it stands full.
    if (finished >= total) {
        bar_->setRange(0, 1);
        bar_->setValue(1);
    }
}

void BusyWindow::show_now() {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // Puts the middles together: screen centre (960, 540) and a 300 by 100 window give (811,
        // 491).
        move(screen->availableGeometry().center() - rect().center());
    }
    show();
    raise();
    // Painted before the work starts, even when the loop is slow to come back.
    for (int i = 0; i < 3; ++i) {
        // User input stays queued, so no click is handled in the middle of showing the note.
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
