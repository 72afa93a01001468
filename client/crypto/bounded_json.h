#pragma once
// The one way JSON from outside the process is parsed: the nesting is checked
// on the raw text before any value is built, so nothing downstream (dump, copy,
// comparison) ever sees a value deeper than MAX_JSON_DEPTH.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"
#include "input_limits.h"

namespace vesparo {

class JsonInputError : public Error {
public:
    enum class Kind { Malformed, TooDeep };
    JsonInputError(Kind kind, const std::string& what) : Error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// True when no array or object in `text` nests deeper than max_depth levels.
// Looks only at brackets outside strings; validity is the parser's business.
bool json_depth_within(std::string_view text, size_t max_depth);

// Throws JsonInputError: TooDeep ("JSON nested deeper than N levels") or
// Malformed ("malformed JSON").
nlohmann::ordered_json parse_bounded_json(std::string_view text, size_t max_depth = MAX_JSON_DEPTH);

// The bytes of a decrypted document, viewed as its JSON text.
inline std::string_view as_text(const std::vector<uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace vesparo
