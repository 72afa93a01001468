/*
 * Measures the bracket depth in one pass over the raw text and only then hands it to the nlohmann
 * parser, reporting either failure as JsonInputError.
 */
#include "bounded_json.h"

namespace vesparo {

bool json_depth_within(std::string_view text, size_t max_depth) {
    size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char ch : text) {
        if (in_string) {
            // A backslash covers just the next character: in "a\"[" the escaped quote does not end
            // the string, so the bracket is not counted.
            if (escaped)
                escaped = false;
            else if (ch == '\\')
                escaped = true;
            else if (ch == '"')
                in_string = false;
            continue;
        }
        switch (ch) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            // With max_depth 2, [[1]] passes and [[[ fails at its third bracket.
            if (++depth > max_depth)
                return false;
            break;
        case ']':
        case '}':
            // A stray closing bracket must not wrap the unsigned depth around; the parser rejects
            // it later.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

nlohmann::ordered_json parse_bounded_json(std::string_view text, size_t max_depth) {
    if (!json_depth_within(text, max_depth))
        throw JsonInputError(JsonInputError::Kind::TooDeep,
                             "JSON nested deeper than " + std::to_string(max_depth) + " levels");
    auto value = nlohmann::ordered_json::parse(text, nullptr, false);
    if (value.is_discarded())
        throw JsonInputError(JsonInputError::Kind::Malformed, "malformed JSON");
    return value;
}

} // namespace vesparo
