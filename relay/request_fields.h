#pragma once
// Reading fields out of a client request. A missing key or a value of the wrong
// JSON type raises RequestError, whose message becomes the "error" reason.
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "error.h"

namespace vesparo {

using ojson = nlohmann::ordered_json;

class RequestError : public Error {
public:
    using Error::Error;
};

// A required string of 1..max_bytes bytes (max_bytes 0: any length, empty allowed).
std::string required_string(const ojson& msg, const char* key, size_t max_bytes = 0);
std::optional<std::string> optional_string(const ojson& msg, const char* key, size_t max_bytes);
bool optional_bool(const ojson& msg, const char* key, bool fallback);
const ojson& required_object(const ojson& msg, const char* key);
const ojson& required_array(const ojson& msg, const char* key);
// A group's ID, given as a JSON integer or as its decimal text; positive.
int64_t required_group_id(const ojson& msg, const char* key);
// Base64 text of exactly `bytes` bytes; returns the text unchanged.
std::string required_b64(const ojson& msg, const char* key, size_t bytes);

} // namespace vesparo
