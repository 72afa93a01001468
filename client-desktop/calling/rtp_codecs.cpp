#include <gst/sdp/sdp.h>

#include "rtp_codecs.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace vesparo {
namespace {

const RtpCodec OPUS{
    LocalTrack::Kind::Audio,
    "audio",
    "OPUS",
    111,
    48000,
    2,
    "audioconvert ! audioresample ! capsfilter caps=\"audio/x-raw,rate=48000\" ! queue "
    "leaky=downstream max-size-buffers=3 max-size-bytes=0 max-size-time=0",
    // In-band FEC lets the receiver rebuild a lost frame from the next packet; the
    // expected loss tells the encoder how much redundancy to spend on it. DTX sends
    // next to nothing while the speaker is quiet.
    "opusenc inband-fec=true packet-loss-percentage=10 dtx=true",
    "rtpopuspay",
    "",
    ",useinbandfec=(string)1",
};

// threads=1: more make libvpx spin on a small machine and drop frames.
const RtpCodec VP8{
    LocalTrack::Kind::Video,
    "video",
    "VP8",
    96,
    90000,
    0,
    "videoconvert ! capsfilter caps=\"video/x-raw,format=I420\" ! queue leaky=downstream "
    "max-size-buffers=2",
    "vp8enc deadline=1 cpu-used=4 end-usage=cbr lag-in-frames=0 threads=1 keyframe-max-dist=90",
    "rtpvp8pay picture-id-mode=15-bit",
    ",rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true,rtcp-fb-nack=(boolean)true",
    "",
};

// Payload type of `codec` in the rtpmap lines of `media`, or -1.
int payload_type_of(const GstSDPMedia* media, const char* codec) {
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
        if (g_strcmp0(a->key, "rtpmap") != 0 || !a->value)
            continue;
        int pt = -1;
        char name[64] = {};
        if (std::sscanf(a->value, "%d %63[^/]", &pt, name) == 2 && pt >= 0 && pt <= 127 &&
            g_ascii_strcasecmp(name, codec) == 0)
            return pt;
    }
    return -1;
}

} // namespace

const RtpCodec& send_codec(LocalTrack::Kind kind) {
    return kind == LocalTrack::Kind::Audio ? OPUS : VP8;
}

std::string rtp_caps(const RtpCodec& codec, int payload_type, std::uint32_t ssrc) {
    std::string caps = std::string("application/x-rtp,media=") + codec.media +
                       ",encoding-name=" + codec.encoding_name +
                       ",payload=" + std::to_string(payload_type) +
                       ",clock-rate=" + std::to_string(codec.clock_rate);
    // A string, as webrtcbin copies it into the rtpmap line.
    if (codec.channels > 0)
        caps += ",encoding-params=(string)" + std::to_string(codec.channels);
    // webrtcbin writes a=ssrc lines (cname, msid) only for an SSRC in the caps.
    caps += ",ssrc=(uint)" + std::to_string(ssrc);
    return caps + codec.feedback + codec.format_parameters;
}

std::string send_branch_description(const RtpCodec& codec, int payload_type, std::uint32_t ssrc) {
    const std::string pt = std::to_string(payload_type);
    return std::string("appsrc name=src format=time is-live=true do-timestamp=true ! ") +
           codec.convert + " ! " + codec.encoder + " ! " + codec.payloader + " pt=" + pt +
           " ssrc=" + std::to_string(ssrc) + " ! capsfilter caps=\"" +
           rtp_caps(codec, payload_type, ssrc) + "\"";
}

std::uint32_t random_ssrc() {
    std::random_device device;
    std::uniform_int_distribution<std::uint32_t> any(1, 0xFFFFFFFFu);
    return any(device);
}

std::string random_stream_id() {
    std::random_device device;
    std::uniform_int_distribution<std::uint32_t> any;
    char text[32];
    std::snprintf(text, sizeof text, "vesparo-%08x%08x", any(device), any(device));
    return text;
}

std::optional<OfferedSlot> offered_slot(const std::string& offer_sdp, const RtpCodec& codec,
                                        const std::vector<int>& taken) {
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(offer_sdp.c_str(), &msg) != GST_SDP_OK || !msg) {
        if (msg)
            gst_sdp_message_free(msg);
        return std::nullopt;
    }
    std::optional<OfferedSlot> found;
    for (guint i = 0; i < gst_sdp_message_medias_len(msg) && !found; ++i) {
        const GstSDPMedia* m = gst_sdp_message_get_media(msg, i);
        const int index = static_cast<int>(i);
        if (g_strcmp0(gst_sdp_media_get_media(m), codec.media) != 0 ||
            std::find(taken.begin(), taken.end(), index) != taken.end())
            continue;
        if (const int pt = payload_type_of(m, codec.encoding_name); pt >= 0)
            found = OfferedSlot{index, pt};
    }
    gst_sdp_message_free(msg);
    return found;
}

} // namespace vesparo
