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
#include "call_router.h"
#include "call_stats.h"
#include "cli_options.h"

namespace vesparo {
class GuiSession;
}

namespace vesparo::cli {

class StdioSignals;

// Test-only settings from the environment (see USAGE).
constexpr char TEST_ICE_ADDRESS_ENV[] = "VESPARO_TEST_ICE_ADDRESS";
constexpr char TEST_PEER_SILENCE_ENV[] = "VESPARO_TEST_PEER_SILENCE_MS";
// The longest wait for the relay's answer that shows a hang-up was forwarded.
constexpr std::chrono::milliseconds RELAY_ROUND_TRIP_LIMIT{5'000};
// "1": descriptions go out unsigned, as from a client that does not sign calls.
constexpr char TEST_UNSIGNED_CALLS_ENV[] = "VESPARO_TEST_UNSIGNED_CALLS";
// How much past the session's own limit a call waits for the
// relay's TURN answer before it starts.
constexpr std::chrono::milliseconds TURN_WAIT_MARGIN{1'000};

// The one call of the process; the session's call signals reach it through a
// call router, as the desktop client's reach its windows.
class CliCall : public RoutedCall {
public:
    // `done` gets the exit code once the summary line is out: 0 when the call
    // reached "connected", else 1. The session must outlive this object.
    CliCall(GuiSession& session, const CliOptions& options, std::function<void(int)> done);
    ~CliCall() override;
    CliCall(const CliCall&) = delete;
    CliCall& operator=(const CliCall&) = delete;

    // Places the call ("call") or starts waiting for an offer ("answer"); the
    // session is connected and registered.
    void begin();
    // Ends the call (or the wait for one), telling the peer; the summary follows.
    void hang_up();

    std::string routed_peer() const override { return peer_; }
    CallStage routed_stage() const override;
    void take_answer(const std::string& payload) override;
    void take_ice(const std::string& payload) override;
    void take_hangup(HangupReason reason) override;

private:
    void on_incoming(const std::string& from, const std::string& payload);
    QCoro::Task<> decline(std::string from);
    // Sends a "hangup" with `reason`; with `confirm`, waits until the relay has it.
    QCoro::Task<> tell_peer(std::string to, HangupReason reason, bool confirm);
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
    bool hanging_up_ = false;
    bool peer_hung_up_ = false;
    bool declined_ = false; // "answer --decline" declined its call
    std::unique_ptr<CallRouter> router_;
    // Test-only: descriptions over standard input and output (stdio_signals.h).
    std::unique_ptr<StdioSignals> stdio_signals_;
};

} // namespace vesparo::cli
