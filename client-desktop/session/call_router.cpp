/*
 * Sorts call signals by kind, sender and the stage of the registered calls, then acts on the
 * result. Deciding changes nothing; routing decides first and then calls a hook or hands the
 * payload to a call. Stages are asked from the calls each time, so a decision follows their state
 * at that moment. Calls are held as plain pointers in order of registration and must be removed
 * before they are destroyed.
 */
#include "call_router.h"

#include <algorithm>

namespace vesparo {

CallRouter::CallRouter(Hooks hooks, std::size_t max_ringing)
    : hooks_(std::move(hooks)), max_ringing_(max_ringing) {}

// Null and repeated pointers are ignored, so each call is listed once.
void CallRouter::add(RoutedCall* call) {
    if (call && std::find(calls_.begin(), calls_.end(), call) == calls_.end())
        calls_.push_back(call);
}

void CallRouter::remove(const RoutedCall* call) {
    calls_.erase(std::remove(calls_.begin(), calls_.end(), call), calls_.end());
}

RoutedCall* CallRouter::find(const std::string& peer, CallStage stage) const {
    for (RoutedCall* call : calls_) {
        if (call->routed_stage() == stage && call->routed_peer() == peer)
            return call;
    }
    return nullptr;
}

// The call registered last: of several windows with one peer, the newest one.
RoutedCall* CallRouter::find_last(const std::string& peer, CallStage stage) const {
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
        if ((*it)->routed_stage() == stage && (*it)->routed_peer() == peer)
            return *it;
    }
    return nullptr;
}

bool CallRouter::any_in(CallStage stage) const {
    return count_in(stage) > 0;
}

std::size_t CallRouter::count_in(CallStage stage) const {
    return std::size_t(std::count_if(calls_.begin(), calls_.end(), [stage](const RoutedCall* c) {
        return c->routed_stage() == stage;
    }));
}

// The order matters: an engaged call answers busy to any offer, even one from its own peer. Only
// then are a repeated offer and the limit looked at. With a limit of 3 and three calls ringing, an
// offer from a fourth peer is dropped without a reply; a limit of 0 lets no offer ring.
CallRoute CallRouter::decide_offer(const std::string& from) const {
    if (any_in(CallStage::Engaged))
        return {CallRoute::Action::ReplyBusy, nullptr, {}};
    if (find(from, CallStage::Ringing))
        return {CallRoute::Action::Drop, nullptr, "a call from this peer is still waiting"};
    if (count_in(CallStage::Ringing) >= max_ringing_)
        return {CallRoute::Action::Drop, nullptr, "too many incoming calls are waiting"};
    return {CallRoute::Action::NewCall, nullptr, {}};
}

CallRoute CallRouter::decide(std::string_view kind, const std::string& from) const {
    if (kind == "offer")
        return decide_offer(from);
    // Filters out unknown kinds, which lets deliver treat whatever is neither "answer" nor "ice"
    // as a hang-up.
    if (kind != "answer" && kind != "ice" && kind != "hangup")
        return {CallRoute::Action::Drop, nullptr, "it is not a call signal"};
    // Answers and ICE go to an engaged call only. A hang-up tries engaged, ringing and ended in
    // turn, so with both an engaged and a ringing call from one peer it reaches the engaged one.
    RoutedCall* call = find(from, CallStage::Engaged);
    // A hang-up before the answer withdraws the peer's waiting call; one after
    // the call has ended (its link's close came first) still tells why.
    if (!call && kind == "hangup")
        call = find(from, CallStage::Ringing);
    if (!call && kind == "hangup")
        call = find_last(from, CallStage::Ended);
    if (!call)
        return {CallRoute::Action::Drop, nullptr, "no matching open call was found"};
    return {CallRoute::Action::Deliver, call, {}};
}

void CallRouter::deliver(RoutedCall& call, std::string_view kind, const std::string& payload) {
    if (kind == "answer")
        call.take_answer(payload);
    else if (kind == "ice")
        call.take_ice(payload);
    else
        call.take_hangup(read_hangup_payload(payload));
}

CallRoute CallRouter::route(const std::string& kind, const std::string& from,
                            const std::string& payload) {
    CallRoute route = decide(kind, from);
    switch (route.action) {
    case CallRoute::Action::NewCall:
        // Hooks may be left empty; the step is then skipped, but the returned route still names
        // the decision.
        if (hooks_.on_incoming)
            hooks_.on_incoming(from, payload);
        break;
    case CallRoute::Action::ReplyBusy:
        if (hooks_.log)
            hooks_.log("[calling] " + from + " called during another call: replying busy");
        if (hooks_.send_hangup)
            hooks_.send_hangup(from, HangupReason::Busy);
        break;
    case CallRoute::Action::Deliver:
        // The call may unregister itself in here, which is fine because no loop over calls_ is
        // running.
        deliver(*route.call, kind, payload);
        break;
    case CallRoute::Action::Drop:
        if (hooks_.log) {
            // The reason completes the sentence, for example "received 'ice' from X but no
            // matching open call was found -- dropping".
            hooks_.log(kind == "offer"
                           ? "[calling] dropping an offer from " + from + ": " + route.why
                           : "[calling] received '" + kind + "' from " + from + " but " +
                                 route.why + " -- dropping");
        }
        break;
    }
    return route;
}

} // namespace vesparo
