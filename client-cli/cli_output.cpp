/*
 * Keeps JSON lines apart from whatever else is written to standard output. After split_output,
 * print_json writes to a saved copy of the real output, while descriptor 1 leads to standard
 * error; before that call, both still go to the same place.
 */
#include "cli_output.h"

#include <cstdio>
#include <string>

#include <unistd.h>

#include "error.h"

namespace vesparo::cli {
namespace {

FILE* g_json_out = stdout;

const char* link_state_name(LinkState state) {
    switch (state) {
    case LinkState::Connected:
        return "connected";
    case LinkState::Reconnecting:
        return "reconnecting";
    case LinkState::Offline:
        return "offline";
    case LinkState::Connecting:
        break;
    }
    return "connecting";
}

} // namespace

void split_output() {
    // The copy has to be made first, because dup2 replaces what descriptor 1 refers to.
    const int json_fd = ::dup(STDOUT_FILENO);
    if (json_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        throw Error("cannot set up standard output");
    }
    g_json_out = ::fdopen(json_fd, "w");
    if (g_json_out == nullptr) {
        throw Error("cannot set up standard output");
    }
}

void print_json(const nlohmann::ordered_json& line) {
    const std::string out = line.dump() + "\n";
    std::fwrite(out.data(), 1, out.size(), g_json_out);
    // A pipe is normally fully buffered, so without this flush a reader would get events late.
    std::fflush(g_json_out);
}

void flush_json() {
    std::fflush(g_json_out);
}

nlohmann::ordered_json link_event(const LinkStatus& status) {
    nlohmann::ordered_json line{{"event", "link"}, {"state", link_state_name(status.state)}};
    if (status.state == LinkState::Reconnecting) {
        line["retry_in_ms"] = status.retry_in.count();
    }
    // A reason is left out when it is empty or when the link is connected.
    if (status.state != LinkState::Connected && !status.reason.empty()) {
        line["reason"] = status.reason;
    }
    return line;
}

} // namespace vesparo::cli
