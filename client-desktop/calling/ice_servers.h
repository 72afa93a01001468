#pragma once
// The ICE servers of a peer connection: the program's STUN server and the TURN
// servers the relay hands out, in the forms webrtcbin takes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GstElement GstElement;

namespace vesparo {

// One TURN server with its time-limited credentials.
struct TurnServer {
    std::string url; // "turn:HOST:PORT" or "turns:HOST:PORT", optional "?transport=udp|tcp"
    std::string username;
    std::string credential;
};

struct IceServers {
    std::string stun_url; // "stun:host:port"
    std::vector<TurnServer> turn;
    // Test-only: candidates through a TURN server only (ICE transport policy "relay").
    bool relay_only = false;
};

// Every byte outside RFC 3986's unreserved characters as %XX.
std::string percent_encode(std::string_view text);
// webrtcbin's "turn://USER:PASS@HOST:PORT" form; USER and PASS percent-encoded
// (coturn's usernames hold a ':'). Absent for a URL that is not turn: or turns:.
std::optional<std::string> webrtc_turn_uri(const TurnServer& server);

// Sets stun-server, the first TURN server as turn-server and the others through
// add-turn-server, and the transport policy. A TURN server webrtcbin refuses is
// logged and left out.
void apply_ice_servers(GstElement* webrtc, const IceServers& servers);

} // namespace vesparo
