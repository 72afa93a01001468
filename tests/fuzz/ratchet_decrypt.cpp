// decrypt_message on a fixed receiving state. Input: the ratchet header's JSON
// text, a NUL byte, then the raw ciphertext. A refused message must leave the
// state exactly as it was; an accepted one must not be accepted twice.
#include <algorithm>
#include <cstdlib>

#include "bounded_json.h"
#include "fuzz_support.h"
#include "ratchet.h"

using namespace vesparo;

namespace {

struct Sent {
    RatchetHeader header;
    Bytes ciphertext;
};

struct Fixture {
    RatchetState receiver;
    std::vector<Sent> sent; // messages 0..4 of the sender's first chain
};

// Sender's messages 0..4; the receiver has read 2 and 3, so 0 and 1 wait in its
// skipped-key cache and 4 is next on its chain. Built from the fixed random
// stream, so it is the same in every run.
Fixture make_fixture() {
    fuzz::reset_random();
    const Bytes root(KEY_BYTES, 0x42);
    auto [prekey_priv, prekey_pub] = generate_x25519_keypair();
    RatchetState sender = init_ratchet_sender(root, prekey_pub);
    Fixture f{init_ratchet_receiver(root, prekey_priv, prekey_pub), {}};
    for (int i = 0; i < 5; ++i) {
        const std::string text = "message " + std::to_string(i);
        auto [header, ciphertext] = encrypt_message(sender, Bytes(text.begin(), text.end()));
        f.sent.push_back({std::move(header), std::move(ciphertext)});
    }
    for (int i : {2, 3})
        decrypt_message(f.receiver, f.sent[i].header, f.sent[i].ciphertext);
    return f;
}

const Fixture& fixture() {
    static const Fixture f = make_fixture();
    return f;
}

std::string input_of(const RatchetHeader& header, const Bytes& ciphertext) {
    std::string out = header.dump();
    out.push_back('\0');
    out.append(ciphertext.begin(), ciphertext.end());
    return out;
}

void write_seeds(const fuzz::fs::path& dir) {
    const Fixture& f = fixture();
    for (int i : {0, 1, 4})
        fuzz::write_bytes(dir / ("valid_" + std::to_string(i)),
                          input_of(f.sent[i].header, f.sent[i].ciphertext));
    fuzz::write_bytes(dir / "replayed_3", input_of(f.sent[3].header, f.sent[3].ciphertext));

    RatchetHeader far = f.sent[4].header;
    far["n"] = 4 + MAX_SKIP + 1;
    fuzz::write_bytes(dir / "too_far_ahead", input_of(far, f.sent[4].ciphertext));

    RatchetHeader wrong_n = f.sent[1].header;
    wrong_n["n"] = 7;
    fuzz::write_bytes(dir / "wrong_n", input_of(wrong_n, f.sent[1].ciphertext));

    Bytes cut = f.sent[4].ciphertext;
    cut.resize(AEAD_MIN_BLOB_BYTES - 1);
    fuzz::write_bytes(dir / "short_ciphertext", input_of(f.sent[4].header, cut));

    RatchetHeader new_chain = f.sent[0].header;
    new_chain["dh_pub"] = b64(Bytes(KEY_BYTES, 0x09));
    fuzz::write_bytes(dir / "new_chain", input_of(new_chain, f.sent[0].ciphertext));

    RatchetHeader text_n = f.sent[0].header;
    text_n["n"] = "0";
    fuzz::write_bytes(dir / "n_as_text", input_of(text_n, f.sent[0].ciphertext));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_fixed_random();
    fixture();
    fuzz::write_seeds_if_asked(write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto* begin = reinterpret_cast<const char*>(data);
    const auto* end = begin + size;
    const auto* split = std::find(begin, end, '\0');
    RatchetHeader header;
    try {
        header = parse_bounded_json(std::string_view(begin, size_t(split - begin)));
    } catch (const JsonInputError&) {
        return 0;
    }
    const Bytes ciphertext(split == end ? end : split + 1, end);

    fuzz::reset_random();
    const RatchetState& before = fixture().receiver;
    RatchetState state = before;
    try {
        decrypt_message(state, header, ciphertext);
    } catch (const CryptoError&) {
        if (state != before)
            std::abort(); // a refused message changed the session
        return 0;
    }
    if (state == before)
        std::abort(); // an accepted message must use up its key
    const RatchetState after = state;
    try {
        decrypt_message(state, header, ciphertext);
    } catch (const CryptoError&) {
        if (state != after)
            std::abort();
        return 0;
    }
    std::abort(); // the same message was accepted twice
}
