/*
 * Keeps the relay's TURN credentials current through a small state machine. A new link and the
 * refresh timer both lead to ask, which enters Asking, starts the reply timer and sends the
 * request detached. A reply, a matching error or the timeout then ends the wait through settle.
 * Stored credentials stay available until they expire, whatever the state, so a running refresh
 * does not take them away.
 */
#include "turn_keeper.h"

#include <QTimer>

#include <iostream>

#include "detached.h"

namespace vesparo {

namespace {

std::unique_ptr<QTimer> single_shot_timer(std::function<void()> on_timeout) {
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &QTimer::timeout, std::move(on_timeout));
    return timer;
}

// A failed request changes no state: the reply timer runs on and settles as Unsupported, unless
// the link goes down first.
QCoro::Task<> ask_quietly(std::function<QCoro::Task<>()> ask, std::weak_ptr<bool> alive) {
    try {
        co_await ask();
    } catch (const std::exception& e) {
        // The link went away meanwhile; the next link asks again.
        if (!alive.expired())
            std::cerr << "[session] TURN credentials not asked for: " << e.what() << std::endl;
    }
}

} // namespace

TurnKeeper::TurnKeeper(std::function<QCoro::Task<>()> ask, std::chrono::milliseconds reply_timeout)
    : ask_(std::move(ask)), reply_timeout_(reply_timeout) {
    reply_timer_ = single_shot_timer([this] {
        if (state_ != State::Asking)
            return;
        std::cerr << "[session] the relay did not answer the TURN request; calls use STUN only"
                  << std::endl;
        settle(State::Unsupported);
    });
    // The constructor's parameter hides the method ask, hence this->. While the link is down
    // nothing is sent, as on_link_up asks anyway.
    refresh_timer_ = single_shot_timer([this] {
        if (link_up_)
            this->ask();
    });
}

TurnKeeper::~TurnKeeper() {
    *alive_ = false;
}

void TurnKeeper::on_link_up() {
    link_up_ = true;
    ask();
}

void TurnKeeper::on_link_down() {
    link_up_ = false;
    reply_timer_->stop();
    if (state_ == State::Asking)
        state_ = State::Idle;
}

void TurnKeeper::ask() {
    // State and timer are set before the request starts, because claims_error only accepts an
    // error while Asking.
    state_ = State::Asking;
    reply_timer_->start(reply_timeout_);
    run_detached(ask_quietly(ask_, alive_), "asking for TURN credentials");
}

void TurnKeeper::on_reply(const TurnCredentials& credentials) {
    reply_timer_->stop();
    settle(State::Answered);
    if (credentials.urls.empty()) {
        credentials_.reset();
        refresh_timer_->stop();
        return;
    }
    credentials_ = credentials;
    const auto lifetime = std::chrono::seconds(credentials.ttl_seconds);
    expires_at_ = std::chrono::steady_clock::now() + lifetime;
    // With a ttl of 600 seconds the next request goes out after about 480, leaving 120 in which
    // the old credentials still work.
    refresh_timer_->start(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(lifetime) * TURN_REFRESH_AT));
}

bool TurnKeeper::claims_error(const std::string& reason) {
    if (state_ != State::Asking || reason.find("turn_credentials") == std::string::npos)
        return false;
    reply_timer_->stop();
    settle(State::Unsupported);
    std::cerr << "[session] the relay offers no TURN servers (" << reason
              << "); calls use STUN only" << std::endl;
    return true;
}

void TurnKeeper::settle(State state) {
    state_ = state;
    if (settling_)
        settling_->complete(true);
}

QCoro::Task<TurnKeeper::State> TurnKeeper::wait_settled(std::chrono::milliseconds timeout) {
    if (state_ == State::Answered || state_ == State::Unsupported)
        co_return state_;
    if (!settling_ || settling_->finished())
        settling_ = std::make_shared<OneShot<bool>>(alive_);
    // Holds on to this shot even if a later waiter replaces settling_.
    const std::shared_ptr<OneShot<bool>> shot = settling_;
    try {
        co_await OneShot<bool>::wait(shot, timeout);
    } catch (const TimeoutError&) {
        // the state as it is: still waiting for the relay
    }
    co_return state_;
}

std::optional<TurnCredentials> TurnKeeper::current() const {
    if (!credentials_ || std::chrono::steady_clock::now() >= expires_at_)
        return std::nullopt;
    return credentials_;
}

} // namespace vesparo
