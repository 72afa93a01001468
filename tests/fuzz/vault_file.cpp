// Vault::unlock on any vault file, with the right passphrase. Every refusal
// must be a vesparo::Error. Only inputs built from a seed reach the decryption;
// vault_content covers what lies behind it.
#include <cstdlib>

#include "storage_fuzz.h"

using namespace vesparo;

namespace {

fuzz::fs::path vault_path() {
    return fuzz::scratch_dir() / "vault.json";
}

void write_seeds(const fuzz::fs::path& dir) {
    // The key comes from the same passphrase and salt that the target later unlocks with, so the
    // "valid" seed gets through the decryption.
    const Bytes key = derive_vault_key(fuzz::PASSPHRASE, fuzz::SALT).first;
    const Bytes blob = aead_encrypt(key, fuzz::text_bytes(fuzz::sample_bundle().dump()));
    fuzz::write_bytes(dir / "valid", fuzz::vault_file_text(fuzz::SALT, blob));

    Bytes flipped = blob;
    // Only the last byte of the blob changes, so the JSON, the base64 and the lengths stay valid
    // and the refusal has to come from the decryption.
    flipped.back() ^= 1;
    fuzz::write_bytes(dir / "tag_flipped", fuzz::vault_file_text(fuzz::SALT, flipped));
    fuzz::write_bytes(dir / "short_salt", fuzz::vault_file_text(Bytes(15, 0x5a), blob));
    fuzz::write_bytes(dir / "short_blob",
                      fuzz::vault_file_text(fuzz::SALT, Bytes(AEAD_MIN_BLOB_BYTES - 1, 0)));
    fuzz::write_bytes(dir / "salt_not_text",
                      R"({"version":1,"kdf":"argon2id","salt":16,"blob":"AAAA"})");
    fuzz::write_bytes(dir / "no_blob",
                      R"({"version":1,"kdf":"argon2id","salt":"WlpaWlpaWlpaWlpaWlpaWg=="})");
    fuzz::write_bytes(dir / "not_object", R"(["salt","blob"])");
    // The brackets balance, so only the nesting of 40 and the missing object are wrong.
    fuzz::write_bytes(dir / "deep", std::string(40, '[') + std::string(40, ']'));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Both calls come before the seeds: they draw random bytes and derive a key, and that key fits
    // only if unlock later runs at the same KDF cost.
    fuzz::use_fixed_random();
    fuzz::use_cheapest_kdf();
    fuzz::write_seeds_if_asked(write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset_random();
    fuzz::write_bytes(vault_path(), data, size);
    try {
        const nlohmann::ordered_json bundle = Vault(vault_path()).unlock(fuzz::PASSPHRASE);
        // A bundle nested too deeply must have been refused by unlock, so getting one here aborts
        // the run.
        if (fuzz::json_depth(bundle) > MAX_JSON_DEPTH)
            std::abort();
    } catch (const Error&) {
    }
    return 0;
}
