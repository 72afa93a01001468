#pragma once
#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sign_in.h"

namespace vesparo {

// What the sign-in dialog produced.
struct ConnectRequest {
    QString user_id;
    std::optional<QString> passphrase;
    bool anonymous = false;
    bool is_signup = false;
    bool remember_me = false;
    bool remembered = false; // no passphrase: this computer remembers the log-in
};

// (SessionFactory, from sign_in.h, makes the session for a user; tests pass one
// that points at their own relay.)

// The session on the compiled-in relay.
std::unique_ptr<GuiSession> make_default_session(const std::string& user_id, bool anonymous);

// The shared sign-in (sign_in.h) with a busy window around the slow steps.
// Completes with the connected session; with nullptr after it has shown the
// "Unlock failed" box itself; fails with SignInError for every other problem.
QCoro::Task<std::unique_ptr<GuiSession>>
do_connect(ConnectRequest request, SessionFactory make_session = make_default_session);

struct ConnectOutcome {
    std::unique_ptr<GuiSession> session; // nullptr after "Unlock failed" or a failure
    std::exception_ptr failure;
};

// Runs do_connect on the event loop (a loop of its own while none runs yet)
// until it has completed or failed.
ConnectOutcome run_connect_sequence(ConnectRequest request,
                                    SessionFactory make_session = make_default_session);

// The short kind name of a failure ("TimeoutError", "VaultError", ...), for the
// console trace only.
std::string failure_kind(const std::exception& e);

// Writes the console line and the trace, then shows the "Connection failed" box
// with the user's words for the failure.
void report_connect_failure(std::exception_ptr failure);

} // namespace vesparo
