#pragma once
// Every limit of the on-device history, each with its reason. The database file
// is treated as hostile input: these bound what one call reads or allocates.
#include <cstddef>
#include <cstdint>

namespace vesparo::history {

// The secret the session passes in: one symmetric key, already unlocked at log-in.
inline constexpr size_t SECRET_BYTES = 32;
// Per-database HKDF salt, so one secret yields unrelated keys for two files.
inline constexpr size_t SALT_BYTES = 16;
// Keyed BLAKE2b output naming a conversation or a message: collision-free in practice.
inline constexpr size_t INDEX_HASH_BYTES = 32;

// The relay accepts user IDs up to this length in any request.
inline constexpr size_t MAX_PEER_ID_BYTES = 256;
// The relay accepts envelope IDs up to this length.
inline constexpr size_t MAX_MESSAGE_ID_BYTES = 128;
// One text travels in one relay frame of at most 256 KiB (before Base64 and the
// ratchet's overhead), so no real text is longer.
inline constexpr size_t MAX_TEXT_BYTES = 256 * 1024;

// Plaintexts are padded to a multiple of this before sealing, so row sizes show
// text lengths only to the nearest 64 bytes.
inline constexpr size_t PAD_BLOCK_BYTES = 64;
// Fixed part of a sealed record: version, direction, state, kind, note type,
// time (8), message ID length (2), text length (4).
inline constexpr size_t RECORD_HEADER_BYTES = 5 + 8 + 2 + 4;
// Largest record plaintext after padding; a stored row claiming more is damaged.
inline constexpr size_t MAX_RECORD_BYTES =
    (RECORD_HEADER_BYTES + MAX_MESSAGE_ID_BYTES + MAX_TEXT_BYTES) / PAD_BLOCK_BYTES *
        PAD_BLOCK_BYTES +
    PAD_BLOCK_BYTES;

// One page is what a window shows plus a scroll margin; bounds the memory and the
// time of one read. Larger requests are clamped.
inline constexpr size_t MAX_PAGE_ENTRIES = 500;
// Entries stored in one transaction: the relay delivers at most 100 envelopes per
// page, so a backlog drains in a few batches while one call stays bounded.
inline constexpr size_t MAX_APPEND_BATCH = 1000;
// Conversations listed at once, newest first: far more than anyone keeps, and a
// bound on memory when the file holds millions of rows.
inline constexpr size_t MAX_LISTED_CONVERSATIONS = 10000;

} // namespace vesparo::history
