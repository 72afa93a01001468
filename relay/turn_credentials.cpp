/*
 * Loads the secret shared with the TURN server from a file and derives time-limited logins from
 * it. Loading throws an Error that names the file and the reason. Issuing keeps no state: it joins
 * an expiry time and a bounded form of the user ID into the username, then signs exactly that
 * string.
 */
#include "turn_credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>

#include "sodium_wrapper.h"
#include "unique_fd.h"

namespace vesparo {

namespace {

// User IDs up to this long, of these characters only, go into the username as they are.
constexpr size_t MAX_PLAIN_USER_BYTES = 64;

bool plain_ascii(const std::string& s) {
    // A colon fails this test, so a plain ID can't add a second separator to the "<expiry>:<user>"
    // username.
    for (const char ch : s) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                        (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.';
        if (!ok)
            return false;
    }
    return !s.empty() && s.size() <= MAX_PLAIN_USER_BYTES;
}

} // namespace

std::string read_turn_secret(const std::string& path) {
    const std::string what = "--turn-secret-file " + path + ": ";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        throw Error(what + std::strerror(errno));
    struct stat st {};
    // Checking the open descriptor, not the path, makes type, mode and size those of the file read
    // below, even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw Error(what + "not a regular file");
    if (st.st_mode & S_IROTH)
        throw Error(what + "readable by everyone; make it private (chmod o-r)");
    if (st.st_size > static_cast<off_t>(MAX_TURN_SECRET_BYTES))
        throw Error(what + "larger than " + std::to_string(MAX_TURN_SECRET_BYTES) + " bytes");
    // The one spare byte reveals a file that grew after fstat: reading 4097 bytes means it is over
    // the limit.
    std::string secret(MAX_TURN_SECRET_BYTES + 1, '\0');
    size_t got = 0;
    while (got < secret.size()) {
        const ssize_t n = ::read(fd.get(), secret.data() + got, secret.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Error(what + std::strerror(errno));
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got > MAX_TURN_SECRET_BYTES)
        throw Error(what + "larger than " + std::to_string(MAX_TURN_SECRET_BYTES) + " bytes");
    // A final line break left in the key would change the HMAC. Leading and inner blanks stay.
    while (got > 0 && std::strchr(" \t\r\n", secret[got - 1]) != nullptr)
        --got;
    secret.resize(got);
    if (secret.empty())
        throw Error(what + "empty");
    return secret;
}

std::string turn_user_name(const std::string& user_id) {
    if (plain_ascii(user_id))
        return user_id;
    // 16 bytes give 32 hex digits, so with the "h" the name has 33 characters whatever the ID's
    // length.
    unsigned char hash[16];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(user_id.data()),
                       user_id.size(), nullptr, 0);
    static const char* const hex = "0123456789abcdef";
    std::string out = "h";
    for (const unsigned char b : hash) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

TurnCredentials issue_turn_credentials(const TurnConfig& config, const std::string& user_id,
                                       int64_t now_unix) {
    TurnCredentials c;
    if (!config.enabled())
        return c;
    c.urls = config.urls;
    c.ttl_seconds = TURN_CREDENTIAL_TTL_SECONDS;
    // With now_unix 1000 and user "alice" this is "44200:alice".
    c.username =
        std::to_string(now_unix + TURN_CREDENTIAL_TTL_SECONDS) + ":" + turn_user_name(user_id);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    if (!HMAC(EVP_sha1(), config.secret.data(), static_cast<int>(config.secret.size()),
              reinterpret_cast<const unsigned char*>(c.username.data()), c.username.size(), mac,
              &mac_len))
        throw Error("HMAC-SHA1 failed");
    // SHA-1 fills 20 of the buffer's bytes; mac_len keeps the rest out.
    c.credential = b64(mac, mac_len);
    sodium_memzero(mac, sizeof mac);
    return c;
}

} // namespace vesparo
