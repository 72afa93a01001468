#pragma once
// The payload of a "hangup" call signal: why the sender ended or refused the
// call. {"reason": "declined" | "cancelled" | "busy" | "ended"}. Peers of the
// base protocol ignore the payload; anything this side cannot read reads as
// "ended", so an old or odd peer's hang-up still ends the call.
#include <cstddef>
#include <string>
#include <string_view>

namespace vesparo {

enum class HangupReason {
    Declined,  // the callee refused the incoming call
    Cancelled, // the caller gave up before the answer
    Busy,      // the callee is in another call
    Ended,     // a call under way was hung up (and every unreadable payload)
};

// Far above the longest payload written; anything longer is not read at all.
inline constexpr size_t MAX_HANGUP_PAYLOAD_BYTES = 256;

const char* hangup_reason_name(HangupReason reason);
std::string write_hangup_payload(HangupReason reason);
// Never throws: empty, oversized, malformed or unknown payloads give Ended.
HangupReason read_hangup_payload(std::string_view payload);

} // namespace vesparo
