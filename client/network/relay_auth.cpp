/*
 * Builds the byte string a client signs to prove its identity to the relay, and signs it with the
 * Ed25519 seed.
 */
#include "relay_auth.h"

#include <cstring>

namespace vesparo {

Bytes relay_auth_message(const Bytes& nonce, const std::string& user_id) {
    if (nonce.size() != RELAY_AUTH_NONCE_BYTES)
        throw Error("relay challenge nonce must be 32 bytes");
    const size_t context_len = std::strlen(RELAY_AUTH_CONTEXT);
    // The context is 21 bytes, so the nonce starts at offset 22 and the user ID at 54: a 5-byte ID
    // gives 59 bytes.
    Bytes message(context_len + 1 + nonce.size() + user_id.size());
    std::memcpy(message.data(), RELAY_AUTH_CONTEXT, context_len);
    message[context_len] = 0;
    std::memcpy(message.data() + context_len + 1, nonce.data(), nonce.size());
    if (!user_id.empty())
        std::memcpy(message.data() + context_len + 1 + nonce.size(), user_id.data(),
                    user_id.size());
    return message;
}

Bytes sign_relay_auth(const Bytes& identity_ed25519_seed, const Bytes& nonce,
                      const std::string& user_id) {
    return sign(identity_ed25519_seed, relay_auth_message(nonce, user_id));
}

} // namespace vesparo
