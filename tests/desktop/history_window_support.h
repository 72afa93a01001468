#pragma once
// Windows on a real history file: a session that is never connected (the
// window's history side needs no relay) with a new identity, so that it opens
// its own history in a temporary folder, and helpers to fill that history and
// read the conversation view.
#include "conversation_view.h"
#include "history_store.h"
#include "keygen.h"
#include "main_window.h"
#include "safety_number.h"
#include "session.h"

#include <QString>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vesparo::test {

struct HistoryWindow {
    enum class Identity { WithHistory, Anonymous };

    std::filesystem::path dir;
    std::unique_ptr<GuiSession> session;
    // The session's history (nullptr for an anonymous session).
    HistoryStore* store = nullptr;
    std::unique_ptr<MainWindow> window;

    // No window yet: see attach().
    explicit HistoryWindow(const std::string& user = "me",
                           Identity identity = Identity::WithHistory);
    ~HistoryWindow();

    // `count` texts with `peer`, alternately received and sent, "<prefix> <i>",
    // stored in batches.
    void fill(const std::string& peer, int count, const std::string& prefix = "text");
    // One received text, stored and then reported as the session does.
    void arrive(const std::string& peer, const std::string& text);
    // Gives the session a new unlocked identity; returns its public half.
    SafetyIdentity unlock_identity();
    // New identity keys for `peer`, pinned in the store (or pending when the
    // peer already has a pin).
    IdentityKeys pin_new_keys(const std::string& peer);
    // Makes the window on the session (after filling its history), shown.
    void attach();
    void open(const QString& peer);

    ConversationView& view() const { return *window->conversation_view; }
    // The texts (bubbles) or note lines of the view, top to bottom.
    std::vector<QString> shown() const;
    QString shown_at(int index) const;
};

vesparo::HistoryEntry stored_text(const std::string& peer, int index, const std::string& text);

} // namespace vesparo::test
