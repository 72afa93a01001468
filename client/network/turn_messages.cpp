// "turn_credentials" in both directions: the client's request, the relay's
// answer and the client's strict reader of it.
#include "turn_messages.h"

#include "error.h"

namespace vesparo {

namespace {

// Serves both as the message's "type" value and as the prefix of the error texts.
const char* const TYPE = "turn_credentials";

bool printable_ascii(std::string_view s) {
    // Space is refused too. Bytes from 0x80 up fail either way: as negative values where char is
    // signed, by the upper bound where it is not. An empty string passes, so callers test for that
    // themselves.
    for (const char ch : s)
        if (ch <= 0x20 || ch >= 0x7f)
            return false;
    return true;
}

std::string bounded_string(const nlohmann::ordered_json& m, const char* key, size_t max_bytes) {
    const auto it = m.find(key);
    if (it == m.end() || !it->is_string())
        throw Error(std::string(TYPE) + ": \"" + key + "\" is missing or not a string");
    // Taken by reference, so an oversized value is refused before it is copied. The error names
    // the key but not the value, which keeps credentials out of messages.
    const std::string& s = it->get_ref<const std::string&>();
    if (s.size() > max_bytes || !printable_ascii(s))
        throw Error(std::string(TYPE) + ": \"" + key + "\" is too long or not printable ASCII");
    return s;
}

void check(const TurnCredentials& c) {
    if (c.urls.size() > MAX_TURN_URLS)
        throw Error(std::string(TYPE) + ": more than " + std::to_string(MAX_TURN_URLS) + " urls");
    for (const std::string& url : c.urls)
        if (!is_turn_url(url))
            throw Error(std::string(TYPE) + ": not a TURN URL");
    // No urls is a valid answer, and the remaining fields then carry no meaning and are not
    // examined.
    if (c.urls.empty())
        return;
    if (c.username.empty() || c.username.size() > MAX_TURN_USERNAME_BYTES ||
        !printable_ascii(c.username))
        throw Error(std::string(TYPE) + ": bad username");
    if (c.credential.empty() || c.credential.size() > MAX_TURN_CREDENTIAL_BYTES ||
        !printable_ascii(c.credential))
        throw Error(std::string(TYPE) + ": bad credential");
    if (c.ttl_seconds <= 0 || c.ttl_seconds > MAX_TURN_TTL_SECONDS)
        throw Error(std::string(TYPE) + ": ttl out of range");
}

} // namespace

bool is_turn_url(std::string_view url) {
    const bool scheme = url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0;
    // The host starts at 5 for "turn:" and at 6 for "turns:", so a bare "turn:" of size 5 is
    // refused and "turn:a" passes. Without a colon, npos + 1 wraps to 0, but scheme is false by
    // then.
    const size_t host_at = url.find(':') + 1;
    return scheme && url.size() > host_at && url.size() <= MAX_TURN_URL_BYTES &&
           printable_ascii(url) && url.find('@') == std::string_view::npos;
}

nlohmann::ordered_json make_turn_credentials_request() {
    return nlohmann::ordered_json{{"type", TYPE}};
}

nlohmann::ordered_json make_turn_credentials(const TurnCredentials& c) {
    // The same check runs at the end of read_turn_credentials, so nothing is written here that the
    // reader would refuse.
    check(c);
    return nlohmann::ordered_json{{"type", TYPE},
                                  {"urls", c.urls},
                                  {"username", c.username},
                                  {"credential", c.credential},
                                  {"ttl", c.ttl_seconds}};
}

TurnCredentials read_turn_credentials(const nlohmann::ordered_json& m) {
    if (!m.is_object())
        throw Error(std::string(TYPE) + " is not a JSON object");
    const auto urls = m.find("urls");
    if (urls == m.end() || !urls->is_array())
        throw Error(std::string(TYPE) + ": \"urls\" is missing or not an array");
    // Tested before the loop, so an overlong array is rejected without copying its elements.
    if (urls->size() > MAX_TURN_URLS)
        throw Error(std::string(TYPE) + ": more than " + std::to_string(MAX_TURN_URLS) + " urls");
    TurnCredentials c;
    for (const nlohmann::ordered_json& url : *urls) {
        if (!url.is_string())
            throw Error(std::string(TYPE) + ": a url is not a string");
        c.urls.push_back(url.get<std::string>());
    }
    // Returns before the other fields are looked up, so they may be absent when there are no urls.
    if (c.urls.empty())
        return c;
    c.username = bounded_string(m, "username", MAX_TURN_USERNAME_BYTES);
    c.credential = bounded_string(m, "credential", MAX_TURN_CREDENTIAL_BYTES);
    const auto ttl = m.find("ttl");
    // Accepts 3600 but neither 3600.0 nor "3600".
    if (ttl == m.end() || !ttl->is_number_integer())
        throw Error(std::string(TYPE) + ": \"ttl\" is missing or not an integer");
    // An unsigned value beyond the int64_t range turns negative here, and check then rejects it as
    // out of range.
    c.ttl_seconds = ttl->get<int64_t>();
    // Adds what the steps above leave open: the form of each url, empty strings and the ttl
    // limits.
    check(c);
    return c;
}

} // namespace vesparo
