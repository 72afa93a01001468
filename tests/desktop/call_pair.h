#pragma once
// Two desktop client processes (vesparo-test-call-client) calling each other
// through one relay: the caller presses "Start Call", the callee "Accept", both
// wait for the connection and video, then the caller hangs up. Used by the call
// test and by the screenshot program.
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vesparo::test {

// One client process and the "@@" lines it has reported, in order.
class CallClient {
public:
    // `environment` entries ("NAME=value") are added to this process's own.
    CallClient(const std::string& role, const std::string& user, const std::string& peer,
               const std::string& relay_url, const std::string& pattern,
               const QStringList& environment = {});
    ~CallClient();

    // Whether a reported line equals `line`, or starts with it when `prefix`.
    bool seen(const std::string& line, bool prefix = false);
    bool wait_for(const std::string& line, std::chrono::milliseconds limit, bool prefix = false);
    // Waits until its console output contains `text`.
    bool wait_for_console(const std::string& text, std::chrono::milliseconds limit);
    void send(const std::string& command);
    // Waits for the process to end; its exit code, or -1 when it had to be killed.
    int finish(std::chrono::milliseconds limit);

    std::vector<std::string> lines; // "@@" lines without the marker
    std::string console;            // everything else it wrote

private:
    void read();

    QProcess process_;
    std::string buffered_;
};

struct CallPairResult {
    // Empty when every step was reached; else the step that was not.
    std::string failed_step;
    std::vector<std::string> caller_lines;
    std::vector<std::string> callee_lines;
    std::string caller_console;
    std::string callee_console;
    int caller_exit = -2;
    int callee_exit = -2;
};

// Video each side sends: the caller's 16:9 pattern, the callee's 4:3 one.
inline constexpr const char* CALLER_PATTERN = "testsrc=size=640x360:rate=15";
inline constexpr const char* CALLEE_PATTERN = "smptebars=size=320x240:rate=15";

// Runs the whole call on `relay_url`. With `screenshot_dir`, both call windows are
// saved there ("call-caller.png", "call-callee.png") while the call is up.
CallPairResult run_call_pair(const std::string& relay_url, const std::string& caller_id,
                             const std::string& callee_id,
                             const std::optional<QString>& screenshot_dir = std::nullopt);

} // namespace vesparo::test
