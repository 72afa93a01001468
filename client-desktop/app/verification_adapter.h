#pragma once
// Where the window reads a conversation's safety number and reads and writes
// its verified mark: the session's safety number calls (the same the headless
// client uses), with the marks kept between reads for the friends list.
#include <map>
#include <string>

namespace vesparo {

class GuiSession;

struct SafetyNumberView {
    std::string digits; // 60 digits; empty when there is no number
    bool verified = false;
    // A change of the peer's keys waits to be accepted: `digits` is the new
    // number, which the user compares again.
    bool change_pending = false;
    std::string problem; // why there is no number (a sentence for the user)
};

class VerificationAdapter {
public:
    explicit VerificationAdapter(GuiSession& session) : session_(session) {}

    SafetyNumberView load(const std::string& peer) const;
    // The stored mark, read once per peer and kept until it changes here or
    // is forgotten. False when unknown or unreadable.
    bool verified(const std::string& peer) const;
    // Stores the mark; empty on success, else why it was not stored.
    // Marking verified takes the digits the user compared: a changed number
    // compared that way is accepted with the mark.
    std::string set_verified(const std::string& peer, bool verified,
                             const std::string& compared_digits = {});
    void forget_mark(const std::string& peer) { marks_.erase(peer); }
    void forget_marks() { marks_.clear(); }

private:
    GuiSession& session_;
    mutable std::map<std::string, bool> marks_;
};

} // namespace vesparo
