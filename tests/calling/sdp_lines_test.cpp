// The lines of our offer and answer that other WebRTC stacks rely on, read from
// descriptions that real webrtcbin peers generate.
#include "peer_connection.h"
#include "rtp_codecs.h"
#include "sdp_msid.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace vesparo;
using namespace std::chrono_literals;

namespace {

// Runs `task` on the event loop until it completes; rethrows its failure.
template <class T> T finish(QCoro::Task<T> task) {
    // Stays empty until the task delivers, so T needs no default constructor.
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    // The coroutine reaches its captures through the lambda object, so the lambda is a named local
    // that outlives the call. Invoked as a temporary, it would be gone by the time the coroutine
    // resumes.
    auto runner = [&]() -> QCoro::Task<> {
        // An exception has to be carried out of the coroutine by hand, because nothing awaits
        // `running`. Both outcomes then reach `done = true`, so a failed task ends the wait at
        // once instead of using up the time limit.
        try {
            result = co_await std::move(task);
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    };
    QCoro::Task<> running = runner();
    // The task makes progress only while the event loop turns, hence run_until rather than a
    // blocking wait. The limit turns a negotiation that never completes into a test failure
    // instead of a hang.
    if (!testing_support::run_until([&] { return done; }, 10s))
        throw std::runtime_error("the task did not complete");
    // Must come before the result is read: after a failure `result` is empty.
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

// Tasks without a value need their own overload, since std::optional<void> does not exist. The
// task is wrapped in one that returns a dummy bool and handed to the template above, so time limit
// and rethrow behave the same. It goes in as a parameter, which keeps it alive in the wrapper's
// frame.
void finish(QCoro::Task<> task) {
    finish([](QCoro::Task<> t) -> QCoro::Task<bool> {
        co_await std::move(t);
        co_return true;
    }(std::move(task)));
}

// The lines of one description: the session part, then each m-section by media type.
struct Sections {
    // Keyed by the media word of the m-line, with "session" for everything before the first one.
    // Two sections of the same media type would share one entry.
    std::map<std::string, std::vector<std::string>> by_media;
    // One entry per m-line in order of appearance, without "session"; the map alone would lose
    // this order.
    std::vector<std::string> media_order;
};

// Cuts a description into its sections in one pass: `current` names the section being filled and
// changes at each m-line.
Sections split(const std::string& sdp) {
    Sections out;
    std::string current = "session";
    std::istringstream in(sdp);
    for (std::string line; std::getline(in, line);) {
        // SDP lines end in CRLF and getline removes only the LF. A CR left behind would make the
        // whole-line patterns fail.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("m=", 0) == 0) {
            // For "m=audio 9 ..." the space is at index 7, so 5 characters from index 2 give
            // "audio".
            current = line.substr(2, line.find(' ') - 2);
            out.media_order.push_back(current);
        }
        // Runs for the m-line too, after `current` has changed, so each section starts with its
        // own m-line and patterns can test it.
        out.by_media[current].push_back(line);
    }
    return out;
}

// Returns the lines that match the pattern from end to end, in their original order. Case is
// ignored because codec names and hex digits may be written either way.
std::vector<std::string> matches(const std::vector<std::string>& lines,
                                 const std::string& pattern) {
    const std::regex re(pattern, std::regex::icase);
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (std::regex_match(line, re))
            found.push_back(line);
    return found;
}

// A call's offer and the answer to it, both made by real webrtcbin peers that
// send an audio and a video track and open the keepalive data channel.
class SdpLines : public ::testing::Test {
protected:
    // Negotiates once for the whole suite; the tests only read the two resulting texts. The order
    // matters: tracks and data channel exist before the offer is made so that it lists them, and
    // the answerer applies the offer before it creates its answer. The offerer never receives the
    // answer, so no media flows between the two.
    static void SetUpTestSuite() {
        auto offerer = PeerConnection::create("stun:127.0.0.1:3478");
        auto answerer = PeerConnection::create("stun:127.0.0.1:3478");
        for (const auto& pc : {offerer, answerer})
            pc->createDataChannel("keepalive");
        for (auto kind : {LocalTrack::Kind::Audio, LocalTrack::Kind::Video})
            offerer->addTrack(std::make_shared<LocalTrack>(kind));
        offer_ = finish(offerer->createOffer());
        finish(answerer->setRemoteDescription(offer_));
        for (auto kind : {LocalTrack::Kind::Audio, LocalTrack::Kind::Video})
            answerer->addTrack(std::make_shared<LocalTrack>(kind));
        answer_ = finish(answerer->createAnswer());
        finish(offerer->close());
        finish(answerer->close());
    }
    // The names are the ones a Case may put in `only`, which is how a row is limited to one of the
    // two descriptions.
    static std::vector<std::pair<const char*, SessionDescription*>> descriptions() {
        return {{"offer", &offer_}, {"answer", &answer_}};
    }
    // Static because googletest builds a new fixture object for each test, while the suite set-up
    // runs once.
    static SessionDescription offer_;
    static SessionDescription answer_;
};
SessionDescription SdpLines::offer_;
SessionDescription SdpLines::answer_;

TEST_F(SdpLines, EverySectionCarriesTheLinesOtherStacksRelyOn) {
    struct Case {
        const char* what;
        const char* section; // "session", "audio", "video" or "application"
        const char* pattern; // a whole line, case-insensitive
        const char* only;    // "offer", "answer" or nullptr for both
        // The exact number of matching lines, so a duplicate fails just as a missing line does.
        // Video rows that look at SSRC lines ask for 2.
        std::size_t count = 1;
    };
    const std::vector<Case> cases = {
        {"one BUNDLE group of all three m-lines", "session", R"(a=group:BUNDLE \S+ \S+ \S+)",
         nullptr},
        {"Opus with its channel count (RFC 7587)", "audio", R"(a=rtpmap:\d+ opus/48000/2)",
         nullptr},
        {"VP8 at 90 kHz", "video", R"(a=rtpmap:\d+ VP8/90000)", nullptr},
        {"audio mid", "audio", R"(a=mid:\S+)", nullptr},
        {"video mid", "video", R"(a=mid:\S+)", nullptr},
        {"data channel mid", "application", R"(a=mid:\S+)", nullptr},
        {"audio RTP and RTCP on one port", "audio", "a=rtcp-mux", nullptr},
        {"video RTP and RTCP on one port", "video", "a=rtcp-mux", nullptr},
        {"audio SSRC with its CNAME", "audio", R"(a=ssrc:\d+ cname:\S+)", nullptr},
        // Video: the media SSRC and its retransmission SSRC (RFC 4588).
        {"video SSRCs with their CNAME", "video", R"(a=ssrc:\d+ cname:\S+)", nullptr, 2},
        {"audio track in a media stream (RFC 8830)", "audio", R"(a=msid:\S+ \S+)", nullptr},
        {"video track in a media stream (RFC 8830)", "video", R"(a=msid:\S+ \S+)", nullptr},
        {"audio SSRC in a media stream", "audio", R"(a=ssrc:\d+ msid:\S+ \S+)", nullptr},
        {"video SSRCs in a media stream", "video", R"(a=ssrc:\d+ msid:\S+ \S+)", nullptr, 2},
        {"video retransmission payload", "video", R"(a=rtpmap:\d+ rtx/90000)", nullptr},
        {"retransmission bound to VP8", "video", R"(a=fmtp:\d+ apt=96)", nullptr},
        {"retransmission SSRC paired with the media SSRC", "video", R"(a=ssrc-group:FID \d+ \d+)",
         nullptr},
        {"video losses reported", "video", R"(a=rtcp-fb:96 nack)", nullptr},
        {"Opus in-band FEC (RFC 7587)", "audio", R"(a=fmtp:111 .*useinbandfec=1.*)", nullptr},
        {"audio sent and received", "audio", "a=sendrecv", nullptr},
        {"video sent and received", "video", "a=sendrecv", nullptr},
        {"data channel SCTP port", "application", R"(a=sctp-port:\d+)", nullptr},
        {"data channel over DTLS/SCTP", "application",
         R"(m=application \d+ UDP/DTLS/SCTP webrtc-datachannel)", nullptr},
        {"DTLS fingerprint", "audio", R"(a=fingerprint:sha-256 [0-9A-F:]{95})", nullptr},
        {"the offerer lets the answerer pick the DTLS role", "audio", "a=setup:actpass", "offer"},
        {"the answerer picks a DTLS role", "audio", "a=setup:(active|passive)", "answer"},
    };
    for (const auto& [name, description] : descriptions()) {
        const Sections sections = split(description->sdp);
        for (const Case& c : cases) {
            // The std::string makes this compare characters; two const char* would compare
            // addresses.
            if (c.only && std::string(c.only) != name)
                continue;
            SCOPED_TRACE(std::string(name) + ": " + c.what);
            // Stops here if the section is absent, because at() below would throw without showing
            // the description.
            ASSERT_TRUE(sections.by_media.count(c.section)) << description->sdp;
            EXPECT_EQ(matches(sections.by_media.at(c.section), c.pattern).size(), c.count)
                << description->sdp;
        }
    }
}

TEST_F(SdpLines, BundleNamesEveryMidAndTheTracksShareOneStream) {
    for (const auto& [name, description] : descriptions()) {
        SCOPED_TRACE(name);
        const Sections sections = split(description->sdp);
        EXPECT_EQ(sections.media_order,
                  (std::vector<std::string>{"audio", "video", "application"}));
        const std::string group = matches(sections.by_media.at("session"), "a=group:BUNDLE .*")[0];
        std::set<std::string> streams;
        for (const std::string& media : sections.media_order) {
            const auto& lines = sections.by_media.at(media);
            // "a=mid:" is 6 characters long, so "a=mid:0" leaves "0".
            const std::string mid = matches(lines, R"(a=mid:\S+)")[0].substr(6);
            // The spaces on both sides make this a whole-word search: mid "1" must not be found
            // inside "10". The one appended to the group lets the last mid match as well.
            EXPECT_NE((group + " ").find(" " + mid + " "), std::string::npos) << group;
            // The data channel is not a media track, so it has no SSRC or msid lines to compare.
            if (media == "application")
                continue;
            // The SSRC of the cname line is the one of the msid line.
            const std::string cname = matches(lines, R"(a=ssrc:\d+ cname:\S+)")[0];
            const std::string msid = matches(lines, R"(a=ssrc:\d+ msid:\S+ \S+)")[0];
            EXPECT_EQ(cname.substr(0, cname.find(' ')), msid.substr(0, msid.find(' ')));
            // The media-level msid names the same stream and track.
            EXPECT_EQ("a=" + msid.substr(msid.find("msid:")),
                      matches(lines, R"(a=msid:\S+ \S+)")[0]);
            // Takes the stream id, the first word after "msid:". In "a=ssrc:5 msid:s t0" that word
            // starts at 14 and the next space is at 15, which gives "s"; the track id "t0" is left
            // out.
            const size_t at = msid.find("msid:") + 5;
            streams.insert(msid.substr(at, msid.find(' ', at) - at));
        }
        // A set keeps equal ids once, so size 1 means audio and video name the same stream.
        // Receivers play the tracks of one stream in sync.
        EXPECT_EQ(streams.size(), 1u) << description->sdp;
    }
}

} // namespace

namespace {

// The m-lines of an offer as a browser writes them (lower-case codec names, many
// codecs, the data channel last).
const char* const BROWSER_OFFER = "v=0\r\n"
                                  "o=- 1 2 IN IP4 127.0.0.1\r\n"
                                  "s=-\r\n"
                                  "t=0 0\r\n"
                                  "a=group:BUNDLE 0 1 2\r\n"
                                  "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 0\r\n"
                                  "a=mid:0\r\n"
                                  "a=rtpmap:111 opus/48000/2\r\n"
                                  "a=rtpmap:63 red/48000/2\r\n"
                                  "a=rtpmap:0 PCMU/8000\r\n"
                                  "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\n"
                                  "a=mid:1\r\n"
                                  "a=rtpmap:96 VP8/90000\r\n"
                                  "a=rtpmap:97 rtx/90000\r\n"
                                  "a=rtpmap:98 VP9/90000\r\n"
                                  "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                                  "a=mid:2\r\n"
                                  "a=sctp-port:5000\r\n";

} // namespace

TEST(OfferedSlot, PicksTheOffersLineAndPayloadTypeForEachCodec) {
    const RtpCodec& opus = send_codec(LocalTrack::Kind::Audio);
    const RtpCodec& vp8 = send_codec(LocalTrack::Kind::Video);
    // Only the rtpmap line contains "96 VP8", so the m-line keeps its payload list. The video
    // section then offers H264, rtx and VP9, but no VP8.
    const std::string no_vp8 =
        std::string(BROWSER_OFFER).replace(std::string(BROWSER_OFFER).find("96 VP8"), 6, "96 H264");
    struct Case {
        const char* what;
        std::string offer;
        const RtpCodec* codec;
        // Indexes of m-lines that are already in use and must not be picked again.
        std::vector<int> taken;
        // Counted from 0 in the order of the m-lines: audio is 0 and video is 1 in the browser's
        // offer. nullopt means no slot is expected, and the payload type of that row is then not
        // looked at.
        std::optional<int> mline; // with the payload type below
        int payload_type;
    };
    // The last row fails on its number alone: an RTP payload type has 7 bits, so 300 cannot be one
    // although the codec matches.
    const std::vector<Case> cases = {
        {"Opus, named in lower case", BROWSER_OFFER, &opus, {}, 0, 111},
        {"VP8 among other video codecs", BROWSER_OFFER, &vp8, {}, 1, 96},
        {"a line already taken is not used twice", BROWSER_OFFER, &opus, {0}, std::nullopt, 0},
        {"an offer without the codec", no_vp8, &vp8, {}, std::nullopt, 0},
        {"not a description", "garbage\r\n", &opus, {}, std::nullopt, 0},
        {"an rtpmap out of range",
         "v=0\r\nm=audio 9 RTP/AVP 300\r\na=rtpmap:300 opus/48000/2\r\n",
         &opus,
         {},
         std::nullopt,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<OfferedSlot> slot = offered_slot(c.offer, *c.codec, c.taken);
        // Has to stop the test on a mismatch, because *c.mline below needs a value whenever a slot
        // was found.
        ASSERT_EQ(slot.has_value(), c.mline.has_value());
        if (slot) {
            EXPECT_EQ(slot->mline, *c.mline);
            EXPECT_EQ(slot->payload_type, c.payload_type);
        }
    }
}

// The audio caps are compared as a whole string, so field order and the explicit types count too.
// The "2" is the channel count from "opus/48000/2", given as a string, while the SSRC is marked as
// unsigned.
TEST(RtpCaps, CarryTheChannelCountAndInBandFecOnlyForAudio) {
    EXPECT_EQ(rtp_caps(send_codec(LocalTrack::Kind::Audio), 111, 7),
              "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
              "encoding-params=(string)2,ssrc=(uint)7,useinbandfec=(string)1");
    const std::string video = rtp_caps(send_codec(LocalTrack::Kind::Video), 96, 7);
    EXPECT_EQ(video.find("encoding-params"), std::string::npos) << video;
    EXPECT_EQ(video.find("useinbandfec"), std::string::npos) << video;
    // Shows that the two searches above ran on real VP8 caps and did not pass merely because the
    // string was empty.
    EXPECT_NE(video.find("encoding-name=VP8,payload=96,clock-rate=90000"), std::string::npos);
}

// Each row gives a description and the exact text expected back. "a=ssrc:5 msid:s t0" yields the
// media-level line "a=msid:s t0", placed directly before the section's first a=ssrc line; the SSRC
// lines themselves stay.
TEST(MediaMsid, IsAddedOnceWhereOnlyTheSsrcLineNamesTheStream) {
    struct Case {
        const char* what;
        std::string sdp;
        std::string expected;
    };
    const std::string head = "v=0\r\ns=-\r\n";
    const std::vector<Case> cases = {
        {"before the first a=ssrc line of its section",
         head + "m=audio 9 X 111\r\na=mid:0\r\na=ssrc:5 msid:s t0\r\na=ssrc:5 cname:c\r\n",
         head + "m=audio 9 X 111\r\na=mid:0\r\na=msid:s t0\r\na=ssrc:5 msid:s t0\r\n"
                "a=ssrc:5 cname:c\r\n"},
        {"each section its own track",
         head + "m=audio 9 X 111\r\na=ssrc:5 msid:s t0\r\nm=video 9 X 96\r\n"
                "a=ssrc:6 msid:s t1\r\n",
         head + "m=audio 9 X 111\r\na=msid:s t0\r\na=ssrc:5 msid:s t0\r\n"
                "m=video 9 X 96\r\na=msid:s t1\r\na=ssrc:6 msid:s t1\r\n"},
        {"a section that has one keeps it",
         head + "m=audio 9 X 111\r\na=msid:s t0\r\na=ssrc:5 msid:s t0\r\n",
         head + "m=audio 9 X 111\r\na=msid:s t0\r\na=ssrc:5 msid:s t0\r\n"},
        {"sections without a stream are left alone",
         head + "m=application 9 Y webrtc-datachannel\r\na=ssrc:5 cname:c\r\n",
         head + "m=application 9 Y webrtc-datachannel\r\na=ssrc:5 cname:c\r\n"},
        {"bare line feeds come out as CRLF", "v=0\nm=audio 9 X 1\na=ssrc:1 msid:s t\n",
         "v=0\r\nm=audio 9 X 1\r\na=msid:s t\r\na=ssrc:1 msid:s t\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(with_media_msid(c.sdp), c.expected);
        // A second pass must change nothing: the expected text already has its media-level msid,
        // so another one would be a duplicate.
        EXPECT_EQ(with_media_msid(c.expected), c.expected);
    }
}
