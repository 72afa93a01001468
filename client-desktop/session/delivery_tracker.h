#pragma once
// Which of the envelopes written on one connection the relay has taken.
//
// Our relay answers every stored envelope with "sent" and names the envelope
// in its refusals. A relay of the base protocol answers a stored envelope with
// nothing and a refused one with an unnamed "error"; there the proof is a later
// round trip: the relay handles a connection's frames in order, so its answer
// to a list_contacts written after an envelope means the envelope was handled,
// and an unnamed refusal that arrives between two answers belongs to the one
// envelope written between the two requests. Until a relay has shown that it
// confirms, every envelope is followed by such a probe.
//
// No Qt and no input or output: the session feeds it what it writes and reads
// and applies the verdicts.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vesparo {

// What became of a written envelope.
struct Verdict {
    enum class Kind {
        Taken,   // the relay stores it
        Refused, // the relay refused it; `reason` says why
        Resend,  // unknown or dropped unread: it goes out again (same envelope)
    };
    Kind kind = Kind::Taken;
    std::string id;
    std::string reason; // Refused only
    bool operator==(const Verdict&) const = default;
};

// A refusal the relay gives to a send_message, sorted by what it means.
enum class RefusalKind {
    Duplicate, // "duplicate envelope_id": the relay already holds it
    Throttled, // "rate limit exceeded": dropped unread, try again later
    Generic,   // "internal error": may have come from any request
    Refusal,   // any other refusal of this envelope
};
RefusalKind classify_refusal(const std::string& reason);

// The refusals a base-protocol relay gives only to send_message; an unnamed
// error with another reason is never taken for an envelope's.
bool is_send_refusal(const std::string& reason);

// A refusal the relay decides before it looks for a duplicate: for an
// envelope written before it does not tell whether the relay already has it.
bool refusal_hides_duplicate(const std::string& reason);

class DeliveryTracker {
public:
    enum class RoundTrip { Probe, Window };

    // A new connection: nothing written, nothing known about the relay.
    void reset();

    // True once the relay has shown it answers with "sent" or named errors.
    bool relay_confirms() const { return confirms_; }
    // Until the relay has answered anything on this connection (sign-in may
    // not be over: it holds only a few requests) one envelope at a time; while
    // the order of the answers is in doubt, none.
    bool may_write() const;
    // A probe is due after each envelope while the relay has not shown it
    // confirms, and after an unnamed throttling while envelopes are out.
    bool wants_probe() const;
    bool in_flight(const std::string& id) const;
    size_t in_flight_count() const { return written_.size(); }

    void wrote_envelope(const std::string& id);
    void wrote_round_trip(RoundTrip kind);

    std::vector<Verdict> on_sent(const std::string& id);
    // The envelope is known to have arrived another way (the peer answered
    // it): no longer waited for.
    void settled(const std::string& id);
    // The answer to the oldest list_contacts not yet answered. `kind` says
    // whose it was (an answer nobody asked for counts as the windows').
    std::vector<Verdict> on_round_trip_answer(RoundTrip& kind);
    // An "error": `claimed` tells whether it was about an envelope of ours
    // (then nobody else should see it).
    std::vector<Verdict> on_error(const std::optional<std::string>& envelope_id,
                                  const std::string& reason, bool& claimed);
    // After an unnamed error that may have stood in for an answer, the answers
    // can no longer be matched to the requests: every envelope out goes again,
    // and writing waits until resync() (the session calls it once the relay
    // has been quiet for a while).
    bool out_of_step() const { return out_of_step_; }
    void resync();

private:
    struct Written {
        std::string id;
        uint64_t seq;
    };
    struct Pending {
        RoundTrip kind;
        uint64_t after_seq; // envelopes up to this one were written before it
    };
    Verdict verdict_for(const std::string& id, const std::string& reason) const;
    std::vector<Verdict> take_until(uint64_t seq, Verdict::Kind kind);
    std::vector<Verdict> resend_all();
    bool erase(const std::string& id);

    std::deque<Written> written_;
    std::deque<Pending> round_trips_;
    uint64_t seq_ = 0;
    uint64_t answered_seq_ = 0; // boundary of the last answered round trip
    size_t unprobed_ = 0;       // envelopes written since the last round trip
    bool confirms_ = false;
    bool answered_ = false;
    bool probe_due_ = false;
    bool out_of_step_ = false;
};

} // namespace vesparo
