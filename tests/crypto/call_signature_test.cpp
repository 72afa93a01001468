// Signed call descriptions: a signature holds only for the exact sender,
// recipient, type and description it was made over, by the identity key's owner.
#include <gtest/gtest.h>

#include "call_signature.h"
#include "test_util.h"

namespace vesparo::test {
namespace {

const std::string SDP = "v=0\r\n"
                        "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
                        "s=-\r\n"
                        "t=0 0\r\n"
                        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                        "a=fingerprint:sha-256 "
                        "4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:3F:8C:"
                        "9A:2F:F6:A1:33:B6:8E:7F:1A:52\r\n"
                        "a=setup:actpass\r\n";

struct Signer {
    Bytes seed, pub;
};

Signer make_signer() {
    auto [seed, pub] = generate_ed25519_keypair();
    return {seed, pub};
}

// The description with one byte of its fingerprint line changed.
std::string tampered_fingerprint(std::string sdp) {
    const size_t at = sdp.find("a=fingerprint:sha-256 ") + 22;
    sdp[at] = sdp[at] == '4' ? '5' : '4';
    return sdp;
}

struct Fields {
    std::string sender = "alice", recipient = "bob", type = "offer", sdp = SDP;
};

TEST(CallSignature, VerifiesOnlyTheFieldsAndKeyItWasMadeWith) {
    const Signer alice = make_signer();
    const Signer mallory = make_signer();
    const Fields f;
    const std::string sig = sign_call_description(alice.seed, f.sender, f.recipient, f.type, f.sdp);
    EXPECT_EQ(unb64(sig).size(), SIGNATURE_BYTES);
    // Ed25519 is deterministic: the same fields give the same signature.
    EXPECT_EQ(sign_call_description(alice.seed, f.sender, f.recipient, f.type, f.sdp), sig);

    std::string flipped_sig = sig;
    flipped_sig[10] = flipped_sig[10] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        Bytes key;
        Fields fields;
        std::string signature;
        CallSignatureCheck expected;
    };
    const std::vector<Case> cases = {
        {"as signed", alice.pub, f, sig, CallSignatureCheck::Valid},
        {"fingerprint byte flipped",
         alice.pub,
         {.sdp = tampered_fingerprint(SDP)},
         sig,
         CallSignatureCheck::Invalid},
        {"description cut",
         alice.pub,
         {.sdp = SDP.substr(0, SDP.size() - 2)},
         sig,
         CallSignatureCheck::Invalid},
        {"sender and recipient swapped",
         alice.pub,
         {.sender = "bob", .recipient = "alice"},
         sig,
         CallSignatureCheck::Invalid},
        {"other recipient", alice.pub, {.recipient = "carol"}, sig, CallSignatureCheck::Invalid},
        {"answer instead of offer",
         alice.pub,
         {.type = "answer"},
         sig,
         CallSignatureCheck::Invalid},
        {"field boundary moved",
         alice.pub,
         {.sender = "alic", .recipient = "ebob"},
         sig,
         CallSignatureCheck::Invalid},
        {"another key", mallory.pub, f, sig, CallSignatureCheck::Invalid},
        {"signature byte flipped", alice.pub, f, flipped_sig, CallSignatureCheck::Invalid},
        {"not base64", alice.pub, f, std::string(88, '!'), CallSignatureCheck::Malformed},
        {"empty signature", alice.pub, f, "", CallSignatureCheck::Malformed},
        {"short signature", alice.pub, f, b64(Bytes(63, 7)), CallSignatureCheck::Malformed},
        {"long signature", alice.pub, f, b64(Bytes(65, 7)), CallSignatureCheck::Malformed},
        {"padding dropped", alice.pub, f, sig.substr(0, sig.size() - 2),
         CallSignatureCheck::Malformed},
        {"whitespace inside", alice.pub, f, sig.substr(0, 40) + " " + sig.substr(41),
         CallSignatureCheck::Malformed},
        {"url-safe alphabet", alice.pub, f,
         std::string(86, '-') + "==", CallSignatureCheck::Malformed},
        {"non-ASCII", alice.pub, f, "\xc3\xa9" + sig.substr(2), CallSignatureCheck::Malformed},
        {"short key", Bytes(31, 1), f, sig, CallSignatureCheck::Malformed},
        {"no key", {}, f, sig, CallSignatureCheck::Malformed},
        {"empty sender", alice.pub, {.sender = ""}, sig, CallSignatureCheck::Malformed},
        {"zero byte in type",
         alice.pub,
         {.type = std::string("offer\0", 6)},
         sig,
         CallSignatureCheck::Malformed},
        {"sender not UTF-8", alice.pub, {.sender = "al\xff"}, sig, CallSignatureCheck::Malformed},
        {"description too long",
         alice.pub,
         {.sdp = std::string(MAX_CALL_SDP_BYTES + 1, 'a')},
         sig,
         CallSignatureCheck::Malformed},
    };
    for (const auto& c : cases) {
        const Fields& g = c.fields;
        EXPECT_EQ(verify_call_description(c.key, g.sender, g.recipient, g.type, g.sdp, c.signature),
                  c.expected)
            << c.name;
    }
}

TEST(CallSignature, SigningRefusesFieldsThatCannotBeSignedUnambiguously) {
    const Signer alice = make_signer();
    const std::vector<std::pair<const char*, Fields>> cases = {
        {"empty recipient", {.recipient = ""}},
        {"zero byte in sender", {.sender = std::string("al\0ice", 6)}},
        {"type too long", {.type = std::string(MAX_CALL_TYPE_BYTES + 1, 't')}},
        {"user ID too long", {.recipient = std::string(MAX_CALL_USER_ID_BYTES + 1, 'b')}},
        {"empty description", {.sdp = ""}},
        {"description not UTF-8", {.sdp = "v=0\r\n\xc0\xaf"}},
    };
    for (const auto& [name, g] : cases) {
        const std::string msg = crypto_error_of(
            [&] { sign_call_description(alice.seed, g.sender, g.recipient, g.type, g.sdp); });
        EXPECT_NE(msg.find("cannot sign the call description"), std::string::npos) << name;
    }
    EXPECT_THROW(sign_call_description(Bytes(31, 1), "alice", "bob", "offer", SDP), CryptoError);
}

TEST(CallSignature, SignedBytesAreTheDocumentedLayout) {
    // Checked with the plain primitive: another implementation signs these bytes.
    const Signer alice = make_signer();
    constexpr char head[] = "vesparo-call-v1\0alice\0bob\0answer\0";
    const Bytes message = to_bytes(std::string(head, sizeof head - 1) + SDP);
    const std::string sig = b64(sign(alice.seed, message));
    EXPECT_EQ(sign_call_description(alice.seed, "alice", "bob", "answer", SDP), sig);
    EXPECT_EQ(verify_call_description(alice.pub, "alice", "bob", "answer", SDP, sig),
              CallSignatureCheck::Valid);
}

} // namespace
} // namespace vesparo::test
