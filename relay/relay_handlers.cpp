// The request handlers: each reads its fields strictly, changes the store and
// queues its replies. A RequestError undoes the request and becomes its "error".
#include "relay_auth.h"
#include "relay_core.h"
#include "user_id.h"

namespace vesparo {

namespace {

std::string hex(const Bytes& b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(b.size() * 2);
    for (uint8_t v : b) {
        out.push_back(digits[v >> 4]);
        out.push_back(digits[v & 15]);
    }
    return out;
}

RegistrationKeys read_keys(const ojson& msg) {
    RegistrationKeys k;
    k.identity_pubkey = required_b64(msg, "identity_pubkey", KEY_BYTES);
    k.identity_ed25519_pubkey = required_b64(msg, "identity_ed25519_pubkey", KEY_BYTES);
    k.signed_prekey = required_b64(msg, "signed_prekey", KEY_BYTES);
    k.signed_prekey_sig = required_b64(msg, "signed_prekey_sig", SIGNATURE_BYTES);
    for (const auto& v : required_array(msg, "one_time_prekeys")) {
        if (!v.is_string())
            throw RequestError("\"one_time_prekeys\" must hold Base64 X25519 public keys");
        ojson one{{"k", v}};
        try {
            k.one_time_prekeys.push_back(required_b64(one, "k", KEY_BYTES));
        } catch (const RequestError&) {
            throw RequestError("\"one_time_prekeys\" must hold Base64 X25519 public keys");
        }
    }
    if (!verify(unb64(k.identity_ed25519_pubkey), unb64(k.signed_prekey),
                unb64(k.signed_prekey_sig)))
        throw RequestError("\"signed_prekey_sig\" does not verify");
    return k;
}

} // namespace

void RelayCore::handle_hello(Connection& c, const ojson& msg) {
    std::string user_id = required_string(msg, "user_id", MAX_USER_ID_BYTES);
    bool anonymous = optional_bool(msg, "is_anonymous", false);
    auto user = find_user(user_id);
    c.hello_id = user_id;
    c.user_id = user ? user->user_id : user_id;
    c.is_anonymous = anonymous;
    log(c, "hello as " + printable(c.user_id));
    if (!user) {
        c.state = ConnState::Unbound;
        return;
    }
    c.nonce = random_bytes(AUTH_NONCE_BYTES);
    c.state = ConnState::Challenged;
    send(c, ojson{{"type", "auth_challenge"}, {"nonce", b64(c.nonce)}});
}

void RelayCore::handle_auth_response(Connection& c, const ojson& msg) {
    auto user = store_->find_user(c.user_id);
    auto sig = msg.find("signature");
    // The client signs the ID in the form it wrote in hello.
    const bool ok = user && sig != msg.end() && sig->is_string() &&
                    verify_auth_response(user->identity_ed25519_pubkey, c.nonce, c.hello_id,
                                         sig->get<std::string>());
    if (!ok) {
        log(c, "authentication failed for " + printable(c.user_id));
        fail_and_close(c, "authentication failed");
        return;
    }
    authenticate(c);
}

void RelayCore::handle_register(Connection& c, const ojson& msg) {
    const std::string user_id = required_string(msg, "user_id", MAX_USER_ID_BYTES);
    if (!same_user(user_id, c.hello_id))
        throw RequestError("\"user_id\" must be the user named in hello");
    const RegistrationKeys k = read_keys(msg);
    if (c.state == ConnState::Unbound) {
        create_user(c, k);
        return;
    }
    // Authenticated: the same identity may refresh its prekeys, nobody else may.
    auto existing = store_->find_user(c.user_id);
    if (!existing)
        throw RequestError("user is not registered");
    if (unb64(existing->identity_pubkey) != unb64(k.identity_pubkey) ||
        unb64(existing->identity_ed25519_pubkey) != unb64(k.identity_ed25519_pubkey))
        throw RequestError("identity keys differ from the registered ones");
    store_->update_keys(c.user_id, k);
    log(c, "re-registered " + printable(c.user_id));
    send(c, ojson{{"type", "registered"}, {"device_id", existing->device_id}});
}

void RelayCore::create_user(Connection& c, const RegistrationKeys& keys) {
    if (auto why = new_user_id_refusal(c.hello_id))
        throw RequestError(*why);
    if (find_user(c.hello_id))
        throw RequestError("user ID is already registered");
    if (!take_registration(c.address))
        throw RequestError("too many registrations from this address; try again later");
    c.user_id = nfc(c.hello_id);
    const std::string device_id = hex(random_bytes(DEVICE_ID_BYTES));
    store_->create_user(c.user_id, device_id, keys, c.is_anonymous);
    log(c, "registered " + printable(c.user_id));
    send(c, ojson{{"type", "registered"}, {"device_id", device_id}});
    authenticate(c);
}

// Spends one registration of the address's hourly budget (undone only by time).
bool RelayCore::take_registration(const std::string& address) {
    if (registrations_.size() >= MAX_TRACKED_REGISTRATION_ADDRESSES)
        std::erase_if(registrations_, [](auto& kv) { return kv.second.full(); });
    const double n = config_.max_registrations_per_address;
    auto [it, fresh] = registrations_.try_emplace(address, n / REGISTRATION_WINDOW_SECONDS, n);
    (void)fresh;
    return it->second.take();
}

void RelayCore::handle_fetch_bundle(Connection& c, const ojson& msg) {
    const std::string target = required_string(msg, "target_user_id", MAX_USER_ID_BYTES);
    auto user = find_user(target);
    if (!user)
        throw RequestError("no prekey bundle: unknown user");
    auto otk = store_->take_one_time_prekey(user->user_id);
    ojson bundle{{"user_id", target},
                 {"device_id", user->device_id},
                 {"identity_pubkey", user->identity_pubkey},
                 {"identity_ed25519_pubkey", user->identity_ed25519_pubkey},
                 {"signed_prekey", user->signed_prekey},
                 {"signed_prekey_sig", user->signed_prekey_sig}};
    if (otk)
        bundle["one_time_prekey"] = *otk;
    send(c, ojson{{"type", "prekey_bundle"}, {"bundle", std::move(bundle)}});
}

void RelayCore::handle_send_message(Connection& c, const ojson& msg) {
    // parse_frame bounded the nesting of the whole frame, so dump() below is safe.
    const ojson& env = required_object(msg, "envelope");
    const std::string envelope_id = required_string(env, "envelope_id", MAX_ENVELOPE_ID_BYTES);
    const std::string sender = required_string(env, "sender_id", MAX_USER_ID_BYTES);
    const std::string recipient_named = required_string(env, "recipient_id", MAX_USER_ID_BYTES);
    if (!same_user(sender, c.user_id))
        throw RequestError("\"sender_id\" must be the authenticated user");
    auto user = find_user(recipient_named);
    if (!user)
        throw RequestError("unknown recipient");
    const std::string& recipient = user->user_id;
    expire_queued();
    if (store_->queued_count(recipient) >= config_.max_queued_per_recipient)
        throw RequestError("recipient's queue is full");
    if (store_->queued_count_from(recipient, c.user_id) >= config_.max_queued_per_sender)
        throw RequestError("too many of your envelopes are queued for this recipient");
    const std::string body = env.dump();
    if (!store_->queue_envelope(envelope_id, c.user_id, recipient, body))
        throw RequestError("duplicate envelope_id");
    deliver(recipient, body);
}

void RelayCore::handle_ack(Connection& c, const ojson& msg) {
    const std::string envelope_id = required_string(msg, "envelope_id", MAX_ENVELOPE_ID_BYTES);
    // An unknown or already deleted ID is ignored: an error would fail the client's
    // pending bundle fetches for nothing.
    const AckResult r = store_->ack(c.user_id, envelope_id);
    if (r == AckResult::Foreign)
        throw RequestError("envelope is addressed to another user");
    if (r == AckResult::Deleted)
        on_acked(c);
}

void RelayCore::handle_rtc(Connection& c, const ojson& msg) {
    const std::string to = required_string(msg, "to_user", MAX_USER_ID_BYTES);
    const std::string from = required_string(msg, "from_user", MAX_USER_ID_BYTES);
    required_string(msg, "payload");
    if (!same_user(from, c.user_id))
        throw RequestError("\"from_user\" must be the authenticated user");
    auto user = find_user(to);
    if (!user || !is_online(user->user_id))
        throw RequestError("user is not online");
    // parse_frame bounded the nesting, so dump() is safe.
    send_to_user(user->user_id, msg.dump());
}

} // namespace vesparo
