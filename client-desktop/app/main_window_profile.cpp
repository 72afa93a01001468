// The user's own profile: the sidebar's avatar and bio, and the profile dialog.
#include "main_window.h"

#include "settings_dialog.h"
#include "theme.h"

#include "detached.h"
#include "session.h"

#include <QCheckBox>
#include <QLabel>

namespace vesparo {

void MainWindow::_ask_own_profile() {
    if (link_state_ != LinkState::Connected) {
        return;
    }
    ++profile_asks_;
    run_detached(session_.get_profile(), "get_profile");
}

void MainWindow::_handle_own_profile(const UserSummary& profile) {
    // Answers come in the order asked; only the last one can be newer than a
    // save made meanwhile.
    if (profile_asks_ > 0 && --profile_asks_ > 0) {
        return;
    }
    const QString bio = QString::fromStdString(profile.bio);
    const QString avatar = QString::fromStdString(profile.avatar_id);
    my_bio_lbl->setText(bio);
    my_avatar_id_ = avatar;
    my_avatar_lbl->setText(theme::avatar_emoji(avatar));
    if (settings_dialog_) {
        settings_dialog_->show_profile(bio, avatar);
    }
}

void MainWindow::_open_settings() {
    SettingsDialog dialog(session_, my_bio_lbl->text(), my_avatar_id_, this);
    settings_dialog_ = &dialog;
    // What the relay keeps may be newer than the sidebar (another device, or a
    // sign-in whose answer has not come yet): asked again, shown when it comes.
    _ask_own_profile();
    connect(&dialog, &SettingsDialog::profile_saved, this,
            [this](const QString& bio, const QString& avatar_id) {
                my_bio_lbl->setText(bio);
                my_avatar_id_ = avatar_id;
                my_avatar_lbl->setText(theme::avatar_emoji(avatar_id));
                // Asked after the update went out: answers to earlier asks are stale.
                _ask_own_profile();
            });
    dialog.previews_check->setChecked(prefs_.show_previews);
    connect(dialog.previews_check, &QCheckBox::toggled, this, &MainWindow::set_show_previews);
    dialog.exec();
    settings_dialog_ = nullptr;
}

} // namespace vesparo
