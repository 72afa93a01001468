#pragma once
// Every fixed limit of the relay, each with the reason for its value. Limits an
// operator may tune have a DEFAULT_ here and a command-line option in relay_config.
#include <cstddef>
#include <cstdint>

namespace vesparo {

// --- Frames and fields ---
// Requests held while an auth_response is outstanding: a client pipelines a few at most.
inline constexpr size_t MAX_HELD_REQUESTS = 32;
// Refused over-limit requests in a row after which the connection is closed.
inline constexpr int MAX_REFUSED_IN_A_ROW = 100;
// Longest user ID any request may name (old records may be this long).
inline constexpr size_t MAX_USER_ID_BYTES = 256;
// Longest user ID a new registration may take: IDs are shown and searched by people.
inline constexpr size_t MAX_NEW_USER_ID_BYTES = 64;
inline constexpr size_t MAX_ENVELOPE_ID_BYTES = 128;
inline constexpr size_t MAX_QUERY_BYTES = 256;
inline constexpr size_t MAX_BIO_BYTES = 4096;
inline constexpr size_t MAX_AVATAR_ID_BYTES = 128;
inline constexpr size_t MAX_GROUP_NAME_BYTES = 256;
inline constexpr size_t MAX_INVITE_TOKEN_BYTES = 128;
// A group ID as decimal text: an int64 has at most 19 digits.
inline constexpr size_t MAX_GROUP_ID_DIGITS = 19;
inline constexpr size_t INVITE_TOKEN_BYTES = 16;
inline constexpr size_t DEVICE_ID_BYTES = 16;
inline constexpr int SEARCH_RESULT_LIMIT = 50;

// --- Rates ---
// Which limits several nodes on one database count together: prekey bundle fetches
// and registrations per address, the two whose budget a client could multiply by
// spreading requests over nodes (draining prekeys, minting users); queue limits live
// in the database anyway. Per-connection request and call-offer rates stay per node:
// a connection lives on one node. Connection caps (total, per address) stay per node
// too: they guard that node's sockets and memory, and the load balancer in front
// caps what one address opens in all.
inline constexpr double DEFAULT_MAX_REQUESTS_PER_SECOND = 50;
// Call offers ring a window on the callee: one every five seconds, a burst of three.
inline constexpr double RTC_OFFERS_PER_SECOND = 0.2;
inline constexpr double RTC_OFFER_BURST = 3;
// New users per source address per hour: a class behind one NAT gets through, a bot farm not.
inline constexpr double DEFAULT_MAX_REGISTRATIONS_PER_ADDRESS = 60;
inline constexpr double REGISTRATION_WINDOW_SECONDS = 3600;
// Source addresses whose registration budget is remembered; full buckets are forgotten first.
inline constexpr size_t MAX_TRACKED_REGISTRATION_ADDRESSES = 10000;
// Prekey bundles one user may fetch for one target per window. Every fetch hands out
// one of the target's one-time prekeys, so an unbounded requester could drain them
// and leave the target's new sessions without one. A client fetches a bundle once per
// new session; ten in ten minutes leaves room for retries and reinstalls. A refused
// fetch takes no prekey.
inline constexpr int64_t DEFAULT_MAX_BUNDLE_FETCHES = 10;
inline constexpr double DEFAULT_BUNDLE_FETCH_WINDOW_SECONDS = 600;
// (requester, target) pairs whose recent fetches are remembered: at most ten times
// and two IDs each, a few MiB in all. Pairs with nothing in the window are forgotten
// first.
inline constexpr size_t MAX_TRACKED_BUNDLE_FETCH_PAIRS = 20000;

// --- Queues ---
inline constexpr int64_t DEFAULT_MAX_QUEUED_PER_RECIPIENT = 1000;
// One sender may fill only a fifth of a queue, so others can still reach the recipient.
inline constexpr int64_t DEFAULT_MAX_QUEUED_PER_SENDER = 200;
// Envelopes nobody fetched for a month are dropped: their sessions have likely moved on.
inline constexpr double DEFAULT_QUEUE_EXPIRY_DAYS = 30;
// How often expired envelopes are swept besides the sweeps on send and log-in.
inline constexpr int EXPIRY_SWEEP_INTERVAL_MS = 3600 * 1000;
// Queued envelopes go out in pages; the next page follows once half are acked.
inline constexpr int64_t DELIVERY_PAGE_ENVELOPES = 100;
// A page also stops at this many bytes of envelopes (at least one is always sent).
inline constexpr size_t DELIVERY_PAGE_BYTES = 1024 * 1024;

// --- Relay nodes on one PostgreSQL database ---
// NOTIFY payloads must stay under 8000 bytes; a larger frame for another node is
// stored in a table and the payload names its row.
inline constexpr size_t MAX_NODE_NOTIFY_BYTES = 7900;
// Stored frames for other nodes are read within milliseconds of the commit; after
// this long no node still wants them and they are deleted.
inline constexpr int NODE_FRAME_KEEP_SECONDS = 60;

// --- Connections ---
inline constexpr int64_t DEFAULT_MAX_FRAME_BYTES = 256 * 1024;
// TLS + WebSocket handshake + the first frame must complete within this time.
inline constexpr double DEFAULT_HANDSHAKE_TIMEOUT_SECONDS = 10;
inline constexpr double DEFAULT_AUTH_TIMEOUT_SECONDS = 10;
// Sockets the relay serves at once (each costs buffers and a TLS state).
inline constexpr int64_t DEFAULT_MAX_CONNECTIONS = 1000;
// Per source address: a NAT'ed household or office, not one host's flood.
inline constexpr int64_t DEFAULT_MAX_CONNECTIONS_PER_ADDRESS = 32;
// Unsent output after which a client that does not read is cut off: a full page fits.
inline constexpr int64_t DEFAULT_MAX_UNSENT_BYTES = 8 * 1024 * 1024;
// A closing peer that never answers the close handshake is cut off after this.
inline constexpr int CLOSE_GRACE_MS = 2000;

} // namespace vesparo
