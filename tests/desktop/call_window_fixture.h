#pragma once
// Desktop clients (session and main window) on the test relay, for tests of
// call windows; and the buttons of a window by their text.
#include "call_dialog.h"
#include "call_manager.h"
#include "desktop_harness.h"
#include "main_window.h"
#include "notifier.h"
#include "session.h"
#include "without_device_probes.h"

#include <QLabel>
#include <QPushButton>

#include <cstdlib>

namespace vesparo::test {

// A call window's buttons act once its device search has ended.
inline QPushButton* button(QWidget* root, const QString& text) {
    if (auto* dialog = qobject_cast<CallDialog*>(root)) {
        EXPECT_TRUE(wait_until([dialog] { return dialog->devices_ready(); }));
    }
    for (auto* b : root->findChildren<QPushButton*>()) {
        if (b->text() == text) {
            return b;
        }
    }
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
}

// Peer connections load GStreamer, whose leak suppressions and loopback network
// come with scripts/call-test-env.sh.
#define REQUIRE_CALL_ENV()                                                                         \
    if (!std::getenv("VESPARO_CALL_ENV")) {                                                        \
        GTEST_SKIP() << "needs scripts/call-test-env.sh (network namespace, STUN)";                \
    }

struct Client {
    std::string id;
    std::unique_ptr<GuiSession> session;
    std::unique_ptr<MainWindow> window;

    std::vector<CallDialog*> dialogs() const {
        std::vector<CallDialog*> out;
        for (const auto& d : window->_open_call_dialogs) {
            out.push_back(d.data());
        }
        return out;
    }
    // Once the window's device search has ended (before it, it says it is looking).
    QString status(std::size_t i) const {
        CallDialog* dialog = dialogs().at(i);
        EXPECT_TRUE(wait_until([dialog] { return dialog->devices_ready(); }));
        return dialog->status_label->text();
    }
};

class CallRoutingTest : public WithoutDeviceProbes {
protected:
    Client open(const std::string& prefix) {
        Client c;
        c.id = fresh_id(prefix);
        c.session = connect_user(c.id);
        if (c.session) {
            c.window = std::make_unique<MainWindow>(*c.session);
            // An incoming call notifies; the notifier's console line comes now,
            // not among those a test captures.
            c.window->set_notifier(make_desktop_notifier());
            c.window->show();
            wait_until(
                [&] { return desktop_env().proxy->frames_of(c.id, "list_groups").size() == 1; });
        }
        return c;
    }

    // Hangs up every call window and lets the teardowns finish before the windows go.
    static void hang_up_all(Client& c) {
        if (!c.window) {
            return;
        }
        for (CallDialog* d : c.window->findChildren<CallDialog*>()) {
            spawn_call_task(d->call_manager->end_call(), "end_call");
        }
        wait_until(
            [&] {
                for (CallDialog* d : c.window->findChildren<CallDialog*>()) {
                    if (d->call_manager->pc() || d->call_manager->peer_id()) {
                        return false;
                    }
                }
                return true;
            },
            10s);
        settle(300ms);
    }

    void TearDown() override {
        for (Client* c : {&a_, &b_, &c_}) {
            hang_up_all(*c);
        }
        for (Client* c : {&a_, &b_, &c_}) {
            c->window.reset();
            c->session.reset();
        }
    }

    // c_: a third client, for the tests that need one.
    Client a_, b_, c_;
};

} // namespace vesparo::test
