/*
 * Checks the Base64 pair b64 and unb64 with fixed tables, length arithmetic and round trips. One
 * table maps texts to the bytes they must decode to, another lists texts that must raise
 * CryptoError, and plain tests cover the encoder. Together the tables draw the decoder's line: it
 * skips ASCII characters outside the alphabet, yet refuses wrong padding and bytes outside ASCII.
 */
#include <gtest/gtest.h>

#include "sodium_wrapper.h"
#include "test_util.h"

namespace vesparo {
namespace {

using test::to_bytes;

struct B64Case {
    const char* text;
    const char* decoded;
};

class Base64Decodes : public ::testing::TestWithParam<B64Case> {};

TEST_P(Base64Decodes, ToExpectedBytes) {
    EXPECT_EQ(unb64(GetParam().text), to_bytes(GetParam().decoded));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Base64Decodes,
    ::testing::Values(B64Case{"", ""}, B64Case{"Zg==", "f"}, B64Case{"Zm8=", "fo"},
                      B64Case{"Zm9v", "foo"}, B64Case{"Zm9vYg==", "foob"},
                      B64Case{"Zm9vYmE=", "fooba"}, B64Case{"Zm9vYmFy", "foobar"},
                      // characters outside the alphabet are skipped, wherever they are
                      B64Case{"Zm9v\nYmFy", "foobar"}, B64Case{"Zm9v\r\nYmE=\n", "fooba"},
                      B64Case{" Zm 9v*Yg= =", "foob"}, B64Case{"\t\n", ""}));

class Base64Refuses : public ::testing::TestWithParam<const char*> {};

TEST_P(Base64Refuses, WithCryptoError) {
    EXPECT_THROW(unb64(GetParam()), CryptoError) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Table, Base64Refuses,
                         ::testing::Values("Zg=",          // missing "="
                                           "Zg",           // no padding at all
                                           "Zm8",          // no padding at all
                                           "Zm9vY",        // one data character alone
                                           "Zm9vY===",     // too much padding
                                           "Zm8==",        // too much padding
                                           "Zm9v====",     // padding on an empty group
                                           "=Zm9",         // padding first
                                           "Zg==Zm8=",     // data after padding
                                           "Zm9v\xc3\xa9", // non-ASCII
                                           "\xff"));

TEST(Base64, EncodesKeyLengthsWithPadding) {
    // 32 bytes are ten groups of three and two bytes over, so 11 * 4 = 44 characters with a single
    // "=". That is why the character at 42 must be data.
    const Bytes key(32, 0xAB);
    const std::string text = b64(key);
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(text.back(), '=');
    EXPECT_NE(text[42], '=');
    EXPECT_EQ(unb64(text), key);

    // 64 bytes leave one over after 21 groups, which gives 22 * 4 = 88 characters ending in "==".
    const Bytes sig(64, 0x01);
    EXPECT_EQ(b64(sig).size(), 88u);
    EXPECT_EQ(b64(sig).substr(86), "==");
    EXPECT_EQ(b64(Bytes{}), "");
}

TEST(Base64, RoundTripsEveryLengthUpTo70) {
    const Bytes data = random_bytes(70);
    for (size_t n = 0; n <= data.size(); ++n) {
        const Bytes part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        const std::string text = b64(part);
        // Adding 2 before dividing rounds up to whole groups: 4 bytes give 2 groups and 8
        // characters, 0 bytes give none.
        EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
        EXPECT_EQ(unb64(text), part) << n;
    }
}

TEST(Base64, EncoderUsesStandardAlphabet) {
    // These three bytes split into the six-bit values 62, 63, 62, 63, the two places where the
    // standard and URL-safe alphabets differ.
    EXPECT_EQ(b64(Bytes{0xFB, 0xFF, 0xBF}), "+/+/");
    EXPECT_EQ(unb64("+/+/"), (Bytes{0xFB, 0xFF, 0xBF}));
    // "-" and "_" are the URL-safe alphabet: not data here, so skipped.
    EXPECT_EQ(unb64("-_+/+/"), (Bytes{0xFB, 0xFF, 0xBF}));
}

} // namespace
} // namespace vesparo
