#include "verification_adapter.h"

#include "history_store.h"
#include "safety_number.h"
#include "session.h"

#include <iostream>

namespace vesparo {
namespace {

// Our own identity keys, public halves only.
SafetyIdentity own_identity(const GuiSession& session) {
    const auto registration = session.rebuild_public_registration();
    return SafetyIdentity{session.user_id,
                          unb64(registration.at("identity_ed25519_pubkey").get<std::string>()),
                          unb64(registration.at("identity_pubkey").get<std::string>())};
}

} // namespace

void VerificationAdapter::set_history(HistoryStore* history) {
    history_ = history;
    marks_.clear();
}

SafetyNumberView VerificationAdapter::load(const std::string& peer) const {
    if (!history_) {
        return {{}, false, "Safety numbers need the conversation history, which is not open."};
    }
    if (!session_.private_keys) {
        return {{}, false, "Your identity is not unlocked."};
    }
    try {
        const auto pin = history_->pin(peer);
        if (!pin) {
            return {{},
                    false,
                    "There is no safety number with " + peer +
                        " yet: it exists once a message has been exchanged."};
        }
        SafetyIdentity theirs{peer, pin->keys.ed25519_public, pin->keys.x25519_public};
        const bool verified = pin->verified;
        marks_[peer] = verified;
        return {safety_number(own_identity(session_), theirs), verified, {}};
    } catch (const std::exception& e) {
        std::cout << "[verify] cannot compute the safety number: " << e.what() << std::endl;
        return {{}, false, "The safety number cannot be computed."};
    }
}

bool VerificationAdapter::verified(const std::string& peer) const {
    if (!history_) {
        return false;
    }
    if (const auto it = marks_.find(peer); it != marks_.end()) {
        return it->second;
    }
    bool mark = false;
    try {
        mark = history_->verified(peer);
    } catch (const std::exception& e) {
        std::cout << "[verify] cannot read the verified mark: " << e.what() << std::endl;
    }
    marks_[peer] = mark;
    return mark;
}

std::string VerificationAdapter::set_verified(const std::string& peer, bool verified) {
    if (!history_) {
        return "The conversation history is not open.";
    }
    try {
        if (!history_->set_verified(peer, verified)) {
            return "Not stored: the contact's keys changed since, or are not known yet.";
        }
    } catch (const std::exception& e) {
        std::cout << "[verify] cannot store the verified mark: " << e.what() << std::endl;
        return "The mark could not be stored.";
    }
    marks_[peer] = verified;
    return {};
}

} // namespace vesparo
