#pragma once
// Command line of vesparo-cli, the headless client:
//   vesparo-cli [--relay URL] [--ca FILE] --user ID (--signup|--login|--anonymous) COMMAND
//   COMMAND: send PEER TEXT | listen [--echo] [--timeout SECONDS]
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace vesparo::cli {

class UsageError : public Error {
public:
    using Error::Error;
};

enum class Mode { SignUp, LogIn, Anonymous };

struct CliOptions {
    std::optional<std::string> relay_url; // default: the compiled-in RELAY_URL
    std::optional<std::string> ca_file;
    std::string user_id;
    Mode mode = Mode::LogIn;

    std::string command;                   // "send" or "listen"
    std::string peer;                      // send
    std::string text;                      // send
    bool echo = false;                     // listen
    std::optional<double> timeout_seconds; // listen; none: until a signal
};

extern const char* const USAGE;

// nullopt for --help. Throws UsageError.
std::optional<CliOptions> parse_cli_args(const std::vector<std::string>& args);

} // namespace vesparo::cli
