// A peer's changed safety number in the main window: the note from the history,
// the cleared verified mark, and while sending to a verified peer is blocked a
// lasting banner with "Verify…" and "Accept the new number".
#include "main_window.h"

#include "notice_banner.h"
#include "verification_adapter.h"

#include "safety_numbers.h"
#include "session.h"

#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <iostream>

namespace vesparo {

QWidget* MainWindow::_build_safety_banner() {
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(12, 8, 12, 0);
    safety_banner = new NoticeBanner(NoticeKind::Error, QString(), holder);
    safety_banner->close_button()->hide(); // lasts until the change is dealt with
    safety_verify_button = safety_banner->add_action(QStringLiteral("Verify\u2026"));
    connect(safety_verify_button, &QPushButton::clicked, this, &MainWindow::_open_verify);
    accept_number_button = safety_banner->add_action(QStringLiteral("Accept the new number"));
    connect(accept_number_button, &QPushButton::clicked, this, &MainWindow::_accept_safety_number);
    column->addWidget(safety_banner);
    holder->hide();
    return holder;
}

bool MainWindow::_sending_blocked(const QString& peer) const {
    try {
        return session_.sending_blocked(peer.toStdString());
    } catch (const std::exception& e) {
        // The session refuses to send past an unreadable pin as well.
        std::cout << "[verify] cannot read the pin: " << e.what() << std::endl;
        return true;
    }
}

void MainWindow::_show_safety_block() {
    const bool blocked = active_peer && _sending_blocked(*active_peer);
    if (blocked) {
        safety_banner->set_text(
            QString::fromStdString(safety_number_changed_message(active_peer->toStdString())));
    }
    safety_banner->parentWidget()->setVisible(blocked);
    send_button->setEnabled(!blocked);
    for (QPushButton* button : reaction_buttons_) {
        button->setEnabled(!blocked);
    }
}

void MainWindow::_handle_safety_number_changed(const QString& peer) {
    verification_->forget_mark(peer.toStdString());
    _refresh_friends_list();
    _show_verified_mark();
    // The lasting note is in the history already.
    _add_system_note(peer, QString::fromStdString(safety_number_changed_note(peer.toStdString())));
    _show_safety_block();
}

void MainWindow::_accept_safety_number() {
    if (!active_peer) {
        return;
    }
    const QString peer = *active_peer;
    try {
        session_.accept_safety_number(peer.toStdString());
    } catch (const std::exception& e) {
        std::cout << "[verify] cannot accept the new safety number: " << e.what() << std::endl;
        notices->post(NoticeKind::Error, QStringLiteral("The new safety number could not be "
                                                        "accepted; sending stays blocked."));
    }
    verification_->forget_mark(peer.toStdString());
    _refresh_friends_list();
    _show_verified_mark();
    _show_safety_block();
}

void MainWindow::_show_send_refused(const QString& peer, const QString& text,
                                    const QString& reason) {
    if (active_peer != peer) {
        return; // the banner shows when that conversation opens
    }
    _show_safety_block();
    safety_banner->set_text(reason);
    safety_banner->parentWidget()->show();
    if (composer_input->text().isEmpty()) {
        composer_input->setText(text);
    }
}

} // namespace vesparo
