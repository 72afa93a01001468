#pragma once
// The connection challenge: the relay sends 32 random bytes, the client signs
// "vesparo-relay-auth-v1" || 0x00 || nonce || user ID (UTF-8) with its identity
// Ed25519 seed, and the relay checks it against the registered public key.
#include <string>

#include "sodium_wrapper.h"

namespace vesparo {

inline constexpr char AUTH_CONTEXT[] = "vesparo-relay-auth-v1";
inline constexpr size_t AUTH_NONCE_BYTES = 32;

Bytes auth_signed_bytes(const Bytes& nonce, const std::string& user_id);

// False for any signature that does not verify, malformed Base64 included.
bool verify_auth_response(const std::string& ed25519_pub_b64, const Bytes& nonce,
                          const std::string& user_id, const std::string& signature_b64);

} // namespace vesparo
