#pragma once
// The one reader of incoming frames, shared by the client and the relay: a
// frame is a JSON object with a string "type", nested no deeper than
// MAX_JSON_DEPTH. Everything else is refused with the reason why.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"

namespace vesparo {

class FrameError : public Error {
public:
    enum class Kind { Malformed, TooDeep, NotObject, NoType };
    FrameError(Kind kind, const std::string& reason) : Error(reason), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

struct Frame {
    nlohmann::ordered_json message;
    std::string type;
};

Frame parse_frame(std::string_view text);

} // namespace vesparo
