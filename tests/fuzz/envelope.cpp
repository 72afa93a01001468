// The client's path for an incoming frame: parse_frame, the envelope reader, the
// header reader, the Base64 fields and the TURN credentials reader. Every refusal must be a
// vesparo::Error; a frame that parses re-encodes to the same message, within the depth limit. The
// raw input also goes to read_envelope_header directly, since a header nested as a JSON string
// inside a frame is hard for the fuzzer to reach.
#include <cstdlib>

#include "fuzz_support.h"
#include "input_limits.h"
#include "messages.h"
#include "wire_frame.h"

using namespace vesparo;

namespace {

void read_header(std::string_view text) {
    try {
        const EnvelopeHeader header = read_envelope_header(text);
        if (fuzz::json_depth(header.ratchet_header) > MAX_JSON_DEPTH)
            std::abort();
        if (header.x3dh_init) {
            unb64(header.x3dh_init->x3dh_ephemeral_pub);
            unb64(header.x3dh_init->sender_identity_pub);
            if (header.x3dh_init->one_time_prekey_used)
                unb64(*header.x3dh_init->one_time_prekey_used);
        }
    } catch (const Error&) {
    }
}

void read_envelope_fields(const Envelope& envelope) {
    read_header(envelope.header);
    try {
        unb64(envelope.ciphertext);
    } catch (const Error&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    read_header(text);

    Frame frame;
    try {
        frame = parse_frame(text);
    } catch (const FrameError&) {
        return 0;
    }
    if (fuzz::json_depth(frame.message) > MAX_JSON_DEPTH)
        std::abort();

    // What the relay forwards and the client logs must encode and read back unchanged.
    const std::string encoded = encode_frame(frame.message);
    if (parse_frame(encoded).message != frame.message)
        std::abort();

    try {
        read_envelope_fields(read_incoming_message(frame.message));
    } catch (const Error&) {
    }
    try {
        read_envelope_fields(read_envelope(frame.message));
    } catch (const Error&) {
    }
    // The relay's TURN answer: what the reader takes must build the same frame again.
    try {
        const TurnCredentials turn = read_turn_credentials(frame.message);
        if (read_turn_credentials(make_turn_credentials(turn)) != turn)
            std::abort();
    } catch (const Error&) {
    }
    return 0;
}
