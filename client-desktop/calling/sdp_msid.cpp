/*
 * Copies an SDP text line by line, lifting the stream and track names from an a=ssrc line to the
 * media level where a section lacks them there. The text is split into lines and cut at each "m="
 * line, and the pieces go to the output in order. What stands before the first "m=" passes through
 * the same step as a piece of its own.
 */
#include "sdp_msid.h"

#include <optional>
#include <vector>

namespace vesparo {
namespace {

// The lines of an SDP text without their CRLF (a last line without one included).
std::vector<std::string> lines_of(const std::string& sdp) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < sdp.size()) {
        size_t end = sdp.find('\n', at);
        if (end == std::string::npos)
            end = sdp.size();
        std::string line = sdp.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        at = end + 1;
    }
    return lines;
}

bool starts_with(const std::string& s, const char* head) {
    return s.rfind(head, 0) == 0;
}

// "<stream> <track>" of an "a=ssrc:<n> msid:<stream> <track>" line.
std::optional<std::string> ssrc_msid(const std::string& line) {
    if (!starts_with(line, "a=ssrc:"))
        return std::nullopt;
    const size_t at = line.find(" msid:");
    if (at == std::string::npos)
        return std::nullopt;
    // Skips the six characters of " msid:", so "a=ssrc:7 msid:s t" gives "s t".
    return line.substr(at + 6);
}

// Adds the line to the m-section [begin, end) of `lines` when it lacks one.
void add_to_section(std::vector<std::string>& lines, size_t begin, size_t end,
                    std::vector<std::string>& out) {
    std::optional<std::string> msid;
    std::optional<size_t> first_ssrc;
    bool has_media_msid = false;
    for (size_t i = begin; i < end; ++i) {
        has_media_msid = has_media_msid || starts_with(lines[i], "a=msid:");
        if (!first_ssrc && starts_with(lines[i], "a=ssrc:"))
            first_ssrc = i;
        // The msid may stand on a later a=ssrc line than the first, so the whole section is
        // scanned before any of it is written.
        if (!msid)
            msid = ssrc_msid(lines[i]);
    }
    for (size_t i = begin; i < end; ++i) {
        if (msid && !has_media_msid && first_ssrc == i)
            out.push_back("a=msid:" + *msid);
        out.push_back(std::move(lines[i]));
    }
}

} // namespace

std::string with_media_msid(const std::string& sdp) {
    std::vector<std::string> lines = lines_of(sdp);
    std::vector<std::string> out;
    size_t section = 0;
    for (size_t i = 0; i <= lines.size(); ++i) {
        // The extra turn at lines.size() flushes the last section. A flush moves out the lines
        // before i, so lines[i] is still intact when the next section starts with it.
        if (i == lines.size() || starts_with(lines[i], "m=")) {
            add_to_section(lines, section, i, out);
            section = i;
        }
    }
    std::string text;
    for (const std::string& line : out)
        text += line + "\r\n";
    return text;
}

} // namespace vesparo
