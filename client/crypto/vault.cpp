/*
 * Keeps a JSON bundle encrypted in a file, under a key that Argon2id derives from a passphrase.
 * The salt is stored in the clear next to the encrypted blob, so unlocking first reads the salt,
 * derives the key again and then decrypts. A second file beside the vault can hold that key
 * wrapped by the platform keystore, which allows unlocking without the passphrase. Derived keys
 * and decrypted buffers are wiped when their scope ends.
 */
#include "vault.h"

#include <iostream>
#include <system_error>

#include "atomic_file.h"
#include "bounded_json.h"
#include "json_errors.h"

namespace vesparo {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

const char* const NO_VAULT = "no vault found on this device";
// One message for both causes, since a failed authentication tag cannot tell a wrong key from
// altered data.
const char* const WRONG_PASSPHRASE = "wrong passphrase or corrupted vault";

struct VaultFile {
    Bytes salt;
    Bytes blob;
};

// Missing file, bad JSON, missing members and bad Base64 are plain errors.
VaultFile read_vault_file(const fs::path& path) {
    const std::string text = read_file(path);
    return with_json_errors([&] {
        const ordered_json doc = parse_bounded_json(text);
        VaultFile f;
        // The salt's length is not checked here; derive_vault_key refuses one that is not 16
        // bytes.
        f.salt = unb64(doc.at("salt").get_ref<const std::string&>());
        f.blob = unb64(doc.at("blob").get_ref<const std::string&>());
        return f;
    });
}

// Takes the buffer by non-const reference so that the caller's own plaintext is wiped, also when
// parsing throws.
ordered_json parse_bundle(Bytes& plaintext) {
    WipeOnExit wipe(plaintext);
    return with_json_errors([&] { return parse_bounded_json(as_text(plaintext)); });
}

} // namespace

// Puts the file in the same directory: "vault.json" gives "vault_remember.bin".
fs::path remember_path_for(const fs::path& path) {
    return path.parent_path() / (path.stem().string() + "_remember.bin");
}

Vault::Vault(fs::path path) : path_(std::move(path)) {}

void Vault::create(std::string_view passphrase, const ordered_json& private_bundle) {
    // No salt is passed, so each vault gets a fresh random one.
    auto [key, salt] = derive_vault_key(passphrase);
    WipeOnExit wipe_key(key);
    create_with_key(key, salt, private_bundle);
}

// The salt must be the one the key was derived from. It is stored only for later unlocks, and a
// different one would make the passphrase yield another key.
void Vault::create_with_key(const Bytes& key, const Bytes& salt,
                            const ordered_json& private_bundle) {
    std::string text = with_json_errors([&] { return private_bundle.dump(); });
    Bytes plaintext(text.begin(), text.end());
    secure_wipe(text);
    WipeOnExit wipe_plaintext(plaintext);

    ordered_json doc = ordered_json::object();
    doc["version"] = VAULT_VERSION;
    doc["kdf"] = VAULT_KDF;
    doc["salt"] = b64(salt);
    // Encrypted without associated data, and both decrypting paths below must keep leaving it out
    // as well.
    doc["blob"] = b64(aead_encrypt(key, plaintext));
    write_file_atomic(path_, doc.dump(), FilePermissions::OwnerOnly);
}

ordered_json Vault::unlock(std::string_view passphrase) {
    auto [key, salt] = derive_vault_key(passphrase, this->salt());
    WipeOnExit wipe_key(key);
    return unlock_with_key(key);
}

Bytes Vault::salt() const {
    if (!exists())
        throw VaultError(NO_VAULT);
    return read_vault_file(path_).salt;
}

ordered_json Vault::unlock_with_key(const Bytes& key) {
    if (!exists())
        throw VaultError(NO_VAULT);
    const VaultFile file = read_vault_file(path_);
    Bytes plaintext;
    // Only decryption is translated into the passphrase message. An unreadable or malformed vault
    // file fails above, outside this try, and keeps its own error.
    try {
        plaintext = aead_decrypt(key, file.blob);
    } catch (const Error&) {
        throw VaultError(WRONG_PASSPHRASE);
    }
    return parse_bundle(plaintext);
}

bool Vault::exists() const {
    return file_exists(path_);
}

fs::path Vault::_remember_path() const {
    return remember_path_for(path_);
}

void Vault::save_remember_me(std::string_view passphrase, const std::string& platform) {
    // Derives with the stored salt to arrive at the vault's key. The key is what gets wrapped and
    // saved, not the passphrase.
    auto [key, salt] = derive_vault_key(passphrase, read_vault_file(path_).salt);
    WipeOnExit wipe_key(key);
    save_remember_me_key(key, platform);
}

void Vault::save_remember_me_key(const Bytes& key, const std::string& platform) {
    const Bytes wrapped = wrap_vault_key_with_platform_keystore(key, platform);
    write_file_atomic(_remember_path(), wrapped);
}

// Needs both the wrapped key and the vault file. Failures while unwrapping, reading, decrypting or
// parsing are logged and returned as an empty result, so the caller can ask for the passphrase
// instead.
std::optional<ordered_json> Vault::try_auto_unlock(const std::string& platform) {
    const fs::path blob_path = _remember_path();
    if (!file_exists(blob_path) || !exists())
        return std::nullopt;
    try {
        const std::string wrapped_text = read_file(blob_path);
        Bytes key = unwrap_vault_key_with_platform_keystore(
            Bytes(wrapped_text.begin(), wrapped_text.end()), platform);
        WipeOnExit wipe_key(key);
        const VaultFile file = read_vault_file(path_);
        Bytes plaintext = aead_decrypt(key, file.blob);
        return parse_bundle(plaintext);
    } catch (const std::exception& e) {
        std::cout << "[vault] auto-unlock failed, falling back to manual login: " << e.what()
                  << std::endl;
        return std::nullopt;
    }
}

bool Vault::has_remember_me() const {
    return file_exists(_remember_path());
}

void Vault::clear_remember_me() {
    std::error_code ec;
    // Removing a file that does not exist leaves ec clear, so clearing twice is no error. Other
    // failures throw, because the wrapped key would still be on disk.
    fs::remove(_remember_path(), ec);
    if (ec)
        throw Error("cannot remove " + _remember_path().string() + ": " + ec.message());
}

} // namespace vesparo
