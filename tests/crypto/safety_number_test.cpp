// Safety numbers against digits computed apart from this code, by
// safety_number_kat.py (Python hashlib only), from the key bytes below.
#include <gtest/gtest.h>

#include "safety_number.h"
#include "test_util.h"
#include "utf8.h"

namespace vesparo::test {
namespace {

// Identity keys from fixed seeds; the first test checks libsodium derives these bytes.
const Bytes ALICE_ED_SEED = byte_range(0x00, 0x1f);
// Both bounds are inclusive, so 0x40 to 0x5f gives the 32 bytes a private key needs.
const Bytes ALICE_X_PRIV = byte_range(0x40, 0x5f);
const Bytes BOB_ED_SEED = byte_range(0xa0, 0xbf);
const Bytes BOB_X_PRIV = byte_range(0xe0, 0xff);
// The public keys are written out, not derived, so the digit tests do not hang on key derivation.
// The digits below were computed from these bytes; changing a key means running the script again.
const Bytes ALICE_ED = from_hex("03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
const Bytes ALICE_X = from_hex("79a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a");
const Bytes BOB_ED = from_hex("4fd099ccd47d7893dfe9ec24414ecb0d9b5420232aad30d91c465be33cbe65c4");
const Bytes BOB_X = from_hex("736845d54e87de09d6bb114aa7042c50a4a015bd9901d1a0026f5956533a1519");

// Output of safety_number_kat.py.
constexpr std::string_view ALICE_DIGITS = "985858271034145428585272062063";
constexpr std::string_view BOB_DIGITS = "692767679625710836526948171582";
// Bob's 30 digits come first, then Alice's. Here the smaller digit string leads (692767... before
// 985858...), although "alice" sorts before "bob".
constexpr std::string_view CONVERSATION_DIGITS =
    "692767679625710836526948171582985858271034145428585272062063";

// Order matters: user ID, Ed25519 key, X25519 key. Both keys are passed as Bytes, so a swap would
// still compile and only show up as different digits.
SafetyIdentity alice() {
    return {"alice", ALICE_ED, ALICE_X};
}
SafetyIdentity bob() {
    return {"bob", BOB_ED, BOB_X};
}

TEST(SafetyNumber, KeysComeFromTheirSeeds) {
    // When the digit tests fail together with this one, look at the key constants first: the
    // digits depend on them.
    EXPECT_EQ(ed25519_public_from_seed(ALICE_ED_SEED), ALICE_ED);
    EXPECT_EQ(x25519_public_from_private(ALICE_X_PRIV), ALICE_X);
    EXPECT_EQ(ed25519_public_from_seed(BOB_ED_SEED), BOB_ED);
    EXPECT_EQ(x25519_public_from_private(BOB_X_PRIV), BOB_X);
}

TEST(SafetyNumber, MatchesTheIndependentComputationInEitherOrder) {
    EXPECT_EQ(fingerprint_digits("alice", ALICE_ED, ALICE_X), ALICE_DIGITS);
    EXPECT_EQ(fingerprint_digits("bob", BOB_ED, BOB_X), BOB_DIGITS);
    // Each user's client may put its own user first, so both argument orders must give the same 60
    // digits.
    EXPECT_EQ(safety_number(alice(), bob()), CONVERSATION_DIGITS);
    EXPECT_EQ(safety_number(bob(), alice()), CONVERSATION_DIGITS);
    // 60 digits in groups of five make 12 groups with 11 single spaces, 71 characters in all.
    EXPECT_EQ(format_safety_number(CONVERSATION_DIGITS),
              "69276 76796 25710 83652 69481 71582 98585 82710 34145 42858 52720 62063");
}

TEST(SafetyNumber, UserIdsOfEveryKindMatchTheIndependentComputation) {
    struct Case {
        std::string user_id;
        std::string_view digits;
    };
    // The keys stay Alice's, so only the user ID moves the digits. "Alice" must differ from
    // "alice" above, which shows that case is kept. The one-byte ID and the 256-byte ID sit at the
    // two ends of the accepted length; the non-ASCII IDs are spelled as UTF-8 bytes, for example
    // four bytes for three letters in the third row.
    const std::vector<Case> cases = {
        {"a", "236132982622224118525816875567"},
        {"Alice", "305585406671312967073481412420"},
        {"zo\xc3\xab", "208820493875899501422947098182"},                           // zoë
        {"\xe6\x9d\x8e\xe5\xb0\x8f\xe9\xbe\x99", "338982175920931156387815219583"}, // 李小龙
        {"fox-\xf0\x9f\xa6\x8a", "818957849578149850280325500036"},                 // fox-🦊
        {std::string(256, 'x'), "482272268836646949618855194407"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fingerprint_digits(c.user_id, ALICE_ED, ALICE_X), c.digits) << c.user_id;
}

TEST(SafetyNumber, EveryInputChangesTheDigits) {
    Bytes ed = ALICE_ED, x = ALICE_X;
    // Flips the lowest bit of the last byte, 0xb8 to 0xb9, while the next line flips the highest
    // bit of the first byte, 0x79 to 0xf9. A computation that left out either of these bytes would
    // return the old digits.
    ed[31] ^= 0x01;
    x[0] ^= 0x80;
    EXPECT_NE(fingerprint_digits("alice", ed, ALICE_X), ALICE_DIGITS);
    EXPECT_NE(fingerprint_digits("alice", ALICE_ED, x), ALICE_DIGITS);
    // Same length as "alice" and different in the last letter only, so the length alone cannot
    // account for the change.
    EXPECT_NE(fingerprint_digits("alicf", ALICE_ED, ALICE_X), ALICE_DIGITS);
    // The two keys are not interchangeable.
    EXPECT_NE(fingerprint_digits("alice", ALICE_X, ALICE_ED), ALICE_DIGITS);
}

TEST(SafetyNumber, BadIdentitiesAreRefusedWithTheReason) {
    struct Case {
        const char* name;
        std::string user_id;
        Bytes ed, x;
        const char* reason;
    };
    // Each row spoils one input and leaves the others valid, so the refusal can be put down to
    // that input. `reason` is only a part of the message; "got 0" and "got 257" check that the
    // message gives the actual length.
    const std::vector<Case> cases = {
        {"short Ed25519 key", "alice", Bytes(31, 1), ALICE_X, "Ed25519 identity key must be 32"},
        {"long X25519 key", "alice", ALICE_ED, Bytes(33, 1), "X25519 identity key must be 32"},
        {"empty key", "alice", {}, ALICE_X, "got 0"},
        {"empty user ID", "", ALICE_ED, ALICE_X, "user ID must have 1 to 256 bytes"},
        {"user ID too long", std::string(257, 'x'), ALICE_ED, ALICE_X, "got 257"},
        {"not UTF-8", "al\xffice", ALICE_ED, ALICE_X, "not valid UTF-8"},
    };
    for (const auto& c : cases) {
        const std::string msg = crypto_error_of([&] { fingerprint_digits(c.user_id, c.ed, c.x); });
        // If nothing was thrown, crypto_error_of has already recorded a failure and `msg` is
        // empty, so this check fails too and names the case.
        EXPECT_NE(msg.find(c.reason), std::string::npos) << c.name << ": " << msg;
        // The bad identity goes second, behind a valid one, so checking just the first argument
        // would not pass.
        EXPECT_THROW(safety_number(alice(), SafetyIdentity{c.user_id, c.ed, c.x}),
                     SafetyNumberError)
            << c.name;
    }
}

TEST(SafetyNumber, QrTextRoundTrips) {
    // The text is a 14-character prefix and the 60 digits without spaces, 74 characters in all.
    const std::string qr = safety_number_qr_text(CONVERSATION_DIGITS);
    EXPECT_EQ(qr, "vesparo-sn-v1:" + std::string(CONVERSATION_DIGITS));
    EXPECT_EQ(parse_safety_number_qr(qr), CONVERSATION_DIGITS);
}

TEST(SafetyNumber, QrParserRefusesEverythingElse) {
    const std::string digits(CONVERSATION_DIGITS);
    // Some rows keep the right length so that a length check cannot be what refuses them. "letter"
    // is 59 digits and an "a"; "full-width digit" is 57 digits and one character of three bytes,
    // again 60 bytes. The zero byte is built with std::string(1, '\0') because a plain literal
    // would end before it.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"prefix only", "vesparo-sn-v1:"},
        {"other version", "vesparo-sn-v2:" + digits},
        {"upper case prefix", "VESPARO-SN-V1:" + digits},
        {"no prefix", digits},
        {"one digit short", "vesparo-sn-v1:" + digits.substr(1)},
        {"one digit more", "vesparo-sn-v1:" + digits + "0"},
        {"grouped", "vesparo-sn-v1:" + format_safety_number(digits)},
        {"letter", "vesparo-sn-v1:" + digits.substr(1) + "a"},
        {"trailing newline", "vesparo-sn-v1:" + digits + "\n"},
        {"leading space", " vesparo-sn-v1:" + digits},
        {"zero byte", "vesparo-sn-v1:" + digits.substr(1) + std::string(1, '\0')},
        {"full-width digit", "vesparo-sn-v1:" + digits.substr(3) + "\xef\xbc\x91"},
        {"url", "https://example.org/?vesparo-sn-v1:" + digits},
    };
    for (const auto& [name, text] : cases)
        EXPECT_THROW(parse_safety_number_qr(text), SafetyNumberError) << name;
    // The three strings have 59, 61 and 60 characters: too short, too long, and the right length
    // with a letter in it.
    for (const std::string& bad : {digits.substr(1), digits + "1", digits.substr(1) + "x"}) {
        EXPECT_THROW(format_safety_number(bad), SafetyNumberError) << bad;
        EXPECT_THROW(safety_number_qr_text(bad), SafetyNumberError) << bad;
    }
}

TEST(Utf8, OnlyWellFormedTextIsAccepted) {
    // Empty text counts as well-formed here; the empty user ID is refused by its length instead.
    // The pairs around a limit belong together: f4 8f bf bf is the last code point, and f4 90 80
    // 80 is the first one past it.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xab", true},
        {"\xef\xbf\xbd", true},
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"\x80", false},             // continuation without a lead
        {"\xc0\xaf", false},         // overlong '/'
        {"\xe0\x80\xaf", false},     // overlong
        {"\xed\xa0\x80", false},     // surrogate
        {"\xf4\x90\x80\x80", false}, // above U+10FFFF
        {"\xe6\x9d", false},         // cut short
        {"\xc3\x41", false},         // bad continuation
        {"\xf8\x88\x80\x80\x80", false},
    };
    // Printed as Base64 because many of these texts are not valid UTF-8 and would garble the test
    // output.
    for (const auto& [text, ok] : cases)
        EXPECT_EQ(is_valid_utf8(text), ok) << b64(to_bytes(text));
}

} // namespace
} // namespace vesparo::test
