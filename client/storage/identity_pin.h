#pragma once
// The identity keys a conversation's peer was first seen with ("pinned"), so a
// later change of keys is noticed instead of silently trusted.
#include <cstdint>
#include <optional>

#include "sodium_wrapper.h"

namespace vesparo {

struct PeerIdentityKeys {
    Bytes ed25519_public; // 32 bytes ("identity_ed25519_pubkey", decoded)
    Bytes x25519_public;  // 32 bytes ("identity_pubkey", decoded)

    bool operator==(const PeerIdentityKeys&) const = default;
};

struct IdentityPin {
    PeerIdentityKeys keys; // the pinned keys, trusted until the user accepts others
    // The user compared safety numbers for the pinned keys.
    bool verified = false;
    // Other keys seen since, waiting for accept_new_keys; the newest seen.
    std::optional<PeerIdentityKeys> pending;
    // A call description of the peer's was verified against the pin: from now on
    // an unsigned one is a downgrade and refused. Survives a change of keys.
    bool signs_calls = false;

    bool operator==(const IdentityPin&) const = default;
};

enum class PinResult {
    FirstSeen, // no pin yet: these keys are now pinned
    Same,      // the pinned keys
    Changed,   // other keys: kept as pending, the pin stays and loses its verified mark
};

} // namespace vesparo
