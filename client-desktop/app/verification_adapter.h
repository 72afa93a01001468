#pragma once
// Where the window reads a conversation's safety number and reads and writes
// its verified mark. For now: the peer's pinned identity keys and the mark in
// the history, our own keys from the unlocked private bundle, and
// safety_number.h. Kept to this one class so it can move to the session's own
// calls later.
#include <map>
#include <string>

namespace vesparo {

class GuiSession;
class HistoryStore;

struct SafetyNumberView {
    std::string digits; // 60 digits; empty when there is no number
    bool verified = false;
    std::string problem; // why there is no number (a sentence for the user)
};

class VerificationAdapter {
public:
    explicit VerificationAdapter(const GuiSession& session) : session_(session) {}

    // The window's history (nullptr: none); forgets what was read before.
    void set_history(HistoryStore* history);

    SafetyNumberView load(const std::string& peer) const;
    // The stored mark, read once per peer and kept until it changes here or
    // forget_marks() is called. False when unknown or unreadable.
    bool verified(const std::string& peer) const;
    // Stores the mark; empty on success, else why it was not stored.
    std::string set_verified(const std::string& peer, bool verified);
    void forget_marks() { marks_.clear(); }

private:
    const GuiSession& session_;
    HistoryStore* history_ = nullptr;
    mutable std::map<std::string, bool> marks_;
};

} // namespace vesparo
