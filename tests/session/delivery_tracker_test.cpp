// Which envelopes a relay took, from what it answered on one connection: with
// "sent" and named refusals, or (a relay of the base protocol) from the order
// of round-trip answers and unnamed refusals.
#include <gtest/gtest.h>

#include "delivery_tracker.h"

namespace vesparo {
namespace {

using Kind = Verdict::Kind;
using RoundTrip = DeliveryTracker::RoundTrip;

Verdict taken(const std::string& id) {
    return {Kind::Taken, id, {}};
}
Verdict refused(const std::string& id, const std::string& reason) {
    return {Kind::Refused, id, reason};
}
Verdict resend(const std::string& id) {
    return {Kind::Resend, id, {}};
}

// Writes an envelope and, when one is due, its probe.
void write(DeliveryTracker& t, const std::string& id) {
    ASSERT_TRUE(t.may_write()) << id;
    t.wrote_envelope(id);
    if (t.wants_probe()) {
        t.wrote_round_trip(RoundTrip::Probe);
    }
}

std::vector<Verdict> answer(DeliveryTracker& t, RoundTrip expected_kind) {
    RoundTrip kind = expected_kind == RoundTrip::Probe ? RoundTrip::Window : RoundTrip::Probe;
    auto out = t.on_round_trip_answer(kind);
    EXPECT_EQ(kind, expected_kind);
    return out;
}

std::vector<Verdict> error(DeliveryTracker& t, std::optional<std::string> id,
                           const std::string& reason, bool expect_claimed) {
    bool claimed = !expect_claimed;
    auto out = t.on_error(id, reason, claimed);
    EXPECT_EQ(claimed, expect_claimed) << reason;
    return out;
}

TEST(DeliveryTracker, WithoutSentARoundTripAfterTheEnvelopeConfirmsIt) {
    DeliveryTracker t;
    write(t, "a");
    // Sign-in may still be under way: one envelope until the relay answered.
    EXPECT_FALSE(t.may_write());
    EXPECT_EQ(answer(t, RoundTrip::Probe), std::vector<Verdict>{taken("a")});
    EXPECT_FALSE(t.relay_confirms());
    write(t, "b");
    write(t, "c"); // pipelined, each with its own probe
    EXPECT_EQ(t.in_flight_count(), 2u);
    EXPECT_EQ(answer(t, RoundTrip::Probe), std::vector<Verdict>{taken("b")});
    EXPECT_EQ(answer(t, RoundTrip::Probe), std::vector<Verdict>{taken("c")});
    EXPECT_EQ(t.in_flight_count(), 0u);
}

TEST(DeliveryTracker, WindowRoundTripsInterleaveWithoutConfirmingTooEarly) {
    DeliveryTracker t;
    t.wrote_round_trip(RoundTrip::Window); // the windows asked before the envelope
    write(t, "a");
    t.wrote_round_trip(RoundTrip::Window);
    EXPECT_TRUE(answer(t, RoundTrip::Window).empty());
    EXPECT_EQ(answer(t, RoundTrip::Probe), std::vector<Verdict>{taken("a")});
    EXPECT_TRUE(answer(t, RoundTrip::Window).empty());
    // An answer nobody asked for is the windows'.
    EXPECT_TRUE(answer(t, RoundTrip::Window).empty());
}

TEST(DeliveryTracker, UnnamedRefusalBelongsToTheEnvelopeBetweenTheAnswers) {
    DeliveryTracker t;
    write(t, "a");
    EXPECT_EQ(answer(t, RoundTrip::Probe), std::vector<Verdict>{taken("a")});
    write(t, "b");
    write(t, "c");
    EXPECT_EQ(error(t, std::nullopt, "recipient's queue is full", true),
              std::vector<Verdict>{refused("b", "recipient's queue is full")});
    EXPECT_TRUE(answer(t, RoundTrip::Probe).empty()); // b's probe: b is settled
    EXPECT_EQ(error(t, std::nullopt, "duplicate envelope_id", true),
              std::vector<Verdict>{taken("c")}); // the relay had c already
    EXPECT_TRUE(answer(t, RoundTrip::Probe).empty());
}

TEST(DeliveryTracker, UnnamedErrorsOfOtherRequestsAreNotClaimed) {
    DeliveryTracker t;
    write(t, "a");
    EXPECT_TRUE(error(t, std::nullopt, "no prekey bundle: unknown user", false).empty());
    EXPECT_EQ(answer(t, RoundTrip::Probe), std::vector<Verdict>{taken("a")});
    // A send refusal with no envelope between the answers is not ours either.
    EXPECT_TRUE(error(t, std::nullopt, "recipient's queue is full", false).empty());
}

TEST(DeliveryTracker, TwoEnvelopesInOneIntervalAreBothSentAgain) {
    DeliveryTracker t;
    write(t, "a");
    answer(t, RoundTrip::Probe);
    t.wrote_envelope("b");
    t.wrote_envelope("c");
    t.wrote_round_trip(RoundTrip::Probe);
    EXPECT_EQ(error(t, std::nullopt, "recipient's queue is full", true),
              (std::vector<Verdict>{resend("b"), resend("c")}));
    EXPECT_TRUE(answer(t, RoundTrip::Probe).empty());
}

// An unnamed throttling or internal error may stand in for an answer: the
// answers no longer match the requests until the relay has been quiet.
TEST(DeliveryTracker, ErrorThatMayReplaceAnAnswerStopsMatching) {
    for (const char* reason : {"rate limit exceeded", "internal error"}) {
        SCOPED_TRACE(reason);
        DeliveryTracker t;
        write(t, "a");
        answer(t, RoundTrip::Probe);
        write(t, "b");
        EXPECT_EQ(error(t, std::nullopt, reason, false), std::vector<Verdict>{resend("b")});
        EXPECT_TRUE(t.out_of_step());
        EXPECT_FALSE(t.may_write());
        EXPECT_TRUE(answer(t, RoundTrip::Window).empty()); // confirms nothing now
        t.resync();
        EXPECT_TRUE(t.may_write());
        write(t, "b");
        EXPECT_EQ(answer(t, RoundTrip::Probe), std::vector<Verdict>{taken("b")});
    }
}

TEST(DeliveryTracker, SentSwitchesToConfirmationsAndDropsTheProbes) {
    DeliveryTracker t;
    write(t, "a");
    EXPECT_EQ(t.on_sent("a"), std::vector<Verdict>{taken("a")});
    EXPECT_TRUE(t.relay_confirms());
    EXPECT_TRUE(answer(t, RoundTrip::Probe).empty());
    t.wrote_envelope("b");
    EXPECT_FALSE(t.wants_probe());
    t.wrote_envelope("c");
    EXPECT_TRUE(t.may_write());
    EXPECT_EQ(t.on_sent("c"), std::vector<Verdict>{taken("c")});
    EXPECT_TRUE(t.in_flight("b"));
}

struct Named {
    const char* reason;
    Kind kind;
};

TEST(DeliveryTracker, NamedRefusalsDecideByTheirReason) {
    const Named cases[] = {
        {"recipient's queue is full", Kind::Refused},
        {"too many of your envelopes are queued for this recipient", Kind::Refused},
        {"unknown recipient", Kind::Refused},
        {"internal error", Kind::Refused},
        {"duplicate envelope_id", Kind::Taken},
        {"rate limit exceeded", Kind::Resend},
    };
    for (const Named& c : cases) {
        SCOPED_TRACE(c.reason);
        DeliveryTracker t;
        write(t, "a");
        const auto out = error(t, std::string("a"), c.reason, true);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].kind, c.kind);
        EXPECT_EQ(out[0].id, "a");
        EXPECT_EQ(out[0].reason, c.kind == Kind::Refused ? c.reason : "");
        EXPECT_TRUE(t.relay_confirms()); // only our relay names envelopes
        EXPECT_FALSE(t.in_flight("a"));
    }
}

TEST(DeliveryTracker, ThrottlingOnAConfirmingRelayIsFoundByAProbe) {
    DeliveryTracker t;
    write(t, "a");
    t.on_sent("a");
    write(t, "b");
    write(t, "c");
    t.on_sent("b");
    EXPECT_TRUE(error(t, std::nullopt, "rate limit exceeded", false).empty());
    EXPECT_FALSE(t.out_of_step());
    t.wrote_envelope("d");
    ASSERT_TRUE(t.wants_probe());
    t.wrote_round_trip(RoundTrip::Probe);
    answer(t, RoundTrip::Probe); // a's first probe
    // Handled in order, c and d got neither "sent" nor a refusal: dropped.
    EXPECT_EQ(answer(t, RoundTrip::Probe), (std::vector<Verdict>{resend("c"), resend("d")}));
}

TEST(DeliveryTracker, EnvelopeSettledOtherwiseIsNoLongerWaitedFor) {
    DeliveryTracker t;
    write(t, "a");
    EXPECT_FALSE(t.may_write());
    t.settled("a"); // its peer answered it
    EXPECT_FALSE(t.in_flight("a"));
    EXPECT_TRUE(t.may_write());
    EXPECT_TRUE(answer(t, RoundTrip::Probe).empty());
}

TEST(DeliveryTracker, ResetForgetsTheConnection) {
    DeliveryTracker t;
    write(t, "a");
    t.on_sent("a");
    write(t, "b");
    t.reset();
    EXPECT_FALSE(t.in_flight("b"));
    EXPECT_FALSE(t.relay_confirms());
    EXPECT_TRUE(answer(t, RoundTrip::Window).empty());
}

} // namespace
} // namespace vesparo
