#pragma once
// A first message (X3DH) as the relay would hand it over: from `sender_id`
// under the identity keys of `sender`, to `recipient`, the owner of
// `registration` (its signed prekey; no one-time prekey). Tests hand it to a
// session to present other identity keys under a known user ID.
#include <string>

#include "keygen.h"
#include "messages.h"
#include "ratchet.h"

namespace vesparo::test {

inline Envelope first_message(const DeviceBootstrap& sender, const std::string& sender_id,
                              const Json& registration, const std::string& text,
                              const std::string& recipient = "alice") {
    const Bytes identity_priv =
        unb64(sender.private_bundle.at("identity_x25519_private").get<std::string>());
    const Bytes signed_prekey = unb64(registration.at("signed_prekey").get<std::string>());
    auto [eph_priv, eph_pub] = generate_x25519_keypair();
    const Bytes root = x3dh_initiate(identity_priv, eph_priv,
                                     unb64(registration.at("identity_pubkey").get<std::string>()),
                                     signed_prekey, std::nullopt);
    RatchetState state = init_ratchet_sender(root, signed_prekey);
    auto [header, ct] = encrypt_message(state, Bytes(text.begin(), text.end()));
    X3dhInit init{b64(eph_pub), sender.public_registration.at("identity_pubkey"), std::nullopt,
                  "dev"};
    init.sender_identity_ed25519_pub = sender.public_registration.at("identity_ed25519_pubkey");
    const OutgoingEnvelope out{sender_id,    recipient, "dev-" + sender_id, b64(ct),
                               Json(header), init,      std::nullopt};
    return read_envelope(make_envelope(out));
}

} // namespace vesparo::test
