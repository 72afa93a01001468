// The call window's share in call routing: the peer's signals handed over by
// the main window's router, and the hang-up reasons this window sends.
#include "call_dialog.h"

#include "call_engine.h"
#include "detached.h"
#include "session.h"

#include <QLabel>
#include <QPushButton>

namespace vesparo {

QString CallDialog::hangup_text(const QString& peer, HangupReason reason) {
    switch (reason) {
    case HangupReason::Declined:
        return peer + QStringLiteral(" declined the call.");
    case HangupReason::Cancelled:
        return peer + QStringLiteral(" cancelled the call.");
    case HangupReason::Busy:
        return peer + QStringLiteral(" is busy.");
    case HangupReason::Ended:
        break;
    }
    return QStringLiteral("Call ended");
}

CallStage CallDialog::routed_stage() const {
    if (call_manager && (call_manager->peer_id() || call_manager->busy())) {
        return CallStage::Engaged;
    }
    if (incoming && !accepted_ && !declined_) {
        return CallStage::Ringing;
    }
    if (call_manager && call_manager->last_peer_id()) {
        return CallStage::Ended;
    }
    return CallStage::Idle;
}

void CallDialog::take_answer(const std::string& payload) {
    answered_ = true;
    engine_.spawn(call_manager->handle_answer(payload), "handle_answer");
}

void CallDialog::take_ice(const std::string& payload) {
    engine_.spawn(call_manager->handle_ice(payload), "handle_ice");
}

void CallDialog::take_hangup(HangupReason reason) {
    if (routed_stage() == CallStage::Ringing) {
        // The caller gave up before this side answered: nothing is left to decide.
        declined_ = true;
        peer_hangup_text_ = hangup_text(peer_id, HangupReason::Cancelled);
        status_label->setText(*peer_hangup_text_);
        close();
        return;
    }
    peer_hangup_text_ = hangup_text(peer_id, reason);
    // Once ended (by the link's close), why the call could not be made still
    // outranks the peer's word.
    status_label->setText(failure_text_.value_or(*peer_hangup_text_));
    engine_.spawn(call_manager->handle_hangup(peer_id.toStdString()), "handle_hangup");
}

void CallDialog::_decline() {
    // done() tells the peer, as for any other way of closing a ringing window.
    close();
}

void CallDialog::_tell_peer(HangupReason reason) {
    run_detached(session.send_call_hangup(peer_id.toStdString(), reason),
                 std::string("telling the peer the call was ") + hangup_reason_name(reason));
}

} // namespace vesparo
