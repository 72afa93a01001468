#pragma once
// Fixed material of the vault and session-store targets: one passphrase and
// salt, and the documents the seeds are made of.
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "input_limits.h"
#include "ratchet.h"
#include "session_persist.h"
#include "vault.h"

namespace vesparo::fuzz {

inline const std::string PASSPHRASE = "correct horse battery staple";
inline const Bytes SALT(KDF_SALT_BYTES, 0x5a);

// Random-looking but repeatable: call after use_fixed_random().
inline nlohmann::ordered_json sample_bundle() {
    nlohmann::ordered_json b = nlohmann::ordered_json::object();
    b["identity_ed25519_private"] = b64(random_bytes(32));
    b["identity_x25519_private"] = b64(random_bytes(32));
    b["signed_prekey_private"] = b64(random_bytes(32));
    b["signed_prekey_public"] = b64(random_bytes(32));
    b["one_time_prekeys_private"] = nlohmann::ordered_json::array({b64(random_bytes(32))});
    b["one_time_prekeys_public"] = nlohmann::ordered_json::array({b64(random_bytes(32))});
    return b;
}

// Two sessions: one that has sent and received, with a cached skipped key, and
// one fresh receiving side.
inline SessionMap sample_sessions() {
    const Bytes root(KEY_BYTES, 0x42);
    auto [prekey_priv, prekey_pub] = generate_x25519_keypair();
    RatchetState alice = init_ratchet_sender(root, prekey_pub);
    RatchetState bob = init_ratchet_receiver(root, prekey_priv, prekey_pub);
    const Bytes text{'h', 'i'};
    auto m0 = encrypt_message(alice, text);
    auto m1 = encrypt_message(alice, text);
    decrypt_message(bob, m1.first, m1.second);
    auto reply = encrypt_message(bob, text);
    decrypt_message(alice, reply.first, reply.second);
    SessionMap sessions;
    sessions.emplace("bob", std::move(alice));
    sessions.emplace("alice", std::move(bob));
    sessions.emplace("carol", init_ratchet_receiver(root, prekey_priv, prekey_pub));
    return sessions;
}

inline std::string sessions_plaintext(const SessionMap& sessions) {
    nlohmann::ordered_json inner = nlohmann::ordered_json::object();
    for (const auto& [peer, state] : sessions)
        inner[peer] = ratchet_state_to_json(state);
    return inner.dump();
}

inline std::string vault_file_text(const Bytes& salt, const Bytes& blob) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["version"] = VAULT_VERSION;
    doc["kdf"] = VAULT_KDF;
    doc["salt"] = b64(salt);
    doc["blob"] = b64(blob);
    return doc.dump();
}

inline std::string sessions_file_text(const Bytes& blob) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["version"] = SESSIONS_VERSION;
    doc["blob"] = b64(blob);
    return doc.dump();
}

inline Bytes text_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// One store in the scratch folder, unlocked with PASSPHRASE, for the process.
inline SessionStore& session_store() {
    static SessionStore s = [] {
        write_bytes(scratch_dir() / "sessions_salt.bin", SALT.data(), SALT.size());
        SessionStore made(scratch_dir() / "sessions.json", scratch_dir() / "sessions_salt.bin");
        made.unlock(PASSPHRASE);
        return made;
    }();
    return s;
}

} // namespace vesparo::fuzz
