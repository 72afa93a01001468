#include "settings_dialog.h"

#include "theme.h"

#include "detached.h"
#include "session.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <optional>
#include <string>
#include <utility>

namespace vesparo {

namespace {
constexpr int AVATARS_PER_ROW = 5;
constexpr int AVATAR_BUTTON_SIZE = 44;
} // namespace

SettingsDialog::SettingsDialog(GuiSession& session, const QString& current_bio,
                               const QString& current_avatar, QWidget* parent)
    : QDialog(parent), selected_avatar(current_avatar), session_(session), opened_bio_(current_bio),
      opened_avatar_(current_avatar) {
    setWindowTitle(QStringLiteral("Profile Settings"));
    setMinimumWidth(360);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Bio")));
    bio_input = new QLineEdit(current_bio);
    layout->addWidget(bio_input);
    layout->addWidget(new QLabel(QStringLiteral("Avatar")));

    auto* grid = new QGridLayout;
    // The application sheet gives checked plain buttons no look of their own, which
    // would hide the selection; the dialog marks it with the accent colour.
    setStyleSheet(
        QStringLiteral("QPushButton:checked { background-color: %1; border: 1px solid %1; }")
            .arg(QLatin1String(theme::ACCENT)));
    int index = 0;
    for (const auto& avatar : BUILT_IN_AVATARS) {
        const QString id = QString::fromStdString(avatar);
        auto* button = new QPushButton(theme::avatar_emoji(id));
        button->setCheckable(true);
        // Enter in the bio field must save, not silently pick the first avatar.
        button->setAutoDefault(false);
        button->setFixedSize(AVATAR_BUTTON_SIZE, AVATAR_BUTTON_SIZE);
        button->setChecked(id == current_avatar);
        connect(button, &QPushButton::clicked, this, [this, id] { _select_avatar(id); });
        grid->addWidget(button, index / AVATARS_PER_ROW, index % AVATARS_PER_ROW);
        avatar_buttons.emplace_back(id, button);
        ++index;
    }
    layout->addLayout(grid);

    previews_check = new QCheckBox(QStringLiteral("Show message text in notifications"));
    previews_check->setChecked(true);
    layout->addWidget(previews_check);

    save_button = new QPushButton(QStringLiteral("Save"));
    save_button->setObjectName(QStringLiteral("AccentButton"));
    connect(save_button, &QPushButton::clicked, this, &SettingsDialog::_save);
    layout->addWidget(save_button);
}

void SettingsDialog::_select_avatar(const QString& avatar_id) {
    selected_avatar = avatar_id;
    // Exclusive and never empty: a click on the button that is on keeps it on.
    for (const auto& [id, button] : avatar_buttons) {
        button->setChecked(id == selected_avatar);
    }
}

void SettingsDialog::show_profile(const QString& bio, const QString& avatar_id) {
    if (bio_input->text() == opened_bio_) {
        bio_input->setText(bio);
    }
    if (selected_avatar == opened_avatar_) {
        _select_avatar(avatar_id);
    }
    opened_bio_ = bio;
    opened_avatar_ = avatar_id;
}

void SettingsDialog::_save() {
    const QString bio = bio_input->text();
    std::optional<std::string> changed_bio;
    std::optional<std::string> changed_avatar;
    if (bio != opened_bio_) {
        changed_bio = bio.toStdString();
    }
    if (selected_avatar != opened_avatar_) {
        changed_avatar = selected_avatar.toStdString();
    }
    if (changed_bio || changed_avatar) {
        run_detached(session_.update_profile(std::move(changed_bio), std::move(changed_avatar)),
                     "update_profile");
    }
    emit profile_saved(bio, selected_avatar);
    accept();
}

} // namespace vesparo
