// A call description and its signature from a peer: the input is split at 0x01
// bytes into sender, recipient, type, description and signature.
// verify_call_description never throws, and says Valid exactly when the
// signature is the one the key's owner makes over those fields; whatever
// sign_call_description accepts, verify accepts back.
#include <array>
#include <cstdlib>
#include <vector>

#include "call_signature.h"
#include "fuzz_support.h"

using namespace vesparo;

namespace {

const Bytes& seed() {
    return fuzz::fixed_signing_seed();
}
const Bytes& public_key() {
    return fuzz::fixed_signing_public();
}

constexpr char SEPARATOR = '\x01';

std::array<std::string, 5> split(std::string_view text) {
    std::array<std::string, 5> parts;
    size_t field = 0;
    for (char c : text) {
        if (c == SEPARATOR && field + 1 < parts.size())
            ++field;
        else
            parts[field].push_back(c);
    }
    return parts;
}

std::string join(const std::array<std::string, 5>& parts) {
    std::string out = parts[0];
    for (size_t i = 1; i < parts.size(); ++i)
        out += SEPARATOR + parts[i];
    return out;
}

void write_seeds(const fuzz::fs::path& dir) {
    const std::string sdp = "v=0\r\na=fingerprint:sha-256 4A:AD:B9:B1:3F:82\r\n";
    const std::string sig = sign_call_description(seed(), "alice", "bob", "offer", sdp);
    fuzz::write_bytes(dir / "valid", join({"alice", "bob", "offer", sdp, sig}));
    fuzz::write_bytes(dir / "swapped", join({"bob", "alice", "offer", sdp, sig}));
    fuzz::write_bytes(dir / "bad_base64", join({"alice", "bob", "answer", sdp, "!!"}));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::write_seeds_if_asked(write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [sender, recipient, type, sdp, signature] =
        split({reinterpret_cast<const char*>(data), size});
    const CallSignatureCheck check =
        verify_call_description(public_key(), sender, recipient, type, sdp, signature);
    std::string own;
    try {
        own = sign_call_description(seed(), sender, recipient, type, sdp);
    } catch (const CryptoError&) {
        if (check != CallSignatureCheck::Malformed)
            std::abort(); // fields that cannot be signed were not called malformed
        return 0;
    }
    if ((check == CallSignatureCheck::Valid) != (own == signature))
        std::abort();
    if (verify_call_description(public_key(), sender, recipient, type, sdp, own) !=
        CallSignatureCheck::Valid)
        std::abort();
    return 0;
}
