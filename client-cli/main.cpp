// vesparo-cli: the messaging session without windows, for scripts and tests.
// Standard output carries only the JSON lines of "listen", "call", "answer" and
// "history"; everything the client logs goes to standard error.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "cli_call.h"
#include "cli_groups.h"
#include "cli_history.h"
#include "cli_local.h"
#include "cli_options.h"
#include "cli_output.h"
#include "cli_safety.h"
#include "cli_send.h"
#include "cli_trust.h"
#include "detached.h"
#include "session.h"
#include "sign_in.h"
#include "sodium_wrapper.h"
#include "test_switches.h"
#include "ws_client.h"

namespace vesparo::cli {
namespace {

// Cheap Argon2id limits, for test runs only: a vault made with them opens only
// with them, and it is weakly protected.
constexpr char TEST_KDF_ENV[] = "VESPARO_TEST_KDF_LIMITS";
constexpr KdfLimits TEST_KDF_LIMITS{1, 8u << 20};
constexpr char PASSPHRASE_ENV[] = "VESPARO_PASSPHRASE";

// The signal handler writes to [0] and the notifier in main() watches [1]. Both stay -1 until
// socketpair() fills them, which must happen before the handlers are installed.
int g_signal_fds[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed. It just
// wakes the event loop; the notifier in main() then calls interrupt() as ordinary code.
void on_signal(int) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signal_fds[0], &b, 1);
}

bool is_call_command(const std::string& command) {
    return command == "call" || command == "answer";
}

void print_json_line(const std::string& peer, const std::string& text) {
    print_json({{"from", peer}, {"text", text}});
}

// The environment variable wins as soon as it exists, even with an empty value; standard input is
// read only when it is unset.
std::string read_passphrase() {
    if (const char* p = std::getenv(PASSPHRASE_ENV)) {
        return p;
    }
    std::string line;
    // Only end of input with nothing read throws. A last line without a newline is still accepted,
    // and an empty line gives an empty passphrase.
    if (!std::getline(std::cin, line) && line.empty()) {
        throw Error(std::string("no passphrase: set ") + PASSPHRASE_ENV +
                    " or give it on standard input");
    }
    // getline() strips '\n' but not the '\r' of a CRLF line; left in, "abc" would become the
    // different passphrase "abc\r".
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// Picks the text by dynamic type: a TimeoutError that is not also a SignInError loses its own
// what() to a fixed line, everything else keeps it.
std::string describe(const std::exception& e) {
    if (dynamic_cast<const SignInError*>(&e) != nullptr) {
        return e.what();
    }
    if (dynamic_cast<const TimeoutError*>(&e) != nullptr) {
        return "timed out waiting for the relay";
    }
    return e.what();
}

SignInMode sign_in_mode(Mode mode) {
    switch (mode) {
    case Mode::SignUp:
        return SignInMode::SignUp;
    case Mode::Anonymous:
        return SignInMode::Anonymous;
    case Mode::LogIn:
        break;
    }
    return SignInMode::LogIn;
}

// Short link timings of a network test (TEST_LINK_MS_ENV).
void apply_test_link_ms(GuiSessionOptions& so, std::chrono::milliseconds ms) {
    so.link_timings.ping_interval = ms;
    so.link_timings.pong_timeout = ms;
    so.link_timings.open_timeout = ms;
    // Only ever shortens the first delay, so it cannot exceed the maximum set next: a first delay
    // of 1000 ms stays 1000 with ms = 5000 and drops to 200 with ms = 200.
    so.reconnect_first_delay = std::min(so.reconnect_first_delay, ms);
    so.reconnect_max_delay = ms;
}

// Carries one command from the parsed options to the exit code. Results leave through
// QCoreApplication::exit(), so run() has to be started from a running event loop. The session's
// hooks and the notifier in main() reach back into this object, so it is kept alive until the loop
// has ended.
class CliRun {
public:
    CliRun(CliOptions o, std::optional<std::chrono::milliseconds> test_link_ms)
        : opts_(std::move(o)), test_link_ms_(test_link_ms) {}

    QCoro::Task<> run() {
        try {
            if (opts_.command == "history") {
                // Reads what this computer stored: no relay needed.
                QCoreApplication::exit(
                    show_history(opts_.user_id, read_passphrase(), opts_.peer, opts_.limit));
                co_return;
            }
            // Like "history", these commands return before start(), so they never go through
            // sign_in(); the local session lives just for this block.
            if (is_safety_command(opts_.command)) {
                auto local = open_local_session(opts_.user_id, read_passphrase());
                QCoreApplication::exit(run_safety_command(*local, opts_.command, opts_.peer));
                co_return;
            }
            co_await start();
            if (opts_.command == "send") {
                QCoreApplication::exit(co_await send());
            } else if (is_group_command(opts_.command)) {
                QCoreApplication::exit(co_await run_group_command(*session_, opts_.command,
                                                                  opts_.peer, opts_.text,
                                                                  groups_listed_, send_timeout()));
            } else if (is_call_command(opts_.command)) {
                // run() returns right after begin(). The call lives on in call_, and the lambda is
                // its way to end the event loop with an exit code.
                call_ = std::make_unique<CliCall>(*session_, opts_,
                                                  [](int code) { QCoreApplication::exit(code); });
                call_->begin();
            } else {
                // Only installs the link hook and the optional timer, then returns; the event loop
                // and session_ keep the listening going.
                listen();
            }
        } catch (const std::exception& e) {
            std::cerr << "vesparo-cli: " << describe(e) << std::endl;
            QCoreApplication::exit(1);
        }
    }

    // SIGINT or SIGTERM: a call is hung up first, so its summary still comes out.
    void interrupt() {
        // call_ is still null while sign-in is running. A call command interrupted then exits with
        // 1, as no call was made; the other commands exit with 0.
        if (call_) {
            call_->hang_up();
        } else {
            QCoreApplication::exit(is_call_command(opts_.command) ? 1 : 0);
        }
    }

private:
    // session_ stays null until sign_in() has finished, so code that runs earlier, such as
    // install_hooks(), must use the session it is handed.
    QCoro::Task<> start() {
        SignInRequest request;
        request.user_id = opts_.user_id;
        request.mode = sign_in_mode(opts_.mode);
        // An anonymous sign-in needs no passphrase and so never waits on standard input.
        if (opts_.mode != Mode::Anonymous) {
            request.passphrase = read_passphrase();
        }
        SignInOptions options;
        options.make_session = [this](const std::string& user_id, bool anonymous) {
            GuiSessionOptions so;
            if (opts_.relay_url) {
                so.relay_url = *opts_.relay_url;
            }
            // Texts waiting for this user stay at the relay for a later
            // "listen" or the desktop client: nothing else would show them.
            so.take_incoming = opts_.command == "listen";
            // A text to send waits in the outbox while the relay is away.
            so.retry_first_connect = opts_.command == "send" || opts_.command == "send-group";
            if (test_link_ms_) {
                apply_test_link_ms(so, *test_link_ms_);
            }
            // main() has already parsed this switch once, so a malformed value has ended the
            // program before any session is made.
            if (const auto fps = test_outbox_fps()) {
                so.outbox.frames_per_second = *fps;
                so.outbox.frame_burst = 2;
            }
            auto s = std::make_unique<GuiSession>(user_id, anonymous, so);
            install_hooks(*s);
            return s;
        };
        session_ = co_await sign_in(std::move(request), std::move(options));
    }

    // Set before the first frame, so that no text of a "listen" is missed.
    void install_hooks(GuiSession& s) {
        // session_ is not set yet when the hooks are installed, so the echo captures this raw
        // pointer. The hook is stored in the session it points to.
        GuiSession* session = &s;
        if (opts_.command == "listen") {
            s.on_message = [this, session](const std::string& peer, const std::string& text,
                                           bool mine) {
                // Without this return, a text flagged as our own would be printed as if it came
                // from the peer and, with echo on, sent back again.
                if (mine) {
                    return;
                }
                print_json_line(peer, text);
                if (opts_.echo) {
                    // The hook is a plain callback and cannot co_await the send, so the task runs
                    // detached under a label that names the peer.
                    run_detached(session->send_to_peer(peer, text), "echo to " + peer);
                }
            };
            s.on_safety_number_changed = [](const std::string& peer) {
                print_json({{"event", "safety_number_changed"}, {"peer", peer}});
            };
        }
        if (opts_.command == "listen") {
            install_group_lines(s);
        }
        // groups_listed_ exists from construction on, so a list that arrives before
        // run_group_command() is called already has something to complete.
        s.on_groups_list = [this](const std::vector<GroupRecord>&) {
            groups_listed_->complete(true);
        };
        s.on_contacts_list = [this](const std::vector<UserSummary>&) {
            if (round_trip_) {
                round_trip_->complete(true);
            }
        };
        s.on_error = [](const std::string& reason) {
            std::cerr << "vesparo-cli: relay error: " << reason << std::endl;
        };
    }

    // listen: group texts and member changes as JSON lines.
    static void install_group_lines(GuiSession& s) {
        s.on_group_message = [](const Json& group, const std::string& from,
                                const std::string& text) {
            print_json({{"group", group}, {"from", from}, {"text", text}});
        };
        s.on_group_member_joined = [](const Json& group, const std::string& user) {
            print_json({{"event", "group_member_joined"}, {"group", group}, {"user", user}});
        };
        s.on_group_member_left = [](const Json& group, const std::string& user) {
            print_json({{"event", "group_member_left"}, {"group", group}, {"user", user}});
        };
    }

    // Shared by "send" and the group commands. Fractions count: 1.5 seconds become 1500 ms, and
    // anything below a millisecond is cut off. With no timeout given, the 30 s default becomes
    // 30000 ms.
    std::chrono::milliseconds send_timeout() const {
        return opts_.timeout_seconds ? std::chrono::milliseconds(
                                           static_cast<int64_t>(*opts_.timeout_seconds * 1000.0))
                                     : std::chrono::milliseconds(DEFAULT_SEND_TIMEOUT);
    }

    QCoro::Task<int> send() {
        const auto timeout = send_timeout();
        // Only a notice, not a failure: "send" sets retry_first_connect, so sign-in can hand over
        // a session whose link is still down, and the wait below goes ahead either way.
        if (const LinkStatus link = session_->link_status(); link.state != LinkState::Connected) {
            std::cerr << "vesparo-cli: cannot reach the relay (" << link.reason
                      << "): the text waits in the outbox while the relay is tried again"
                      << std::endl;
        }
        const SendOutcome r = co_await send_and_wait(*session_, opts_.peer, opts_.text, timeout);
        if (!r.message.empty()) {
            std::cerr << r.message << std::endl;
        }
        co_return r.exit_code;
    }

    void listen() {
        // From here on every change of the link is a JSON line; a countdown
        // tick is not a change.
        session_->on_link_state = [this](const LinkStatus& status) {
            // last_link_state_ starts as Connected because listen() runs after sign-in, so a first
            // report of Connected prints nothing.
            if (status.state == last_link_state_) {
                return;
            }
            // Stored before the Connecting check on purpose. Connecting prints no line but is
            // remembered, so Connected, Connecting, Connected still yields one line for the link's
            // return.
            last_link_state_ = status.state;
            if (status.state == LinkState::Connecting) {
                return;
            }
            print_json(link_event(status));
            // Offline is final for a "listen": its JSON line is printed first, then the reason
            // goes to standard error and the program ends with 1.
            if (status.state == LinkState::Offline) {
                std::cerr << "vesparo-cli: " << status.reason << std::endl;
                QCoreApplication::exit(1);
            }
        };
        std::cerr << "vesparo-cli: listening as " << opts_.user_id << std::endl;
        // Running out of time is a normal end here, hence code 0, unlike the Offline case above.
        if (opts_.timeout_seconds) {
            QTimer::singleShot(static_cast<int>(*opts_.timeout_seconds * 1000.0),
                               [] { QCoreApplication::exit(0); });
        }
    }

    CliOptions opts_;
    std::optional<std::chrono::milliseconds> test_link_ms_;
    std::unique_ptr<GuiSession> session_;
    std::shared_ptr<OneShot<bool>> round_trip_;
    std::shared_ptr<OneShot<bool>> groups_listed_ = std::make_shared<OneShot<bool>>();
    std::unique_ptr<CliCall> call_; // ends before the session it uses
    LinkState last_link_state_ = LinkState::Connected;
};

} // namespace
} // namespace vesparo::cli

// Returns 2 for wrong usage, 0 when only the usage text was wanted, 1 when the setup fails, and
// otherwise the code given to QCoreApplication::exit(). All setup that can throw comes before the
// event loop and before sign-in.
int main(int argc, char** argv) {
    using namespace vesparo;
    using namespace vesparo::cli;
    std::optional<CliOptions> opts;
    try {
        opts = parse_cli_args(std::vector<std::string>(argv, argv + argc));
    } catch (const UsageError& e) {
        std::cerr << "vesparo-cli: " << e.what() << "\n" << USAGE;
        return 2;
    }
    if (!opts) {
        std::cout << USAGE;
        return 0;
    }
    QCoreApplication app(argc, argv);
    // Declared outside the try block because SSL_CERT_FILE names its temporary file for the rest
    // of the run; QTemporaryFile removes that file when destroyed.
    std::unique_ptr<CaBundleFile> trust;
    std::optional<std::chrono::milliseconds> link_ms;
    try {
        split_output();
        // An empty value counts as unset. The folder is claimed before the limits change, so a
        // refusal ends the program without any vault having been touched under cheap limits.
        if (const char* cheap = std::getenv(TEST_KDF_ENV); cheap != nullptr && *cheap != '\0') {
            if (auto refusal = claim_folder_for_test_kdf(data_dir_from_home())) {
                throw Error(std::string(TEST_KDF_ENV) + " is refused: " + *refusal);
            }
            std::cerr << "vesparo-cli: WARNING: " << TEST_KDF_ENV
                      << " is set: cheap Argon2id limits for tests; vaults made or opened now "
                         "are weakly protected"
                      << std::endl;
            set_kdf_limits(TEST_KDF_LIMITS);
        }
        if (const auto fps = test_outbox_fps()) {
            std::cerr << "vesparo-cli: WARNING: " << TEST_OUTBOX_FPS_ENV
                      << " is set (tests only): the outbox writes at most " << *fps
                      << " frames a second" << std::endl;
        }
        // The assignment is intended: link_ms has to outlive this block, since CliRun gets it
        // below.
        if ((link_ms = test_link_ms())) {
            std::cerr << "vesparo-cli: WARNING: " << TEST_LINK_MS_ENV
                      << " is set (tests only): keepalive, opening and reconnect waits of "
                      << link_ms->count() << " ms" << std::endl;
        }
        if (opts->ca_file) {
            trust = std::make_unique<CaBundleFile>(*opts->ca_file);
        }
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signal_fds) != 0) {
            throw Error("cannot create the signal pipe");
        }
    } catch (const std::exception& e) {
        std::cerr << "vesparo-cli: " << e.what() << std::endl;
        return 1;
    }
    // Leaves the options moved-from, so nothing after this line may read them.
    auto cli = std::make_unique<CliRun>(std::move(*opts), link_ms);
    QSocketNotifier notifier(g_signal_fds[1], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&cli] {
        char b;
        // Takes the byte out of the socket; left there, it would make the notifier fire again and
        // again for the same signal.
        [[maybe_unused]] ssize_t n = ::read(g_signal_fds[1], &b, 1);
        // The notifier is still active during the clean-up turns after cli.reset(), so a late
        // signal must find the null pointer and do nothing.
        if (cli) {
            cli->interrupt();
        }
    });
    // Installed once the socket pair and the notifier are ready; until here a signal has its
    // default effect and ends the process.
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);

    // Started from inside the loop because QCoreApplication::exit() does nothing before exec().
    // "history", for one, reaches exit() without ever suspending, and its code would be lost.
    QTimer::singleShot(0, [&cli] { run_detached(cli->run(), "vesparo-cli"); });
    const int code = app.exec();
    flush_json();
    // Closing the session ends its relay listener; give it and the deferred
    // deletes a few turns of the loop so nothing is left half-way.
    cli.reset();
    // processEvents() does not carry out deleteLater() requests by itself, so they are sent
    // explicitly on each turn. Ten turns of about 10 ms at most keep the exit delay near 100 ms.
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return code;
}
