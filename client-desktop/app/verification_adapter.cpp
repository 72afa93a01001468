#include "verification_adapter.h"

#include "safety_numbers.h"
#include "session.h"

#include <iostream>

namespace vesparo {

SafetyNumberView VerificationAdapter::load(const std::string& peer) const {
    if (!session_.history()) {
        return {
            {}, false, false, "Safety numbers need the conversation history, which is not open."};
    }
    if (!session_.private_keys) {
        return {{}, false, false, "Your identity is not unlocked."};
    }
    try {
        const std::optional<ConversationSafety> safety = session_.safety_number_with(peer);
        if (!safety) {
            return {{},
                    false,
                    false,
                    "There is no safety number with " + peer +
                        " yet: it exists once a message has been exchanged."};
        }
        marks_[peer] = safety->verified;
        return {safety->digits, safety->verified, safety->change_pending, {}};
    } catch (const std::exception& e) {
        std::cout << "[verify] cannot compute the safety number: " << e.what() << std::endl;
        return {{}, false, false, "The safety number cannot be computed."};
    }
}

bool VerificationAdapter::verified(const std::string& peer) const {
    if (const auto it = marks_.find(peer); it != marks_.end()) {
        return it->second;
    }
    bool mark = false;
    try {
        mark = session_.is_verified(peer);
    } catch (const std::exception& e) {
        std::cout << "[verify] cannot read the verified mark: " << e.what() << std::endl;
    }
    marks_[peer] = mark;
    return mark;
}

std::string VerificationAdapter::set_verified(const std::string& peer, bool verified,
                                              const std::string& compared_digits) {
    if (!session_.history()) {
        return "The conversation history is not open.";
    }
    try {
        const bool stored = verified && !compared_digits.empty()
                                ? session_.verify_safety_number(peer, compared_digits)
                                : session_.set_verified(peer, verified);
        if (!stored) {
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
