/*
 * Parses a frame's text, checks its shape from the outside in, and reports a refusal as a
 * FrameError whose kind says which check failed.
 */
#include "wire_frame.h"

#include "bounded_json.h"

namespace vesparo {

Frame parse_frame(std::string_view text) {
    Frame frame;
    try {
        frame.message = parse_bounded_json(text);
    } catch (const JsonInputError& e) {
        const bool deep = e.kind() == JsonInputError::Kind::TooDeep;
        throw FrameError(deep ? FrameError::Kind::TooDeep : FrameError::Kind::Malformed, e.what());
    }
    if (!frame.message.is_object())
        throw FrameError(FrameError::Kind::NotObject, "a message must be a JSON object");
    auto type = frame.message.find("type");
    if (type == frame.message.end() || !type->is_string())
        throw FrameError(FrameError::Kind::NoType, "missing or non-string \"type\"");
    // A copy: `message` keeps its own "type" member for later readers.
    frame.type = type->get<std::string>();
    return frame;
}

} // namespace vesparo
