/*
 * Exchanges call signals with a test as JSON lines. A notifier on standard input wakes
 * read_available(), which collects bytes in pending_ across reads until a newline completes a
 * line; take_line() then parses it and passes kind, from and payload to the handler. The notifier
 * works through the Qt event loop, so one must be running for anything to arrive.
 */
#include "stdio_signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include "cli_output.h"

namespace vesparo::cli {

bool signal_stdio_requested() {
    const char* value = std::getenv(TEST_SIGNAL_STDIO_ENV);
    if (value == nullptr || std::string(value) != "1") {
        return false;
    }
    std::cerr << "vesparo-cli: WARNING: " << TEST_SIGNAL_STDIO_ENV
              << " is set (tests only): call descriptions travel over standard input and "
                 "output, unsigned and unchecked"
              << std::endl;
    return true;
}

void print_signal(const std::string& kind, const std::string& to, const std::string& payload) {
    print_json({{"event", "signal"}, {"kind", kind}, {"to", to}, {"payload", payload}});
}

StdioSignals::StdioSignals(Handler on_signal)
    : on_signal_(std::move(on_signal)),
      notifier_(std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read)) {
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { read_available(); });
}

StdioSignals::~StdioSignals() = default;

void StdioSignals::read_available() {
    char buffer[16384];
    // Plain read() rather than std::cin, whose buffer could hold lines the notifier knows nothing
    // about. Input beyond 16384 bytes wakes the notifier again.
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    if (n <= 0) { // end of input: nothing more will come
        // A descriptor at end of input stays readable, so an enabled notifier would fire without
        // pause.
        notifier_->setEnabled(false);
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\n') {
            // A line of exactly 262144 bytes still passes. One byte more drops it with a single
            // message, and the rest is skipped up to the newline.
            if (!discarding_ && pending_.size() < MAX_SIGNAL_LINE) {
                pending_ += buffer[i];
            } else if (!discarding_) {
                std::cerr << "vesparo-cli: ignoring a signal line over " << MAX_SIGNAL_LINE
                          << " bytes" << std::endl;
                discarding_ = true;
                pending_.clear();
            }
            continue;
        }
        if (!discarding_) {
            take_line(pending_);
        }
        pending_.clear();
        discarding_ = false;
    }
}

void StdioSignals::take_line(const std::string& line) {
    // With exceptions off, bad JSON gives a discarded value that is no object, so it ends in the
    // same message as a missing key.
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    const auto text = [&j](const char* key) -> const std::string* {
        return j.is_object() && j.contains(key) && j[key].is_string()
                   ? j[key].get_ptr<const std::string*>()
                   : nullptr;
    };
    const std::string* kind = text("kind");
    const std::string* from = text("from");
    const std::string* payload = text("payload");
    if (kind == nullptr || from == nullptr || payload == nullptr) {
        std::cerr << "vesparo-cli: ignoring a signal line without kind, from and payload"
                  << std::endl;
        return;
    }
    on_signal_(*kind, *from, *payload);
}

} // namespace vesparo::cli
