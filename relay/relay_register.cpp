// Who a connection stands for: hello, the challenge, and register. A user ID is bound
// for good, except an anonymous one, which another anonymous client may take over
// while nobody is online with it.
#include "relay_auth.h"
#include "relay_core.h"
#include "relay_frames.h"
#include "user_id.h"

#include <cmath>

namespace vesparo {

namespace {

// The one reason a client can tell a taken user ID by.
constexpr const char* USER_ID_TAKEN = "user ID is taken";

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

// Compared as bytes: one key has more than one Base64 spelling.
bool same_identity(const UserRecord& u, const std::string& x25519_b64,
                   const std::string& ed25519_b64) {
    return unb64(u.identity_pubkey) == unb64(x25519_b64) &&
           unb64(u.identity_ed25519_pubkey) == unb64(ed25519_b64);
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
    if (!user || may_take_over(c, *user)) {
        c.state = ConnState::Unbound;
        send(c, not_registered_frame(c.hello_id));
        return;
    }
    c.nonce = random_bytes(AUTH_NONCE_BYTES);
    c.state = ConnState::Challenged;
    send(c, ojson{{"type", "auth_challenge"}, {"nonce", b64(c.nonce)}});
}

// An anonymous identity lives as long as its client runs: once nobody is online with
// its ID, another anonymous client may have it.
bool RelayCore::may_take_over(const Connection& c, const UserRecord& user) const {
    return user.is_anonymous && c.is_anonymous && !is_online(user.user_id);
}

// Requests wait for the answer to the challenge, except a register with other identity
// keys than the stored ones: no proof can make it succeed, so it is refused at once.
bool RelayCore::held_until_proof(const Connection& c, const Frame& frame) {
    if (c.state != ConnState::Challenged || frame.type == "auth_response")
        return false;
    return frame.type != "register" || claims_stored_identity(c, frame.message);
}

bool RelayCore::claims_stored_identity(const Connection& c, const ojson& msg) {
    std::string x25519, ed25519;
    try {
        x25519 = required_b64(msg, "identity_pubkey", KEY_BYTES);
        ed25519 = required_b64(msg, "identity_ed25519_pubkey", KEY_BYTES);
    } catch (const RequestError&) {
        return false;
    }
    auto user = store_->find_user(c.user_id);
    return user && same_identity(*user, x25519, ed25519);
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
    // Only other keys get here while challenged (held_until_proof keeps the owner's).
    if (c.state == ConnState::Challenged)
        throw RequestError(USER_ID_TAKEN);
    const RegistrationKeys k = read_keys(msg);
    if (c.state == ConnState::Unbound) {
        bind_user(c, k);
        return;
    }
    // Authenticated: the same identity may refresh its prekeys, nobody else may.
    auto existing = store_->find_user(c.user_id);
    if (!existing)
        throw RequestError("user is not registered");
    if (!same_identity(*existing, k.identity_pubkey, k.identity_ed25519_pubkey))
        throw RequestError("identity keys differ from the registered ones");
    store_->update_keys(c.user_id, k);
    log(c, "re-registered " + printable(c.user_id));
    send(c, ojson{{"type", "registered"}, {"device_id", existing->device_id}});
}

// An unbound connection registers its ID: new, or anonymous and free to take over.
void RelayCore::bind_user(Connection& c, const RegistrationKeys& keys) {
    auto existing = find_user(c.hello_id);
    if (!existing) {
        create_user(c, keys);
        return;
    }
    // Checked again here: the owner may have come online since the hello.
    if (!may_take_over(c, *existing))
        throw RequestError(USER_ID_TAKEN);
    c.user_id = existing->user_id;
    if (same_identity(*existing, keys.identity_pubkey, keys.identity_ed25519_pubkey)) {
        // The same anonymous client back again: its queue is still its own.
        store_->update_keys(c.user_id, keys);
        log(c, "re-registered " + printable(c.user_id));
        send(c, ojson{{"type", "registered"}, {"device_id", existing->device_id}});
        authenticate(c);
        return;
    }
    // Nothing of the old identity may reach the new one.
    store_->drop_user(existing->user_id);
    log(c, "anonymous " + printable(existing->user_id) + " taken over by a new identity");
    create_user(c, keys);
}

void RelayCore::create_user(Connection& c, const RegistrationKeys& keys) {
    if (auto why = new_user_id_refusal(c.hello_id))
        throw RequestError(*why);
    if (find_user(c.hello_id))
        throw RequestError(USER_ID_TAKEN);
    if (!take_registration(c.address))
        throw RequestError("too many registrations from this address; try again later");
    c.user_id = nfc(c.hello_id);
    const std::string device_id = hex(random_bytes(DEVICE_ID_BYTES));
    store_->create_user(c.user_id, device_id, keys, c.is_anonymous);
    log(c, "registered " + printable(c.user_id));
    send(c, ojson{{"type", "registered"}, {"device_id", device_id}});
    authenticate(c);
}

// Spends one registration of the address's hourly budget (undone only by time), on
// every node of a shared database.
bool RelayCore::take_registration(const std::string& address) {
    const auto whole = static_cast<int64_t>(std::floor(config_.max_registrations_per_address));
    if (auto shared = store_->take_shared(SharedLimit::Registration, address, "", whole,
                                          REGISTRATION_WINDOW_SECONDS))
        return *shared;
    if (registrations_.size() >= MAX_TRACKED_REGISTRATION_ADDRESSES)
        std::erase_if(registrations_, [](auto& kv) { return kv.second.full(); });
    const double n = config_.max_registrations_per_address;
    auto [it, fresh] = registrations_.try_emplace(address, n / REGISTRATION_WINDOW_SECONDS, n);
    (void)fresh;
    return it->second.take();
}

} // namespace vesparo
