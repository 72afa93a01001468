// The call window's ring while an incoming call waits, its mute toggles and its
// microphone processing switches.
#include "call_dialog.h"

#include "call_engine.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QToolButton>

namespace vesparo {

// The ring starts on whatever _choice gives at this moment. The connection outlives the ring, so
// later speaker changes still reach the handler, and its ringing() check keeps them from starting
// the ring again. Adding the first entry to an empty list also changes the index, so a speaker
// list filled during the ring restarts it too.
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
        // A button that is not checkable never emits toggled, so the handlers below depend on
        // this.
        b->setCheckable(true);
        row->addWidget(b);
    }
    connect(mute_mic_button, &QToolButton::toggled, this, [this](bool muted) {
        call_manager->set_microphone_muted(muted);
        // The text names what the next press does, not the present state: while muted it reads
        // "Unmute microphone".
        mute_mic_button->setText(muted ? QStringLiteral("Unmute microphone")
                                       : QStringLiteral("Mute microphone"));
    });
    connect(camera_off_button, &QToolButton::toggled, this, [this](bool off) {
        call_manager->set_camera_muted(off);
        camera_off_button->setText(off ? QStringLiteral("Turn camera on")
                                       : QStringLiteral("Turn camera off"));
    });
}

void CallDialog::_build_voice_switches(QGridLayout* grid, int row) {
    echo_cancellation_box = new QCheckBox(QStringLiteral("Echo cancellation"));
    noise_suppression_box = new QCheckBox(QStringLiteral("Noise suppression"));
    gain_control_box = new QCheckBox(QStringLiteral("Automatic gain"));
    auto* switches = new QHBoxLayout;
    for (QCheckBox* box : {echo_cancellation_box, noise_suppression_box, gain_control_box}) {
        // Checked before the connection is made, so building the boxes sends nothing to
        // call_manager; the first later change does.
        box->setChecked(true);
        switches->addWidget(box);
        connect(box, &QCheckBox::toggled, this, [this] {
            // All three settings go together whichever box changed: clearing only noise
            // suppression sends {true, false, true}.
            call_manager->set_voice_processing({echo_cancellation_box->isChecked(),
                                                noise_suppression_box->isChecked(),
                                                gain_control_box->isChecked()});
        });
    }
    grid->addWidget(new QLabel(QStringLiteral("Microphone processing:")), row, 0);
    grid->addLayout(switches, row, 1);
}

} // namespace vesparo
