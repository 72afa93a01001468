#pragma once
// What a local track is sent as: the codec table, the send branch's pipeline text
// and, when answering, the offered m-line it goes out on.
#include "local_track.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesparo {

// The one codec each kind of local track is sent with.
struct RtpCodec {
    LocalTrack::Kind kind;
    const char* media;         // SDP media type
    const char* encoding_name; // as in the caps and the rtpmap line
    int payload_type;          // in our offers; an answer takes the offer's
    int clock_rate;
    // Channel count of the rtpmap line ("opus/48000/2", RFC 7587); 0 for none.
    int channels;
    // Raw frames from the appsrc up to the encoder's input.
    const char* convert;
    const char* encoder;
    const char* payloader;
    // RTCP feedback fields of the caps ("" for none).
    const char* feedback;
    // Fields webrtcbin writes into the a=fmtp line ("" for none).
    const char* format_parameters;
};

const RtpCodec& send_codec(LocalTrack::Kind kind);

// The application/x-rtp caps the send branch hands webrtcbin.
std::string rtp_caps(const RtpCodec& codec, int payload_type, std::uint32_t ssrc);

// appsrc named "src" ! conversion ! encoder ! payloader ! capsfilter (the RTP caps).
std::string send_branch_description(const RtpCodec& codec, int payload_type, std::uint32_t ssrc);

// A random synchronisation source for one send branch (RFC 3550 wants it random).
std::uint32_t random_ssrc();

// A random media stream identifier (the first part of an msid, RFC 8830).
std::string random_stream_id();

// The m-line of a remote offer an answer sends a track on.
struct OfferedSlot {
    int mline = -1;
    int payload_type = -1;
};

// First m-line of `offer_sdp` of the codec's media type that offers the codec and
// is not in `taken`; none when there is no such line or the offer does not parse.
std::optional<OfferedSlot> offered_slot(const std::string& offer_sdp, const RtpCodec& codec,
                                        const std::vector<int>& taken);

} // namespace vesparo
