/*
 * Turns the argument list into a CliOptions or throws a UsageError. parse_cli_args reads the
 * global options up to the first word that is not one, takes that word as the command and lets the
 * command's branch read the rest. The global options must therefore come before the command,
 * because each command accepts only its own. The helpers work on an index into the same list, and
 * value_of moves that index forward for its caller.
 */
#include "cli_options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace vesparo::cli {

// The figures in this text are typed by hand: 50 and 500 under "history" have to be kept in step
// with DEFAULT_HISTORY_LIMIT and MAX_HISTORY_LIMIT, and a new command or option needs its entry
// here as well as in the parser.
const char* const USAGE =
    "usage: vesparo-cli [--relay URL] [--ca FILE] --user ID (--signup | --login | --anonymous) "
    "COMMAND\n"
    "commands:\n"
    "  send PEER TEXT [--timeout SECONDS]  send one text and wait until the relay has it\n"
    "                                      (default 30 s; exit 3 when it could not be sent\n"
    "                                      by then: it stays queued for the next connection)\n"
    "  listen [--echo] [--timeout SECONDS] print {\"from\":PEER,\"text\":TEXT} per received text\n"
    "                                      and {\"event\":\"link\",\"state\":...} per change of\n"
    "                                      the link (reconnecting, connected, offline)\n"
    "  create-group NAME                   create a group; print its record as JSON:\n"
    "                                      {\"id\",\"name\",\"invite_token\",\"members\"}\n"
    "  join-group TOKEN                    join the group of an invite token; print its record\n"
    "  leave-group GROUP_ID                leave a group; print {\"group\":ID,\"left\":true}\n"
    "  send-group GROUP_ID TEXT [--timeout SECONDS]\n"
    "                                      send one text to every other member of the group (a\n"
    "                                      copy each, end to end) and wait until the relay has\n"
    "                                      them all; exit 1 naming each member whose copy was\n"
    "                                      refused, 3 when some are still queued\n"
    "  listen also prints {\"group\":ID,\"from\":PEER,\"text\":TEXT} per group text and\n"
    "  {\"event\":\"group_member_joined\"|\"group_member_left\",\"group\":ID,\"user\":PEER}.\n"
    "  call PEER [CALL OPTIONS]            place one call to PEER\n"
    "  answer [CALL OPTIONS] [--decline]   wait for one incoming call and accept it (or\n"
    "                                      decline it: the caller is told \"declined\")\n"
    "  history PEER [--limit N]            print the newest N (default 50, at most 500) stored\n"
    "                                      texts with PEER, oldest first, one JSON line each:\n"
    "                                      {\"dir\":\"in\"|\"out\",\"peer\",\"text\",\"time\":MS,\n"
    "                                      \"state\"}; needs --login, works without the relay\n"
    "  safety-number PEER                  print {\"peer\",\"safety_number\":\"NNNNN ...\" (12\n"
    "                                      groups of 5 digits),\"verified\"}: compare it with\n"
    "                                      PEER's; exit 1 when no text was exchanged yet\n"
    "  verify PEER | unverify PEER         mark the safety number with PEER compared (or not)\n"
    "                                      and print it as above\n"
    "  accept PEER                         accept PEER's changed safety number (unverified)\n"
    "                                      so that sending resumes, and print it as above;\n"
    "                                      exit 1 when there is none or it has not changed\n"
    "                                      These four need --login and work without the relay.\n"
    "  A send to a verified peer whose safety number has changed exits 4 and sends nothing\n"
    "  until the new number is accepted;\n"
    "  listen prints {\"event\":\"safety_number_changed\",\"peer\":PEER} when it changes.\n"
    "call options:\n"
    "  --audio-source FORMAT:INPUT  FFmpeg input format and input for the microphone, e.g.\n"
    "                               lavfi:sine=frequency=440:sample_rate=48000 (default: the\n"
    "                               default microphone)\n"
    "  --video-source FORMAT:INPUT  the same for the camera, e.g.\n"
    "                               lavfi:testsrc=size=640x480:rate=30 (default: no camera)\n"
    "  --seconds N                  hang up N seconds after the call was placed (call) or\n"
    "                               after waiting began (answer); default: until the call\n"
    "                               ends or a signal arrives\n"
    "  --no-echo-cancellation       send the microphone without echo cancellation\n"
    "  --no-noise-suppression       ... without noise suppression\n"
    "  --no-gain-control            ... without automatic gain control\n"
    "  --tone-levels HZ[,HZ...]     the summary also reports the level of these tones in\n"
    "                               the received audio: \"audio_tone_db\":{\"440\":-18.1,...}\n"
    "                               (dB of full scale over the last seconds)\n"
    "  A hang-up tells the peer why: \"cancelled\" before the answer, else \"ended\"; an\n"
    "  offer during the call is answered \"busy\". Each prints {\"event\":\"hangup_sent\",\n"
    "  \"to\",\"reason\",\"at_ms\"}; the peer's prints {\"event\":\"hangup_received\",\"from\",\n"
    "  \"reason\",\"at_ms\"} (at_ms: wall clock in ms since the epoch).\n"
    "  A call prints one JSON line per event ({\"event\":\"state\",\"state\":\"connected\"},\n"
    "  {\"event\":\"track\",\"kind\":\"audio\"}, ...) and a final {\"event\":\"summary\",...}\n"
    "  line; it exits 0 when the call reached \"connected\".\n"
    "The passphrase is read from VESPARO_PASSPHRASE or, when unset, from one line of standard\n"
    "input. Log lines go to standard error; standard output carries only JSON lines.\n"
    "Test-only environment (never set in normal use):\n"
    "  VESPARO_TEST_KDF_LIMITS=1        cheap Argon2id limits (weakly protected vaults)\n"
    "  VESPARO_TEST_ICE_ADDRESS=ADDR    let calls gather on ADDR too (e.g. 127.0.0.1; the ICE\n"
    "                                   library skips loopback interfaces)\n"
    "  VESPARO_TEST_PEER_SILENCE_MS=N   a silent peer counts as lost after N ms, not 5 s\n"
    "  VESPARO_TEST_UNSIGNED_CALLS=1    call descriptions go out unsigned (as from a client\n"
    "                                   that does not sign calls)\n"
    "  VESPARO_TEST_RELAY_ONLY=1        calls use only candidates through the relay's TURN\n"
    "                                   servers (relay-only ICE)\n"
    "  VESPARO_TEST_LINK_MS=N           relay link: keepalive every N ms, lost after N ms more\n"
    "                                   of silence, tries give up after N ms and come at most\n"
    "                                   N ms apart\n"
    "  VESPARO_TEST_SIGNAL_STDIO=1      call/answer: descriptions go out as \"signal\" lines and\n"
    "                                   come in as {\"kind\",\"from\",\"payload\"} lines on\n"
    "                                   standard input, unsigned and unchecked (a peer that is\n"
    "                                   no relay user); needs VESPARO_PASSPHRASE\n";

namespace {

// Moves `i` onto the value, so that the caller's own ++i then steps past it: for {"--limit", "20"}
// and i = 0 it returns "20" and leaves i = 1. The value is taken as it stands, even when it begins
// with "--". The reference points into `args` and lasts only as long as that list.
const std::string& value_of(const std::vector<std::string>& args, size_t& i) {
    if (i + 1 >= args.size()) {
        throw UsageError(args[i] + " needs a value");
    }
    return args[++i];
}

// "440,660" -> {440, 660}: at most MAX_TONE_LEVELS frequencies from 1 Hz to 24 kHz.
std::vector<double> tones_of(const std::string& v) {
    std::vector<double> tones;
    std::stringstream list(v);
    // getline gives an empty item for the gap in "440,,660", which is refused below, but none
    // after a trailing comma and none for an empty string. Those two cases are left to the check
    // after the loop.
    for (std::string item; std::getline(list, item, ',');) {
        char* end = nullptr;
        const double hz = std::strtod(item.c_str(), &end);
        // strtod stops at the first character it cannot use, so "440x" leaves `end` on the x. An
        // empty item would pass that test and is caught by name. The range is written as a negated
        // "inside" so that NaN, which fails every comparison, is refused too. The count is tested
        // before the push, so a ninth tone throws.
        if (item.empty() || *end != '\0' || !(hz >= 1.0 && hz <= 24000.0) ||
            tones.size() >= MAX_TONE_LEVELS) {
            throw UsageError("--tone-levels needs up to " + std::to_string(MAX_TONE_LEVELS) +
                             " frequencies from 1 to 24000 Hz, comma-separated, not '" + v + "'");
        }
        tones.push_back(hz);
    }
    // back() needs a non-empty string, and the order of the tests ensures it: once `tones` holds
    // something, `v` cannot be empty.
    if (tones.empty() || v.back() == ',') {
        throw UsageError("--tone-levels needs frequencies, comma-separated, not '" + v + "'");
    }
    return tones;
}

// Accepts what strtod reads as one whole number from 0 to 1e6, both included, so "2.5" and "1e3"
// (1000 seconds) pass. `option` is used only to name the culprit in the message.
double seconds_of(const std::string& option, const std::string& v) {
    char* end = nullptr;
    const double t = std::strtod(v.c_str(), &end);
    // An unmoved `end` means that no number was found, as for "" or "abc". strtod also reads "inf"
    // and "nan" as numbers, so isfinite has to turn them away.
    if (end == v.c_str() || *end != '\0' || !std::isfinite(t) || t < 0 || t > 1e6) {
        throw UsageError(option + " needs a number of seconds, not '" + v + "'");
    }
    return t;
}

size_t limit_of(const std::string& v) {
    // Checking the digits first refuses "+5", "-5" and " 5", which stoul would take. At most nine
    // characters means at most 999999999, which fits an unsigned long of 32 bits, so stoul cannot
    // throw.
    const bool digits = !v.empty() && v.size() <= 9 && std::all_of(v.begin(), v.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    // Malformed input becomes 0, which is below the least limit, so one test and one message cover
    // both bad text and a number out of range. Leading zeros are fine: "007" gives 7.
    const size_t n = digits ? std::stoul(v) : 0;
    if (n < 1 || n > MAX_HISTORY_LIMIT) {
        throw UsageError("--limit needs a whole number from 1 to " +
                         std::to_string(MAX_HISTORY_LIMIT) + ", not '" + v + "'");
    }
    return n;
}

// PEER of a command that reads what this computer stored; returns the index after it.
size_t parse_local_peer(const std::vector<std::string>& args, size_t i, CliOptions& o) {
    // The mode is tested before PEER, so a call without --login gets this message even when PEER
    // is missing too.
    if (o.mode != Mode::LogIn) {
        throw UsageError(o.command + " needs --login: it reads what this computer stored");
    }
    // A leading "--" counts as a missing PEER; otherwise "history --limit 5" would take "--limit"
    // as the peer and then complain about the 5.
    if (i >= args.size() || args[i].empty() || args[i].starts_with("--")) {
        throw UsageError(o.command + " takes PEER");
    }
    o.peer = args[i];
    return i + 1;
}

void parse_history(const std::vector<std::string>& args, size_t i, CliOptions& o) {
    i = parse_local_peer(args, i, o);
    // `i` now stands just after PEER. When --limit is given more than once, the last one wins, but
    // each must be valid.
    for (; i < args.size(); ++i) {
        if (args[i] == "--limit") {
            o.limit = limit_of(value_of(args, i));
        } else {
            throw UsageError("history does not take " + args[i]);
        }
    }
}

// The group commands: one argument (two for send-group), then --timeout.
void parse_group_command(const std::vector<std::string>& args, size_t i, CliOptions& o) {
    const size_t wanted = o.command == "send-group" ? 2 : 1;
    // The caller has already stepped past the command, so `i` is at most args.size() and this
    // unsigned subtraction cannot wrap.
    if (args.size() - i < wanted) {
        throw UsageError(o.command +
                         (wanted == 2 ? " takes GROUP_ID and TEXT" : " takes one argument"));
    }
    // `peer` carries the first argument whatever it means: the name for create-group, the invite
    // token for join-group and the group's id for the other two.
    o.peer = args[i];
    if (wanted == 2) {
        o.text = args[i + 1];
    }
    if (o.peer.empty() || (wanted == 2 && o.text.empty())) {
        throw UsageError(o.command + " needs non-empty arguments");
    }
    // Starts after the one or two arguments already taken, so a surplus word, such as a second
    // name after create-group, is refused here.
    for (i += wanted; i < args.size(); ++i) {
        if (args[i] == "--timeout") {
            o.timeout_seconds = seconds_of("--timeout", value_of(args, i));
        } else {
            throw UsageError(o.command + " does not take " + args[i]);
        }
    }
}

} // namespace

CaptureSource parse_capture_source(const std::string& text) {
    // Only the first colon splits, since an input may hold more of them:
    // "lavfi:sine=frequency=440:sample_rate=48000" gives the format "lavfi" and the input
    // "sine=frequency=440:sample_rate=48000". A colon at the very start or end would leave one
    // part empty and is refused.
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        throw UsageError("a media source is FORMAT:INPUT, not '" + text + "'");
    }
    return {text.substr(0, colon), text.substr(colon + 1)};
}

// Checks run in a fixed order: global options, user, mode, command, then the command's arguments.
// The first problem found is the one reported, and a result is returned only when the whole list
// has been used up.
std::optional<CliOptions> parse_cli_args(const std::vector<std::string>& args) {
    CliOptions o;
    std::optional<Mode> mode;
    // Refuses a second mode even when it repeats the first, unlike --relay, --ca and --user, where
    // the last value wins.
    auto set_mode = [&](Mode m) {
        if (mode) {
            throw UsageError("give exactly one of --signup, --login and --anonymous");
        }
        mode = m;
    };
    // Entry 0 is skipped, as in argv, where it is the program's name; a caller has to keep that
    // slot filled.
    size_t i = 1;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Returns at once, so help works without --user or a mode. An error in an earlier argument
        // is still thrown first, and after the command this option is no longer recognised.
        if (a == "--help" || a == "-h") {
            return std::nullopt;
        } else if (a == "--relay") {
            o.relay_url = value_of(args, i);
        } else if (a == "--ca") {
            o.ca_file = value_of(args, i);
        } else if (a == "--user") {
            o.user_id = value_of(args, i);
        } else if (a == "--signup") {
            set_mode(Mode::SignUp);
        } else if (a == "--login") {
            set_mode(Mode::LogIn);
        } else if (a == "--anonymous") {
            set_mode(Mode::Anonymous);
        } else if (a.starts_with("--")) {
            // Only a double dash makes an unknown option. A word such as "-x" ends the loop
            // instead and is later refused as an unknown command.
            throw UsageError("unknown option " + a);
        } else {
            break;
        }
    }
    // This also catches --user given with an empty value.
    if (o.user_id.empty()) {
        throw UsageError("--user ID is required");
    }
    if (!mode) {
        throw UsageError("give one of --signup, --login and --anonymous");
    }
    o.mode = *mode;
    if (i >= args.size()) {
        throw UsageError("no command given");
    }
    // From here on `i` is the index of the command's first argument, and equals args.size() when
    // there is none.
    o.command = args[i++];
    if (o.command == "send") {
        if (args.size() - i < 2) {
            throw UsageError("send takes PEER and TEXT");
        }
        // PEER and TEXT are taken by position and may begin with "--", so a text that looks like
        // an option can be sent: "send bob --timeout" sends the text "--timeout".
        o.peer = args[i];
        o.text = args[i + 1];
        if (o.peer.empty() || o.text.empty()) {
            throw UsageError("send needs a non-empty PEER and TEXT");
        }
        for (i += 2; i < args.size(); ++i) {
            if (args[i] == "--timeout") {
                o.timeout_seconds = seconds_of("--timeout", value_of(args, i));
            } else {
                throw UsageError("send does not take " + args[i]);
            }
        }
    } else if (o.command == "create-group" || o.command == "join-group" ||
               o.command == "leave-group" || o.command == "send-group") {
        parse_group_command(args, i, o);
    } else if (o.command == "listen") {
        for (; i < args.size(); ++i) {
            if (args[i] == "--echo") {
                o.echo = true;
            } else if (args[i] == "--timeout") {
                o.timeout_seconds = seconds_of("--timeout", value_of(args, i));
            } else {
                throw UsageError("listen does not take " + args[i]);
            }
        }
    } else if (o.command == "call" || o.command == "answer") {
        // Only "call" names a peer; for "answer" `peer` stays empty and options start right away.
        if (o.command == "call") {
            if (i >= args.size() || args[i].empty() || args[i].starts_with("--")) {
                throw UsageError("call takes PEER");
            }
            o.peer = args[i++];
        }
        for (; i < args.size(); ++i) {
            if (args[i] == "--audio-source") {
                o.audio_source = parse_capture_source(value_of(args, i));
            } else if (args[i] == "--video-source") {
                o.video_source = parse_capture_source(value_of(args, i));
            } else if (args[i] == "--seconds") {
                // Shares the field that --timeout fills for the other commands; here it is the
                // time until the hang-up.
                o.timeout_seconds = seconds_of("--seconds", value_of(args, i));
            } else if (args[i] == "--decline" && o.command == "answer") {
                o.decline = true;
            } else if (args[i] == "--no-echo-cancellation") {
                o.echo_cancellation = false;
            } else if (args[i] == "--no-noise-suppression") {
                o.noise_suppression = false;
            } else if (args[i] == "--no-gain-control") {
                o.gain_control = false;
            } else if (args[i] == "--tone-levels") {
                // Replaces the whole list, so tones from an earlier --tone-levels are dropped, not
                // added to.
                o.tone_levels_hz = tones_of(value_of(args, i));
            } else {
                throw UsageError(o.command + " does not take " + args[i]);
            }
        }
    } else if (o.command == "history") {
        parse_history(args, i, o);
    } else if (o.command == "safety-number" || o.command == "verify" || o.command == "unverify" ||
               o.command == "accept") {
        // These commands have no options, so the index after PEER must be the end of the list.
        if (parse_local_peer(args, i, o) != args.size()) {
            throw UsageError(o.command + " takes only PEER");
        }
    } else {
        throw UsageError("unknown command '" + o.command + "'");
    }
    return o;
}

} // namespace vesparo::cli
