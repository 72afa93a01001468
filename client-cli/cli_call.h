#pragma once
// "call" and "answer" of vesparo-cli: one call on the desktop client's CallManager,
// signalled through the session's relay connection, reported as JSON lines.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "call_manager.h"
#include "call_stats.h"
#include "cli_options.h"

namespace vesparo {
class GuiSession;
}

namespace vesparo::cli {

// Test-only settings from the environment (see USAGE).
constexpr char TEST_ICE_ADDRESS_ENV[] = "VESPARO_TEST_ICE_ADDRESS";
constexpr char TEST_PEER_SILENCE_ENV[] = "VESPARO_TEST_PEER_SILENCE_MS";
// The longest wait for the relay's answer that shows a hang-up was forwarded.
constexpr std::chrono::milliseconds RELAY_ROUND_TRIP_LIMIT{5'000};
// "1": descriptions go out unsigned, as from a client that does not sign calls.
constexpr char TEST_UNSIGNED_CALLS_ENV[] = "VESPARO_TEST_UNSIGNED_CALLS";
// How often, and how much past the session's own limit, a call waits for the
// relay's TURN answer before it starts.
constexpr std::chrono::milliseconds TURN_POLL_INTERVAL{20};
constexpr std::chrono::milliseconds TURN_WAIT_MARGIN{1'000};

class CliCall {
public:
    // `done` gets the exit code once the summary line is out: 0 when the call
    // reached "connected", else 1. The session must outlive this object.
    CliCall(GuiSession& session, const CliOptions& options, std::function<void(int)> done);
    ~CliCall();
    CliCall(const CliCall&) = delete;
    CliCall& operator=(const CliCall&) = delete;

    // Places the call ("call") or starts waiting for an offer ("answer"); the
    // session is connected and registered.
    void begin();
    // Ends the call (or the wait for one); the summary follows.
    void hang_up();

private:
    QCoro::Task<> start_when_turn_known();
    QCoro::Task<> send_signal(std::string kind, std::string to, std::string payload);
    QCoro::Task<> relay_round_trip();
    void on_signal(const std::string& kind, const std::string& from, const std::string& payload);
    void on_relay_error(const std::string& reason);
    void on_trust(CallTrust trust);
    void authenticate_calls();
    void on_ended();
    QCoro::Task<> end_and_report();
    QCoro::Task<> guarded(QCoro::Task<> task, std::string what);

    GuiSession& session_;
    CliOptions options_;
    std::function<void(int)> done_;
    std::unique_ptr<CallManager> manager_;
    CallStats stats_;
    std::optional<std::string> mic_;
    std::optional<std::string> camera_;
    std::string peer_;          // the callee ("call") or the caller whose offer was taken
    bool answering_ = false;    // an offer was taken ("answer")
    bool answer_taken_ = false; // the answer was applied ("call")
    bool connected_ = false;
    bool finished_ = false;
};

} // namespace vesparo::cli
