// Pinned identity keys and safety numbers: a peer's keys are pinned when the
// first session with it is set up, either way, and a later change is noted in
// the history. A verified peer's change blocks sending until the user accepts it.
#include <iostream>

#include <QString>

#include "history_store.h"
#include "safety_number.h"
#include "session.h"
#include "session_history.h"
#include "utf8.h"
#include "ws_client.h"

namespace vesparo {

std::string safety_number_changed_note(const std::string& peer) {
    return peer + "'s safety number has changed.";
}

std::string safety_number_changed_message(const std::string& peer) {
    return safety_number_changed_note(peer) + " Compare it again before you send.";
}

std::string stored_user_id_form(const std::string& user_id) {
    if (!is_valid_utf8(user_id)) {
        return user_id; // refused by the safety number itself
    }
    return QString::fromStdString(user_id).normalized(QString::NormalizationForm_C).toStdString();
}

std::string GuiSession::safety_number_of(const std::string& peer,
                                         const PeerIdentityKeys& keys) const {
    const SafetyIdentity mine{stored_user_id_form(user_id), unb64(my_identity_ed25519_pub_b64()),
                              unb64(my_identity_x25519_pub_b64())};
    const SafetyIdentity theirs{stored_user_id_form(peer), keys.ed25519_public, keys.x25519_public};
    return safety_number(mine, theirs);
}

std::optional<ConversationSafety> GuiSession::safety_number_with(const std::string& peer) const {
    if (!history_) {
        return std::nullopt;
    }
    const std::optional<IdentityPin> pin = history_->pin(peer);
    if (!pin) {
        return std::nullopt;
    }
    // While a change waits, the number to compare is the new one.
    ConversationSafety out;
    out.digits = safety_number_of(peer, pin->pending.value_or(pin->keys));
    out.formatted = format_safety_number(out.digits);
    out.verified = pin->verified;
    out.change_pending = pin->pending.has_value();
    return out;
}

bool GuiSession::verify_safety_number(const std::string& peer, const std::string& compared_digits) {
    if (!history_) {
        return false;
    }
    const std::optional<IdentityPin> pin = history_->pin(peer);
    if (!pin) {
        return false;
    }
    const PeerIdentityKeys& shown = pin->pending.value_or(pin->keys);
    if (safety_number_of(peer, shown) != compared_digits || !history_->verify_keys(peer, shown)) {
        return false;
    }
    if (pin->pending) {
        schedule_pump(); // texts queued meanwhile may go now
    }
    return true;
}

bool GuiSession::is_verified(const std::string& peer) const {
    return history_ && history_->verified(peer);
}

bool GuiSession::set_verified(const std::string& peer, bool verified) {
    return history_ && history_->set_verified(peer, verified);
}

bool GuiSession::accept_safety_number(const std::string& peer) {
    if (!history_ || !history_->accept_new_keys(peer)) {
        return false;
    }
    schedule_pump(); // texts queued meanwhile may go now
    return true;
}

bool GuiSession::sending_blocked(const std::string& peer) const {
    if (!history_) {
        return false;
    }
    const std::optional<IdentityPin> pin = history_->pin(peer);
    return pin && pin->pending.has_value();
}

bool GuiSession::pin_changed(const std::string& peer, const PeerIdentityKeys& keys) {
    const std::optional<IdentityPin> before = history_->pin(peer);
    if (before && before->pending == keys) {
        return false; // this very change was reported already and waits
    }
    if (history_->check_and_pin(peer, keys) != PinResult::Changed) {
        return false;
    }
    // A change on top of one awaiting acceptance keeps blocking.
    if (before && !before->verified && !before->pending) {
        history_->accept_new_keys(peer);
    }
    return true;
}

void GuiSession::check_bundle_keys(const PrekeyBundle& bundle, const std::string& peer) {
    if (!history_) {
        return;
    }
    const PeerIdentityKeys keys{unb64(bundle.identity_ed25519_pubkey),
                                unb64(bundle.identity_pubkey)};
    if (pin_changed(peer, keys)) {
        write_safety_note(peer, new_envelope_id());
        report_safety_change(peer);
    }
    if (sending_blocked(peer)) {
        throw SafetyNumberChangedError(peer);
    }
}

bool GuiSession::check_sender_keys(const std::string& peer, const X3dhInit& init) {
    if (!history_ || init.sender_identity_ed25519_pub.empty()) {
        return false; // an older sender: pinned when we set up a session ourselves
    }
    try {
        const PeerIdentityKeys keys{unb64(init.sender_identity_ed25519_pub),
                                    unb64(init.sender_identity_pub)};
        return pin_changed(peer, keys);
    } catch (const std::exception& e) {
        std::cout << "[session] the identity keys of " << peer
                  << " could not be checked: " << e.what() << std::endl;
        return false;
    }
}

void GuiSession::write_safety_note(const std::string& peer, const std::string& message_id) {
    record_unrecorded(); // the note follows the texts already shown
    try {
        if (auto note = safety_note_entry(peer, message_id)) {
            history_->append(*note);
        }
    } catch (const std::exception& e) {
        report_history_failure("A changed safety number could not be noted in the history", e);
    }
}

void GuiSession::report_safety_change(const std::string& peer) {
    std::cout << "[session] " << safety_number_changed_note(peer) << std::endl;
    if (!on_safety_number_changed) {
        return;
    }
    try {
        on_safety_number_changed(peer);
    } catch (const std::exception& e) {
        std::cout << "[session] a changed safety number could not be shown: " << e.what()
                  << std::endl;
    }
}

} // namespace vesparo
