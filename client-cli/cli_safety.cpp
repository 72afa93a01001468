/*
 * Shows, marks or accepts the safety number of one conversation. run_safety_command requires an
 * open history and then picks the handler; each handler that succeeds ends in print_safety, so the
 * three changing commands print the same kind of line as "safety-number". Failures go to standard
 * error with exit code 1.
 */
#include "cli_safety.h"

#include <iostream>

#include "cli_output.h"
#include "session.h"

namespace vesparo::cli {

namespace {

int print_safety(const GuiSession& session, const std::string& peer) {
    const std::optional<ConversationSafety> safety = session.safety_number_with(peer);
    if (!safety) {
        std::cerr << "vesparo-cli: " << no_safety_number_line(peer) << std::endl;
        return 1;
    }
    print_json(safety_number_line(peer, *safety));
    return 0;
}

int mark(GuiSession& session, const std::string& peer, bool verified) {
    // Looked up first so that a conversation without a number gets its own message; a refusal by
    // set_verified can then be reported as a changed number.
    const std::optional<ConversationSafety> safety = session.safety_number_with(peer);
    if (!safety) {
        std::cerr << "vesparo-cli: " << no_safety_number_line(peer) << std::endl;
        return 1;
    }
    if (!session.set_verified(peer, verified)) {
        std::cerr << "vesparo-cli: " << safety_number_changed_note(peer)
                  << " Accept the new number before you mark it verified." << std::endl;
        return 1;
    }
    // Reads the number again, since `safety` still holds the flag from before the change.
    return print_safety(session, peer);
}

// Takes the peer's changed keys as the pin (unverified), so that sending resumes.
int accept(GuiSession& session, const std::string& peer) {
    // Without this check, a peer with no number at all would be told that the number has not
    // changed.
    if (!session.safety_number_with(peer)) {
        std::cerr << "vesparo-cli: " << no_safety_number_line(peer) << std::endl;
        return 1;
    }
    if (!session.accept_safety_number(peer)) {
        std::cerr << "vesparo-cli: nothing to accept: the safety number with " << peer
                  << " has not changed" << std::endl;
        return 1;
    }
    return print_safety(session, peer);
}

} // namespace

// Has to name the same commands as run_safety_command, which treats a name it does not know as
// "safety-number".
bool is_safety_command(const std::string& command) {
    return command == "safety-number" || command == "verify" || command == "unverify" ||
           command == "accept";
}

std::string no_safety_number_line(const std::string& peer) {
    return std::string(NO_SAFETY_NUMBER_YET) + ": exchange a text with " + peer + " first";
}

nlohmann::ordered_json safety_number_line(const std::string& peer,
                                          const ConversationSafety& safety) {
    nlohmann::ordered_json line{
        {"peer", peer}, {"safety_number", safety.formatted}, {"verified", safety.verified}};
    // The key appears only while a change waits, so readers must take its absence as false.
    if (safety.change_pending) {
        line["change_pending"] = true; // the number is the new keys', not yet accepted
    }
    return line;
}

int run_safety_command(GuiSession& session, const std::string& command, const std::string& peer) {
    if (session.history() == nullptr) {
        std::cerr << "vesparo-cli: the history with the safety numbers cannot be read: "
                  << session.history_problem().value_or("it is not open") << std::endl;
        return 1;
    }
    if (command == "verify" || command == "unverify") {
        return mark(session, peer, command == "verify");
    }
    if (command == "accept") {
        return accept(session, peer);
    }
    return print_safety(session, peer);
}

} // namespace vesparo::cli
