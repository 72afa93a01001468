#pragma once
// Passphrase-protected file holding one user's private bundle.
//
// File: {"version":1,"kdf":"argon2id","salt":<b64>,"blob":<b64>} on one line,
// no line end, mode 0600. The blob is aead_encrypt of the bundle's JSON text
// under derive_vault_key(passphrase, salt). The remember-me blob beside it holds
// the same key wrapped by the platform key store.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform_keystore.h"
#include "vault_error.h"

namespace vesparo {

inline constexpr int VAULT_VERSION = 1;
inline const std::string VAULT_KDF = "argon2id";

// Keeps no key, bundle or open file between calls.
class Vault {
public:
    explicit Vault(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    // Replaces any existing vault at path() with a fresh salt and key.
    void create(std::string_view passphrase, const nlohmann::ordered_json& private_bundle);
    // VaultError "no vault found on this device" without a file, "wrong passphrase
    // or corrupted vault" when decryption fails; a malformed file gives the plain
    // error of the parser or Base64 decoder.
    nlohmann::ordered_json unlock(std::string_view passphrase);
    bool exists() const;

    // The same steps with the key derived elsewhere (derive_vault_key of the
    // passphrase and salt), so the caller decides where the derivation runs.
    // salt() reads the file's salt: errors as unlock() before decryption.
    Bytes salt() const;
    void create_with_key(const Bytes& key, const Bytes& salt,
                         const nlohmann::ordered_json& private_bundle);
    nlohmann::ordered_json unlock_with_key(const Bytes& key);
    // Wraps this key, which must have opened the vault.
    void save_remember_me_key(const Bytes& key, const std::string& platform);

    std::filesystem::path _remember_path() const;
    // Does not test the passphrase: call it right after a successful unlock.
    void save_remember_me(std::string_view passphrase, const std::string& platform);
    // Absent when either file is missing (silently) or anything fails (logged).
    std::optional<nlohmann::ordered_json> try_auto_unlock(const std::string& platform);
    bool has_remember_me() const;
    void clear_remember_me();

private:
    std::filesystem::path path_;
};

// "<dir>/<name without last extension>_remember.bin"; shared with the session store.
std::filesystem::path remember_path_for(const std::filesystem::path& path);

} // namespace vesparo
