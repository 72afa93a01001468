#pragma once
// The TURN servers the relay offers for calls, with their time-limited
// credentials. Asked for once signed in (on every new link) and again before the
// credentials run out; never in the way of signing in. A relay that does not know
// the request (an "error" naming it, or no answer in time) leaves calls on STUN.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "one_shot.h"
#include "turn_messages.h"

class QTimer;

namespace vesparo {

// How long the relay has to answer before calls go on without TURN on this link.
inline constexpr std::chrono::milliseconds TURN_REPLY_TIMEOUT{10'000};
// Credentials are asked for again once this share of their lifetime has passed,
// so a call never starts with ones about to lapse.
inline constexpr double TURN_REFRESH_AT = 0.8;

class TurnKeeper {
public:
    enum class State {
        Idle,        // not asked on this link yet
        Asking,      // the request is out
        Answered,    // the relay answered (possibly with no servers)
        Unsupported, // the relay refused the request or did not answer in time
    };

    // `ask` writes the request on the current link; it may throw when there is none.
    explicit TurnKeeper(std::function<QCoro::Task<>()> ask,
                        std::chrono::milliseconds reply_timeout = TURN_REPLY_TIMEOUT);
    ~TurnKeeper();
    TurnKeeper(const TurnKeeper&) = delete;
    TurnKeeper& operator=(const TurnKeeper&) = delete;

    void on_link_up();
    void on_link_down();
    void on_reply(const TurnCredentials& credentials);
    // An unnamed "error" from the relay: true when it refuses our request (a relay
    // that does not know it names the type); nobody else should see it then.
    bool claims_error(const std::string& reason);

    // The credentials while they are valid and offer at least one server.
    std::optional<TurnCredentials> current() const;
    State state() const { return state_; }
    // Resumes once the relay has answered, refused or let the request time out
    // (at once when it already has), or after `timeout`; the state then.
    QCoro::Task<State> wait_settled(std::chrono::milliseconds timeout);

private:
    void ask();
    // The state is Answered or Unsupported now: wakes wait_settled.
    void settle(State state);

    std::function<QCoro::Task<>()> ask_;
    std::chrono::milliseconds reply_timeout_;
    State state_ = State::Idle;
    bool link_up_ = false;
    std::optional<TurnCredentials> credentials_;
    std::chrono::steady_clock::time_point expires_at_;
    std::unique_ptr<QTimer> reply_timer_;
    std::unique_ptr<QTimer> refresh_timer_;
    // Completed at the next settle(); made by the first waiter after the last one.
    std::shared_ptr<OneShot<bool>> settling_;
    // Turns false on destruction: a detached request that resumes later stops.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace vesparo
