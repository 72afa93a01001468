// The call router's decisions for each signal and each state of the open calls,
// and what it does with them.
#include <gtest/gtest.h>

#include "call_router.h"

#include <memory>
#include <vector>

namespace vesparo::test {
namespace {

// A registered call that records what it was handed.
struct FakeCall : RoutedCall {
    FakeCall(std::string peer, CallStage stage) : peer(std::move(peer)), stage(stage) {}
    std::string routed_peer() const override { return peer; }
    CallStage routed_stage() const override { return stage; }
    // All three handlers append to one list, so a test can check the order across kinds of signal
    // as well as the content.
    void take_answer(const std::string& payload) override { got.push_back("answer " + payload); }
    void take_ice(const std::string& payload) override { got.push_back("ice " + payload); }
    void take_hangup(HangupReason reason) override {
        // Records the name of the parsed reason, not the payload, so the tests also see how the
        // router read the JSON.
        got.push_back(std::string("hangup ") + hangup_reason_name(reason));
    }
    std::string peer;
    CallStage stage;
    std::vector<std::string> got;
};

using Action = CallRoute::Action;
constexpr auto Idle = CallStage::Idle;
constexpr auto Ringing = CallStage::Ringing;
constexpr auto Engaged = CallStage::Engaged;
constexpr auto Ended = CallStage::Ended;

// One row of the decision table. The calls are registered in the order listed, oldest first, and
// call is an index into that list; -1 means that the route must carry no call.
struct Case {
    const char* name;
    std::vector<std::pair<std::string, CallStage>> calls;
    std::string kind;
    std::string from;
    Action action;
    int call = -1; // index of the call delivered to
};

// The rows fix these rules. An offer is answered busy while any call is Engaged, and dropped if
// its sender already rings or the ringing cap is reached; Idle and Ended calls don't hinder it.
// Answers and ICE go to an Engaged call of the sender. A hang-up looks for the sender's Engaged
// call, then a Ringing one, then the newest Ended one, and passes over Idle.
TEST(CallRouter, DecidesPerSignalAndCallStates) {
    const std::vector<Case> cases = {
        {"offer with no call opens one", {}, "offer", "bob", Action::NewCall},
        {"offer beside an unplaced outgoing call",
         {{"zoe", Idle}},
         "offer",
         "bob",
         Action::NewCall},
        {"offer beside another ringing call",
         {{"carol", Ringing}},
         "offer",
         "bob",
         Action::NewCall},
        {"second offer while the first still rings",
         {{"bob", Ringing}},
         "offer",
         "bob",
         Action::Drop},
        {"offer over the ringing cap",
         {{"a", Ringing}, {"b", Ringing}},
         "offer",
         "bob",
         Action::Drop},
        {"offer during a call is busy", {{"carol", Engaged}}, "offer", "bob", Action::ReplyBusy},
        {"offer from the peer in the call is busy",
         {{"bob", Engaged}},
         "offer",
         "bob",
         Action::ReplyBusy},
        {"answer to the placed call", {{"bob", Engaged}}, "answer", "bob", Action::Deliver, 0},
        {"answer to the first of two placed calls",
         {{"bob", Ringing}, {"bob", Engaged}, {"bob", Engaged}},
         "answer",
         "bob",
         Action::Deliver,
         1},
        {"answer from another peer", {{"carol", Engaged}}, "answer", "bob", Action::Drop},
        {"answer to a call not placed", {{"bob", Idle}}, "answer", "bob", Action::Drop},
        {"answer to a ringing call", {{"bob", Ringing}}, "answer", "bob", Action::Drop},
        {"ice to the call", {{"bob", Engaged}}, "ice", "bob", Action::Deliver, 0},
        {"ice without a call", {}, "ice", "bob", Action::Drop},
        {"hangup of the call", {{"bob", Engaged}}, "hangup", "bob", Action::Deliver, 0},
        {"hangup withdraws a ringing call",
         {{"bob", Ringing}},
         "hangup",
         "bob",
         Action::Deliver,
         0},
        {"hangup prefers the call under way",
         {{"bob", Ringing}, {"bob", Engaged}},
         "hangup",
         "bob",
         Action::Deliver,
         1},
        {"hangup from a stranger", {{"bob", Engaged}}, "hangup", "mallory", Action::Drop},
        {"hangup to a call never placed", {{"bob", Idle}}, "hangup", "bob", Action::Drop},
        {"hangup after the link ended the call",
         {{"bob", Ended}},
         "hangup",
         "bob",
         Action::Deliver,
         0},
        {"late hangup to the newest of two ended calls",
         {{"bob", Ended}, {"carol", Ended}, {"bob", Ended}},
         "hangup",
         "bob",
         Action::Deliver,
         2},
        {"hangup prefers the call under way over an ended one",
         {{"bob", Ended}, {"bob", Engaged}},
         "hangup",
         "bob",
         Action::Deliver,
         1},
        {"hangup prefers a ringing call over an ended one",
         {{"bob", Ringing}, {"bob", Ended}},
         "hangup",
         "bob",
         Action::Deliver,
         0},
        {"hangup from another peer than the ended call's",
         {{"carol", Ended}},
         "hangup",
         "bob",
         Action::Drop},
        {"answer to an ended call", {{"bob", Ended}}, "answer", "bob", Action::Drop},
        {"ice to an ended call", {{"bob", Ended}}, "ice", "bob", Action::Drop},
        {"offer beside an ended call", {{"bob", Ended}}, "offer", "bob", Action::NewCall},
        {"unknown kind", {{"bob", Engaged}}, "renegotiate", "bob", Action::Drop},
    };
    for (const Case& c : cases) {
        // A fresh router for each row, so no call carries over. The callbacks stay empty because
        // decide() just chooses and hands nothing on. The 2 is the ringing cap: with "a" and "b"
        // ringing, bob's offer would be the third and is dropped.
        CallRouter router({}, 2);
        // The router keeps raw pointers to the calls. Holding each call by unique_ptr keeps its
        // address fixed while the vector grows.
        std::vector<std::unique_ptr<FakeCall>> calls;
        for (const auto& [peer, stage] : c.calls) {
            calls.push_back(std::make_unique<FakeCall>(peer, stage));
            router.add(calls.back().get());
        }
        const CallRoute route = router.decide(c.kind, c.from);
        EXPECT_EQ(route.action, c.action) << c.name;
        // at() throws if a row names a call it doesn't list, so a mistake in the table can't pass
        // unnoticed.
        RoutedCall* expected = c.call >= 0 ? calls.at(std::size_t(c.call)).get() : nullptr;
        EXPECT_EQ(route.call, expected) << c.name;
        // Checks both directions: a drop has to give its reason, and any other action has to leave
        // it empty.
        EXPECT_EQ(route.action == Action::Drop, !route.why.empty()) << c.name;
    }
}

// One router serves the whole test, so each step builds on the calls and records left by those
// before it.
TEST(CallRouter, ActsOnItsDecisions) {
    std::vector<std::string> incoming, sent, logged;
    CallRouter router({[&](const std::string& from, const std::string& payload) {
                           incoming.push_back(from + " " + payload);
                       },
                       [&](const std::string& to, HangupReason reason) {
                           sent.push_back(to + " " + hangup_reason_name(reason));
                       },
                       [&](const std::string& line) { logged.push_back(line); }},
                      3);
    // The router reports the offer but registers no call for it; that is left to the receiver,
    // here the test. The count of 2 further down confirms it.
    EXPECT_EQ(router.route("offer", "bob", "O1").action, Action::NewCall);
    EXPECT_EQ(incoming, (std::vector<std::string>{"bob O1"}));

    // The fakes keep their stage whatever they are handed. carol's call therefore still counts as
    // Engaged after its hang-up, and bob's still rings after two of them.
    FakeCall ringing("bob", Ringing);
    FakeCall call("carol", Engaged);
    router.add(&ringing);
    router.add(&call);
    router.add(&call); // once only
    EXPECT_EQ(router.calls().size(), 2u);

    router.route("answer", "carol", "A");
    router.route("ice", "carol", "{}");
    router.route("hangup", "carol", R"({"reason":"busy"})");
    router.route("hangup", "bob", R"({"reason":"cancelled"})");
    // An empty payload holds no reason and is delivered as "ended".
    router.route("hangup", "bob", "");
    EXPECT_EQ(call.got, (std::vector<std::string>{"answer A", "ice {}", "hangup busy"}));
    EXPECT_EQ(ringing.got, (std::vector<std::string>{"hangup cancelled", "hangup ended"}));

    // carol's call is still Engaged, so dave gets a busy reply and his offer never reaches the
    // incoming callback.
    router.route("offer", "dave", "O2");
    EXPECT_EQ(sent, (std::vector<std::string>{"dave busy"}));
    router.route("answer", "erin", "A");
    // Compares the entire log: the first offer and the five delivered signals must have written
    // nothing.
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "[calling] dave called during another call: replying busy",
                          "[calling] received 'answer' from erin but no matching open call was "
                          "found -- dropping"}));

    // The second removal must do nothing. With carol's call gone no call is Engaged, so the next
    // offer from bob gets past the busy check and is dropped because his earlier call still rings.
    router.remove(&call);
    router.remove(&call);
    EXPECT_EQ(router.calls(), (std::vector<RoutedCall*>{&ringing}));
    EXPECT_EQ(router.route("offer", "bob", "O3").action, Action::Drop);
    EXPECT_EQ(logged.back(),
              "[calling] dropping an offer from bob: a call from this peer is still waiting");
    // Just O1 was ever reported: O2 was answered busy and O3 was dropped.
    EXPECT_EQ(incoming.size(), 1u);

    // The peer's hang-up that comes after its call ended still reaches it.
    FakeCall ended("erin", Ended);
    // bob's ringing call is still registered beside this one, so the hang-up has to be matched by
    // peer.
    router.add(&ended);
    EXPECT_EQ(router.route("hangup", "erin", R"({"reason":"ended"})").action, Action::Deliver);
    EXPECT_EQ(ended.got, (std::vector<std::string>{"hangup ended"}));
}

} // namespace
} // namespace vesparo::test
