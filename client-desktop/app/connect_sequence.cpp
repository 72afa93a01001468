/*
 * Turns the user's sign-in choices into a connected session. run_connect_sequence starts the
 * run_into coroutine and, if that suspends, spins a local event loop until it finishes; run_into
 * awaits do_connect, which gives the shared sign_in a session factory and a progress callback. A
 * wrong passphrase or missing vault ends in a box and a null session, while other exceptions
 * travel as an exception_ptr in the outcome, in the form report_connect_failure takes.
 */
#include "connect_sequence.h"

#include "busy_window.h"
#include "message_box.h"
#include "session.h"

#include <QEventLoop>

#include <cxxabi.h>

#include <cstdlib>
#include <iostream>
#include <typeinfo>

namespace vesparo {

std::unique_ptr<GuiSession> make_default_session(const std::string& user_id, bool anonymous) {
    return std::make_unique<GuiSession>(user_id, anonymous);
}

namespace {

SignInRequest to_sign_in(const ConnectRequest& request) {
    SignInRequest out;
    out.user_id = request.user_id.toStdString();
    // The order decides when several flags are set: anonymous beats sign-up, which beats a
    // remembered log-in. With is_signup and remembered both true the mode is SignUp.
    out.mode = request.anonymous    ? SignInMode::Anonymous
               : request.is_signup  ? SignInMode::SignUp
               : request.remembered ? SignInMode::Remembered
                                    : SignInMode::LogIn;
    if (!request.anonymous) {
        out.passphrase = request.passphrase.value_or(QString()).toStdString();
    }
    // For the other three modes the wish to be remembered is dropped, even when the request has it
    // set.
    out.remember_me = request.remember_me && out.mode == SignInMode::LogIn;
    return out;
}

// The busy note of a slow step, from its start until its last derivation ends.
class SlowStepNote {
public:
    void report(SlowStep step, size_t finished, size_t total) {
        // The first report makes the window, so a sign-in without slow steps shows none. Once the
        // last derivation has closed it, a further report opens a new one with the wording for its
        // own step.
        if (!busy_) {
            busy_ = std::make_unique<BusyGuard>(step == SlowStep::CreatingVault
                                                    ? QStringLiteral("Creating your vault\u2026")
                                                    : QStringLiteral("Unlocking your vault\u2026"));
        }
        busy_->window().set_progress(finished, total);
        if (finished >= total) {
            busy_.reset();
        }
    }

private:
    std::unique_ptr<BusyGuard> busy_;
};

// Failures that the user answers by typing again, shown as "Unlock failed".
bool is_unlock_failure(const SignInError& e) {
    return e.is<sign_in_failure::WrongPassphrase>() || e.is<sign_in_failure::NoVault>();
}

} // namespace

QCoro::Task<std::unique_ptr<GuiSession>> do_connect(ConnectRequest request,
                                                    SessionFactory make_session) {
    SignInOptions options;
    options.make_session = std::move(make_session);
    // Shared with the progress reports; gone (note closed) when the sign-in ends.
    auto note = std::make_shared<SlowStepNote>();
    options.on_slow_step = [note](SlowStep step, size_t finished, size_t total) {
        note->report(step, finished, total);
    };
    std::optional<std::string> unlock_failure;
    try {
        co_return co_await sign_in(to_sign_in(request), std::move(options));
    } catch (const SignInError& e) {
        if (!is_unlock_failure(e)) {
            throw;
        }
        // The words are copied because the exception object may be gone once the handler ends, and
        // the box opens after that.
        unlock_failure = e.what();
    }
    // The box answers the user's own click; the session is gone by now.
    show_box(QMessageBox::Critical, nullptr, QStringLiteral("Unlock failed"),
             QString::fromStdString(*unlock_failure));
    co_return std::unique_ptr<GuiSession>();
}

namespace {

// The last three parameters refer to locals of run_connect_sequence, which therefore must not
// return before this coroutine is through.
QCoro::Task<> run_into(ConnectRequest request, SessionFactory make_session, ConnectOutcome& outcome,
                       bool& done, QEventLoop& loop) {
    try {
        outcome.session = co_await do_connect(std::move(request), std::move(make_session));
    } catch (...) {
        // Failures are stored and not let out, since an escaping exception would skip the quit and
        // leave the caller's loop running.
        outcome.failure = std::current_exception();
    }
    done = true;
    loop.quit();
}

} // namespace

ConnectOutcome run_connect_sequence(ConnectRequest request, SessionFactory make_session) {
    ConnectOutcome outcome;
    bool done = false;
    QEventLoop loop;
    auto task = run_into(std::move(request), std::move(make_session), outcome, done, loop);
    // A coroutine that finished without suspending has already called quit, which does nothing to
    // a loop not yet running; exec would then wait with nobody left to end it.
    if (!done) {
        loop.exec();
    }
    return outcome;
}

std::string failure_kind(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    // The result is malloc'ed, hence the free after copying. On failure it is null, which free
    // accepts, and the mangled name is used.
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    // The short name: no namespace.
    const auto colon = name.rfind("::");
    // For "std::runtime_error" the last "::" is at 3, so the text from 5 on remains:
    // "runtime_error".
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

void report_connect_failure(std::exception_ptr failure) {
    QString kind = QStringLiteral("Error");
    QString message;
    try {
        // Rethrowing is how the exception behind the pointer is reached; the pointer must not be
        // null.
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        kind = QString::fromStdString(failure_kind(e));
        message = QString::fromUtf8(e.what());
    } catch (...) {
        kind = QStringLiteral("UnknownError");
    }
    std::cout << "REAL ERROR during connect/register:" << std::endl;
    std::cerr << "Traceback: " << kind.toStdString() << ": " << message.toStdString() << std::endl;
    show_box(QMessageBox::Critical, nullptr, QStringLiteral("Connection failed"),
             QString::fromStdString(failure_words(failure)));
}

} // namespace vesparo
