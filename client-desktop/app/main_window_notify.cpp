// Desktop notifications for texts the user does not see as they arrive, and the
// window's own settings file.
#include "main_window.h"

#include "notifier.h"
#include "safe_filename.h"

#include "session.h"

#include <iostream>

namespace vesparo {
namespace {

// Enough of a text to tell what it is about.
constexpr qsizetype MAX_PREVIEW = 200;

} // namespace

void MainWindow::set_notifier(std::unique_ptr<Notifier> notifier) {
    notifier_ = std::move(notifier);
    if (notifier_) {
        connect(notifier_.get(), &Notifier::activated, this, [this](const QString& peer) {
            // Only a conversation the window knows; a click never adds one.
            if (find_contact(peer)) {
                _select_peer(peer);
            }
            showNormal();
            raise();
            activateWindow();
        });
    }
}

void MainWindow::_notify_incoming(const QString& peer, const QString& text) {
    if (_viewing(peer)) {
        return;
    }
    if (!notifier_) {
        set_notifier(make_desktop_notifier());
    }
    QString body = QStringLiteral("New message");
    if (prefs_.show_previews) {
        body = text.size() > MAX_PREVIEW ? text.left(MAX_PREVIEW) + QStringLiteral("\u2026") : text;
    }
    notifier_->show(peer, peer, body);
}

void MainWindow::_notify_call(const QString& peer) {
    if (!notifier_) {
        set_notifier(make_desktop_notifier());
    }
    notifier_->show(peer, peer, QStringLiteral("Incoming call"));
}

std::filesystem::path MainWindow::_prefs_path() const {
    if (session_.is_anonymous || session_.data_dir.empty()) {
        return {};
    }
    return session_.data_dir / (_safe_filename(session_.user_id) + "_window.json");
}

void MainWindow::set_show_previews(bool on) {
    prefs_.show_previews = on;
    const auto path = _prefs_path();
    if (path.empty()) {
        return;
    }
    try {
        save_ui_prefs(path, prefs_);
    } catch (const std::exception& e) {
        std::cout << "[settings] cannot save the window settings: " << e.what() << std::endl;
    }
}

} // namespace vesparo
