#include "call_dialog.h"
#include "qt_strings.h"

#include "call_engine.h"
#include "call_engine_loader.h"
#include "session.h"
#include "theme.h"
#include "turn_servers.h"
#include "video_handoff.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace vesparo {
QString CallDialog::executable_name() {
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

QString CallDialog::state_text(const QString& state) {
    if (state == QLatin1String("new")) {
        return QStringLiteral("Initializing...");
    }
    if (state == QLatin1String("connecting")) {
        return QStringLiteral("Connecting (negotiating network path)...");
    }
    if (state == QLatin1String("connected")) {
        return QStringLiteral("Connected \u2705");
    }
    if (state == QLatin1String("disconnected")) {
        // webrtcbin's own loss, or nothing heard from the peer for a while.
        return QStringLiteral("Connection lost");
    }
    if (state == QLatin1String("failed")) {
        return QStringLiteral(
            "Connection failed -- likely NAT/firewall blocking direct connection");
    }
    if (state == QLatin1String("closed")) {
        return QStringLiteral("Call ended");
    }
    if (state == QLatin1String("timeout")) {
        return QStringLiteral("Timed out after 20s -- check Windows Firewall allows ") +
               executable_name() +
               QStringLiteral(", or your network may need a TURN relay (not yet set up)");
    }
    return state;
}

CallDialog::CallDialog(GuiSession& session_in, QString peer, const QString& offer_payload,
                       QWidget* parent)
    : QDialog(parent), session(session_in), peer_id(std::move(peer)),
      incoming(!offer_payload.isEmpty()), engine_(load_call_engine()),
      video_handoff_(
          std::make_unique<VideoHandoff>([this](const QImage& image) { _show_video(image); })) {
    _build_ui(!offer_payload.isEmpty());
    video_handoff_->set_target(video_label->size());
    if (!offer_payload.isEmpty()) {
        connect(action_button, &QPushButton::clicked, this,
                [this, offer_payload] { _accept(offer_payload); });
    } else {
        connect(action_button, &QPushButton::clicked, this, &CallDialog::_start);
    }
    connect(hangup_button, &QPushButton::clicked, this, &CallDialog::_end);
    if (decline_button) {
        connect(decline_button, &QPushButton::clicked, this, &CallDialog::_decline);
    }

    GuiSession* s = &session;
    call_manager = engine_.make_call_manager(
        [s](std::string kind, std::string to_user, std::string payload) {
            return s->send_rtc_signal(std::move(kind), std::move(to_user), std::move(payload));
        },
        [this](std::shared_ptr<RemoteTrack>) {
            status_label->setText(QStringLiteral("Connected -- receiving media"));
        },
        [this] {
            status_label->setText(failure_text_.value_or(
                peer_hangup_text_.value_or(lost_text_.value_or(QStringLiteral("Call ended")))));
            action_button->setEnabled(!refused_ && !declined_);
        },
        [this](const std::string& state) { _on_connection_state_change(qs(state)); },
        video_handoff_->sink());
    _apply_capture_override();
    call_manager->set_media_error_hook(
        [this](const std::string& error) { _on_media_error(qs(error)); });
    call_manager->set_turn_provider([s] { return turn_servers_of(s->turn_credentials()); });
    _authenticate_calls();
    if (incoming) {
        _ring();
    }
    _look_for_devices();
}

void CallDialog::_authenticate_calls() {
    GuiSession* s = &session;
    call_manager->set_authentication(
        {[s](const std::string& to, const std::string& type, const std::string& sdp) {
             return s->sign_call(to, type, sdp);
         },
         [s](std::string from, std::string type, CallDescriptionPayload payload) {
             return s->check_call(std::move(from), std::move(type), std::move(payload));
         }});
    call_manager->set_trust_hook([this](CallTrust trust) { _on_trust(trust); });
}

void CallDialog::_on_trust(CallTrust trust) {
    if (trust == CallTrust::Refused) {
        refused_ = true;
        action_button->setEnabled(false);
        verification_label->setText(QString::fromUtf8(CALL_REFUSED_TEXT));
    } else if (trust == CallTrust::Unverified) {
        verification_label->setText(QString::fromUtf8(UNVERIFIED_CALL_TEXT));
    }
    verification_label->setVisible(trust != CallTrust::Verified);
}

CallDialog::~CallDialog() = default;

void CallDialog::_build_ui(bool incoming) {
    const QString title = QStringLiteral("Call with ") + peer_id;
    setWindowTitle(title);
    setMinimumSize(420, 320);
    auto* column = new QVBoxLayout(this);

    auto* title_lbl = new QLabel(title);
    title_lbl->setTextFormat(Qt::PlainText);
    column->addWidget(title_lbl);

    auto* grid = new QGridLayout;
    // Filled when the device search ends (call_dialog_devices.cpp).
    mic_combo = new QComboBox;
    speaker_combo = new QComboBox;
    camera_combo = new QComboBox;
    grid->addWidget(new QLabel(QStringLiteral("Microphone:")), 0, 0);
    grid->addWidget(mic_combo, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Speaker:")), 1, 0);
    grid->addWidget(speaker_combo, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("Camera:")), 2, 0);
    grid->addWidget(camera_combo, 2, 1);
    _build_voice_switches(grid, 3);
    column->addLayout(grid);

    status_label = new QLabel(QString::fromUtf8(LOOKING_FOR_DEVICES_TEXT));
    status_label->setStyleSheet(QStringLiteral("color: #9a9ea8;"));
    column->addWidget(status_label);

    verification_label = new QLabel;
    verification_label->setTextFormat(Qt::PlainText);
    verification_label->setWordWrap(true);
    verification_label->setStyleSheet(
        QStringLiteral("color: %1; font-weight: bold;").arg(QLatin1String(theme::WARNING)));
    verification_label->hide();
    column->addWidget(verification_label);

    video_label = new QLabel(QStringLiteral("No video"));
    video_label->setFixedSize(400, 260);
    video_label->setStyleSheet(QStringLiteral("background: #101114; border-radius: 8px;"));
    video_label->setAlignment(Qt::AlignCenter);
    video_label->hide();
    column->addWidget(video_label);

    auto* buttons = new QHBoxLayout;
    action_button =
        new QPushButton(incoming ? QStringLiteral("Accept") : QStringLiteral("Start Call"));
    action_button->setObjectName(QStringLiteral("AccentButton"));
    // The theme's accent rule outranks its disabled rule; while a call runs the
    // button must read as unavailable, not as a faded red button.
    action_button->setStyleSheet(
        QStringLiteral("QPushButton#AccentButton:disabled { background-color: %1; border: 1px "
                       "solid %1; color: %2; }")
            .arg(QLatin1String(theme::BG_INPUT), QLatin1String(theme::TEXT_DIM)));
    // Enabled when the devices are known.
    action_button->setEnabled(false);
    buttons->addWidget(action_button);
    if (incoming) {
        decline_button = new QPushButton(QStringLiteral("Decline"));
        buttons->addWidget(decline_button);
    }
    hangup_button = new QPushButton(QStringLiteral("Hang Up / Close"));
    buttons->addWidget(hangup_button);
    _build_mute_buttons(buttons);
    column->addLayout(buttons);
}

std::optional<std::string> CallDialog::_choice(const QComboBox* combo) {
    const QVariant data = combo->currentData();
    if (!data.isValid()) {
        return std::nullopt;
    }
    return data.toString().toStdString();
}

void CallDialog::_start() {
    const auto mic = _choice(mic_combo);
    const auto camera = _choice(camera_combo);
    const auto speaker = _choice(speaker_combo);
    status_label->setText(QStringLiteral("Calling..."));
    answered_ = false;
    peer_hangup_text_.reset();
    _run_call_step(call_manager->start_call(peer_id.toStdString(), mic, camera, speaker),
                   "start_call");
    _lock_action_while_in_call();
}

void CallDialog::_accept(const QString& offer_payload) {
    const auto mic = _choice(mic_combo);
    const auto camera = _choice(camera_combo);
    const auto speaker = _choice(speaker_combo);
    status_label->setText(QStringLiteral("Connecting..."));
    accepted_ = true;
    peer_hangup_text_.reset();
    if (decline_button) {
        decline_button->hide();
    }
    _run_call_step(call_manager->handle_offer(peer_id.toStdString(), offer_payload.toStdString(),
                                              mic, camera, speaker),
                   "handle_offer");
    _lock_action_while_in_call();
}

void CallDialog::_lock_action_while_in_call() {
    // A second press during a call could only fail ("a call is already in
    // progress") while the status line read "Calling..." again. The button comes
    // back when the call has ended, so a failed call can be tried again.
    if (call_manager->busy()) {
        action_button->setEnabled(false);
    }
}

void CallDialog::_end() {
    // done() tells the peer and ends a call under way; without one the manager's
    // end still runs, so the window reads "Call ended".
    close();
    if (!call_manager->busy()) {
        engine_.spawn(call_manager->end_call(), "end_call");
    }
}

void CallDialog::done(int result) {
    if (call_manager) {
        call_manager->stop_ringing();
    }
    // Closing the window (close button, Escape) hangs up as well: a call that
    // goes on without any window to show or end it is not what a user expects.
    // The peer is told at once rather than left to notice the lost connection.
    if (call_manager && call_manager->busy()) {
        if (!peer_hangup_text_) {
            _tell_peer(incoming || answered_ ? HangupReason::Ended : HangupReason::Cancelled);
        }
        engine_.spawn(call_manager->end_call(), "end_call");
    } else if (routed_stage() == CallStage::Ringing) {
        // Closing a ringing window declines the call.
        declined_ = true;
        _tell_peer(HangupReason::Declined);
    }
    QDialog::done(result);
}

void CallDialog::_on_connection_state_change(const QString& state) {
    // The peer's reason, or why the call failed, stays on show while it closes.
    if (!peer_hangup_text_ && !failure_text_) {
        status_label->setText(state_text(state));
        if (state == QLatin1String("disconnected")) {
            lost_text_ = state_text(state); // stays when the call has ended
        }
    }
}

void CallDialog::_on_video_frame(const RgbImage& image) {
    _show_video(VideoHandoff::scaled(image, video_label->size()));
}

void CallDialog::_show_video(const QImage& image) {
    if (image.isNull()) {
        return; // not a whole frame
    }
    video_label->setPixmap(QPixmap::fromImage(image));
    if (video_label->isHidden()) {
        video_label->show();
        // The window's fixed minimum was made without the video; grow it so the
        // picture never slides under the buttons.
        setMinimumSize(minimumSize().expandedTo(layout()->totalMinimumSize()));
        resize(size().expandedTo(sizeHint()));
        video_handoff_->set_target(video_label->size());
    }
}

} // namespace vesparo
