#pragma once
// What the relay knows about one client connection, independent of its socket.
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>

#include "sodium_wrapper.h"
#include "token_bucket.h"
#include "wire_frame.h"

namespace vesparo {

enum class ConnState {
    AwaitHello,    // nothing received yet
    Challenged,    // hello for a registered user; waiting for auth_response
    Unbound,       // hello for an unknown user; only register is allowed
    Authenticated, // proved (or just bound) the identity; everything is allowed
    Closing,       // closed by the relay; further frames are ignored
};

// Where queued envelopes stand on an authenticated connection.
struct Delivery {
    int64_t last_seq = 0;      // highest queued envelope sent on this connection
    int64_t in_flight = 0;     // sent and not yet acked
    bool backlog_done = false; // every queued envelope has been sent; new ones go out live
    // Sequence numbers sent in pages: another node's word about one of them is old news.
    std::unordered_set<int64_t> paged;
};

struct Connection {
    uint64_t id = 0;
    std::string address; // source address, without the port
    ConnState state = ConnState::AwaitHello;
    std::string hello_id; // the ID as the client wrote it in hello (it signs this form)
    std::string user_id;  // the ID as stored
    bool is_anonymous = false;
    Bytes nonce;
    std::deque<Frame> held; // requests that arrived before auth_response
    TokenBucket requests;
    // Acks have their own, larger budget: draining a full queue acks every envelope in it.
    TokenBucket acks;
    TokenBucket offers;
    int refused_in_a_row = 0;
    Delivery delivery;
};

} // namespace vesparo
