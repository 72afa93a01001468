#pragma once
// Alice's window while a verified contact's keys change, on the real relay over
// TLS: alice's link runs through a relay in the middle, which hands her
// mallory's first message as bob's. Shared by the window test and the
// screenshots; every step reports whether it got there.
#include "frame_rewriting_proxy.h"
#include "main_window.h"
#include "session.h"

#include <QString>

#include <memory>
#include <string>
#include <vector>

class QListWidgetItem;

namespace vesparo {
class MessageBubble;
}

namespace vesparo::test {

struct SafetyChangeScene {
    struct Names {
        std::string alice, bob, mallory;
    };
    // Signs up bob, mallory and (through the relay in the middle) alice, and
    // shows alice's window.
    explicit SafetyChangeScene(Names names);
    ~SafetyChangeScene();

    // Bob's first text pins his keys; alice opens the conversation and marks
    // him verified in the "Verify…" dialog.
    bool verify_bob();
    // Mallory's first message `text` reaches alice as bob's and is shown.
    bool change_bobs_keys(const std::string& text);

    QListWidgetItem* bob_item() const;
    // The texts and note lines ("note:…") of the open conversation, top to bottom.
    std::vector<QString> shown() const;
    MessageBubble* bubble_with(const QString& text) const;
    // The text of the SafetyNumberChanged note in alice's history with bob.
    std::string stored_change_note() const;

    std::string alice_id;
    std::string bob_id;
    std::string mallory_id;
    std::unique_ptr<FrameRewritingProxy> proxy;
    std::unique_ptr<GuiSession> alice, bob, mallory;
    std::unique_ptr<MainWindow> window;
};

} // namespace vesparo::test
