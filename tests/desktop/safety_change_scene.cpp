/*
 * Runs a small group of live sessions in which one client sees another user's messages under a
 * borrowed sender id. The constructor connects bob and mallory to the relay, signs alice up
 * through the proxy and opens a window on her session. verify_bob must run before
 * change_bobs_keys, because only keys that are already pinned can change. A failed sign-up leaves
 * window null, and both steps then return false.
 */
#include "safety_change_scene.h"

#include "desktop_harness.h"
#include "safety_number_dialog.h"

#include "detached.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>

namespace vesparo::test {
namespace {

using Toward = FrameRewritingProxy::Toward;

// Frames to a client with `from`'s texts name `as` as their sender.
FrameRewritingProxy::Rewrite sender_renamed(const std::string& from, const std::string& as) {
    // Both ids are captured by copy, since the lambda is kept in the proxy and runs after the
    // reference parameters are gone.
    return [=](Toward toward, const QString& frame) -> std::optional<QString> {
        Json j = Json::parse(frame.toStdString(), nullptr, false);
        // is_discarded has to come before value, which throws on a discarded result. Indexing a
        // missing envelope only adds a null to the parsed copy; the frame itself is returned
        // untouched.
        if (toward != Toward::Client || j.is_discarded() ||
            j.value("type", "") != "incoming_message" || !j["envelope"].is_object() ||
            j["envelope"].value("sender_id", "") != from) {
            return frame;
        }
        j["envelope"]["sender_id"] = as;
        return QString::fromStdString(j.dump());
    };
}

std::unique_ptr<GuiSession> sign_up_through(const std::string& user_id, const std::string& url) {
    const SessionFactory factory = [url](const std::string& id, bool anonymous) {
        GuiSessionOptions options;
        options.relay_url = url;
        return std::make_unique<GuiSession>(id, anonymous, options);
    };
    const ConnectRequest request{QString::fromStdString(user_id), QStringLiteral("correct horse"),
                                 false, true};
    return run_connect_sequence(request, factory).session;
}

} // namespace

SafetyChangeScene::SafetyChangeScene(Names names)
    : alice_id(std::move(names.alice)), bob_id(std::move(names.bob)),
      mallory_id(std::move(names.mallory)) {
    DesktopEnv& env = desktop_env();
    proxy = std::make_unique<FrameRewritingProxy>(env.proxy->url(), env.certs);
    bob = connect_user(bob_id);
    mallory = connect_user(mallory_id);
    alice = sign_up_through(alice_id, proxy->url());
    if (!alice) {
        return;
    }
    window = std::make_unique<MainWindow>(*alice, QStringLiteral("https://invite.test"));
    window->resize(1000, 640);
    window->show();
    alice->on_link_state(LinkStatus{LinkState::Connected, {}, {}});
}

SafetyChangeScene::~SafetyChangeScene() {
    // window was built on a reference to *alice, so it goes first, and the proxy outlives the
    // session connected through it.
    window.reset();
    alice.reset();
    bob.reset();
    mallory.reset();
    proxy.reset();
}

bool SafetyChangeScene::verify_bob() {
    if (!window || !bob) {
        return false;
    }
    run_detached(bob->send_to_peer(alice_id, "Shall we compare safety numbers?"), "send");
    if (!wait_until([&] { return bob_item() && alice->safety_number_with(bob_id); })) {
        return false;
    }
    emit window->friends_list->itemClicked(bob_item());
    window->verify_button->click();
    if (!window->verify_dialog) {
        return false;
    }
    window->verify_dialog->mark_button->click();
    window->verify_dialog->close();
    return window->peer_verified_lbl->isVisible();
}

bool SafetyChangeScene::change_bobs_keys(const std::string& text) {
    if (!window || !mallory) {
        return false;
    }
    // Set before the send, so that mallory's first frame is already renamed. The text must not be
    // in the conversation yet, or the wait below ends at once.
    proxy->rewrite = sender_renamed(mallory_id, bob_id);
    run_detached(mallory->send_to_peer(alice_id, text), "send");
    return wait_until([&] { return bubble_with(QString::fromStdString(text)) != nullptr; });
}

} // namespace vesparo::test
