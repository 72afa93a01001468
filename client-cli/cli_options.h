#pragma once
// Command line of vesparo-cli, the headless client:
//   vesparo-cli [--relay URL] [--ca FILE] --user ID (--signup|--login|--anonymous) COMMAND
//   COMMAND: send PEER TEXT [--timeout SECONDS] | listen [--echo] [--timeout SECONDS]
//            | create-group NAME | join-group TOKEN | leave-group GROUP_ID
//            | send-group GROUP_ID TEXT [--timeout SECONDS]
//            | call PEER [CALL OPTIONS] | answer [CALL OPTIONS] [--decline]
//            | history PEER [--limit N] | safety-number PEER | verify PEER | unverify PEER
//            | accept PEER
//   CALL OPTIONS: --audio-source FORMAT:INPUT --video-source FORMAT:INPUT --seconds N
//                 --no-echo-cancellation --no-noise-suppression --no-gain-control
//                 --tone-levels HZ[,HZ...]
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace vesparo::cli {

class UsageError : public Error {
public:
    using Error::Error;
};

enum class Mode { SignUp, LogIn, Anonymous };

// "history": texts printed when --limit is not given, and the most it takes
// (one page of the history, read in one go).
inline constexpr size_t DEFAULT_HISTORY_LIMIT = 50;
inline constexpr size_t MAX_HISTORY_LIMIT = 500;
// Tones a call summary reports levels of: each costs a pass over seconds of audio.
inline constexpr size_t MAX_TONE_LEVELS = 8;

// An FFmpeg input: its input format and the input (device, file or filter graph).
struct CaptureSource {
    std::string format;
    std::string input;
    bool operator==(const CaptureSource&) const = default;
};

// "FORMAT:INPUT", split at the first colon; both parts non-empty. Throws UsageError.
CaptureSource parse_capture_source(const std::string& text);

struct CliOptions {
    std::optional<std::string> relay_url; // default: the compiled-in RELAY_URL
    std::optional<std::string> ca_file;
    std::string user_id;
    Mode mode = Mode::LogIn;

    // "send", "listen", "call", "answer", "history", "safety-number", "verify", "unverify",
    // "accept"
    std::string command;
    // send, call, history and the safety commands; the group commands' first argument
    std::string peer;
    std::string text;                     // send
    bool echo = false;                    // listen
    size_t limit = DEFAULT_HISTORY_LIMIT; // history
    // listen, call, answer: none means until a signal; send: none means the
    // default wait for the relay (cli_send.h)
    std::optional<double> timeout_seconds;
    // call, answer; none: the default microphone, no camera
    std::optional<CaptureSource> audio_source;
    std::optional<CaptureSource> video_source;
    // answer: decline the incoming call instead of accepting it
    bool decline = false;
    // call, answer: processing of the microphone (each on unless turned off)
    bool echo_cancellation = true;
    bool noise_suppression = true;
    bool gain_control = true;
    // call, answer: tones (Hz) whose received level the summary reports
    std::vector<double> tone_levels_hz;
};

extern const char* const USAGE;

// nullopt for --help. Throws UsageError.
std::optional<CliOptions> parse_cli_args(const std::vector<std::string>& args);

} // namespace vesparo::cli
