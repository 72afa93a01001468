#pragma once
// The desktop client's own options, answered before any window system is needed
// (so `vesparo --help` works on a server or in a package check).
#include <optional>

namespace vesparo {

// The exit code when argv asks for help or the version (printed to stdout);
// nothing when the client should start (other arguments are Qt's or a link).
std::optional<int> answer_command_line(int argc, char** argv);

} // namespace vesparo
