// The request handlers: each reads its fields strictly, changes the store and
// queues its replies. A RequestError undoes the request and becomes its "error".
#include "relay_core.h"
#include "relay_frames.h"
#include "turn_credentials.h"

#include <chrono>

namespace vesparo {

// Counted by every node on a shared database, else by this one.
bool RelayCore::take_bundle_fetch(const std::string& requester, const std::string& target) {
    if (auto shared =
            store_->take_shared(SharedLimit::BundleFetch, requester, target,
                                config_.max_bundle_fetches, config_.bundle_fetch_window_seconds))
        return *shared;
    return bundle_fetches_.take({requester, target});
}

void RelayCore::handle_fetch_bundle(Connection& c, const ojson& msg) {
    const std::string target = required_string(msg, "target_user_id", MAX_USER_ID_BYTES);
    auto user = find_user(target);
    if (!user)
        throw RequestError("no prekey bundle: unknown user");
    // Checked before a one-time prekey is taken: a refused fetch spends none.
    if (!take_bundle_fetch(c.user_id, user->user_id))
        throw RequestError("too many prekey bundle requests for this user; try again later");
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
    const auto queued = store_->queued_counts(recipient, c.user_id);
    if (queued.total >= config_.max_queued_per_recipient)
        throw RequestError("recipient's queue is full");
    if (queued.from_sender >= config_.max_queued_per_sender)
        throw RequestError("too many of your envelopes are queued for this recipient");
    const std::string body = env.dump();
    const auto seq = store_->queue_envelope(envelope_id, c.user_id, recipient, body);
    if (!seq)
        throw RequestError("duplicate envelope_id");
    ++counters_.envelopes_stored;
    send(c, sent_frame(envelope_id));
    deliver(recipient, body, *seq);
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

// A relay without TURN answers with no urls rather than an "error": errors name no
// request here, and clients take an unnamed one as the answer to other requests.
void RelayCore::handle_turn_credentials(Connection& c, const ojson&) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    send(c, make_turn_credentials(issue_turn_credentials(config_.turn, c.user_id, now)));
}

} // namespace vesparo
