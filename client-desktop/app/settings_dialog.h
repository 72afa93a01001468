#pragma once
#include <QDialog>
#include <QString>

#include <utility>
#include <vector>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace vesparo {

class GuiSession;

// Edits the public profile (bio and avatar). Save sends, in one update_profile,
// only the fields that differ from the ones it opened with (so a profile the
// window does not know in full is not overwritten with blanks) and closes at
// once, without waiting for any reply. Below them, this computer's own
// settings, which apply as they are switched.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    SettingsDialog(GuiSession& session, const QString& current_bio, const QString& current_avatar,
                   QWidget* parent = nullptr);

    QLineEdit* bio_input = nullptr;
    QString selected_avatar;
    // Avatar ID -> its button, in the order of the built-in avatars.
    std::vector<std::pair<QString, QPushButton*>> avatar_buttons;
    QPushButton* save_button = nullptr;
    // Notifications show the text (on) or only the sender; the owner connects it.
    QCheckBox* previews_check = nullptr;

    void _select_avatar(const QString& avatar_id);
    // The relay's record, arriving while the dialog is open: it becomes what
    // Save compares with, and shows in each field the user has not edited.
    void show_profile(const QString& bio, const QString& avatar_id);
    void _save();

signals:
    // After Save, with the profile as it now stands.
    void profile_saved(const QString& bio, const QString& avatar_id);

private:
    GuiSession& session_;
    QString opened_bio_;
    QString opened_avatar_;
};

} // namespace vesparo
