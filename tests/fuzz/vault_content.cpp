// The decrypted side of Vault::unlock: the input is the bundle's plaintext,
// sealed under the right key into a well-formed vault file, so every execution
// reaches the JSON reader behind the decryption.
#include <cstdlib>

#include "storage_fuzz.h"

using namespace vesparo;

namespace {

fuzz::fs::path vault_path() {
    return fuzz::scratch_dir() / "vault.json";
}

const Bytes& vault_key() {
    static const Bytes key = derive_vault_key(fuzz::PASSPHRASE, fuzz::SALT).first;
    return key;
}

void write_seeds(const fuzz::fs::path& dir) {
    const std::string bundle = fuzz::sample_bundle().dump();
    fuzz::write_bytes(dir / "bundle", bundle);
    fuzz::write_bytes(dir / "truncated", bundle.substr(0, bundle.size() / 2));
    fuzz::write_bytes(dir / "empty_object", "{}");
    fuzz::write_bytes(dir / "array", R"([1,2.5,"x",null,true])");
    fuzz::write_bytes(dir / "bad_utf8", "{\"k\":\"\xc3\x28\"}");
    fuzz::write_bytes(dir / "lone_surrogate", R"({"k":"\ud800"})");
    fuzz::write_bytes(dir / "deep", std::string(33, '[') + std::string(33, ']'));
    fuzz::write_bytes(dir / "at_depth_limit", std::string(32, '[') + std::string(32, ']'));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_fixed_random();
    fuzz::use_cheapest_kdf();
    vault_key();
    fuzz::write_seeds_if_asked(write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset_random();
    const Bytes blob = aead_encrypt(vault_key(), fuzz::to_bytes(data, size));
    fuzz::write_bytes(vault_path(), fuzz::vault_file_text(fuzz::SALT, blob));
    try {
        const nlohmann::ordered_json bundle = Vault(vault_path()).unlock(fuzz::PASSPHRASE);
        if (fuzz::json_depth(bundle) > MAX_JSON_DEPTH)
            std::abort();
        bundle.dump(); // what the client does when it saves the bundle again
    } catch (const Error&) {
    }
    return 0;
}
