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

// Edits the public profile (bio and avatar). Save sends both in one
// update_profile and closes at once, without waiting for any reply. Below them,
// this computer's own settings, which apply as they are switched.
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
    void _save();

private:
    GuiSession& session_;
};

} // namespace vesparo
