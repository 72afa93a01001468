#pragma once
// Long-lived key material of a new identity and its two JSON records: the
// private bundle (kept in the vault) and the public registration record (the
// only part ever sent to the relay).
#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

#include "sodium_wrapper.h"

namespace vesparo {

inline constexpr size_t DEFAULT_ONE_TIME_PREKEYS = 100;

// Two independent key pairs; neither is derived from the other.
struct IdentityKeys {
    Bytes ed25519_private; // 32-byte seed
    Bytes ed25519_public;
    Bytes x25519_private;
    Bytes x25519_public;
};

struct SignedPrekey {
    Bytes private_key; // X25519
    Bytes public_key;
    Bytes signature;         // Ed25519 over the 32 raw bytes of public_key
    double created_at = 0.0; // seconds since the Unix epoch
};

struct OneTimePrekey {
    Bytes private_key; // X25519
    Bytes public_key;
};

// {"private_bundle", "public_registration"}; never serialised as a whole.
struct DeviceBootstrap {
    nlohmann::ordered_json private_bundle;
    nlohmann::ordered_json public_registration;
};

// Zeros every string in `bundle` (a private bundle's Base64 keys) and empties it.
void wipe_json_strings(nlohmann::ordered_json& bundle) noexcept;

IdentityKeys generate_identity_keys();
SignedPrekey generate_signed_prekey(const IdentityKeys& identity);
std::vector<OneTimePrekey> generate_one_time_prekeys(size_t count = DEFAULT_ONE_TIME_PREKEYS);

DeviceBootstrap bootstrap_new_device();

// Rebuilds the registration record from a private bundle alone. For a bundle
// made by bootstrap_new_device the result equals the record made with it, byte
// for byte (Ed25519 signing is deterministic). A bundle without
// "one_time_prekeys_public" gives an empty "one_time_prekeys" array.
nlohmann::ordered_json
public_registration_from_bundle(const nlohmann::ordered_json& private_bundle);

} // namespace vesparo
