#pragma once
#include <QDialog>
#include <QString>

#include "call_description.h"
#include "call_hangup.h"
#include "call_router.h"
#include "media_frames.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QImage;
class QLabel;
class QLayout;
class QPushButton;
class QToolButton;

namespace vesparo {

// The status line while the device lists are being made (off the GUI thread).
inline constexpr const char* LOOKING_FOR_DEVICES_TEXT = "Looking for devices\u2026";
// The relay's answer to a call signal for a peer that is not signed in.
inline constexpr const char* PEER_NOT_ONLINE_REASON = "user is not online";

class CallManager;
struct DeviceLists;
class VideoHandoff;
class GuiSession;
struct CallEngine;

// The window of one call with one peer, outgoing or incoming: device choice,
// start or accept, one status line, the peer's video and hang-up. It owns the
// call's manager for its whole life. The main window's call router hands it the
// peer's signals.
class CallDialog : public QDialog, public RoutedCall {
    Q_OBJECT
public:
    // Lets tests and the screenshot program place real calls without capture
    // hardware: the capture input format (e.g. "lavfi") and, when given, the
    // entries that replace the microphone and camera lists (for "lavfi" these
    // are filter graphs such as "sine=frequency=440" and "testsrc=size=640x480").
    // Off unless set; affects windows made afterwards.
    struct CaptureOverride {
        std::string input_format;
        std::optional<std::vector<std::string>> microphones;
        std::optional<std::vector<std::string>> cameras;
        // The camera's own input format (e.g. "v4l2" with a device path) when
        // it differs from the microphone's.
        std::optional<std::string> video_input_format;
    };
    static void set_capture_override_for_testing(std::optional<CaptureOverride> capture);

    // An empty `offer_payload` makes an outgoing call window. Loads the call
    // engine first; throws Error when it cannot.
    CallDialog(GuiSession& session, QString peer_id, const QString& offer_payload = QString(),
               QWidget* parent = nullptr);
    ~CallDialog() override;

    GuiSession& session;
    const QString peer_id;
    // Made for an offer from the peer.
    const bool incoming;
    QComboBox* mic_combo = nullptr;
    QComboBox* speaker_combo = nullptr;
    QComboBox* camera_combo = nullptr;
    QLabel* status_label = nullptr;
    // What is known of the peer's signed description: empty until judged, then
    // UNVERIFIED_CALL_TEXT or CALL_REFUSED_TEXT (nothing is said of a verified one).
    QLabel* verification_label = nullptr;
    QLabel* video_label = nullptr;
    // "Start Call" or "Accept".
    QPushButton* action_button = nullptr;
    // Incoming windows only, until the call is accepted.
    QPushButton* decline_button = nullptr;
    QPushButton* hangup_button = nullptr;
    // Toggles: checked, the microphone sends silence and the camera black frames.
    QToolButton* mute_mic_button = nullptr;
    QToolButton* camera_off_button = nullptr;
    // Microphone processing; each is on unless unchecked before the call starts.
    QCheckBox* echo_cancellation_box = nullptr;
    QCheckBox* noise_suppression_box = nullptr;
    QCheckBox* gain_control_box = nullptr;
    std::unique_ptr<CallManager> call_manager;

    void _start();
    void _accept(const QString& offer_payload);
    void _decline();
    void _end();
    // Scales and shows a frame here (the call's frames are scaled off the GUI
    // thread and reach _show_video ready).
    void _on_video_frame(const RgbImage& image);
    void _show_video(const QImage& image);
    void _on_connection_state_change(const QString& state);
    void _on_trust(CallTrust trust);

    // The device search has ended and the lists are filled.
    bool devices_ready() const { return devices_ready_; }
    // A relay error that may concern this window's call signal: a call placed to
    // a peer who is not online ends, saying so.
    void take_relay_error(const std::string& reason);

    // The status text of a connection state; other states are shown unchanged.
    static QString state_text(const QString& state);
    // File name of this program's executable, named by the time-out hint.
    static QString executable_name();

    // What the window shows when the peer hung up for `reason`.
    static QString hangup_text(const QString& peer, HangupReason reason);

    void done(int result) override;

    std::string routed_peer() const override { return peer_id.toStdString(); }
    CallStage routed_stage() const override;
    void take_answer(const std::string& payload) override;
    void take_ice(const std::string& payload) override;
    void take_hangup(HangupReason reason) override;

private:
    const CallEngine& engine_;
    // Brings the call's frames, scaled on the media thread, to _show_video.
    std::unique_ptr<VideoHandoff> video_handoff_;
    void _build_ui(bool incoming);
    void _lock_action_while_in_call();
    void _authenticate_calls();
    // An incoming window rings until it is accepted, declined or withdrawn.
    void _ring();
    void _build_mute_buttons(QLayout* row);
    // Device lists (call_dialog_devices.cpp).
    void _apply_capture_override();
    void _look_for_devices();
    QCoro::Task<> _find_devices();
    void _fill_devices(const DeviceLists& lists);
    bool devices_ready_ = false;
    // Starting or answering: a failure ends the call and says why in the window.
    void _run_call_step(QCoro::Task<> step, const char* what);
    void _fail_call(const QString& reason);
    void _on_media_error(const QString& error);
    // Why the call could not be made; shown instead of "Call ended".
    std::optional<QString> failure_text_;
    // The connection was lost (not ended by either side); shown instead of "Call ended".
    std::optional<QString> lost_text_;
    void _build_voice_switches(QGridLayout* grid, int row);
    // The peer's description was refused: this window places or takes no call again.
    bool refused_ = false;
    // Incoming: "Accept" was pressed, or the call was declined (by either side).
    bool accepted_ = false;
    bool declined_ = false;
    // Outgoing: the peer's answer arrived; hanging up before it cancels the call.
    bool answered_ = false;
    // The peer ended this call; shown instead of "Call ended", and not told back.
    std::optional<QString> peer_hangup_text_;
    void _tell_peer(HangupReason reason);
    static std::optional<std::string> _choice(const QComboBox* combo);
};

} // namespace vesparo
