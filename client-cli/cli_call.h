#pragma once
// "call" and "answer" of vesparo-cli: one call on the desktop client's CallManager,
// signalled through the session's relay connection, reported as JSON lines.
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
    QCoro::Task<> send_signal(std::string kind, std::string to, std::string payload);
    void on_signal(const std::string& kind, const std::string& from, const std::string& payload);
    void on_relay_error(const std::string& reason);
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
    bool answering_ = false;    // an offer was taken ("answer")
    bool answer_taken_ = false; // the answer was applied ("call")
    bool connected_ = false;
    bool finished_ = false;
};

} // namespace vesparo::cli
