/*
 * Turns two users' IDs and identity keys into one 60-digit number they can compare, and converts
 * that number to and from its spaced and QR forms. Each user's half comes from fingerprint_digits,
 * which checks its inputs, runs a hash chain and reduces the start of the result to digits;
 * safety_number joins the two halves in sorted order. The formatting and QR functions work on
 * finished digits alone and share one check of length and alphabet. No state is kept between
 * calls.
 */
#include "safety_number.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include <sodium.h>

#include "utf8.h"

namespace vesparo {

namespace {

using Digest = std::array<uint8_t, crypto_hash_sha512_BYTES>;
// The version of the derivation, hashed first so another scheme never collides.
constexpr std::array<uint8_t, 2> FINGERPRINT_VERSION = {0x00, 0x00};
// Five bytes reach 2^40 - 1, about 1.1 * 10^12, so the remainder modulo 100000 falls almost evenly
// on all five-digit groups.
constexpr size_t CHUNK_BYTES = 5;
constexpr uint64_t CHUNK_MODULUS = 100000;

void require_public_key(const Bytes& key, const char* what) {
    if (key.size() != KEY_BYTES)
        throw SafetyNumberError(std::string(what) + " must be 32 bytes, got " +
                                std::to_string(key.size()));
}

// The limit counts bytes, not characters: 100 characters of three bytes each make 300 and are
// refused.
void require_user_id(std::string_view user_id) {
    if (user_id.empty() || user_id.size() > MAX_SAFETY_NUMBER_USER_ID_BYTES)
        throw SafetyNumberError("user ID must have 1 to " +
                                std::to_string(MAX_SAFETY_NUMBER_USER_ID_BYTES) + " bytes, got " +
                                std::to_string(user_id.size()));
    if (!is_valid_utf8(user_id))
        throw SafetyNumberError("user ID is not valid UTF-8");
}

void require_digits(std::string_view digits) {
    if (digits.size() != SAFETY_NUMBER_DIGITS)
        throw SafetyNumberError("a safety number has 60 digits, got " +
                                std::to_string(digits.size()) + " characters");
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw SafetyNumberError("a safety number holds only the digits 0 to 9");
}

void update(crypto_hash_sha512_state& st, std::span<const uint8_t> part) {
    crypto_hash_sha512_update(&st, part.data(), part.size());
}

// The ID goes last and without a length field. This is unambiguous only because both keys have a
// fixed size, which fingerprint_digits checks before calling.
Digest iterated_hash(std::string_view user_id, const Bytes& ed, const Bytes& x) {
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    update(st, FINGERPRINT_VERSION);
    update(st, ed);
    update(st, x);
    update(st, {reinterpret_cast<const uint8_t*>(user_id.data()), user_id.size()});
    Digest h{};
    crypto_hash_sha512_final(&st, h.data());
    for (int i = 0; i < SAFETY_NUMBER_ITERATIONS; ++i) {
        crypto_hash_sha512_init(&st);
        update(st, h);
        update(st, ed);
        update(st, x);
        crypto_hash_sha512_final(&st, h.data());
    }
    return h;
}

// Fills from the last place, so leading zeros stay: 42 gives "00042". A value of 100000 or more
// would lose its upper digits; the caller passes a remainder below that.
std::string five_digits(uint64_t value) {
    std::string out(SAFETY_NUMBER_GROUP_DIGITS, '0');
    for (size_t i = out.size(); i-- > 0; value /= 10)
        out[i] = static_cast<char>('0' + value % 10);
    return out;
}

} // namespace

std::string fingerprint_digits(std::string_view user_id, const Bytes& ed25519_public,
                               const Bytes& x25519_public) {
    require_public_key(ed25519_public, "Ed25519 identity key");
    require_public_key(x25519_public, "X25519 identity key");
    require_user_id(user_id);
    const Digest h = iterated_hash(user_id, ed25519_public, x25519_public);
    std::string digits;
    digits.reserve(FINGERPRINT_DIGITS);
    for (size_t chunk = 0; chunk < FINGERPRINT_DIGITS / SAFETY_NUMBER_GROUP_DIGITS; ++chunk) {
        uint64_t v = 0;
        // Bytes 00 00 01 86 A1 make 100001, whose remainder is 1, so the group reads "00001".
        for (size_t k = 0; k < CHUNK_BYTES; ++k)
            v = (v << 8) | h[chunk * CHUNK_BYTES + k];
        digits += five_digits(v % CHUNK_MODULUS);
    }
    return digits;
}

std::string safety_number(const SafetyIdentity& a, const SafetyIdentity& b) {
    const std::string da = fingerprint_digits(a.user_id, a.ed25519_public, a.x25519_public);
    const std::string db = fingerprint_digits(b.user_id, b.ed25519_public, b.x25519_public);
    // Both halves have 30 digits, so text order is also numeric order, and swapping a and b
    // changes nothing.
    return da < db ? da + db : db + da;
}

std::string format_safety_number(std::string_view digits) {
    require_digits(digits);
    std::string out;
    for (size_t i = 0; i < digits.size(); i += SAFETY_NUMBER_GROUP_DIGITS) {
        if (i != 0)
            out.push_back(' ');
        out.append(digits.substr(i, SAFETY_NUMBER_GROUP_DIGITS));
    }
    return out;
}

std::string safety_number_qr_text(std::string_view digits) {
    require_digits(digits);
    return std::string(SAFETY_NUMBER_QR_PREFIX) + std::string(digits);
}

std::string parse_safety_number_qr(std::string_view text) {
    if (!text.starts_with(SAFETY_NUMBER_QR_PREFIX))
        throw SafetyNumberError("not a Vesparo safety number code");
    // The prefix has matched by now, so substr cannot start past the end. The digit check then
    // refuses a trailing line end or the spaced form, which has 71 characters.
    const std::string_view digits = text.substr(SAFETY_NUMBER_QR_PREFIX.size());
    require_digits(digits);
    return std::string(digits);
}

} // namespace vesparo
