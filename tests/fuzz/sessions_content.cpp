// The decrypted side of SessionStore::load: the input is the plaintext, sealed
// under the store key. What loads must save and load back equal, and each
// loaded state, however odd its keys, must only ever fail with an Error when
// the ratchet uses it.
#include <cstdlib>

#include "storage_fuzz.h"

using namespace vesparo;

namespace {

const Bytes& store_key() {
    static const Bytes key = derive_vault_key(fuzz::PASSPHRASE, fuzz::SALT).first;
    return key;
}

void write_seeds(const fuzz::fs::path& dir) {
    const SessionMap sessions = fuzz::sample_sessions();
    fuzz::write_bytes(dir / "sessions", fuzz::sessions_plaintext(sessions));
    nlohmann::ordered_json minimal = nlohmann::ordered_json::object();
    minimal["peer"] = {{"root_key", ""}, {"dh_self_priv", "AAAA"}, {"dh_self_pub", ""}};
    fuzz::write_bytes(dir / "minimal_record", minimal.dump());
    nlohmann::ordered_json odd = nlohmann::ordered_json::parse(fuzz::sessions_plaintext(sessions));
    odd["bob"]["send_count"] = -1;
    fuzz::write_bytes(dir / "negative_count", odd.dump());
    odd = nlohmann::ordered_json::parse(fuzz::sessions_plaintext(sessions));
    odd["bob"]["skipped_keys"] = {{"AAAA", 1}};
    fuzz::write_bytes(dir / "short_skipped_entry", odd.dump());
    odd = nlohmann::ordered_json::parse(fuzz::sessions_plaintext(sessions));
    odd["bob"]["skipped_keys"] = 7;
    fuzz::write_bytes(dir / "skipped_not_array", odd.dump());
    fuzz::write_bytes(dir / "empty_object", "{}");
    fuzz::write_bytes(dir / "record_not_object", R"({"bob":[]})");
}

// What the client does with a loaded session: send on it, and read a message
// on its current chain, one step ahead, and on a new chain.
void use_state(const RatchetState& loaded) {
    try {
        RatchetState s = loaded;
        encrypt_message(s, Bytes{'x'});
    } catch (const Error&) {
    }
    std::vector<RatchetHeader> headers;
    const Bytes other(KEY_BYTES, 0x09);
    headers.push_back({{"dh_pub", b64(other)}, {"n", 0}});
    if (loaded.dh_remote_pub) {
        headers.push_back({{"dh_pub", b64(*loaded.dh_remote_pub)}, {"n", loaded.recv_count + 1}});
        headers.push_back({{"dh_pub", b64(*loaded.dh_remote_pub)}, {"n", 0}});
    }
    for (const auto& k : loaded.skipped_keys)
        headers.push_back({{"dh_pub", b64(k.dh_pub)}, {"n", k.n}});
    const Bytes ciphertext(AEAD_MIN_BLOB_BYTES + 1, 0);
    for (const RatchetHeader& h : headers) {
        RatchetState s = loaded;
        try {
            decrypt_message(s, h, ciphertext);
        } catch (const Error&) {
            if (s != loaded)
                std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_fixed_random();
    fuzz::use_cheapest_kdf();
    fuzz::session_store();
    store_key();
    fuzz::write_seeds_if_asked(write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset_random();
    const Bytes blob = aead_encrypt(store_key(), fuzz::to_bytes(data, size));
    fuzz::write_bytes(fuzz::session_store().sessions_path(), fuzz::sessions_file_text(blob));
    const SessionMap loaded = fuzz::session_store().load();
    if (loaded.empty())
        return 0;
    fuzz::session_store().save(loaded);
    if (fuzz::session_store().load() != loaded)
        std::abort(); // a loaded store must survive a save unchanged
    // Only a few sessions, so a large input does not make one execution slow.
    size_t used = 0;
    for (const auto& [peer, state] : loaded) {
        if (++used > 4)
            break;
        use_state(state);
    }
    return 0;
}
