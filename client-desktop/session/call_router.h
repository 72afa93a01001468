#pragma once
// Where a call signal from the relay goes, for the windows and the headless
// client alike: a new incoming call, a "busy" reply, the call of its peer, or
// nowhere. Calls register while they are open; the router never owns them.
#include "call_hangup.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vesparo {

// How far a registered call has come.
enum class CallStage {
    Idle,    // an outgoing call not placed yet, or an incoming one never accepted
    Ringing, // an incoming call neither accepted nor declined
    Engaged, // placed or accepted, until it ends
    Ended,   // was engaged with its peer and has ended: the peer's hang-up may
             // still come, when the media link reported the close before the relay
};

// A call as the router sees it. Signals are handed over on the event loop's
// thread; the call may unregister itself from within.
class RoutedCall {
public:
    virtual ~RoutedCall() = default;
    virtual std::string routed_peer() const = 0;
    virtual CallStage routed_stage() const = 0;
    virtual void take_answer(const std::string& payload) = 0;
    virtual void take_ice(const std::string& payload) = 0;
    virtual void take_hangup(HangupReason reason) = 0;
};

struct CallRoute {
    enum class Action {
        NewCall,   // an offer for a new incoming call
        ReplyBusy, // an offer while a call is engaged: the peer is told "busy"
        Deliver,   // to `call`
        Drop,      // `why` says why
    };
    Action action = Action::Drop;
    RoutedCall* call = nullptr; // Deliver
    std::string why;            // Drop
};

class CallRouter {
public:
    struct Hooks {
        // An offer that opens a new incoming call.
        std::function<void(const std::string& from, const std::string& payload)> on_incoming;
        // Sends `to` a "hangup" with `reason` (Busy here).
        std::function<void(const std::string& to, HangupReason reason)> send_hangup;
        // One console line per dropped signal.
        std::function<void(const std::string& line)> log;
    };

    // At most `max_ringing` incoming calls wait at once; later offers are dropped
    // so that offers cannot flood the user.
    CallRouter(Hooks hooks, std::size_t max_ringing);

    void add(RoutedCall* call);
    // Safe with a call that is being destroyed: the pointer is only compared.
    void remove(const RoutedCall* call);
    const std::vector<RoutedCall*>& calls() const { return calls_; }

    // kind: "offer", "answer", "ice" or "hangup", as the session reports them.
    CallRoute decide(std::string_view kind, const std::string& from) const;
    // Decides, then acts on the decision.
    CallRoute route(const std::string& kind, const std::string& from, const std::string& payload);

private:
    RoutedCall* find(const std::string& peer, CallStage stage) const;
    RoutedCall* find_last(const std::string& peer, CallStage stage) const;
    bool any_in(CallStage stage) const;
    std::size_t count_in(CallStage stage) const;
    CallRoute decide_offer(const std::string& from) const;
    void deliver(RoutedCall& call, std::string_view kind, const std::string& payload);

    Hooks hooks_;
    std::size_t max_ringing_;
    std::vector<RoutedCall*> calls_;
};

} // namespace vesparo
