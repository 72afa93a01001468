/*
 * Sends one text and waits until its delivery is settled or the time is up, then turns the result
 * into an exit code and a message. The outgoing hook notes the text's id, and the delivery hook
 * uses it to complete the wait. Both replace the session's hooks for that time, so waits that
 * overlap on one session would have to end in reverse order.
 */
#include "cli_send.h"

#include <memory>
#include <optional>

#include "one_shot.h"
#include "session.h"

namespace vesparo::cli {

namespace {

// Puts the session's hooks back on every way out of the wait.
struct HookRestore {
    GuiSession& session;
    // Copied when the struct is built, which must happen before the new hooks are set; `session`
    // has to stay the first member because these initialisers read it.
    decltype(SessionHooks::on_outgoing) outgoing = session.on_outgoing;
    decltype(SessionHooks::on_delivery) delivery = session.on_delivery;
    ~HookRestore() {
        session.on_outgoing = std::move(outgoing);
        session.on_delivery = std::move(delivery);
    }
};

} // namespace

QCoro::Task<SendOutcome> send_and_wait(GuiSession& session, std::string peer, std::string text,
                                       std::chrono::milliseconds timeout) {
    HookRestore restore{session};
    auto id = std::make_shared<std::optional<std::string>>();
    auto outcome = std::make_shared<OneShot<DeliveryUpdate>>();
    session.on_outgoing = [&session, id, before = restore.outgoing](const OutgoingText& t) {
        // Only the first outgoing text counts, so later ones cannot redirect the wait.
        if (!*id) {
            *id = t.id;
        }
        if (before) {
            before(t);
        } else if (session.on_message) {
            session.on_message(t.peer, t.text, true);
        }
    };
    session.on_delivery = [id, outcome, before = restore.delivery](const DeliveryUpdate& u) {
        if (before) {
            before(u);
        }
        // Updates for other texts, and Pending ones for this text, leave the wait open.
        if (*id && u.id == **id && u.state != DeliveryState::Pending) {
            outcome->complete(u);
        }
    };
    try {
        co_await session.send_to_peer(peer, std::move(text));
    } catch (const SafetyNumberChangedError& e) {
        co_return SendOutcome{SEND_EXIT_SAFETY_NUMBER_CHANGED,
                              std::string("vesparo-cli: ") + e.what()};
    } catch (const std::exception& e) {
        co_return SendOutcome{SEND_EXIT_FAILED, std::string("vesparo-cli: ") + e.what()};
    }
    DeliveryUpdate update;
    try {
        update = co_await OneShot<DeliveryUpdate>::wait(outcome, timeout);
    } catch (const TimeoutError&) {
        co_return SendOutcome{SEND_EXIT_QUEUED, QUEUED_LINE};
    }
    if (update.state == DeliveryState::Sent) {
        co_return SendOutcome{};
    }
    // The change was found while setting up the session for this very text.
    const int code = update.reason == safety_number_changed_message(peer)
                         ? SEND_EXIT_SAFETY_NUMBER_CHANGED
                         : SEND_EXIT_FAILED;
    co_return SendOutcome{code, "vesparo-cli: " + update.reason};
}

} // namespace vesparo::cli
