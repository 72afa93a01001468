/*
 * Builds the bytes a client signs to prove who it is and checks a signature over them; signer and
 * verifier must agree on every byte, so a changed layout makes existing clients fail.
 */
#include "relay_auth.h"

#include <cstring>

namespace vesparo {

Bytes auth_signed_bytes(const Bytes& nonce, const std::string& user_id) {
    Bytes msg(AUTH_CONTEXT, AUTH_CONTEXT + std::strlen(AUTH_CONTEXT));
    msg.push_back(0);
    msg.insert(msg.end(), nonce.begin(), nonce.end());
    msg.insert(msg.end(), user_id.begin(), user_id.end());
    return msg;
}

bool verify_auth_response(const std::string& ed25519_pub_b64, const Bytes& nonce,
                          const std::string& user_id, const std::string& signature_b64) {
    Bytes pub;
    Bytes sig;
    try {
        pub = unb64(ed25519_pub_b64);
        sig = unb64(signature_b64);
    } catch (const Error&) {
        return false; // not Base64: simply not a valid signature
    }
    // Valid Base64 can still decode to the wrong length.
    if (pub.size() != KEY_BYTES || sig.size() != SIGNATURE_BYTES)
        return false;
    return verify(pub, auth_signed_bytes(nonce, user_id), sig);
}

} // namespace vesparo
