// Keeping the link to the relay up: a lost link is tried again after a
// jittered, doubling back-off, counted down once a second.
#include <algorithm>
#include <random>

#include <QTimer>

#include "detached.h"
#include "session.h"
#include "ws_client.h"

namespace vesparo {

namespace {

// The countdown of a reconnect wait is reported this often.
constexpr std::chrono::milliseconds COUNTDOWN_TICK{1'000};
constexpr char SIGNED_OUT_REASON[] = "disconnected";
constexpr char AUTH_REFUSED_REASON[] =
    "authentication failed: the relay has other keys for this user ID";

// Scales the delay by a random factor from 1 - RECONNECT_JITTER up to 1, so it only ever shortens:
// with a jitter of 0.3, a delay of 1000 ms becomes 700 to 1000 ms. The generator is seeded once
// per thread.
std::chrono::milliseconds jittered(std::chrono::milliseconds delay) {
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_real_distribution<double> factor(1.0 - RECONNECT_JITTER, 1.0);
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
        static_cast<double>(delay.count()) * factor(random)));
}

} // namespace

// Rethrows the stored exception to sort it by type, so failure must not be null. The specific
// types are caught ahead of std::exception, which would otherwise take them with their what()
// text.
std::string link_failure_reason(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const RelayUnreachableError& e) {
        return e.reason();
    } catch (const AuthRefusedError&) {
        return AUTH_REFUSED_REASON;
    } catch (const TimeoutError&) {
        return "the relay did not answer in time";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return LINK_LOST_REASON;
}

bool is_refusal(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const AuthRefusedError&) {
        return true;
    } catch (const RegistrationRefusedError&) {
        return true;
    } catch (...) {
    }
    return false;
}

// The link number was captured when the listener was installed. end_link() advances the counter,
// so a late report from a replaced link no longer matches and cannot take down its successor.
void GuiSession::link_ended(uint64_t link, const std::string& reason) {
    if (link != link_number_ || !relay_) {
        return;
    }
    end_link(reason);
    if (connecting_) {
        return; // the try under way learns it from its waits
    }
    if (auth_refused_) {
        set_link_status(LinkStatus{LinkState::Offline, AUTH_REFUSED_REASON, {}});
    } else if (keep_link_) {
        schedule_retry(reason);
    } else {
        set_link_status(LinkStatus{LinkState::Offline, reason, {}});
    }
}

void GuiSession::end_link(const std::string& reason) {
    if (!relay_) {
        return;
    }
    // Advanced before anything is torn down, so a coroutine still holding the old number fails in
    // check_link().
    ++link_number_;
    // Destroyed here, possibly from inside its own end report: it no longer
    // reports anything, and its listener holds what it still needs.
    std::unique_ptr<RelayClient> old = std::move(relay_);
    old.reset();
    handshake_answers_due_ = 0;
    const LinkReply lost{LinkReply::Kind::Lost, LINK_LOST_REASON};
    for (const auto& wait : {registration_, handshake_}) {
        if (wait) {
            wait->complete(lost);
        }
    }
    // Taken out of the member first, so a fetch added while these fail cannot disturb the loop.
    // The clear() is needed because a moved-from map has no guaranteed content.
    auto fetches = std::move(_bundle_futures);
    _bundle_futures.clear();
    for (auto& [peer, wait] : fetches) {
        wait->fail(LINK_LOST_REASON);
    }
    on_link_down(reason);
}

// The doubling works on the delay before jitter. With a first delay of 1 s and a maximum of 30 s,
// the waits are based on 1, 2, 4, 8, 16, then 30 s, until signed_in() sets next_delay_ back.
void GuiSession::schedule_retry(const std::string& reason) {
    if (next_delay_ <= std::chrono::milliseconds::zero()) {
        next_delay_ = options_.reconnect_first_delay;
    }
    const std::chrono::milliseconds delay = jittered(next_delay_);
    next_delay_ = std::min(next_delay_ * 2, options_.reconnect_max_delay);
    retry_at_ = std::chrono::steady_clock::now() + delay;
    if (!retry_timer_) {
        retry_timer_ = std::make_unique<QTimer>();
        retry_timer_->setSingleShot(true);
        QObject::connect(retry_timer_.get(), &QTimer::timeout, [this] { start_attempt(); });
        countdown_timer_ = std::make_unique<QTimer>();
        QObject::connect(countdown_timer_.get(), &QTimer::timeout, [this] { tick_countdown(); });
    }
    retry_timer_->start(delay);
    countdown_timer_->start(COUNTDOWN_TICK);
    set_link_status(LinkStatus{LinkState::Reconnecting, reason, delay});
}

void GuiSession::tick_countdown() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        retry_at_ - std::chrono::steady_clock::now());
    // Keeps the reason given when the wait began. The time left is clamped because a tick may run
    // after retry_at_ has passed.
    set_link_status(LinkStatus{LinkState::Reconnecting, link_status_.reason,
                               std::max(left, std::chrono::milliseconds::zero())});
}

void GuiSession::stop_retry_timers() {
    if (retry_timer_) {
        retry_timer_->stop();
        countdown_timer_->stop();
    }
}

void GuiSession::start_attempt() {
    if (connecting_) {
        return;
    }
    stop_retry_timers();
    run_detached(reconnect_attempt(++attempt_number_), "reconnecting to the relay");
}

QCoro::Task<> GuiSession::reconnect_attempt(uint64_t attempt) {
    std::exception_ptr failure;
    try {
        co_await establish_link();
    } catch (...) {
        failure = std::current_exception();
    }
    // A newer attempt or a sign-out now owns connecting_ and the link, so a stale attempt must
    // leave both alone.
    if (attempt != attempt_number_) {
        co_return; // superseded by connect() or disconnect()
    }
    if (!failure) {
        // Windows refresh their lists and presence from the answers (the
        // groups are asked for as the link came up); a link lost meanwhile is
        // handled by its own end report.
        try {
            co_await list_contacts();
        } catch (const Error&) {
        }
        co_return;
    }
    // establish_link() leaves this set when it throws. If it stayed set, link_ended() would ignore
    // losses and start_attempt() would return at once.
    connecting_ = false;
    const std::string reason = link_failure_reason(failure);
    end_link(reason);
    if (is_refusal(failure)) {
        set_link_status(LinkStatus{LinkState::Offline, reason, {}});
    } else {
        schedule_retry(reason);
    }
}

// Equal statuses are dropped; a changed retry_in alone still counts, which lets the countdown
// through. The status is stored before the callback, so link_status() already agrees with it.
void GuiSession::set_link_status(LinkStatus status) {
    if (status.state == link_status_.state && status.reason == link_status_.reason &&
        status.retry_in == link_status_.retry_in) {
        return;
    }
    link_status_ = std::move(status);
    if (on_link_state) {
        on_link_state(link_status_);
    }
}

LinkStatus GuiSession::link_status() const {
    return link_status_;
}

// Skips the rest of the wait, and also tries again from Offline after a refusal. keep_link_ is set
// by signed_in() and cleared by disconnect(), so nothing happens after signing out.
void GuiSession::reconnect_now() {
    if (connecting_ || !keep_link_) {
        return;
    }
    if (link_status_.state == LinkState::Reconnecting || link_status_.state == LinkState::Offline) {
        start_attempt();
    }
}

// The flags and the attempt number change before end_link() wakes the waits, so a try under way
// finds itself superseded and schedules no retry.
void GuiSession::disconnect() {
    keep_link_ = false;
    connecting_ = false;
    ++attempt_number_;
    stop_retry_timers();
    end_link(SIGNED_OUT_REASON);
    set_link_status(LinkStatus{LinkState::Offline, SIGNED_OUT_REASON, {}});
}

} // namespace vesparo
