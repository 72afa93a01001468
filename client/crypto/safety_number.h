#pragma once
// Safety numbers: what two people compare (read aloud or as a QR code) to be sure
// each holds the other's real identity keys.
//
// For one user with ID u and identity keys E (Ed25519 public) and X (X25519
// public): h = SHA-512(0x00 0x00 || E || X || UTF-8(u)), then ITERATIONS times
// h = SHA-512(h || E || X). The first 30 bytes of h, as six 5-byte big-endian
// integers each modulo 100000 and written with 5 digits, are the user's 30 digits.
// A conversation's number is both users' digits, the lower string first: both
// sides compute the same 60 digits.
//
// User IDs are hashed as given: pass the form the relay stores (NFC), so both
// sides hash the same bytes.
#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"
#include "sodium_wrapper.h"

namespace vesparo {

inline constexpr int SAFETY_NUMBER_ITERATIONS = 5200;
inline constexpr size_t FINGERPRINT_DIGITS = 30;
inline constexpr size_t SAFETY_NUMBER_DIGITS = 2 * FINGERPRINT_DIGITS;
inline constexpr size_t SAFETY_NUMBER_GROUP_DIGITS = 5;
// The relay refuses longer user IDs in any request.
inline constexpr size_t MAX_SAFETY_NUMBER_USER_ID_BYTES = 256;
inline constexpr std::string_view SAFETY_NUMBER_QR_PREFIX = "vesparo-sn-v1:";

class SafetyNumberError : public CryptoError {
public:
    using CryptoError::CryptoError;
};

// One user's identity as the safety number sees it.
struct SafetyIdentity {
    std::string user_id;  // UTF-8, as the relay stores it
    Bytes ed25519_public; // 32 bytes
    Bytes x25519_public;  // 32 bytes
};

// The user's 30 digits. Throws SafetyNumberError for a key that is not 32 bytes or a
// user ID that is empty, longer than MAX_SAFETY_NUMBER_USER_ID_BYTES or not UTF-8.
std::string fingerprint_digits(std::string_view user_id, const Bytes& ed25519_public,
                               const Bytes& x25519_public);
// The conversation's 60 digits; the same whichever identity comes first.
std::string safety_number(const SafetyIdentity& a, const SafetyIdentity& b);
// "12345 67890 ...": 12 groups of 5 digits. Throws unless given 60 digits.
std::string format_safety_number(std::string_view digits);
// SAFETY_NUMBER_QR_PREFIX followed by the 60 digits. Throws unless given 60 digits.
std::string safety_number_qr_text(std::string_view digits);
// The 60 digits of a scanned QR text. Throws SafetyNumberError for anything but the
// prefix followed by exactly 60 ASCII digits.
std::string parse_safety_number_qr(std::string_view text);

} // namespace vesparo
