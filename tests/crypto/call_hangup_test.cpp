// The payload of a hang-up: each reason written and read back, and everything
// else (old peers' payloads, hostile ones) read as "ended".
#include <gtest/gtest.h>

#include "call_hangup.h"

namespace vesparo::test {
namespace {

TEST(CallHangup, EachReasonIsWrittenAndReadBack) {
    for (HangupReason reason : {HangupReason::Declined, HangupReason::Cancelled, HangupReason::Busy,
                                HangupReason::Ended}) {
        const std::string payload = write_hangup_payload(reason);
        EXPECT_EQ(payload, std::string(R"({"reason":")") + hangup_reason_name(reason) + "\"}");
        EXPECT_EQ(read_hangup_payload(payload), reason) << payload;
    }
}

TEST(CallHangup, AnythingElseReadsAsEnded) {
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    const std::string oversized =
        R"({"reason":"busy","pad":")" + std::string(MAX_HANGUP_PAYLOAD_BYTES, 'x') + "\"}";
    struct Case {
        const char* name;
        std::string payload;
    };
    for (const Case& c : std::vector<Case>{
             {"empty (an old peer's frame)", ""},
             {"the refusal of a failed verification", R"({"reason":"refused"})"},
             {"unknown reason", R"({"reason":"on holiday"})"},
             {"upper case", R"({"reason":"BUSY"})"},
             {"reason not a string", R"({"reason":1})"},
             {"reason nested", R"({"reason":{"reason":"busy"}})"},
             {"no reason", R"({"why":"busy"})"},
             {"not an object", R"(["busy"])"},
             {"bare string", R"("busy")"},
             {"malformed", R"({"reason":"busy")"},
             {"too deep", deep},
             {"oversized", oversized},
             {"embedded NUL", std::string(R"({"reason":"busy)") + '\0' + "\"}"},
         }) {
        EXPECT_EQ(read_hangup_payload(c.payload), HangupReason::Ended) << c.name;
    }
    // Members besides the reason are ignored.
    EXPECT_EQ(read_hangup_payload(R"({"reason":"declined","note":"x"})"), HangupReason::Declined);
}

} // namespace
} // namespace vesparo::test
