#pragma once
// The one sign-in sequence of both clients: identity (new or unlocked), the
// link to the relay, and registration when the relay has to learn our keys.
// Its failures come as SignInError, whose kind says what the user can do.
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <qcoro/qcorotask.h>

#include "error.h"
#include "session.h"

namespace vesparo {

// Remembered: a log-in without passphrase, through the remember-me blobs.
enum class SignInMode { SignUp, LogIn, Anonymous, Remembered };

struct SignInRequest {
    std::string user_id;
    SignInMode mode = SignInMode::LogIn;
    // SignUp and LogIn only; sign_in wipes its copy.
    std::string passphrase;
    bool remember_me = false; // LogIn only
};

// The Argon2id derivations: slow, and run off the event loop's thread.
enum class SlowStep { CreatingVault, UnlockingVault };

// `finished` of `total` derivations of `step` are done.
using SlowStepProgress = std::function<void(SlowStep step, size_t finished, size_t total)>;

using SessionFactory =
    std::function<std::unique_ptr<GuiSession>(const std::string& user_id, bool anonymous)>;

struct SignInOptions {
    // Used by the default factory.
    GuiSessionOptions session;
    // Makes the session (not yet connected); empty: a GuiSession with `session`.
    SessionFactory make_session;
    // Called on the event loop's thread when a slow step starts (0 finished)
    // and as its derivations end; the desktop client shows a busy note.
    SlowStepProgress on_slow_step;
};

// What went wrong, with what the user's words need.
namespace sign_in_failure {
struct TakenUserId {};
struct Unreachable {
    std::string url;
    std::string reason;
};
struct WrongPassphrase {};
struct KeysNotHere {};
struct NoVault {};
struct VaultExists {};
struct NotRemembered {};
struct Other {
    std::string message;
};
} // namespace sign_in_failure

using SignInFailure = std::variant<sign_in_failure::TakenUserId, sign_in_failure::Unreachable,
                                   sign_in_failure::WrongPassphrase, sign_in_failure::KeysNotHere,
                                   sign_in_failure::NoVault, sign_in_failure::VaultExists,
                                   sign_in_failure::NotRemembered, sign_in_failure::Other>;

// The user's words for a failure.
std::string sign_in_failure_words(const SignInFailure& failure);

// what() is the user's words.
class SignInError : public Error {
public:
    explicit SignInError(SignInFailure failure);
    const SignInFailure& failure() const { return failure_; }
    template <class Kind> bool is() const { return std::holds_alternative<Kind>(failure_); }

private:
    SignInFailure failure_;
};

// The user's words for any failure of signing in (or of the link): a
// SignInError's own, plain words for the rest, never a type name.
std::string failure_words(std::exception_ptr failure);

// Completes with a session that is signed in at the relay (and keeps its link
// up from then on); fails with SignInError. A failed sign-up leaves none of
// the files it made behind. A log-in whose session has retry_first_connect
// completes even when the relay cannot be reached: the identity is unlocked
// and the link is Reconnecting.
QCoro::Task<std::unique_ptr<GuiSession>> sign_in(SignInRequest request, SignInOptions options = {});

} // namespace vesparo
