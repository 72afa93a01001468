#pragma once
// X3DH key agreement and the Double Ratchet.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sodium_wrapper.h"

namespace vesparo {

inline const std::string INFO_X3DH = "Lumetra_X3DH_v1";
inline const std::string INFO_RATCHET = "Lumetra_Ratchet_v1";
inline constexpr uint64_t MAX_SKIP = 1000;

struct SkippedKey {
    Bytes dh_pub;   // the peer ratchet public key of the chain
    uint64_t n = 0; // message number on that chain
    Bytes message_key;
    bool operator==(const SkippedKey&) const = default;
};

struct RatchetState {
    Bytes root_key;
    Bytes dh_self_priv;
    Bytes dh_self_pub;
    std::optional<Bytes> dh_remote_pub;
    std::optional<Bytes> send_chain_key;
    std::optional<Bytes> recv_chain_key;
    uint64_t send_count = 0;
    uint64_t recv_count = 0;
    // Insertion order is kept: the session store writes entries in cache order.
    std::vector<SkippedKey> skipped_keys;

    // Secrets are overwritten with zeros when a state is dropped or assigned over.
    RatchetState() = default;
    RatchetState(const RatchetState&) = default;
    RatchetState(RatchetState&&) noexcept = default;
    RatchetState& operator=(const RatchetState& other);
    RatchetState& operator=(RatchetState&& other) noexcept;
    ~RatchetState();
    // Zeros every key and empties the state.
    void wipe() noexcept;

    bool operator==(const RatchetState&) const = default;
};

// {"dh_pub": <44-char Base64>, "n": <integer>}, in that order.
using RatchetHeader = nlohmann::ordered_json;

Bytes x3dh_initiate(const Bytes& my_identity_priv, const Bytes& my_ephemeral_priv,
                    const Bytes& their_identity_pub, const Bytes& their_signed_prekey_pub,
                    const std::optional<Bytes>& their_one_time_prekey_pub = std::nullopt);
Bytes x3dh_respond(const Bytes& my_identity_priv, const Bytes& my_signed_prekey_priv,
                   const std::optional<Bytes>& my_one_time_prekey_priv,
                   const Bytes& their_identity_pub, const Bytes& their_ephemeral_pub);

RatchetState init_ratchet_sender(const Bytes& root_key, const Bytes& their_signed_prekey_pub);
RatchetState init_ratchet_receiver(const Bytes& root_key, const Bytes& my_signed_prekey_priv,
                                   const Bytes& my_signed_prekey_pub);

// With `binding_key`, also gives the message's header binding key (header_binding_key).
std::pair<RatchetHeader, Bytes> encrypt_message(RatchetState& state, const Bytes& plaintext,
                                                Bytes* binding_key = nullptr);
// All-or-nothing: `state` changes only when the AEAD check succeeds.
Bytes decrypt_message(RatchetState& state, const RatchetHeader& header, const Bytes& ciphertext,
                      Bytes* binding_key = nullptr);

// The associated data covers only "dh_pub:n"; envelope header members added
// beside the ratchet header are bound to the message by a tag under a key that
// only this message's two ends can derive from its message key. A peer that
// ignores those members decrypts as before.
inline const std::string INFO_HEADER_BINDING = "Vesparo_HeaderBinding_v1";
Bytes header_binding_key(const Bytes& message_key);
// The tag over one header member's name and value.
Bytes header_binding_tag(const Bytes& binding_key, const std::string& name,
                         const std::string& value);
bool header_binding_matches(const Bytes& binding_key, const std::string& name,
                            const std::string& value, const Bytes& tag);

std::pair<Bytes, Bytes> _kdf_root(const Bytes& root_key, const Bytes& dh_output);
std::pair<Bytes, Bytes> _kdf_chain(const Bytes& chain_key);
void _skip_message_keys(RatchetState& state, uint64_t until);

// "dh_pub:n" as the associated data of a message.
Bytes ratchet_associated_data(const std::string& dh_pub_text, uint64_t n);

} // namespace vesparo
