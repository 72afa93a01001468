// The signalling payload of an offer or answer, and the verdict on one that
// arrived: verified by the pinned key, unverified when unsigned by a peer that
// never signed, refused for a bad signature or a downgrade.
#include <gtest/gtest.h>

#include "call_description.h"
#include "call_signature.h"
#include "sdp_fingerprint.h"
#include "test_util.h"

namespace vesparo::test {
namespace {

// The fingerprint line is the part that with_other_fingerprint replaces in the verdict table, so
// the text needs one.
const std::string SDP = "v=0\r\n"
                        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                        "a=fingerprint:sha-256 "
                        "4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:3F:8C:"
                        "9A:2F:F6:A1:33:B6:8E:7F:1A:52\r\n";

TEST(CallPayload, KeepsSdpAndTypeFirstAndAddsTheSignatureAfter) {
    // The comparison is with exact text, so member order counts. A missing signature leaves the
    // member out instead of writing null.
    EXPECT_EQ(write_call_payload({"v=0\r\n", "offer", std::nullopt}),
              R"({"sdp":"v=0\r\n","type":"offer"})");
    EXPECT_EQ(write_call_payload({"v=0\r\n", "answer", "c2ln"}),
              R"({"sdp":"v=0\r\n","type":"answer","sig":"c2ln"})");

    struct Case {
        const char* name;
        std::string text;
        // A sig of the wrong type reads as an empty string, not as absent. The verdict table needs
        // this difference: an empty signature is refused, while an absent one from the same peer
        // would only be unverified.
        std::optional<std::string> sig;
    };
    const std::vector<Case> readable = {
        {"unsigned", R"({"sdp":"v=0\r\n","type":"offer"})", std::nullopt},
        {"signed", R"({"sdp":"v=0\r\n","type":"offer","sig":"c2ln"})", "c2ln"},
        {"members in another order", R"({"sig":"c2ln","type":"offer","sdp":"v=0\r\n"})", "c2ln"},
        {"unknown members ignored", R"({"sdp":"v=0\r\n","type":"offer","x":[1]})", std::nullopt},
        {"sig not a string", R"({"sdp":"v=0\r\n","type":"offer","sig":7})", ""},
        {"sig null", R"({"sdp":"v=0\r\n","type":"offer","sig":null})", ""},
    };
    for (const Case& c : readable) {
        SCOPED_TRACE(c.name);
        const CallDescriptionPayload p = read_call_payload(c.text);
        EXPECT_EQ(p.sdp, "v=0\r\n");
        EXPECT_EQ(p.type, "offer");
        EXPECT_EQ(p.sig, c.sig);
    }
    // Deep nesting is refused even inside a member that would otherwise be ignored. In the last
    // row the sdp value alone is as long as the limit, so the whole text exceeds it.
    const std::vector<std::string> unreadable = {
        "",
        "not json",
        "[]",
        R"("just a string")",
        R"({"type":"offer"})",
        R"({"sdp":"x"})",
        R"({"sdp":1,"type":"offer"})",
        R"({"sdp":"x","type":["offer"]})",
        R"({"sdp":"x","type":"offer","deep":)" + std::string(200, '[') + std::string(200, ']') +
            "}",
        R"({"sdp":")" + std::string(MAX_CALL_PAYLOAD_BYTES, 'v') + R"(","type":"offer"})",
    };
    // The message is cut to 60 characters because the oversized row would flood the output.
    for (const std::string& text : unreadable)
        EXPECT_THROW(read_call_payload(text), Error) << text.substr(0, 60);
}

TEST(CallVerdict, VerifiedUnverifiedOrRefused) {
    auto [alice_seed, alice_pub] = generate_ed25519_keypair();
    auto [relay_seed, relay_pub] = generate_ed25519_keypair();
    const std::string offer_sig = sign_call_description(alice_seed, "alice", "bob", "offer", SDP);
    // Signs the very same names, type and SDP with another key, so only the key can explain the
    // refusal.
    const std::string relay_sig = sign_call_description(relay_seed, "alice", "bob", "offer", SDP);
    const std::string answer_sig = sign_call_description(alice_seed, "alice", "bob", "answer", SDP);
    std::string flipped = offer_sig;
    // Swaps one Base64 character for another, choosing B when it was already A so that it really
    // changes. The text still decodes to the same length, which leaves the refusal to the
    // signature check and not to the decoder.
    flipped[5] = flipped[5] == 'A' ? 'B' : 'A';

    // The flag says whether the peer has signed before. With it set, an unsigned description is
    // refused as a downgrade; without it, the same payload is unverified.
    const CallPeerTrust pinned{alice_pub, false}, signer{alice_pub, true},
        no_pin{std::nullopt, false};
    struct Case {
        const char* name;
        CallPeerTrust peer;
        // The type announced by the frame that carried the payload, which has to match the
        // payload's own type.
        std::string expected_type;
        CallDescriptionPayload payload;
        CallTrust verdict;
    };
    using T = CallTrust;
    // The replayed answer carries a signature that is valid for an answer, so it is the expected
    // type that gets it refused. A signature without a pinned key is refused as well and not
    // treated as unsigned. The last row would be unverified if its type matched.
    const std::vector<Case> cases = {
        {"signed by the pinned key", pinned, "offer", {SDP, "offer", offer_sig}, T::Verified},
        {"signed again by a signer", signer, "offer", {SDP, "offer", offer_sig}, T::Verified},
        {"fingerprint altered in transit",
         pinned,
         "offer",
         {with_other_fingerprint(SDP), "offer", offer_sig},
         T::Refused},
        {"signed by another key (the relay's)",
         pinned,
         "offer",
         {SDP, "offer", relay_sig},
         T::Refused},
        {"signature bit flipped", pinned, "offer", {SDP, "offer", flipped}, T::Refused},
        {"signature not Base64", pinned, "offer", {SDP, "offer", "!!"}, T::Refused},
        {"signature member not a string", pinned, "offer", {SDP, "offer", ""}, T::Refused},
        {"signed answer replayed as an offer",
         pinned,
         "offer",
         {SDP, "answer", answer_sig},
         T::Refused},
        {"signed, but no key to check it", no_pin, "offer", {SDP, "offer", offer_sig}, T::Refused},
        {"unsigned from a peer that never signed",
         pinned,
         "offer",
         {SDP, "offer", std::nullopt},
         T::Unverified},
        {"unsigned from a peer without a pin",
         no_pin,
         "offer",
         {SDP, "offer", std::nullopt},
         T::Unverified},
        {"unsigned from a peer that signed before (downgrade)",
         signer,
         "offer",
         {SDP, "offer", std::nullopt},
         T::Refused},
        {"unsigned, of another type than its frame",
         pinned,
         "answer",
         {SDP, "offer", std::nullopt},
         T::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The names are given in the order used for signing, sender first, since the signature was
        // made over them too.
        EXPECT_EQ(judge_call_description(c.peer, "alice", "bob", c.expected_type, c.payload),
                  c.verdict);
    }
}

} // namespace
} // namespace vesparo::test
