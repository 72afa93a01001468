#pragma once
// Proof of identity towards the relay: after "hello" for a registered user the
// relay sends a 32-byte nonce, and the client signs a fixed context string, the
// nonce and its user ID with the identity Ed25519 key.
#include <string>

#include "sodium_wrapper.h"

namespace vesparo {

inline constexpr char RELAY_AUTH_CONTEXT[] = "vesparo-relay-auth-v1";
inline constexpr size_t RELAY_AUTH_NONCE_BYTES = 32;

// ASCII context, one zero byte, the 32 nonce bytes, then the user ID in UTF-8.
Bytes relay_auth_message(const Bytes& nonce, const std::string& user_id);

// The Ed25519 signature over relay_auth_message, made with the identity seed.
Bytes sign_relay_auth(const Bytes& identity_ed25519_seed, const Bytes& nonce,
                      const std::string& user_id);

} // namespace vesparo
