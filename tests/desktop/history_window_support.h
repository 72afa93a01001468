#pragma once
// Windows on a real history file: a session that is never connected (the
// window's history side needs no relay), a store on a temporary file with a
// random secret, and helpers to fill it and read the conversation view.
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
    std::filesystem::path dir;
    std::unique_ptr<HistoryStore> store;
    std::unique_ptr<GuiSession> session;
    std::unique_ptr<MainWindow> window;

    // The window starts without the store: see attach().
    explicit HistoryWindow(const std::string& user = "me");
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
    // Hands the store to the window (after filling it).
    void attach();
    void open(const QString& peer);

    ConversationView& view() const { return *window->conversation_view; }
    // The texts (bubbles) or note lines of the view, top to bottom.
    std::vector<QString> shown() const;
    QString shown_at(int index) const;
};

vesparo::HistoryEntry stored_text(const std::string& peer, int index, const std::string& text);

} // namespace vesparo::test
