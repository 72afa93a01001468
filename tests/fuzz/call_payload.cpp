// The signalling payload of an offer or answer as a peer (or the relay) sends it.
// read_call_payload throws nothing but Error; what it reads writes back to a
// payload that reads the same; judge_call_description never throws and says
// Verified only for the signature the key's owner makes over the read fields,
// and never for an unsigned description from a peer that signs its calls.
#include <cstdlib>

#include "call_description.h"
#include "call_signature.h"
#include "error.h"
#include "fuzz_support.h"

using namespace vesparo;

namespace {

const Bytes& seed() {
    return fuzz::fixed_signing_seed();
}
const Bytes& public_key() {
    return fuzz::fixed_signing_public();
}

const std::string SDP = "v=0\r\na=fingerprint:sha-256 4A:AD:B9:B1:3F:82\r\n";

void write_seeds(const fuzz::fs::path& dir) {
    const std::string sig = sign_call_description(seed(), "alice", "bob", "offer", SDP);
    fuzz::write_bytes(dir / "signed", write_call_payload({SDP, "offer", sig}));
    fuzz::write_bytes(dir / "unsigned", write_call_payload({SDP, "offer", std::nullopt}));
    fuzz::write_bytes(dir / "sig_not_a_string",
                      R"({"sdp":"v=0\r\n","type":"offer","sig":[1,{"a":null}]})");
    fuzz::write_bytes(dir / "answer", write_call_payload({SDP, "answer", sig}));
    fuzz::write_bytes(dir / "deep", R"({"sdp":"v","type":"offer","x":[[[[[[[[[[[[]]]]]]]]]]]]})");
}

bool equal(const CallDescriptionPayload& a, const CallDescriptionPayload& b) {
    return a.sdp == b.sdp && a.type == b.type && a.sig == b.sig;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::write_seeds_if_asked(write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CallDescriptionPayload payload;
    try {
        payload = read_call_payload({reinterpret_cast<const char*>(data), size});
    } catch (const Error&) {
        return 0;
    }
    if (!equal(read_call_payload(write_call_payload(payload)), payload))
        std::abort();
    for (const bool signs_calls : {false, true}) {
        const CallPeerTrust peer{public_key(), signs_calls};
        const CallTrust trust = judge_call_description(peer, "alice", "bob", "offer", payload);
        if (trust == CallTrust::Unverified && (signs_calls || payload.sig))
            std::abort(); // a downgrade, or a bad signature let through
        if (trust != CallTrust::Verified)
            continue;
        if (!payload.sig || payload.type != "offer" ||
            *payload.sig != sign_call_description(seed(), "alice", "bob", "offer", payload.sdp))
            std::abort();
    }
    if (judge_call_description({std::nullopt, false}, "alice", "bob", "offer", payload) ==
        CallTrust::Verified)
        std::abort(); // nothing verifies without a key
    return 0;
}
