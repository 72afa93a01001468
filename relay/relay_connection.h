#pragma once
// State of one client connection. Owned by RelayServer; the socket is deleted
// with the connection.
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "sodium_wrapper.h"

namespace vesparo {

enum class ConnState {
    AwaitHello,    // nothing received yet
    Challenged,    // hello for a registered user; waiting for auth_response
    Unbound,       // hello for an unknown user; only register is allowed
    Authenticated, // proved (or just bound) the identity; everything is allowed
    Closing,       // closed by the relay; further frames are ignored
};

struct Connection {
    uint64_t id = 0;
    QPointer<QWebSocket> ws;
    std::string peer;
    ConnState state = ConnState::AwaitHello;
    std::string user_id;
    bool is_anonymous = false;
    Bytes nonce;
    std::deque<std::string> held; // requests that arrived before auth_response
    std::unique_ptr<QTimer> auth_timer;
    // Token bucket of the request-rate limit.
    double tokens = 0;
    QElapsedTimer last_refill;
    // Acks have their own, larger budget: draining a full queue acks every envelope in it.
    double ack_tokens = 0;
    QElapsedTimer ack_last_refill;
    int refused_in_a_row = 0;
};

} // namespace vesparo
