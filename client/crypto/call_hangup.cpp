/*
 * Writes the reason for ending a call as a one-member JSON object and reads it back. Both
 * directions take their words from hangup_reason_name, so the written and the accepted spellings
 * cannot drift apart.
 */
#include "call_hangup.h"

#include "bounded_json.h"

namespace vesparo {

namespace {

// A reason is one short word; the payload nests no deeper than its object.
constexpr size_t HANGUP_PAYLOAD_DEPTH = 1;

// A new reason must be listed here as well as in hangup_reason_name, or read_hangup_payload gives
// Ended for it.
constexpr HangupReason ALL_REASONS[] = {HangupReason::Declined, HangupReason::Cancelled,
                                        HangupReason::Busy, HangupReason::Ended};

} // namespace

const char* hangup_reason_name(HangupReason reason) {
    switch (reason) {
    case HangupReason::Declined:
        return "declined";
    case HangupReason::Cancelled:
        return "cancelled";
    case HangupReason::Busy:
        return "busy";
    case HangupReason::Ended:
        // Ended shares the return after the switch, which also gives a value outside the enum a
        // name.
        break;
    }
    return "ended";
}

std::string write_hangup_payload(HangupReason reason) {
    // The names hold no quote or backslash, so plain joining gives valid JSON without escaping.
    return std::string(R"({"reason":")") + hangup_reason_name(reason) + "\"}";
}

HangupReason read_hangup_payload(std::string_view payload) {
    if (payload.empty() || payload.size() > MAX_HANGUP_PAYLOAD_BYTES)
        return HangupReason::Ended;
    nlohmann::ordered_json j;
    try {
        j = parse_bounded_json(payload, HANGUP_PAYLOAD_DEPTH);
    } catch (const JsonInputError&) {
        return HangupReason::Ended;
    }
    if (!j.is_object())
        return HangupReason::Ended;
    const auto it = j.find("reason");
    if (it == j.end() || !it->is_string())
        return HangupReason::Ended;
    const std::string& name = it->get_ref<const std::string&>();
    for (HangupReason reason : ALL_REASONS) {
        if (name == hangup_reason_name(reason))
            return reason;
    }
    return HangupReason::Ended;
}

} // namespace vesparo
