/*
 * Matches what was written on one connection with what the relay answers, and turns each answer
 * into verdicts for the caller to apply. Envelopes are numbered as they are written, and a
 * list_contacts request remembers the latest number, so its answer settles what is still out up to
 * there. A "sent" or an error that names an envelope settles that one directly and marks the relay
 * as confirming, which changes how later round trips and unnamed errors are read. An ambiguous
 * error before that puts the tracker out of step, and may_write() then refuses until resync() or
 * reset().
 */
#include "delivery_tracker.h"

#include <algorithm>

namespace vesparo {

namespace {

// Unanswered envelopes on one connection; the relay keeps what it has not
// handled in memory, and past this many something is wrong with the link.
constexpr size_t MAX_IN_FLIGHT = 100;

constexpr const char* DUPLICATE = "duplicate envelope_id";
constexpr const char* THROTTLED = "rate limit exceeded";
constexpr const char* GENERIC = "internal error";

} // namespace

// Compares whole strings: a reason that differs by one character counts as an ordinary Refusal.
RefusalKind classify_refusal(const std::string& reason) {
    if (reason == DUPLICATE)
        return RefusalKind::Duplicate;
    if (reason == THROTTLED)
        return RefusalKind::Throttled;
    if (reason == GENERIC)
        return RefusalKind::Generic;
    return RefusalKind::Refusal;
}

bool is_send_refusal(const std::string& reason) {
    static const char* const known[] = {
        DUPLICATE,
        "unknown recipient",
        "recipient's queue is full",
        "too many of your envelopes are queued for this recipient",
        "\"sender_id\" must be the authenticated user",
    };
    return std::any_of(std::begin(known), std::end(known),
                       [&](const char* k) { return reason == k; });
}

bool refusal_hides_duplicate(const std::string& reason) {
    return reason == "recipient's queue is full" ||
           reason == "too many of your envelopes are queued for this recipient";
}

void DeliveryTracker::reset() {
    *this = DeliveryTracker{};
}

bool DeliveryTracker::may_write() const {
    // With 99 envelopes out one more may go; at 100 writing waits until one is settled.
    if (out_of_step_ || written_.size() >= MAX_IN_FLIGHT)
        return false;
    return answered_ || written_.empty();
}

bool DeliveryTracker::wants_probe() const {
    // A round trip already written covers the envelopes before it, so a due probe is not asked for
    // while unprobed_ is 0.
    return unprobed_ > 0 && (!confirms_ || probe_due_);
}

bool DeliveryTracker::in_flight(const std::string& id) const {
    return std::any_of(written_.begin(), written_.end(),
                       [&](const Written& w) { return w.id == id; });
}

void DeliveryTracker::wrote_envelope(const std::string& id) {
    written_.push_back(Written{id, ++seq_});
    ++unprobed_;
}

void DeliveryTracker::wrote_round_trip(RoundTrip kind) {
    // After envelopes 1 to 3 the request gets after_seq 3; its answer says nothing about envelope
    // 4.
    round_trips_.push_back(Pending{kind, seq_});
    unprobed_ = 0;
    probe_due_ = false;
}

std::vector<Verdict> DeliveryTracker::on_sent(const std::string& id) {
    confirms_ = true;
    answered_ = true;
    erase(id);
    return {Verdict{Verdict::Kind::Taken, id, {}}};
}

// Leaves confirms_ alone: a peer's answer does not show that the relay itself confirms.
void DeliveryTracker::settled(const std::string& id) {
    answered_ = true; // the relay hands out texts only once sign-in is over
    erase(id);
}

std::vector<Verdict> DeliveryTracker::on_round_trip_answer(RoundTrip& kind) {
    answered_ = true;
    // Out of step, an answer may belong to another request, so it uses up a queue entry but
    // settles nothing.
    if (round_trips_.empty() || out_of_step_) {
        if (!round_trips_.empty())
            round_trips_.pop_front();
        kind = RoundTrip::Window;
        return {};
    }
    const Pending p = round_trips_.front();
    round_trips_.pop_front();
    kind = p.kind;
    answered_seq_ = p.after_seq;
    // Handled in order: what the relay confirms has been confirmed by now, so
    // an envelope still out was dropped unread; otherwise it was stored.
    return take_until(p.after_seq, confirms_ ? Verdict::Kind::Resend : Verdict::Kind::Taken);
}

std::vector<Verdict> DeliveryTracker::on_error(const std::optional<std::string>& envelope_id,
                                               const std::string& reason, bool& claimed) {
    claimed = false;
    if (envelope_id) {
        confirms_ = true;
        answered_ = true;
        claimed = true;
        erase(*envelope_id);
        return {verdict_for(*envelope_id, reason)};
    }
    const RefusalKind kind = classify_refusal(reason);
    if (confirms_) {
        if (kind == RefusalKind::Throttled && !written_.empty())
            probe_due_ = true; // finds the envelopes it dropped
        return {};
    }
    if (kind == RefusalKind::Throttled || kind == RefusalKind::Generic) {
        // It may stand in for the answer to a list_contacts.
        if (written_.empty() && round_trips_.empty())
            return {};
        out_of_step_ = true;
        return resend_all();
    }
    if (!is_send_refusal(reason))
        return {};
    // The refusal came after the last answer and before the next, so its envelope lies between
    // those two boundaries. With answered_seq_ 4 and the oldest open request at 5, only envelope 5
    // qualifies; with no open request, everything after 4 does.
    const uint64_t upto = round_trips_.empty() ? seq_ : round_trips_.front().after_seq;
    std::vector<std::string> candidates;
    for (const Written& w : written_) {
        if (w.seq > answered_seq_ && w.seq <= upto)
            candidates.push_back(w.id);
    }
    if (candidates.empty())
        return {};
    claimed = true;
    std::vector<Verdict> out;
    for (const std::string& id : candidates) {
        erase(id);
        // Two or more candidates: which one was refused is unknown, so each
        // goes again and is judged on its own.
        out.push_back(candidates.size() == 1 ? verdict_for(id, reason)
                                             : Verdict{Verdict::Kind::Resend, id, {}});
    }
    return out;
}

void DeliveryTracker::resync() {
    round_trips_.clear();
    // Keeps a later unnamed refusal from being pinned on envelopes written before the resync.
    answered_seq_ = seq_;
    unprobed_ = 0;
    out_of_step_ = false;
}

Verdict DeliveryTracker::verdict_for(const std::string& id, const std::string& reason) const {
    switch (classify_refusal(reason)) {
    case RefusalKind::Duplicate:
        return Verdict{Verdict::Kind::Taken, id, {}};
    case RefusalKind::Throttled:
        return Verdict{Verdict::Kind::Resend, id, {}};
    // A generic reason gets here only with its envelope named, so it is final, unlike the unnamed
    // one in on_error().
    case RefusalKind::Generic:
    case RefusalKind::Refusal:
        break;
    }
    return Verdict{Verdict::Kind::Refused, id, reason};
}

std::vector<Verdict> DeliveryTracker::take_until(uint64_t seq, Verdict::Kind kind) {
    std::vector<Verdict> out;
    // Numbers only grow and erase() keeps the order, so the first higher number ends the search.
    while (!written_.empty() && written_.front().seq <= seq) {
        out.push_back(Verdict{kind, written_.front().id, {}});
        written_.pop_front();
    }
    return out;
}

std::vector<Verdict> DeliveryTracker::resend_all() {
    std::vector<Verdict> out;
    for (const Written& w : written_)
        out.push_back(Verdict{Verdict::Kind::Resend, w.id, {}});
    written_.clear();
    unprobed_ = 0;
    return out;
}

bool DeliveryTracker::erase(const std::string& id) {
    const auto it = std::find_if(written_.begin(), written_.end(),
                                 [&](const Written& w) { return w.id == id; });
    if (it == written_.end())
        return false;
    written_.erase(it);
    return true;
}

} // namespace vesparo
