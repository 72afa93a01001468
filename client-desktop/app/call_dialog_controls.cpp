// The call window's ring while an incoming call waits, and its mute toggles.
#include "call_dialog.h"

#include "call_engine.h"

#include <QComboBox>
#include <QLayout>
#include <QToolButton>

namespace vesparo {

void CallDialog::_ring() {
    call_manager->start_ringing(_choice(speaker_combo));
    // A ring on the speaker chosen meanwhile.
    connect(speaker_combo, &QComboBox::currentIndexChanged, this, [this] {
        if (call_manager->ringing()) {
            call_manager->stop_ringing();
            call_manager->start_ringing(_choice(speaker_combo));
        }
    });
}

void CallDialog::_build_mute_buttons(QLayout* row) {
    mute_mic_button = new QToolButton;
    mute_mic_button->setText(QStringLiteral("Mute microphone"));
    camera_off_button = new QToolButton;
    camera_off_button->setText(QStringLiteral("Turn camera off"));
    for (QToolButton* b : {mute_mic_button, camera_off_button}) {
        b->setCheckable(true);
        row->addWidget(b);
    }
    connect(mute_mic_button, &QToolButton::toggled, this, [this](bool muted) {
        call_manager->set_microphone_muted(muted);
        mute_mic_button->setText(muted ? QStringLiteral("Unmute microphone")
                                       : QStringLiteral("Mute microphone"));
    });
    connect(camera_off_button, &QToolButton::toggled, this, [this](bool off) {
        call_manager->set_camera_muted(off);
        camera_off_button->setText(off ? QStringLiteral("Turn camera on")
                                       : QStringLiteral("Turn camera off"));
    });
}

} // namespace vesparo
