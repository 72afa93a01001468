// SessionStore::load on any sessions file, with the store unlocked by the right
// passphrase. load must never throw; only inputs built from a seed reach the
// decryption, sessions_content covers what lies behind it.
#include <cstdlib>

#include "storage_fuzz.h"

using namespace vesparo;

namespace {

void write_seeds(const fuzz::fs::path& dir) {
    const Bytes key = derive_vault_key(fuzz::PASSPHRASE, fuzz::SALT).first;
    const std::string plaintext = fuzz::sessions_plaintext(fuzz::sample_sessions());
    const Bytes blob = aead_encrypt(key, fuzz::text_bytes(plaintext));
    fuzz::write_bytes(dir / "valid", fuzz::sessions_file_text(blob));
    Bytes flipped = blob;
    flipped[AEAD_NONCE_BYTES] ^= 1;
    fuzz::write_bytes(dir / "ciphertext_flipped", fuzz::sessions_file_text(flipped));
    fuzz::write_bytes(dir / "short_blob",
                      fuzz::sessions_file_text(Bytes(AEAD_MIN_BLOB_BYTES - 1, 0)));
    fuzz::write_bytes(dir / "blob_not_text", R"({"version":1,"blob":[]})");
    fuzz::write_bytes(dir / "bad_base64", R"({"version":1,"blob":"A=AA"})");
    fuzz::write_bytes(dir / "not_object", "null");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_fixed_random();
    fuzz::use_cheapest_kdf();
    fuzz::session_store();
    fuzz::write_seeds_if_asked(write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset_random();
    fuzz::write_bytes(fuzz::session_store().sessions_path(), data, size);
    fuzz::session_store().load(); // catches everything it should; anything else ends the run
    return 0;
}
