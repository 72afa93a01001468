// Opening a link to the relay: each link is a fresh RelayClient that says
// hello and is signed in (or registered again) before it counts as connected.
#include "session.h"
#include "ws_client.h"

namespace vesparo {

namespace {

constexpr char REPLACED_REASON[] = "replaced by a new connection";

// Hands connect()'s outcome to a wait of the session: the session's own frame
// then never resumes after the session is gone.
QCoro::Task<> open_into(QCoro::Task<> connecting, std::shared_ptr<OneShot<LinkReply>> out) {
    try {
        co_await std::move(connecting);
        out->complete(LinkReply{LinkReply::Kind::Done, {}});
    } catch (const ConnectError& e) {
        out->complete(LinkReply{LinkReply::Kind::Refused, e.reason()});
    } catch (const std::exception& e) {
        out->complete(LinkReply{LinkReply::Kind::Refused, e.what()});
    }
}

} // namespace

void GuiSession::load_stored_sessions() {
    if (stored_sessions_loaded_) {
        return; // memory is newer than the store after the first link
    }
    X3dhHistory history;
    PreviousSessions previous;
    SessionMap stored = session_store.load(&history, &previous);
    for (auto& [peer, state] : stored) {
        sessions[peer] = std::move(state);
    }
    for (auto& [peer, accepted] : history) {
        x3dh_history_[peer] = std::move(accepted);
    }
    for (auto& [peer, kept] : previous) {
        if (sessions.find(peer) != sessions.end()) {
            previous_sessions_[peer] = std::move(kept);
        }
    }
    stored_sessions_loaded_ = true;
}

QCoro::Task<> GuiSession::connect() {
    // Stored sessions are in place before the first incoming frame is handled.
    load_stored_sessions();
    const uint64_t attempt = ++attempt_number_;
    stop_retry_timers();
    std::exception_ptr failure;
    try {
        co_await establish_link();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    if (attempt == attempt_number_) {
        connecting_ = false;
        const std::string reason = link_failure_reason(failure);
        end_link(reason);
        const bool can_sign_in = device_id && !device_id->empty();
        const bool keep_trying = keep_link_ || (options_.retry_first_connect && can_sign_in);
        if (keep_trying && !is_refusal(failure)) {
            schedule_retry(reason);
        } else {
            set_link_status(LinkStatus{LinkState::Offline, reason, {}});
        }
    }
    std::rethrow_exception(failure);
}

QCoro::Task<> GuiSession::establish_link() {
    connecting_ = true;
    set_link_status(LinkStatus{LinkState::Connecting, link_status_.reason, {}});
    const bool will_sign_in = device_id && !device_id->empty();
    const uint64_t link = co_await open_link(will_sign_in);
    if (will_sign_in) {
        co_await await_sign_in(link);
    }
    connecting_ = false;
}

QCoro::Task<uint64_t> GuiSession::open_link(bool will_sign_in) {
    end_link(REPLACED_REASON);
    relay_ = std::make_unique<RelayClient>(options_.relay_url, user_id, options_.link_timings);
    const uint64_t link = ++link_number_;
    auth_refused_ = false;
    // Armed before the first frame: the relay may refuse our proof of
    // identity before the sign-in has asked anything.
    handshake_.reset();
    handshake_answers_due_ = 0;
    if (will_sign_in) {
        handshake_ = make_wait<LinkReply>();
        handshake_answers_due_ = 1;
    }
    install_handlers();
    relay_->on_link_end([this, link](const std::string& reason) { link_ended(link, reason); });
    auto opened = make_wait<LinkReply>();
    // connect() has its own opening time-out.
    open_into(relay_->connect(is_anonymous), opened);
    const LinkReply reply =
        co_await OneShot<LinkReply>::wait(opened, std::chrono::milliseconds(-1));
    if (reply.kind != LinkReply::Kind::Done) {
        throw RelayUnreachableError(options_.relay_url, reply.text);
    }
    check_link(link);
    co_return link;
}

void GuiSession::check_link(uint64_t link) const {
    if (link != link_number_ || !relay_) {
        throw_link_lost();
    }
}

void GuiSession::throw_link_lost() const {
    if (auth_refused_) {
        throw AuthRefusedError();
    }
    throw LinkLostError();
}

// The relay holds requests while it challenges us and answers them once we
// are signed in: the answer to list_contacts tells that we are. A relay that
// does not know us says so ("not_registered", or an "error" for the list).
QCoro::Task<> GuiSession::await_sign_in(uint64_t link) {
    check_link(link);
    const auto wait = handshake_;
    if (wait->pending()) {
        try {
            co_await relay_or_throw().list_contacts();
        } catch (const Error&) {
            // The link is ending: its end report fails the wait.
        }
    } else {
        handshake_answers_due_ = 0; // answered before it was asked: nothing more is due
    }
    const LinkReply reply = co_await OneShot<LinkReply>::wait(wait, options_.reply_timeout);
    switch (reply.kind) {
    case LinkReply::Kind::Done:
        check_link(link);
        signed_in();
        co_return;
    case LinkReply::Kind::Lost:
        throw_link_lost();
    case LinkReply::Kind::Refused:
        if (reply.text == AUTH_FAILED_REASON) {
            throw AuthRefusedError();
        }
        break;
    case LinkReply::Kind::NotRegistered:
        break;
    }
    check_link(link);
    co_await register_device(rebuild_public_registration());
}

void GuiSession::signed_in() {
    keep_link_ = true;
    next_delay_ = options_.reconnect_first_delay;
    if (link_status_.state == LinkState::Connected) {
        return;
    }
    set_link_status(LinkStatus{LinkState::Connected, {}, {}});
    on_link_up();
}

} // namespace vesparo
