/*
 * Turns loosely typed JSON into checked C++ values and reports a bad field by name in a
 * RequestError. The required_ readers go through field() for presence and then check the type; the
 * optional_ readers treat an absent key and an explicit null alike. Readers that return a
 * reference point into the message, which must outlive the result.
 */
#include "request_fields.h"

#include <limits>

#include "relay_limits.h"
#include "sodium_wrapper.h"

namespace vesparo {

namespace {

const ojson& field(const ojson& msg, const char* key) {
    auto it = msg.find(key);
    if (it == msg.end())
        throw RequestError(std::string("missing \"") + key + "\"");
    return *it;
}

std::string checked_string(const ojson& v, const char* key, size_t max_bytes) {
    if (!v.is_string())
        throw RequestError(std::string("\"") + key + "\" must be a string");
    const auto& s = v.get_ref<const std::string&>();
    // The size is counted in bytes, not characters.
    if (max_bytes > 0 && (s.empty() || s.size() > max_bytes))
        throw RequestError(std::string("\"") + key + "\" must be 1 to " +
                           std::to_string(max_bytes) + " bytes long");
    return s;
}

} // namespace

std::string required_string(const ojson& msg, const char* key, size_t max_bytes) {
    return checked_string(field(msg, key), key, max_bytes);
}

std::optional<std::string> optional_string(const ojson& msg, const char* key, size_t max_bytes) {
    auto it = msg.find(key);
    if (it == msg.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw RequestError(std::string("\"") + key + "\" must be a string");
    const auto& s = it->get_ref<const std::string&>();
    // Unlike a required string with a limit, an empty string is accepted here.
    if (s.size() > max_bytes)
        throw RequestError(std::string("\"") + key + "\" must be at most " +
                           std::to_string(max_bytes) + " bytes long");
    return s;
}

bool optional_bool(const ojson& msg, const char* key, bool fallback) {
    auto it = msg.find(key);
    if (it == msg.end() || it->is_null())
        return fallback;
    if (!it->is_boolean())
        throw RequestError(std::string("\"") + key + "\" must be a boolean");
    return it->get<bool>();
}

int64_t required_group_id(const ojson& msg, const char* key) {
    const auto& v = field(msg, key);
    const std::string bad = std::string("\"") + key + "\" must be a group ID";
    if (v.is_number_integer()) {
        // An unsigned value above the int64_t maximum turns negative in this conversion, so the
        // check below rejects it too.
        const int64_t id = v.get<int64_t>();
        if (id <= 0)
            throw RequestError(bad);
        return id;
    }
    const std::string text = checked_string(v, key, MAX_GROUP_ID_DIGITS);
    int64_t id = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            throw RequestError(bad);
        const int digit = ch - '0';
        // Tests before multiplying, so id cannot overflow. With id 922337203685477580, a next
        // digit of 7 gives exactly the maximum and passes, while 8 is refused.
        if (id > (std::numeric_limits<int64_t>::max() - digit) / 10)
            throw RequestError(bad);
        id = id * 10 + digit;
    }
    // Catches "0" and "000"; leading zeros are otherwise accepted, so "007" is 7.
    if (id <= 0)
        throw RequestError(bad);
    return id;
}

const ojson& required_object(const ojson& msg, const char* key) {
    const auto& v = field(msg, key);
    if (!v.is_object())
        throw RequestError(std::string("\"") + key + "\" must be an object");
    return v;
}

const ojson& required_array(const ojson& msg, const char* key) {
    const auto& v = field(msg, key);
    if (!v.is_array())
        throw RequestError(std::string("\"") + key + "\" must be an array");
    return v;
}

std::string required_b64(const ojson& msg, const char* key, size_t bytes) {
    // A generous cap that bounds the decoding work: for 32 bytes it allows 128 characters, where
    // padded Base64 needs 44.
    std::string text = required_string(msg, key, 4 * bytes);
    Bytes raw;
    try {
        raw = unb64(text);
    } catch (const Error&) {
        // Rethrown as RequestError so that the client learns which field was wrong.
        throw RequestError(std::string("\"") + key + "\" is not valid Base64");
    }
    if (raw.size() != bytes)
        throw RequestError(std::string("\"") + key + "\" must hold " + std::to_string(bytes) +
                           " bytes");
    return text;
}

} // namespace vesparo
