// The call window's device lists, found off the GUI thread while the window says
// so, and the reasons a call could not start.
#include "call_dialog.h"
#include "qt_strings.h"

#include "call_engine.h"

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

namespace vesparo {
namespace {

// One value for the whole process, built on first use. _find_devices and _fill_devices each read
// it anew, so it must stay unchanged while a window is searching.
std::optional<CallDialog::CaptureOverride>& capture_override() {
    static std::optional<CallDialog::CaptureOverride> value;
    return value;
}

std::vector<std::string> names_of(const std::vector<DeviceRecord>& devices) {
    std::vector<std::string> names;
    names.reserve(devices.size());
    for (const auto& device : devices) {
        names.push_back(device.name);
    }
    return names;
}

// One entry per name (text and data both the name), or the placeholder with no data.
void fill_combo(QComboBox* combo, const std::vector<std::string>& names,
                const QString& placeholder) {
    for (const auto& name : names) {
        combo->addItem(qs(name), qs(name));
    }
    if (names.empty()) {
        combo->addItem(placeholder);
    }
}

} // namespace

void CallDialog::set_capture_override_for_testing(std::optional<CaptureOverride> capture) {
    capture_override() = std::move(capture);
}

void CallDialog::_apply_capture_override() {
    if (const auto& capture = capture_override()) {
        call_manager->set_capture_input_format(capture->input_format);
        // The second call names both formats, for a microphone and a camera that differ, such as
        // "lavfi" with "v4l2".
        if (capture->video_input_format) {
            call_manager->set_capture_input_formats(capture->input_format,
                                                    *capture->video_input_format);
        }
    }
}

void CallDialog::_look_for_devices() {
    engine_.spawn(_find_devices(), "looking for devices");
}

QCoro::Task<> CallDialog::_find_devices() {
    // The window may be destroyed while the search is awaited; the QPointer then turns null, and
    // no member may be touched before it is checked.
    const QPointer<CallDialog> self(this);
    const auto& capture = capture_override();
    // Replaced cameras make probing the real ones needless; replacing only the microphones leaves
    // probing on.
    const bool probe_cameras = !(capture && capture->cameras);
    const DeviceLists lists = co_await engine_.find_devices(probe_cameras, DEVICE_SEARCH_TIMEOUT);
    if (!self) {
        co_return; // the window closed meanwhile
    }
    _fill_devices(lists);
}

void CallDialog::_fill_devices(const DeviceLists& lists) {
    const auto& capture = capture_override();
    const bool fake_mics = capture && capture->microphones;
    const bool fake_cameras = capture && capture->cameras;
    fill_combo(mic_combo, fake_mics ? *capture->microphones : names_of(lists.microphones),
               QStringLiteral("No microphones detected"));
    fill_combo(speaker_combo, names_of(lists.speakers), QStringLiteral("No speakers detected"));
    // First in the list and so the current entry: no camera is selected until one is picked. It
    // carries no data, unlike the names below.
    camera_combo->addItem(QStringLiteral("No camera (voice only)"));
    for (const auto& name : fake_cameras ? *capture->cameras : names_of(lists.cameras)) {
        camera_combo->addItem(qs(name), qs(name));
    }
    // Set before the engine error is looked at, so devices_ready() also turns true when calls are
    // impossible.
    devices_ready_ = true;
    if (lists.engine_error) {
        refused_ = true; // nothing this window can do will make a call
        status_label->setText(QStringLiteral("Calls are not possible: ") + qs(*lists.engine_error));
        return;
    }
    QString status =
        incoming ? QStringLiteral("Incoming call...") : QStringLiteral("Ready to call");
    if (lists.timed_out) {
        status += QStringLiteral(" (the device search took too long; default devices are used)");
    }
    status_label->setText(status);
    action_button->setEnabled(!refused_);
}

// Clears the reasons left by an earlier attempt, then runs the step. The lambda captures nothing:
// a coroutine's parameters live in its frame, while captures would die with the lambda object as
// soon as this method returns.
void CallDialog::_run_call_step(QCoro::Task<> step, const char* what) {
    failure_text_.reset();
    lost_text_.reset();
    engine_.spawn(
        [](QPointer<CallDialog> self, QCoro::Task<> task) -> QCoro::Task<> {
            try {
                co_await std::move(task);
            } catch (const std::exception& e) {
                if (self) {
                    self->_fail_call(QStringLiteral("Call failed: ") + QString::fromUtf8(e.what()));
                }
                throw; // logged as well
            }
        }(QPointer<CallDialog>(this), std::move(step)),
        what);
}

// With a call under way the button is left as it is and end_call is started; with none it is
// enabled for another try, unless the window was refused or declined.
void CallDialog::_fail_call(const QString& reason) {
    failure_text_ = reason;
    status_label->setText(reason);
    if (call_manager->busy()) {
        engine_.spawn(call_manager->end_call(), "end_call");
    } else {
        action_button->setEnabled(!refused_ && !declined_);
    }
}

void CallDialog::take_relay_error(const std::string& reason) {
    // The reason names no call, so it counts only for an outgoing call that is under way and has
    // no answer yet.
    if (reason != PEER_NOT_ONLINE_REASON || incoming || answered_ || !call_manager->busy()) {
        return;
    }
    _fail_call(peer_id + QStringLiteral(" is not online -- the call could not be placed."));
}

void CallDialog::_on_media_error(const QString& error) {
    // The call goes on, so this notice must not cover a failure or hang-up text already shown.
    if (!failure_text_ && !peer_hangup_text_) {
        status_label->setText(QStringLiteral("A microphone or camera could not be opened "
                                             "(the call goes on without it): ") +
                              error);
    }
}

} // namespace vesparo
