#pragma once
// The headless client's "send": one text through the outbox, then a bounded
// wait for what the relay made of it.
#include <chrono>
#include <string>

#include <qcoro/qcorotask.h>

namespace vesparo {
class GuiSession;
}

namespace vesparo::cli {

// Long enough for a relay that is restarting or a slow first connection.
inline constexpr std::chrono::seconds DEFAULT_SEND_TIMEOUT{30};

// Exit codes of "send": taken by the relay, refused (or not accepted into the
// outbox), not answered in time (the text stays queued), refused because the
// verified peer's safety number changed (nothing was sent).
inline constexpr int SEND_EXIT_SENT = 0;
inline constexpr int SEND_EXIT_FAILED = 1;
inline constexpr int SEND_EXIT_QUEUED = 3;
inline constexpr int SEND_EXIT_SAFETY_NUMBER_CHANGED = 4;
inline constexpr const char* QUEUED_LINE = "queued: will be sent at the next connection";

struct SendOutcome {
    int exit_code = SEND_EXIT_SENT;
    // The line for standard error; empty when the text was sent.
    std::string message;
};

// Needs an unlocked identity; the link may be up, coming up or down. Hooks set
// on the session are still called; the session must outlive the wait.
QCoro::Task<SendOutcome> send_and_wait(GuiSession& session, std::string peer, std::string text,
                                       std::chrono::milliseconds timeout = DEFAULT_SEND_TIMEOUT);

} // namespace vesparo::cli
