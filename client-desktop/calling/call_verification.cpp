// Signed call set-up in the call manager: the peer's description is judged
// before anything of it reaches the peer connection, and a refused call is
// ended on both sides.
#include "call_log.h"
#include "call_manager.h"

#include <QScopeGuard>

namespace vesparo {

namespace {

// Sent with "hangup"; peers read nothing of it but the frame's type.
constexpr const char* REFUSED_HANGUP_PAYLOAD = R"({"reason":"refused"})";

const char* trust_name(CallTrust trust) {
    switch (trust) {
    case CallTrust::Verified:
        return "verified";
    case CallTrust::Unverified:
        return "unverified (unsigned)";
    case CallTrust::Refused:
        break;
    }
    return "REFUSED (could not be verified)";
}

} // namespace

QCoro::Task<std::optional<SessionDescription>>
CallManager::accepted_description(std::string from_user, std::string expected_type,
                                  std::string payload) {
    if (!authentication_.check)
        co_return parse_payload(payload);
    const Liveness alive = liveness();
    const uint64_t call = ended_calls_;
    std::optional<CallDescriptionPayload> parsed;
    try {
        parsed = read_call_payload(payload);
    } catch (const std::exception& e) {
        call_log_error("[calling] unreadable " + expected_type + " from " + from_user + ": " +
                       e.what());
    }
    CallTrust trust = CallTrust::Refused;
    if (parsed) {
        judging_ = true;
        const auto done = qScopeGuard([&] {
            if (!alive.expired())
                judging_ = false;
        });
        // A copy: the check may wait, and this manager may be gone when it resumes.
        const auto check = authentication_.check;
        trust = co_await check(from_user, expected_type, *parsed);
        if (alive.expired() || ended_calls_ != call)
            co_return std::nullopt;
    }
    call_log_line("[calling] " + expected_type + " from " + from_user + ": " + trust_name(trust));
    if (on_trust_)
        on_trust_(trust);
    if (alive.expired())
        co_return std::nullopt;
    if (trust == CallTrust::Refused) {
        co_await refuse(from_user);
        co_return std::nullopt;
    }
    co_return SessionDescription{std::move(parsed->sdp), std::move(parsed->type)};
}

QCoro::Task<> CallManager::refuse(std::string peer) {
    const Liveness alive = liveness();
    const RtcSignalSender send = session_;
    try {
        co_await send("hangup", peer, REFUSED_HANGUP_PAYLOAD);
    } catch (const std::exception& e) {
        call_log_error(std::string("[calling] could not tell the peer the call was refused: ") +
                       e.what());
    }
    if (alive.expired())
        co_return;
    co_await end_call();
}

QCoro::Task<> CallManager::handle_hangup(std::string from_user) {
    if (peer_id_ != from_user) {
        // The call already ended by its link's close: the peer's word still counts.
        if (!peer_id_ && last_peer_id_ == from_user)
            call_log_line("[calling] " + from_user + " ended the call");
        co_return;
    }
    call_log_line("[calling] " + from_user + " ended the call");
    // Also while the devices open; nothing more while the call is already ending.
    co_await end_call();
}

} // namespace vesparo
