#pragma once
// Test-only call signalling over standard input and output, for a peer that is no
// user of the relay (another WebRTC implementation driven by a test). The
// descriptions go out as {"event":"signal","kind":...,"to":...,"payload":...}
// lines and come in as {"kind":...,"from":...,"payload":...} lines; they are
// neither signed nor checked.
#include <QObject>

#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

namespace vesparo::cli {

constexpr char TEST_SIGNAL_STDIO_ENV[] = "VESPARO_TEST_SIGNAL_STDIO";
// Longest line taken from standard input; a description with its candidates is a
// few KiB.
constexpr std::size_t MAX_SIGNAL_LINE = 256 * 1024;

// TEST_SIGNAL_STDIO_ENV is "1"; says so on standard error (once per call).
bool signal_stdio_requested();

// The line that carries one of our signals to the test.
void print_signal(const std::string& kind, const std::string& to, const std::string& payload);

class StdioSignals : public QObject {
public:
    using Handler = std::function<void(const std::string& kind, const std::string& from,
                                       const std::string& payload)>;
    // Reads standard input from now on; `on_signal` gets every well-formed line.
    explicit StdioSignals(Handler on_signal);
    ~StdioSignals() override;

private:
    void read_available();
    void take_line(const std::string& line);

    Handler on_signal_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::string pending_;
    bool discarding_ = false; // the rest of an overlong line
};

} // namespace vesparo::cli
