/*
 * Scans argv for the help and version options, prints the matching text to standard output and
 * returns exit code 0; with neither present it returns no value.
 */
#include "command_line.h"

#include <iostream>
#include <string_view>

#ifndef VESPARO_VERSION
#define VESPARO_VERSION "unknown"
#endif

namespace vesparo {
namespace {

constexpr std::string_view USAGE =
    "Usage: vesparo [OPTION]... [LINK]\n"
    "Vesparo desktop client: end-to-end encrypted messages and calls.\n"
    "Opens the sign-in window, then the conversations. LINK is an invite link\n"
    "(vesparo://join/TOKEN), as the desktop's link handler passes it.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Qt's own options (e.g. -platform) are accepted too.\n";

} // namespace

std::optional<int> answer_command_line(int argc, char** argv) {
    // Starts at 1 because argv[0] is the program's own name. The first match wins, so `--version
    // --help` prints just the version.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "-h" || arg == "--help") {
            std::cout << USAGE;
            return 0;
        }
        if (arg == "--version") {
            std::cout << "vesparo " << VESPARO_VERSION << "\n";
            return 0;
        }
    }
    return std::nullopt;
}

} // namespace vesparo
