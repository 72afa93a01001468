/*
 * Runs a sign-in as one coroutine: sign_in makes a session, set_up_identity creates or unlocks its
 * keys, and connect_and_register brings up the link and registers the device where needed. An
 * exception from these steps is stored, turned by classify into a SignInFailure and put into words
 * by sign_in_failure_words. The order matters: the list of files to clean up is taken before the
 * identity step can write, and the passphrase is wiped before connecting. A failed sign-up
 * destroys the session first and then deletes the files that were new.
 */
#include "sign_in.h"

#include <filesystem>
#include <vector>

#include "key_derivation.h"
#include "sodium_wrapper.h"
#include "vault_error.h"

namespace vesparo {

namespace {

namespace fail = sign_in_failure;
namespace fs = std::filesystem;

// Joins several lambdas into one callable, so std::visit picks one by the type of the alternative
// held. A new alternative in SignInFailure without a lambda of its own fails to compile.
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

bool makes_new_identity(SignInMode mode) {
    return mode == SignInMode::SignUp || mode == SignInMode::Anonymous;
}

// The search is case-sensitive: "ID is taken" matches, "Taken" does not. A refusal worded
// otherwise ends as Other in classify, with the relay's text shown to the user.
bool mentions_taken_id(const std::string& reason) {
    return reason.find("taken") != std::string::npos ||
           reason.find("already registered") != std::string::npos;
}

// The files a sign-up may write, and which of them were there before it.
class CreatedFiles {
public:
    // Has to run before the identity is set up, because a path that exists now is left off the
    // list and so survives remove(). If only the salt file is there, the other six of the seven
    // paths are listed. The last two are the side files SQLite keeps next to a database in WAL
    // mode.
    explicit CreatedFiles(const GuiSession& s)
        : data_dir_(s.data_dir), data_dir_existed_(fs::exists(s.data_dir)) {
        const std::string history = s.history_path.string();
        for (const fs::path& p :
             {s.vault_path, s.device_id_path, s.store().sessions_path(), s.store().salt_path(),
              s.history_path, fs::path(history + "-wal"), fs::path(history + "-shm")}) {
            if (!fs::exists(p)) {
                new_paths_.push_back(p);
            }
        }
    }
    // Removes what the sign-up made, and nothing that was there before it.
    void remove() const {
        // The error_code overloads keep a failed removal from throwing, which would replace the
        // sign-in failure that the caller is about to report.
        std::error_code ec;
        for (const fs::path& p : new_paths_) {
            fs::remove(p, ec);
        }
        // A new folder that still holds other files stays. is_empty gives false on an error, so
        // the folder is kept in that case too.
        if (!data_dir_existed_ && fs::is_empty(data_dir_, ec)) {
            fs::remove(data_dir_, ec);
        }
    }

private:
    fs::path data_dir_;
    bool data_dir_existed_;
    std::vector<fs::path> new_paths_;
};

// Rethrows the stored exception so that its type picks the failure; the pointer must not be null.
// Handlers are tried from top to bottom, so the general std::exception one has to stay behind the
// specific ones. The url serves the exceptions that name no relay themselves.
SignInFailure classify(std::exception_ptr failure, SignInMode mode, const std::string& url) {
    try {
        std::rethrow_exception(failure);
    } catch (const SignInError& e) {
        return e.failure();
    } catch (const RelayUnreachableError& e) {
        return fail::Unreachable{e.url(), e.reason()};
    } catch (const AuthRefusedError&) {
        // A new identity is refused because the ID belongs to other keys.
        if (makes_new_identity(mode)) {
            return fail::TakenUserId{};
        }
        return fail::KeysNotHere{};
    } catch (const RegistrationRefusedError& e) {
        if (mentions_taken_id(e.what())) {
            return fail::TakenUserId{};
        }
        return fail::Other{std::string("The relay refused the registration: ") + e.what()};
    } catch (const LinkLostError&) {
        return fail::Unreachable{url, LINK_LOST_REASON};
    } catch (const TimeoutError&) {
        return fail::Unreachable{url, "the relay did not answer in time"};
    } catch (const std::exception& e) {
        return fail::Other{e.what()};
    } catch (...) {
        // Nothing to tell but that it failed.
    }
    // Reached only from the catch-all, as the other handlers return. The empty message makes
    // sign_in_failure_words use its general sentence.
    return fail::Other{};
}

// Derives the keys of `salts` off the event loop's thread, reporting `step`.
QCoro::Task<std::shared_ptr<DerivedKeys>> derive_for(SlowStep step, const SignInRequest& request,
                                                     std::vector<Bytes> salts,
                                                     const SignInOptions& options) {
    // Stays empty when nobody listens. Otherwise the lambda holds its own copies of the callback
    // and the step, so it does not depend on the lifetime of options.
    KdfProgress progress;
    if (options.on_slow_step) {
        progress = [report = options.on_slow_step, step](size_t finished, size_t total) {
            report(step, finished, total);
        };
    }
    co_return co_await derive_keys_off_thread(request.passphrase, std::move(salts),
                                              std::move(progress));
}

QCoro::Task<nlohmann::ordered_json> set_up_new_identity(GuiSession& s, const SignInRequest& request,
                                                        const SignInOptions& options) {
    const std::vector<Bytes> salts = s.identity_salts(true);
    // derive_for takes the salts by value, so this list is still whole afterwards and the session
    // gets the very salts its keys were derived from.
    auto keys = co_await derive_for(SlowStep::CreatingVault, request, salts, options);
    co_return s.setup_new_identity(*keys, salts);
}

QCoro::Task<> unlock_identity(GuiSession& s, const SignInRequest& request,
                              const SignInOptions& options) {
    // Checked before the derivation, so a missing vault is reported without the slow step.
    if (!s.has_vault()) {
        throw SignInError(fail::NoVault{});
    }
    const std::vector<Bytes> salts = s.identity_salts(false);
    auto keys = co_await derive_for(SlowStep::UnlockingVault, request, salts, options);
    // Only the unlocking is inside the try. A VaultError from reading the salts or the device id
    // would otherwise be reported as a wrong passphrase.
    try {
        s.unlock_existing_identity(*keys, salts, request.remember_me);
    } catch (const VaultError&) {
        // The vault is there: it does not open with this passphrase.
        throw SignInError(fail::WrongPassphrase{});
    }
    // connect_and_register looks at this id to decide whether the device still has to be
    // registered.
    s.device_id = s.load_device_id();
}

// The identity part, and the slow part of signing in.
QCoro::Task<std::optional<nlohmann::ordered_json>>
set_up_identity(GuiSession& s, const SignInRequest& request, const SignInOptions& options) {
    // Only the two modes that make an identity return registration data. The others give nullopt,
    // which leaves it to connect_and_register to find out whether any is needed.
    switch (request.mode) {
    case SignInMode::SignUp:
        co_return co_await set_up_new_identity(s, request, options);
    case SignInMode::Anonymous:
        co_return s.setup_new_identity(std::nullopt);
    case SignInMode::LogIn:
        co_await unlock_identity(s, request, options);
        break;
    case SignInMode::Remembered:
        if (!s.try_auto_login()) {
            throw SignInError(fail::NotRemembered{});
        }
        s.device_id = s.load_device_id();
        break;
    }
    co_return std::nullopt;
}

QCoro::Task<> connect_and_register(GuiSession& s,
                                   std::optional<nlohmann::ordered_json> registration) {
    co_await s.connect();
    // An unlocked identity without a device id, or with an empty one, is registered again from
    // rebuilt data. With an id in place and no new identity, connecting is all there is to do.
    if (!registration && (!s.device_id || s.device_id->empty())) {
        registration = s.rebuild_public_registration();
    }
    if (registration) {
        co_await s.register_device(std::move(*registration));
    }
}

} // namespace

// The base class is initialised before failure_, so the words are made while the argument is still
// whole and the move comes after.
SignInError::SignInError(SignInFailure failure)
    : Error(sign_in_failure_words(failure)), failure_(std::move(failure)) {}

std::string sign_in_failure_words(const SignInFailure& failure) {
    return std::visit(
        Overloaded{
            [](const fail::TakenUserId&) -> std::string {
                return "That user ID is already taken.";
            },
            [](const fail::Unreachable& u) -> std::string {
                // The url is empty when failure_words did the classifying: a timeout then reads
                // "Cannot reach the relay: the relay did not answer in time".
                if (u.url.empty()) {
                    return "Cannot reach the relay: " + u.reason;
                }
                return "Cannot reach the relay at " + u.url + ": " + u.reason;
            },
            [](const fail::WrongPassphrase&) -> std::string { return "Wrong passphrase"; },
            [](const fail::KeysNotHere&) -> std::string {
                return "Authentication failed: this account's keys are not on this computer";
            },
            [](const fail::NoVault&) -> std::string {
                return "No vault found on this device for this user ID: sign up first, or "
                       "log in on the computer you signed up on.";
            },
            [](const fail::VaultExists&) -> std::string {
                return "An account for this user ID already exists on this computer: log in "
                       "instead.";
            },
            [](const fail::NotRemembered&) -> std::string {
                return "This computer could not unlock the account by itself (is the key ring "
                       "running and unlocked?): log in with the passphrase.";
            },
            [](const fail::Other& o) -> std::string {
                return o.message.empty() ? "Something went wrong while signing in." : o.message;
            },
        },
        failure);
}

std::string failure_words(std::exception_ptr failure) {
    // std::rethrow_exception must not be given a null pointer, so null gets the general sentence
    // here.
    if (!failure) {
        return sign_in_failure_words(fail::Other{});
    }
    // With LogIn a refused authentication reads as missing keys and not as a taken ID.
    return sign_in_failure_words(classify(failure, SignInMode::LogIn, ""));
}

// Both arguments are taken by value because the helper coroutines hold references to them while
// suspended; the copies live in this coroutine's frame.
QCoro::Task<std::unique_ptr<GuiSession>> sign_in(SignInRequest request, SignInOptions options) {
    const bool anonymous = request.mode == SignInMode::Anonymous;
    std::unique_ptr<GuiSession> session =
        options.make_session
            ? options.make_session(request.user_id, anonymous)
            : std::make_unique<GuiSession>(request.user_id, anonymous, options.session);
    const std::string url = session->options().relay_url;
    // An existing vault stops a sign-up before set_up_identity can touch it. This throw bypasses
    // the wipes further down, so it needs its own.
    if (request.mode == SignInMode::SignUp && session->has_vault()) {
        secure_wipe(request.passphrase);
        throw SignInError(fail::VaultExists{});
    }
    // Stays empty in the other modes, so a failed log-in deletes nothing here.
    std::optional<CreatedFiles> created;
    if (request.mode == SignInMode::SignUp) {
        created.emplace(*session);
    }
    std::exception_ptr failure;
    try {
        std::optional<nlohmann::ordered_json> registration =
            co_await set_up_identity(*session, request, options);
        // The keys are made by now, so the passphrase need not stay in memory while the network is
        // awaited. The wipe after the try covers a set_up_identity that threw.
        secure_wipe(request.passphrase);
        co_await connect_and_register(*session, std::move(registration));
    } catch (...) {
        failure = std::current_exception();
    }
    secure_wipe(request.passphrase);
    if (!failure) {
        co_return session;
    }
    const SignInFailure what = classify(failure, request.mode, url);
    // Both conditions are needed: a wrong passphrase or a refusal is still thrown, and so is an
    // unreachable relay when the session is not retrying.
    if (std::holds_alternative<fail::Unreachable>(what) &&
        session->link_status().state == LinkState::Reconnecting) {
        co_return session; // unlocked, and it keeps trying (retry_first_connect)
    }
    // Destroyed before the clean-up, so that the session no longer has the files open or writes
    // them again.
    session.reset();
    if (created) {
        created->remove();
    }
    throw SignInError(what);
}

} // namespace vesparo
