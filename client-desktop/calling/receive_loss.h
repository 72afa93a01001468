#pragma once
// Test-only impairment of the receive path: a share of the RTP packets that reach
// the jitter buffers is dropped at random, so that concealment, forward error
// correction and retransmission are exercised the way a lossy network would.
typedef struct _GstElement GstElement;

namespace vesparo {

// Percentage (0 to 100) of received RTP packets to drop; unset or empty means none.
inline constexpr const char* TEST_RECEIVE_LOSS_ENV = "VESPARO_TEST_RECEIVE_LOSS_PERCENT";

// Share (0 to 1) read from TEST_RECEIVE_LOSS_ENV; 0 when unset or not a number from
// 0 to 100 (a line on standard error says why).
double test_receive_loss_share();

// Makes webrtcbin's jitter buffers report lost packets downstream (for concealment
// and FEC) and, when TEST_RECEIVE_LOSS_ENV sets a share, drop that share of the
// packets reaching them. Call before any description is set.
void watch_receive_path(GstElement* webrtc);

} // namespace vesparo
