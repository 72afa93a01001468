/*
 * Drives one WebSocket connection through a RelayLink that the client shares with its coroutines,
 * so that they still have valid state to finish on when the client is destroyed. connect checks
 * the URL, sets up TLS trust, waits for the opening handshake, writes "hello", marks the link
 * ready and starts the listener, in that order. Incoming frames then go to the handlers stored by
 * on(), while the public operations build one message each and pass it through the private send,
 * which throws until the link is ready.
 */
#include "relay_client.h"

#include <QUrl>

#include "console.h"
#include "relay_link.h"
#include "tls_trust.h"

namespace vesparo {

namespace {

// The listener is never awaited; a failure that escapes it must still be seen.
QCoro::Task<> run_listener(std::shared_ptr<RelayLink> link) {
    try {
        co_await listen(std::move(link));
    } catch (const std::exception& e) {
        console_line(std::string("[ws_client] listener stopped: ") + e.what());
    }
}

} // namespace

ConnectError::ConnectError(const std::string& url, std::string reason)
    : Error("cannot connect to the relay at " + url + ": " + reason), reason_(std::move(reason)) {}

RelayClient::RelayClient(std::string url, std::string user_id, RelayClientOptions options)
    : url_(std::move(url)), user_id_(std::move(user_id)),
      // Deleted from the event loop: the last owner may be the listener,
      // finishing inside one of the link's own slots.
      link_(new RelayLink(options), [](RelayLink* l) { l->deleteLater(); }) {}

RelayClient::~RelayClient() {
    // A connect that still waits is woken by this and throws; a listener finds the queue empty and
    // finishes without reporting an end.
    link_->shut_down();
}

std::function<RelayHandler(RelayHandler)> RelayClient::on(std::string type) {
    // Weak, so that a registrar kept after the client is gone does not keep the link alive; it
    // then stores nothing but still returns the handler.
    std::weak_ptr<RelayLink> weak = link_;
    return [weak, type = std::move(type)](RelayHandler handler) {
        if (auto link = weak.lock())
            link->handlers[type] = handler;
        return handler;
    };
}

RelayHandler RelayClient::handler(const std::string& type) const {
    const auto it = link_->handlers.find(type);
    return it == link_->handlers.end() ? RelayHandler() : it->second;
}

void RelayClient::on_link_end(LinkEndHandler handler) {
    link_->on_end = std::move(handler);
}

bool RelayClient::is_connected() const {
    return link_->is_open();
}

QCoro::Task<> RelayClient::connect(bool is_anonymous) {
    // Everything used after a suspension is held by value: the client may be
    // destroyed while this waits.
    std::shared_ptr<RelayLink> link = link_;
    const std::string url = url_;
    const std::string user_id = user_id_;

    if (link->connect_started)
        throw Error("connect was already called on this relay client");
    // Set before the first suspension and never reset, so a second call is refused while the first
    // one waits and also after it has failed.
    link->connect_started = true;

    const QUrl qurl(QString::fromStdString(url), QUrl::StrictMode);
    const bool secure = url.starts_with("wss://");
    // Refused before any socket exists: only ws/wss URLs with a host are opened.
    if (!qurl.isValid() || (!secure && !url.starts_with("ws://")) || qurl.host().isEmpty())
        throw ConnectError(url, "it is not a ws:// or wss:// URL");

    std::optional<QSslConfiguration> tls = make_tls_configuration(default_ca_sources());
    QWebSocket* ws = link->create_socket();
    if (secure && tls)
        ws->setSslConfiguration(*tls);

    link->open(qurl);
    // The outcome may be settled before anyone waits, so the flag is tested before suspending, and
    // again after each wake-up, which only says that something happened.
    while (!link->open_settled)
        co_await link->next_event();
    if (!link->open_ok) {
        ws->abort();
        throw ConnectError(url, link->open_error);
    }
    // The resume is queued, so the link can be lost or the client destroyed between a successful
    // handshake and this line.
    if (!link->is_open())
        throw ConnectError(url, "the connection closed while connecting");

    try {
        // send refuses until mark_ready, so "hello" goes out through send_raw, ahead of any other
        // message.
        link->send_raw(make_hello(user_id, is_anonymous));
    } catch (const Error& e) {
        ws->abort();
        throw ConnectError(url, e.what());
    }
    // Only a ready link reports its end: earlier failures reach the caller as ConnectError and not
    // through on_link_end.
    link->mark_ready();
    link->start_keepalive();
    // Must come after the last wait above, because the link holds a single waiter. Frames that
    // arrived in the meantime are still queued and are handled first.
    run_listener(link);
}

QCoro::Task<> RelayClient::send(Json message) {
    // Nothing suspends here: the link either takes the frame or throws, and the exception reaches
    // the caller at its co_await.
    link_->send(message);
    co_return;
}

QCoro::Task<> RelayClient::register_device(Json public_registration) {
    co_await send(make_register(user_id_, public_registration));
}

QCoro::Task<> RelayClient::fetch_prekey_bundle(std::string target_user_id) {
    co_await send(make_fetch_bundle(target_user_id));
}

QCoro::Task<> RelayClient::send_envelope(Json envelope) {
    co_await send(make_send_message(envelope));
}

QCoro::Task<> RelayClient::ack(std::string envelope_id) {
    co_await send(make_ack(envelope_id));
}

QCoro::Task<> RelayClient::send_signal(std::string kind, std::string to_user, std::string payload) {
    co_await send(make_rtc_signal(kind, to_user, user_id_, payload));
}

QCoro::Task<> RelayClient::search_users(std::string query) {
    co_await send(make_search_users(query));
}

QCoro::Task<> RelayClient::add_contact(std::string contact_id) {
    co_await send(make_add_contact(contact_id));
}

QCoro::Task<> RelayClient::remove_contact(std::string contact_id) {
    co_await send(make_remove_contact(contact_id));
}

QCoro::Task<> RelayClient::list_contacts() {
    co_await send(make_list_contacts());
}

QCoro::Task<> RelayClient::update_profile(std::optional<std::string> bio,
                                          std::optional<std::string> avatar_id) {
    co_await send(make_update_profile(bio, avatar_id));
}

QCoro::Task<> RelayClient::create_group(std::string name) {
    co_await send(make_create_group(name));
}

QCoro::Task<> RelayClient::join_group(std::string invite_token) {
    co_await send(make_join_group(invite_token));
}

QCoro::Task<> RelayClient::get_profile() {
    co_await send(make_get_profile());
}

QCoro::Task<> RelayClient::list_groups() {
    co_await send(make_list_groups());
}

QCoro::Task<> RelayClient::leave_group(std::string group_id) {
    co_await send(make_leave_group(group_id));
}

QCoro::Task<> RelayClient::ask_turn_credentials() {
    co_await send(make_turn_credentials_request());
}

QCoro::Task<> RelayClient::send_auth_response(Bytes signature) {
    co_await send(make_auth_response(signature));
}

} // namespace vesparo
