// GuiSession's side of the relay link: the message handlers, registration and
// the pass-throughs. Opening and keeping the link up is in link_keeper.cpp.
#include <iostream>

#include "detached.h"
#include "session.h"
#include "ws_client.h"

namespace vesparo {

namespace {

// The envelope ID and sender of an envelope that does not read as one; the
// rest is left empty, so that it fails as undecryptable.
std::optional<Envelope> envelope_names(const Json& m) {
    const auto e = m.find("envelope");
    if (e == m.end() || !e->is_object()) {
        return std::nullopt;
    }
    const auto id = e->find("envelope_id");
    const auto sender = e->find("sender_id");
    if (id == e->end() || sender == e->end() || !id->is_string() || !sender->is_string()) {
        return std::nullopt;
    }
    Envelope out;
    out.envelope_id = id->get<std::string>();
    out.sender_id = sender->get<std::string>();
    return out;
}

} // namespace

RelayClient& GuiSession::relay_or_throw() const {
    if (!relay_) {
        throw Error("not connected to the relay");
    }
    return *relay_;
}

void GuiSession::install_handlers() {
    RelayClient& r = *relay_;

    r.on("incoming_message")([this](const Json& m) -> QCoro::Task<> {
        if (!options_.take_incoming) {
            co_return; // left at the relay for a client that shows texts
        }
        Envelope envelope;
        try {
            envelope = read_incoming_message(m);
        } catch (const Error&) {
            // Malformed, but it names itself and its sender: handled (and
            // acked) as undecryptable rather than handed out again forever.
            std::optional<Envelope> named = envelope_names(m);
            if (!named) {
                throw;
            }
            envelope = std::move(*named);
        }
        co_await _handle_incoming_envelope(std::move(envelope));
    });

    r.on("prekey_bundle")([this](const Json& m) -> QCoro::Task<> {
        PrekeyBundle bundle = read_prekey_bundle_message(m);
        auto it = _bundle_futures.find(bundle.user_id);
        if (it != _bundle_futures.end()) {
            auto wait = it->second;
            _bundle_futures.erase(it);
            wait->complete(std::move(bundle)); // no-op when it already expired
        }
        co_return;
    });

    install_reply_handlers();
    install_directory_handlers();
    install_outbox_handlers();
}

// Replies that a wait of the session is after.
void GuiSession::install_reply_handlers() {
    RelayClient& r = *relay_;
    r.on("registered")([this](const Json& m) -> QCoro::Task<> {
        if (registration_) {
            registration_->complete(LinkReply{LinkReply::Kind::Done, read_registered(m)});
        }
        co_return;
    });
    r.on("not_registered")([this](const Json&) -> QCoro::Task<> {
        if (handshake_answers_due_ > 0 && handshake_) {
            handshake_->complete(LinkReply{LinkReply::Kind::NotRegistered, {}});
        }
        co_return;
    });
    r.on("contacts_list")([this](const Json& m) -> QCoro::Task<> {
        const std::vector<UserSummary> contacts = read_contacts_list(m);
        if (handshake_answers_due_ > 0) {
            --handshake_answers_due_;
            if (handshake_) {
                handshake_->complete(LinkReply{LinkReply::Kind::Done, {}});
            }
        } else {
            // Otherwise it answers a list_contacts of the windows or an
            // outbox probe; the probes are not the windows' business.
            auto kind = DeliveryTracker::RoundTrip::Window;
            apply_verdicts(outbox_.tracker.on_round_trip_answer(kind));
            if (kind != DeliveryTracker::RoundTrip::Window) {
                co_return;
            }
        }
        if (on_contacts_list) {
            on_contacts_list(contacts);
        }
        co_return;
    });
    r.on("turn_credentials")([this](const Json& m) -> QCoro::Task<> {
        turn_.on_reply(read_turn_credentials(m));
        co_return;
    });
    r.on("error")([this](const Json& m) -> QCoro::Task<> {
        if (turn_.claims_error(read_error_reason(m))) {
            co_return;
        }
        // A relay of the base protocol does not know the request for our own
        // profile: the window keeps what it has, and the user needs no word of it.
        if (read_error_reason(m).find("get_profile") != std::string::npos) {
            std::cerr << "[session] the relay does not give the own profile back" << std::endl;
            co_return;
        }
        if (handshake_answers_due_ == 0 && outbox_claims_error(m)) {
            co_return;
        }
        const std::string reason = read_error_reason(m);
        // Every relay error fails every pending bundle wait, whatever it answered.
        auto waits = std::move(_bundle_futures);
        _bundle_futures.clear();
        for (auto& [peer, wait] : waits) {
            wait->fail(reason);
        }
        // An answer to the sign-in's own requests is that wait's news only; a
        // refused proof of identity is the link's end, reported as such.
        bool answered = reason == AUTH_FAILED_REASON;
        if (answered) {
            auth_refused_ = true;
        }
        if (handshake_answers_due_ > 0) {
            --handshake_answers_due_;
            answered = true;
            if (handshake_) {
                handshake_->complete(LinkReply{LinkReply::Kind::Refused, reason});
            }
        } else if (registration_ && registration_->pending()) {
            answered = true;
            registration_->complete(LinkReply{LinkReply::Kind::Refused, reason});
        }
        if (!answered && on_error) {
            on_error(reason);
        }
        co_return;
    });
    r.on("auth_challenge")(
        [this](const Json& m) -> QCoro::Task<> { co_await answer_auth_challenge(m); });
}

// Relay news that goes straight to the hooks.
void GuiSession::install_directory_handlers() {
    RelayClient& r = *relay_;
    r.on("presence_online")([this](const Json& m) -> QCoro::Task<> {
        if (on_presence) {
            on_presence(read_presence(m), true);
        }
        co_return;
    });
    r.on("presence_offline")([this](const Json& m) -> QCoro::Task<> {
        if (on_presence) {
            on_presence(read_presence(m), false);
        }
        co_return;
    });
    r.on("search_results")([this](const Json& m) -> QCoro::Task<> {
        if (on_search_results) {
            on_search_results(read_search_results(m));
        }
        co_return;
    });
    r.on("profile")([this](const Json& m) -> QCoro::Task<> {
        if (on_profile) {
            on_profile(read_profile(m));
        }
        co_return;
    });
    r.on("contact_added")([this](const Json& m) -> QCoro::Task<> {
        if (on_contact_added) {
            const ContactAdded added = read_contact_added(m);
            on_contact_added(added.contact, added.online);
        }
        co_return;
    });
    install_group_handlers();
    for (const char* type : {"rtc_offer", "rtc_answer", "rtc_ice_candidate", "rtc_hangup"}) {
        r.on(type)([this](const Json& m) -> QCoro::Task<> {
            if (on_rtc_signal) {
                const RtcSignal signal = read_rtc_signal(m);
                on_rtc_signal(signal.kind, signal.from_user, signal.payload);
            }
            co_return;
        });
    }
}

QCoro::Task<> GuiSession::answer_auth_challenge(Json message) {
    const Bytes nonce = read_auth_challenge(message);
    if (!private_keys) {
        throw Error("the relay asked for proof of identity but no identity is unlocked");
    }
    Bytes seed = unb64(private_keys->at("identity_ed25519_private").get<std::string>());
    WipeOnExit wipe(seed);
    Bytes signature = sign_relay_auth(seed, nonce, user_id);
    co_await relay_or_throw().send_auth_response(std::move(signature));
}

QCoro::Task<> GuiSession::register_device(nlohmann::ordered_json public_registration) {
    if (!relay_) {
        throw_link_lost();
    }
    RelayClient& r = *relay_;
    auto wait = make_wait<LinkReply>();
    registration_ = wait;
    co_await r.register_device(std::move(public_registration));
    const LinkReply reply = co_await OneShot<LinkReply>::wait(wait, options_.reply_timeout);
    switch (reply.kind) {
    case LinkReply::Kind::Done:
        save_device_id(reply.text);
        signed_in();
        co_return;
    case LinkReply::Kind::Lost:
        throw_link_lost();
    case LinkReply::Kind::Refused:
    case LinkReply::Kind::NotRegistered:
        if (reply.text == AUTH_FAILED_REASON) {
            throw AuthRefusedError();
        }
        throw RegistrationRefusedError(reply.text);
    }
}

QCoro::Task<> GuiSession::ask_turn_credentials() {
    co_await relay_or_throw().ask_turn_credentials();
}

QCoro::Task<> GuiSession::search_users(std::string query) {
    co_await relay_or_throw().search_users(std::move(query));
}
QCoro::Task<> GuiSession::add_contact(std::string contact_id) {
    co_await relay_or_throw().add_contact(std::move(contact_id));
}
QCoro::Task<> GuiSession::list_contacts() {
    co_await relay_or_throw().list_contacts();
    note_contacts_request();
    note_contacts_request();
}
QCoro::Task<> GuiSession::update_profile(std::optional<std::string> bio,
                                         std::optional<std::string> avatar_id) {
    co_await relay_or_throw().update_profile(std::move(bio), std::move(avatar_id));
}
QCoro::Task<> GuiSession::get_profile() {
    co_await relay_or_throw().get_profile();
}
QCoro::Task<> GuiSession::create_group(std::string name) {
    co_await relay_or_throw().create_group(std::move(name));
}
QCoro::Task<> GuiSession::join_group(std::string invite_token) {
    co_await relay_or_throw().join_group(std::move(invite_token));
}
QCoro::Task<> GuiSession::list_groups() {
    co_await relay_or_throw().list_groups();
}
QCoro::Task<> GuiSession::send_rtc_signal(std::string kind, std::string to_user,
                                          std::string payload) {
    co_await relay_or_throw().send_signal(std::move(kind), std::move(to_user), std::move(payload));
}

QCoro::Task<> GuiSession::send_call_hangup(std::string to_user, HangupReason reason) {
    co_await send_rtc_signal("hangup", std::move(to_user), write_hangup_payload(reason));
}

} // namespace vesparo
