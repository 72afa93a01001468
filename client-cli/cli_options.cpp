#include "cli_options.h"

#include <cmath>
#include <cstdlib>

namespace vesparo::cli {

const char* const USAGE =
    "usage: vesparo-cli [--relay URL] [--ca FILE] --user ID (--signup | --login | --anonymous) "
    "COMMAND\n"
    "commands:\n"
    "  send PEER TEXT                      send one text and wait until the relay has it\n"
    "  listen [--echo] [--timeout SECONDS] print {\"from\":PEER,\"text\":TEXT} per received text\n"
    "The passphrase is read from VESPARO_PASSPHRASE or, when unset, from one line of standard\n"
    "input. Log lines go to standard error; standard output carries only JSON lines.\n";

namespace {

const std::string& value_of(const std::vector<std::string>& args, size_t& i) {
    if (i + 1 >= args.size()) {
        throw UsageError(args[i] + " needs a value");
    }
    return args[++i];
}

} // namespace

std::optional<CliOptions> parse_cli_args(const std::vector<std::string>& args) {
    CliOptions o;
    std::optional<Mode> mode;
    auto set_mode = [&](Mode m) {
        if (mode) {
            throw UsageError("give exactly one of --signup, --login and --anonymous");
        }
        mode = m;
    };
    size_t i = 1;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            return std::nullopt;
        } else if (a == "--relay") {
            o.relay_url = value_of(args, i);
        } else if (a == "--ca") {
            o.ca_file = value_of(args, i);
        } else if (a == "--user") {
            o.user_id = value_of(args, i);
        } else if (a == "--signup") {
            set_mode(Mode::SignUp);
        } else if (a == "--login") {
            set_mode(Mode::LogIn);
        } else if (a == "--anonymous") {
            set_mode(Mode::Anonymous);
        } else if (a.starts_with("--")) {
            throw UsageError("unknown option " + a);
        } else {
            break;
        }
    }
    if (o.user_id.empty()) {
        throw UsageError("--user ID is required");
    }
    if (!mode) {
        throw UsageError("give one of --signup, --login and --anonymous");
    }
    o.mode = *mode;
    if (i >= args.size()) {
        throw UsageError("no command given");
    }
    o.command = args[i++];
    if (o.command == "send") {
        if (args.size() - i != 2) {
            throw UsageError("send takes PEER and TEXT");
        }
        o.peer = args[i];
        o.text = args[i + 1];
        if (o.peer.empty() || o.text.empty()) {
            throw UsageError("send needs a non-empty PEER and TEXT");
        }
    } else if (o.command == "listen") {
        for (; i < args.size(); ++i) {
            if (args[i] == "--echo") {
                o.echo = true;
            } else if (args[i] == "--timeout") {
                const std::string& v = value_of(args, i);
                char* end = nullptr;
                const double t = std::strtod(v.c_str(), &end);
                if (end == v.c_str() || *end != '\0' || !std::isfinite(t) || t < 0) {
                    throw UsageError("--timeout needs a number of seconds, not '" + v + "'");
                }
                o.timeout_seconds = t;
            } else {
                throw UsageError("listen does not take " + args[i]);
            }
        }
    } else {
        throw UsageError("unknown command '" + o.command + "'");
    }
    return o;
}

} // namespace vesparo::cli
