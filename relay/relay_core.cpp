/*
 * Takes each client frame from raw text to its handler and keeps the table of open connections. A
 * frame is checked for size, parsed, charged to one of the connection's token buckets, and then
 * either held until the client has proved its identity or run under a savepoint once its access is
 * checked. Handlers write to the shared store and append replies to the shared outbox, so a failed
 * request has to be undone in both. A connection must be opened before its frames count; calls
 * with an unknown ID do nothing.
 */
#include "relay_core.h"

#include <iostream>

namespace vesparo {

std::string printable(const std::string& s) {
    std::string out = s.substr(0, 80);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text survives. Without the cast they would be
    // negative where char is signed, and would be replaced as control characters.
    for (char& ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            ch = '?';
    return out;
}

// At most `max` bytes of UTF-8 text, cut before a character rather than inside one:
// a reply must stay valid UTF-8 to be encoded at all.
static std::string utf8_prefix(const std::string& s, size_t max) {
    if (s.size() <= max)
        return s;
    // s[n] is the first byte left out, and it exists because s is longer than max. While it is a
    // continuation byte the cut lies inside a character: with max 64 and a two-byte character at
    // 63 and 64, n steps back to 63.
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return s.substr(0, n);
}

// The envelope a send_message names, for its refusal: the sender learns which text failed.
static std::optional<std::string> named_envelope(const Frame* frame) {
    // The frame is null when the text was too large, binary or could not be parsed.
    if (!frame || frame->type != "send_message")
        return std::nullopt;
    const auto env = frame->message.find("envelope");
    if (env == frame->message.end() || !env->is_object())
        return std::nullopt;
    const auto id = env->find("envelope_id");
    if (id == env->end() || !id->is_string())
        return std::nullopt;
    const auto& text = id->get_ref<const std::string&>();
    // An ID outside the accepted length is not echoed, so the refusal goes out without one.
    if (text.empty() || text.size() > MAX_ENVELOPE_ID_BYTES)
        return std::nullopt;
    return text;
}

// Keeps its own copy of the config but only a pointer to the store, which must outlive this
// object.
RelayCore::RelayCore(const RelayConfig& config, RelayStore* store)
    : config_(config), store_(store),
      bundle_fetches_(static_cast<size_t>(config.max_bundle_fetches),
                      std::chrono::duration_cast<WindowLimit::Clock::duration>(
                          std::chrono::duration<double>(config.bundle_fetch_window_seconds)),
                      MAX_TRACKED_BUNDLE_FETCH_PAIRS) {
    load_legacy_ids();
    expire_queued();
    store_->commit();
}

const RelayCore::Route* RelayCore::route(const std::string& type) {
    using A = Access;
    using B = Budget;
    // Built once, on the first call, and constant from then on, so the returned pointers stay
    // valid. The four rtc types share one handler, but only rtc_offer spends the offer budget. An
    // unknown type gives null, which take_budget() charges as a request and check_access()
    // refuses.
    static const std::unordered_map<std::string, Route> table = {
        {"hello", {&RelayCore::handle_hello, A::BeforeHello, B::Request}},
        {"auth_response", {&RelayCore::handle_auth_response, A::Challenged, B::Request}},
        {"register", {&RelayCore::handle_register, A::AfterHello, B::Request}},
        {"fetch_bundle", {&RelayCore::handle_fetch_bundle, A::Authenticated, B::Request}},
        {"send_message", {&RelayCore::handle_send_message, A::Authenticated, B::Request}},
        {"ack", {&RelayCore::handle_ack, A::Authenticated, B::Ack}},
        {"rtc_offer", {&RelayCore::handle_rtc, A::Authenticated, B::Offer}},
        {"rtc_answer", {&RelayCore::handle_rtc, A::Authenticated, B::Request}},
        {"rtc_ice_candidate", {&RelayCore::handle_rtc, A::Authenticated, B::Request}},
        {"rtc_hangup", {&RelayCore::handle_rtc, A::Authenticated, B::Request}},
        {"search_users", {&RelayCore::handle_search_users, A::Authenticated, B::Request}},
        {"add_contact", {&RelayCore::handle_add_contact, A::Authenticated, B::Request}},
        {"remove_contact", {&RelayCore::handle_remove_contact, A::Authenticated, B::Request}},
        {"list_contacts", {&RelayCore::handle_list_contacts, A::Authenticated, B::Request}},
        {"update_profile", {&RelayCore::handle_update_profile, A::Authenticated, B::Request}},
        {"get_profile", {&RelayCore::handle_get_profile, A::Authenticated, B::Request}},
        {"create_group", {&RelayCore::handle_create_group, A::Authenticated, B::Request}},
        {"join_group", {&RelayCore::handle_join_group, A::Authenticated, B::Request}},
        {"list_groups", {&RelayCore::handle_list_groups, A::Authenticated, B::Request}},
        {"leave_group", {&RelayCore::handle_leave_group, A::Authenticated, B::Request}},
        {"turn_credentials", {&RelayCore::handle_turn_credentials, A::Authenticated, B::Request}},
    };
    auto it = table.find(type);
    return it == table.end() ? nullptr : &it->second;
}

uint64_t RelayCore::open_connection(const std::string& address) {
    auto c = std::make_unique<Connection>();
    c->id = next_id_++;
    c->address = address;
    c->requests = TokenBucket(config_.max_requests_per_second, 2 * config_.max_requests_per_second);
    c->acks = TokenBucket(ack_rate(), 2 * ack_rate());
    c->offers = TokenBucket(RTC_OFFERS_PER_SECOND, RTC_OFFER_BURST);
    // Read before the move below, which leaves c empty.
    const uint64_t id = c->id;
    conns_.emplace(id, std::move(c));
    return id;
}

// The pointer holds until close() erases the entry; the map stores unique_ptrs, so adding
// connections does not move the object.
Connection* RelayCore::find(uint64_t id) {
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : it->second.get();
}

double RelayCore::ack_rate() const {
    // With 50 requests per second and 1000 queued envelopes allowed, this gives 1000 acks per
    // second.
    return std::max<double>(config_.max_requests_per_second,
                            static_cast<double>(config_.max_queued_per_recipient));
}

// Picks the budget from the parsed type: a frame that is not an ack never spends the
// ack budget, whatever its text starts with. Unparsable frames spend the request budget.
bool RelayCore::take_budget(Connection& c, const Frame* frame) {
    const Route* r = frame ? route(frame->type) : nullptr;
    const Budget b = r ? r->budget : Budget::Request;
    TokenBucket& bucket = b == Budget::Ack ? c.acks : b == Budget::Offer ? c.offers : c.requests;
    // The count of refusals is shared by the three buckets, and a frame accepted from any of them
    // resets it. Only an unbroken run of refusals closes the connection.
    if (bucket.take()) {
        c.refused_in_a_row = 0;
        return true;
    }
    if (++c.refused_in_a_row >= MAX_REFUSED_IN_A_ROW) {
        log(c, "closing: request rate limit exceeded repeatedly");
        fail_and_close(c, "rate limit exceeded");
    } else {
        send_error(c, "rate limit exceeded", named_envelope(frame));
    }
    return false;
}

void RelayCore::on_frame(uint64_t id, std::string_view text) {
    Connection* c = find(id);
    if (!c || c->state == ConnState::Closing)
        return;
    try {
        // Checked before parsing, so oversized text never reaches the parser. The error reply
        // costs budget as well; once that is spent, take_budget() has already answered.
        if (text.size() > static_cast<size_t>(config_.max_frame_bytes)) {
            if (take_budget(*c, nullptr))
                send_error(*c, "frame too large");
            return;
        }
        Frame frame;
        try {
            frame = parse_frame(text);
        } catch (const FrameError& e) {
            if (take_budget(*c, nullptr))
                send_error(*c, e.what());
            return;
        }
        if (!take_budget(*c, &frame))
            return;
        handle_frame(*c, frame);
        // Requests held during the challenge run once it has been answered.
        while (c->state == ConnState::Authenticated && !c->held.empty()) {
            // Taken off the queue before it runs. It was charged on arrival, so it is not charged
            // again. A handler that changes the state ends the loop.
            Frame next = std::move(c->held.front());
            c->held.pop_front();
            handle_frame(*c, next);
        }
    } catch (const std::exception& e) {
        // Handler failures are caught in handle_frame(); what arrives here includes a write that
        // could not begin or a rollback that failed, so the connection is given up.
        log(*c, std::string("request handling failed: ") + e.what());
        fail_and_close(*c, "internal error");
    }
}

void RelayCore::on_binary(uint64_t id) {
    Connection* c = find(id);
    if (!c || c->state == ConnState::Closing)
        return;
    if (take_budget(*c, nullptr))
        send_error(*c, "binary frames are not accepted; send JSON text frames");
}

void RelayCore::handle_frame(Connection& c, const Frame& frame) {
    if (held_until_proof(c, frame)) {
        if (c.held.size() >= MAX_HELD_REQUESTS) {
            log(c, "closing: too many requests before authentication");
            fail_and_close(c, "too many requests before authentication");
            return;
        }
        c.held.push_back(frame);
        return;
    }
    // Frames past this mark belong to the current request. A failure cuts the outbox back to it,
    // so no reply of a half-done handler goes out.
    const size_t mark = outbox_.size();
    store_->begin_write();
    // Earlier requests of the batch may still be uncommitted; the savepoint lets this one be
    // undone without them.
    store_->savepoint();
    try {
        const Route* r = route(frame.type);
        // Throws for a null route in every state, so r can be dereferenced on the next line.
        check_access(c, r, frame.type);
        (this->*(r->handler))(c, frame.message);
        store_->release_savepoint();
    } catch (const RequestError& e) {
        outbox_.resize(mark);
        store_->rollback_to_savepoint();
        // The rollback may have undone an expiry sweep made by this request, so its cutoff is
        // forgotten and the next sweep runs again. The error is queued last, or the resize would
        // remove it too.
        swept_cutoff_ = -1;
        send_error(c, e.what(), named_envelope(&frame));
    } catch (const std::exception& e) {
        outbox_.resize(mark);
        store_->rollback_to_savepoint();
        swept_cutoff_ = -1;
        // The details stay in the log; the client is told only of an internal error.
        log(c, "'" + printable(frame.type) + "' failed: " + e.what());
        send_error(c, "internal error", named_envelope(&frame));
    }
}

// Throws RequestError unless `r` may run in the connection's state.
void RelayCore::check_access(const Connection& c, const Route* r, const std::string& type) {
    if (r && r->access == Access::BeforeHello) {
        if (c.state != ConnState::AwaitHello)
            throw RequestError("hello was already received on this connection");
        return;
    }
    // Comes before the null test, so even an unknown type is answered with the demand for hello.
    // AfterHello has no test of its own further down: passing this one is enough.
    if (c.state == ConnState::AwaitHello)
        throw RequestError("the first message must be hello");
    if (!r)
        throw RequestError("unknown message type '" + utf8_prefix(type, 64) + "'");
    if (r->access == Access::Challenged && c.state != ConnState::Challenged)
        throw RequestError("no authentication challenge is pending");
    if (r->access == Access::Authenticated && c.state != ConnState::Authenticated)
        throw RequestError("not registered: send register first");
}

void RelayCore::on_auth_timeout(uint64_t id) {
    Connection* c = find(id);
    // The timer may fire after the client has signed in or gone, and then nothing happens. A
    // connection still waiting to register is timed out like one that never sent hello.
    if (!c || c->state == ConnState::Authenticated || c->state == ConnState::Closing)
        return;
    log(*c, "authentication timed out");
    fail_and_close(*c, "authentication failed");
}

void RelayCore::close(uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end())
        return;
    // Taken out of the map first, so find() no longer returns it while presence frames are sent,
    // yet kept alive for went_offline(). A second close with the same ID returns above.
    std::unique_ptr<Connection> c = std::move(it->second);
    conns_.erase(it);
    went_offline(*c);
}

} // namespace vesparo
