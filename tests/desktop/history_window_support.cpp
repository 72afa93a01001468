/*
 * Builds a session on a temporary folder, writes texts into its history and reads back what a main
 * window shows of them. The constructor leaves the session and its store ready but makes no
 * window. fill, arrive and pin_new_keys write through the store, so they need a session that has
 * one. attach must come before open, shown and shown_at, which work on the window. open clicks a
 * friend and waits for the history to load, and shown then reads the widgets.
 */
#include "history_window_support.h"

#include "desktop_harness.h"
#include "event_wait.h"
#include "message_bubble.h"
#include "sodium_wrapper.h"

#include <QLabel>
#include <QListWidget>
#include <QScrollBar>

#include <stdexcept>

namespace vesparo::test {

// Odd indexes are sent texts, and times lie one second apart: for peer "bob", index 3 is an
// outgoing text 3000 ms after the base time with the id "bob-3". The same peer and index give the
// same id again, so a second fill for a peer repeats ids from 0.
vesparo::HistoryEntry stored_text(const std::string& peer, int index, const std::string& text) {
    vesparo::HistoryEntry entry;
    entry.peer = peer;
    entry.text = text;
    entry.time_ms = 1'700'000'000'000 + index * 1000LL;
    entry.message_id = peer + "-" + std::to_string(index);
    if (index % 2 == 1) {
        entry.direction = Direction::Out;
        entry.state = StoredState::Sent;
    }
    return entry;
}

HistoryWindow::HistoryWindow(const std::string& user, Identity identity)
    : dir(make_temp_dir("vesparo-hwin")) {
    // Set before setup_new_identity, which takes the password, so that these small limits already
    // hold there.
    set_kdf_limits(KdfLimits{1, 8u << 20});
    GuiSessionOptions options;
    options.data_dir = dir;
    // A port nothing listens on: the window's relay calls fail at once.
    options.relay_url = "wss://127.0.0.1:9";
    const bool anonymous = identity == Identity::Anonymous;
    session = std::make_unique<GuiSession>(user, anonymous, options);
    session->setup_new_identity(anonymous ? std::nullopt
                                          : std::optional<std::string>("correct horse"));
    // Read after the identity is set up, because the session opens its history with it. The
    // session owns the store, so this pointer ends with the session.
    store = session->history();
    if (!anonymous && !store) {
        throw std::runtime_error("the session opened no history: " +
                                 session->history_problem().value_or("?"));
    }
}

HistoryWindow::~HistoryWindow() {
    // The window goes before the session it was built on, and both before their folder. The
    // error_code form keeps a failed removal from throwing out of a destructor.
    window.reset();
    session.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

void HistoryWindow::fill(const std::string& peer, int count, const std::string& prefix) {
    constexpr int BATCH = 500;
    // With a count of 1200 the batches are 0-499, 500-999 and 1000-1199. A count of 0 writes
    // nothing.
    for (int start = 0; start < count; start += BATCH) {
        std::vector<vesparo::HistoryEntry> batch;
        for (int i = start; i < std::min(count, start + BATCH); ++i) {
            batch.push_back(stored_text(peer, i, prefix + " " + std::to_string(i)));
        }
        store->append_all(batch);
    }
}

void HistoryWindow::arrive(const std::string& peer, const std::string& text) {
    vesparo::HistoryEntry entry;
    entry.peer = peer;
    entry.text = text;
    // The id comes from the text, so the same text arriving twice has the same id.
    entry.message_id = "live-" + text;
    store->append(entry);
    session->on_message(peer, text, false);
}

SafetyIdentity HistoryWindow::unlock_identity() {
    DeviceBootstrap device = bootstrap_new_device();
    session->private_keys = device.private_bundle;
    const auto& reg = device.public_registration;
    return {session->user_id, unb64(reg.at("identity_ed25519_pubkey").get<std::string>()),
            unb64(reg.at("identity_pubkey").get<std::string>())};
}

IdentityKeys HistoryWindow::pin_new_keys(const std::string& peer) {
    IdentityKeys keys = generate_identity_keys();
    store->check_and_pin(peer, keys.ed25519_public, keys.x25519_public);
    return keys;
}

void HistoryWindow::attach() {
    window = std::make_unique<MainWindow>(*session, QStringLiteral("invite.test"));
    window->resize(1000, 640);
    window->show();
}

void HistoryWindow::open(const QString& peer) {
    for (int i = 0; i < window->friends_list->count(); ++i) {
        QListWidgetItem* item = window->friends_list->item(i);
        if (item->data(Qt::UserRole).toString() == peer) {
            emit window->friends_list->itemClicked(item);
            // Loading goes on after the click, so callers would otherwise read a view that is not
            // filled yet.
            wait_until([&] { return !window->showing_history(); }, std::chrono::seconds(10));
            return;
        }
    }
    ADD_FAILURE() << peer.toStdString() << " is not in the friends list";
}

QString HistoryWindow::shown_at(int index) const {
    QWidget* widget = view().widget_at(index);
    if (auto* bubble = qobject_cast<MessageBubble*>(widget)) {
        return bubble->text();
    }
    // Anything that is not a bubble gives the text of its first label. A null widget or one
    // without a label gives an empty string.
    if (auto* label = widget ? widget->findChild<QLabel*>() : nullptr) {
        return label->text();
    }
    return {};
}

std::vector<QString> HistoryWindow::shown() const {
    std::vector<QString> out;
    for (int i = 0; i < view().count(); ++i) {
        out.push_back(shown_at(i));
    }
    return out;
}

} // namespace vesparo::test
