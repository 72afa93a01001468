#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "ice_servers.h"

#include "call_log.h"

namespace vesparo {

namespace {

// webrtcbin wants "stun://host:port"; the program's constant is "stun:host:port".
std::string gst_stun_url(const std::string& url) {
    if (url.rfind("stun://", 0) == 0)
        return url;
    if (url.rfind("stun:", 0) == 0)
        return "stun://" + url.substr(5);
    return url;
}

bool unreserved(unsigned char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '.' || ch == '_' || ch == '~';
}

} // namespace

std::string percent_encode(std::string_view text) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        const auto ch = static_cast<unsigned char>(c);
        if (unreserved(ch)) {
            out += c;
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

std::optional<std::string> webrtc_turn_uri(const TurnServer& server) {
    const std::string& url = server.url;
    for (const std::string scheme : {"turn", "turns"}) {
        if (url.rfind(scheme + ":", 0) != 0)
            continue;
        std::string rest = url.substr(scheme.size() + 1);
        if (rest.rfind("//", 0) == 0)
            rest.erase(0, 2);
        if (rest.empty() || rest.find('@') != std::string::npos)
            return std::nullopt;
        return scheme + "://" + percent_encode(server.username) + ":" +
               percent_encode(server.credential) + "@" + rest;
    }
    return std::nullopt;
}

void apply_ice_servers(GstElement* webrtc, const IceServers& servers) {
    g_object_set(webrtc, "stun-server", gst_stun_url(servers.stun_url).c_str(), nullptr);
    bool first = true;
    for (const TurnServer& server : servers.turn) {
        const std::optional<std::string> uri = webrtc_turn_uri(server);
        gboolean added = FALSE;
        if (uri && first) {
            g_object_set(webrtc, "turn-server", uri->c_str(), nullptr);
            gchar* now = nullptr;
            g_object_get(webrtc, "turn-server", &now, nullptr);
            added = now != nullptr;
            g_free(now);
        } else if (uri) {
            g_signal_emit_by_name(webrtc, "add-turn-server", uri->c_str(), &added);
        }
        // The URL only: the URI carries the credential.
        if (!added)
            call_log_line("[calling] TURN server not usable, left out: " + server.url);
        first = first && !added;
    }
    if (servers.relay_only)
        g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY,
                     nullptr);
}

} // namespace vesparo
