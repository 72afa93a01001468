// --config FILE: the same options as the command line, one per line, so a service
// manager needs no long command line. Options given on the command line win.
#include "relay_config.h"

#include <fstream>
#include <sstream>

namespace vesparo {

namespace {

constexpr size_t MAX_CONFIG_BYTES = 64 * 1024;
constexpr size_t MAX_CONFIG_LINES = 1000;

// The file is read in binary mode, so lines ending in CRLF still carry their \r here; it is
// stripped along with the blanks.
std::string trimmed(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos)
        return {};
    return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

// "name = value", "name value" or a lone "name" (a switch such as echo); '#' starts a comment.
void add_line(const std::string& raw, size_t number, std::vector<std::string>& out) {
    // Without a '#' find() gives npos and the whole line stays. A '#' inside a value cuts it too:
    // "name = a#b" yields the value "a".
    const std::string line = trimmed(raw.substr(0, raw.find('#')));
    if (line.empty())
        return;
    const size_t cut = line.find_first_of(" \t=");
    const std::string name = line.substr(0, cut);
    // A line that begins with '=' has an empty name. Dashes are refused because they are added
    // below, and "config" because a file may not name another.
    if (name.empty() || name.starts_with("-") || name == "config")
        throw UsageError("config line " + std::to_string(number) + ": bad option name");
    out.push_back("--" + name);
    if (cut == std::string::npos)
        return;
    // For "port = 8765" cut is 4; " = 8765" trims to "= 8765", and dropping one '=' leaves "8765".
    // Blanks inside a value stay, so it remains one argument.
    std::string value = trimmed(line.substr(cut));
    if (value.starts_with("="))
        value = trimmed(value.substr(1));
    if (!value.empty())
        out.push_back(value);
}

std::vector<std::string> read_config_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw UsageError("cannot read config file " + path);
    // One byte over the limit, so a file that is too large shows without being read whole.
    std::string text(MAX_CONFIG_BYTES + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > MAX_CONFIG_BYTES)
        throw UsageError("config file " + path + " is larger than 64 KiB");
    std::vector<std::string> out;
    std::istringstream lines(text);
    std::string line;
    for (size_t n = 1; std::getline(lines, line); ++n) {
        if (n > MAX_CONFIG_LINES)
            throw UsageError("config file " + path + " has too many lines");
        add_line(line, n, out);
    }
    return out;
}

} // namespace

std::vector<std::string> with_config_file(const std::vector<std::string>& args) {
    std::vector<std::string> rest;
    std::optional<std::string> file;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--config") {
            if (i + 1 >= args.size())
                throw UsageError("--config needs a file name");
            // Skips the file name so it stays out of rest; a later --config replaces an earlier
            // one.
            file = args[++i];
        } else if (args[i].starts_with("--config=")) {
            file = args[i].substr(9);
        } else {
            rest.push_back(args[i]);
        }
    }
    if (!file || rest.empty())
        return rest;
    // The first remaining argument keeps its place, and the file's options go between it and the
    // others.
    std::vector<std::string> out{rest.front()};
    for (auto& a : read_config_file(*file))
        out.push_back(std::move(a));
    out.insert(out.end(), rest.begin() + 1, rest.end());
    return out;
}

} // namespace vesparo
