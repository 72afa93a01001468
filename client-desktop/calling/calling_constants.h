#pragma once
#include <chrono>

namespace vesparo {

// Single ICE server of every peer connection (set at build time).
inline constexpr const char* STUN_URL = VESPARO_STUN_URL_VALUE;
// Label of the data channel every peer connection creates; it carries only heartbeats.
inline constexpr const char* KEEPALIVE_CHANNEL_LABEL = "keepalive";
// From the making of a peer connection to "connected".
inline constexpr std::chrono::milliseconds WATCHDOG_TIMEOUT{20000};
// Longest wait for ICE gathering before a description is sent.
inline constexpr std::chrono::milliseconds GATHERING_WAIT{8000};
// How often a live call sends its heartbeat on the data channel.
inline constexpr std::chrono::milliseconds HEARTBEAT_INTERVAL{1000};
// Silence from a peer (no heartbeat, no RTP) after which its connection counts as
// lost: webrtcbin itself never notices a peer that vanished without closing (a
// browser's pc.close() sends nothing it sees). A live peer sends audio every 20 ms
// and a heartbeat every second (even muted: silence and black frames), so five
// seconds without a packet is no jitter, and still short enough that a user is
// not left looking at a dead call.
inline constexpr std::chrono::milliseconds PEER_SILENCE_TIMEOUT{5000};
// Time webrtcbin's jitter buffers hold received packets to reorder them and wait for
// retransmissions. Its default (200 ms) suits the open internet's jitter but adds
// that much to every word; a conversation feels delayed beyond about 150 ms mouth to
// ear, and a lost packet's retransmission needs only a round trip plus a little.
inline constexpr std::chrono::milliseconds JITTER_BUFFER_LATENCY{40};
// Buffering asked of the output device (PortAudio's suggested latency; through
// ALSA's pulse plug-in it becomes the sound server's target buffer). PortAudio's
// default low latency there, about 9 ms, runs dry whenever a loaded machine is a
// few ms late to refill it: the speakers fall silent for whole blocks although our
// callback had samples. 30 ms rides out such stalls for about 20 ms more delay,
// still well inside the 150 ms mouth to ear a conversation tolerates. A fixed
// figure, not the device's "high" default, which some hardware puts at 100 ms or more.
inline constexpr std::chrono::milliseconds OUTPUT_LATENCY{30};
// Reported to echo cancellation: from a block handed to the output device to its
// echo reaching the capture thread -- the output device's buffering plus the
// capture input's 10 ms fragments and the 10 ms frame the processing collects.
// The module refines it from what it hears.
inline constexpr std::chrono::milliseconds ECHO_PATH_DELAY =
    OUTPUT_LATENCY + std::chrono::milliseconds{20};
// Longest wait for the capture devices to open (off the GUI thread). A V4L2
// camera or a busy sound server takes up to a second or two; one that has not
// answered in this time is taken as not there, and the call goes on without it.
inline constexpr std::chrono::milliseconds DEVICE_OPEN_TIMEOUT{8000};
// How long starting a call waits for GStreamer's warm-up (plugins and the DTLS
// key: about 0.2 s, a few times that under load) before making the connection,
// which then does the rest itself on the GUI thread.
inline constexpr std::chrono::milliseconds GST_WARM_UP_WAIT{3000};
// FFmpeg input format of the capture source.
inline constexpr const char* CAPTURE_INPUT_FORMAT = "dshow";

// Sample blocks held between the event loop and the audio thread.
inline constexpr int AUDIO_QUEUE_CAPACITY = 40;
// Frames collected before the output stream is opened.
inline constexpr int PRIME_COUNT = 3;
// Queued blocks that playback keeps as its cushion against jitter: when the stream
// starts, whatever piled up while it was being opened is dropped down to this,
// and a standing backlog is dropped down to it at its lowest point.
inline constexpr int PLAYBACK_TARGET_BLOCKS = PRIME_COUNT;
// A queue that stays deeper than this many blocks (about 120 ms of 20 ms Opus
// frames) for all of LATENCY_CEILING_SPAN holds a standing backlog, not jitter:
// played out, it would only delay everything after it.
inline constexpr int LATENCY_CEILING_BLOCKS = 6;
inline constexpr std::chrono::milliseconds LATENCY_CEILING_SPAN{1000};
// Least time between two playback diagnostic lines.
inline constexpr std::chrono::milliseconds DIAG_INTERVAL{1000};
// Camera indices tried by the probe.
inline constexpr int MAX_PROBE = 5;

} // namespace vesparo
