// Pieces of vesparo-cli that need no relay: the dominant-frequency analysis, the
// call summary and the parsing of the call commands.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_peak.h"
#include "call_stats.h"
#include "cli_options.h"
#include "test_switches.h"

namespace vesparo::cli {
namespace {

struct Tone {
    double hz;
    double amplitude; // of full scale
};

// Adds up the sines, plus Gaussian noise scaled by noise, for each sample index. The length is
// rate * seconds cut to a whole number, so 48000 and 0.03 give 1440 samples. No tones and no noise
// give a block of zeros, which the tests use as silence.
std::vector<int16_t> synth(const std::vector<Tone>& tones, int rate, double seconds,
                           double noise = 0.0) {
    // The seed is fixed and the generator is local, so a noisy case gets the same samples on each
    // run and cannot fail now and then.
    std::mt19937 rng(7);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<int16_t> out(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < out.size(); ++i) {
        double v = noise * gauss(rng);
        for (const Tone& t : tones) {
            v +=
                t.amplitude * std::sin(2 * std::numbers::pi * t.hz * static_cast<double>(i) / rate);
        }
        // The clamp comes before the conversion because a double outside the int16_t range has no
        // defined result there. A sum of 1.2 would become 39320, beyond 32767, while the clamped
        // value stays at full scale.
        out[i] = static_cast<int16_t>(std::clamp(v, -1.0, 1.0) * 32767);
    }
    return out;
}

struct PeakCase {
    // Also becomes the suffix of the test name through the lambda at the end of the table, so it
    // has to be unique and hold only letters, digits and underscores.
    const char* name;
    std::vector<Tone> tones;
    int rate;
    double seconds;
    double noise;
    double expected; // 0: nothing to name
    // In Hz. The short_block case widens it to 5.0, because 0.03 s holds only about 13 cycles of
    // 440 Hz and pins the frequency less sharply.
    double tolerance = 0.5;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PeakCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const PeakCase& c, std::ostream* os) {
    *os << c.name;
}

class DominantFrequency : public ::testing::TestWithParam<PeakCase> {};

TEST_P(DominantFrequency, FindsTheStrongestTone) {
    const PeakCase& c = GetParam();
    const auto samples = synth(c.tones, c.rate, c.seconds, c.noise);
    const double hz = dominant_frequency_hz(samples, c.rate);
    // The "nothing" answer is compared exactly. With the tolerance of 0.5 a wrong result of 0.4 Hz
    // would pass as silence.
    if (c.expected == 0) {
        EXPECT_EQ(hz, 0.0);
    } else {
        EXPECT_NEAR(hz, c.expected, c.tolerance);
    }
}

// The last rows fence in the shortest usable block: 1440 samples (short_block) still name a tone,
// 480 samples (too_short) give 0 although the tone is there. In between_bins the tone does not
// complete a whole number of cycles in its second of audio, so the result has to be finer than 1
// Hz.
INSTANTIATE_TEST_SUITE_P(
    Cases, DominantFrequency,
    ::testing::Values(PeakCase{"a440", {{440, 0.5}}, 48000, 2.0, 0, 440},
                      PeakCase{"between_bins", {{1001.7, 0.3}}, 48000, 1.0, 0, 1001.7},
                      PeakCase{"low_rate_low_tone", {{97, 0.5}}, 16000, 0.5, 0, 97},
                      PeakCase{"cd_rate", {{3520, 0.2}}, 44100, 1.0, 0, 3520},
                      PeakCase{"louder_of_two", {{300, 0.15}, {1200, 0.6}}, 48000, 1.0, 0, 1200},
                      PeakCase{"in_noise", {{440, 0.1}}, 48000, 2.0, 0.05, 440},
                      PeakCase{"short_block", {{440, 0.5}}, 48000, 0.03, 0, 440, 5.0},
                      PeakCase{"silence", {}, 48000, 1.0, 0, 0},
                      PeakCase{"too_short", {{440, 0.5}}, 48000, 0.01, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameterised cases are registered as Cases/DominantFrequency, so this plain test can share
// the name without mixing two fixtures in one suite.
TEST(DominantFrequency, IgnoresAnOffsetAndRejectsABadRate) {
    auto samples = synth({{440, 0.3}}, 48000, 1.0);
    for (auto& s : samples) {
        // The tone peaks at about 0.3 * 32767 = 9830, so the shifted samples reach about 14830 and
        // the cast back to int16_t loses nothing.
        s = static_cast<int16_t>(s + 5000); // a DC offset is no tone
    }
    EXPECT_NEAR(dominant_frequency_hz(samples, 48000), 440, 0.5);
    // A rate of zero gives the same answer as silence, so a caller needs no check of its own
    // before asking.
    EXPECT_EQ(dominant_frequency_hz(samples, 0), 0.0);
}

// A stereo frame as the WebRTC layer delivers it: one row of interleaved values.
AudioFrame stereo_frame(const std::vector<int16_t>& mono, size_t from, size_t n, int rate) {
    AudioFrame f;
    f.sample_rate = rate;
    f.layout_channels = 2;
    f.samples.dims = 2;
    f.samples.rows = 1;
    // Columns count values, not sample pairs: 960 mono samples become 1920 columns in the single
    // row.
    f.samples.cols = static_cast<int>(2 * n);
    // Each mono sample is pushed twice, once for each channel. The index is not checked, so from +
    // n must not pass the end of mono. The tests meet this with lengths that are multiples of 960.
    for (size_t i = from; i < from + n; ++i) {
        f.samples.values.push_back(mono[i]);
        f.samples.values.push_back(mono[i]);
    }
    return f;
}

TEST(CallStats, SummarisesReceivedAudioAndVideo) {
    // A summary without any input must still hold each of these members. Comparing the dumped text
    // fixes their order as well as their values, and 0.0 shows that the peak stays a
    // floating-point number.
    CallStats empty;
    EXPECT_EQ(empty.summary().dump(),
              R"({"event":"summary","audio_frames":0,"audio_rate":0,"audio_channels":0,)"
              R"("audio_peak_hz":0.0,"video_frames":0,"video_width":0,"video_height":0,)"
              R"("video_longest_gap_ms":0,"playback_callbacks":0,"playback_silent_callbacks":0})");

    CallStats stats;
    // 6 s of 20 ms frames: a 300 Hz tone that turns into 440 Hz for the last 4 s,
    // which is all the analysis keeps.
    const auto first = synth({{300, 0.5}}, 48000, 2.0);
    const auto last = synth({{440, 0.5}}, 48000, 4.0);
    // 96000 samples make 100 frames here and the 192000 of the next loop make 200, which is the
    // 300 expected below.
    for (size_t at = 0; at < first.size(); at += 960) {
        stats.add_audio(stereo_frame(first, at, 960, 48000));
    }
    for (size_t at = 0; at < last.size(); at += 960) {
        stats.add_audio(stereo_frame(last, at, 960, 48000));
    }
    // The two images differ in size on purpose: the summary is expected to count both but to
    // report 640 by 480, not the size it saw first. The buffers hold three bytes for each pixel.
    stats.add_video(RgbImage{320, 240, std::vector<uint8_t>(320 * 240 * 3)});
    stats.add_video(RgbImage{640, 480, std::vector<uint8_t>(640 * 480 * 3)});
    const auto s = stats.summary();
    EXPECT_EQ(s["audio_frames"], 300);
    EXPECT_EQ(s["audio_rate"], 48000);
    EXPECT_EQ(s["audio_channels"], 2);
    EXPECT_NEAR(s["audio_peak_hz"].get<double>(), 440.0, 0.5);
    EXPECT_EQ(s["video_frames"], 2);
    EXPECT_EQ(s["video_width"], 640);
    EXPECT_EQ(s["video_height"], 480);
    EXPECT_FALSE(s.contains("audio_tone_db")); // only when asked for
}

TEST(CallStats, ReportsAskedToneLevelsAndTheLongestVideoGap) {
    CallStats stats;
    // The amplitudes below come from 10^(dB/20), so -18 dB is about 0.126 of full scale and -38 dB
    // about 0.0126. The third tone is asked for but not played, to see what an absent one reads.
    stats.set_tones({440, 660, 1000});
    // -18 dB at 440 Hz, -38 dB at 660 Hz, nothing at 1 kHz.
    const auto tones =
        synth({{440, std::pow(10, -18 / 20.0)}, {660, std::pow(10, -38 / 20.0)}}, 48000, 3.0);
    for (size_t at = 0; at < tones.size(); at += 960) {
        stats.add_audio(stereo_frame(tones, at, 960, 48000));
    }
    // The arrival times are passed in rather than taken from the clock, so a gap of 700 ms costs
    // no waiting. Only the distances from start matter.
    const auto start = CallStats::Clock::now();
    const RgbImage image{16, 16, std::vector<uint8_t>(16 * 16 * 3)};
    // The gaps are 33, 33, 700 and 34 ms. The longest sits between two ordinary ones, so neither
    // the last gap nor the whole span of 800 ms would pass for it.
    for (const int ms : {0, 33, 66, 766, 800}) {
        stats.add_video(image, start + std::chrono::milliseconds(ms));
    }
    const auto s = stats.summary();
    // Stops the test here if the member is missing, because the lookups below depend on it, and
    // prints the whole summary to show what came instead.
    ASSERT_TRUE(s.contains("audio_tone_db")) << s.dump();
    // The keys are the asked frequencies as text, and a whole number is written without decimals:
    // "440", not "440.0".
    EXPECT_NEAR(s["audio_tone_db"]["440"].get<double>(), -18.0, 0.3);
    EXPECT_NEAR(s["audio_tone_db"]["660"].get<double>(), -38.0, 0.5);
    // A bound instead of an exact floor, since conversion to 16 bits and the two real tones can
    // leave a small trace at 1 kHz.
    EXPECT_LT(s["audio_tone_db"]["1000"].get<double>(), -80.0);
    EXPECT_EQ(s["video_longest_gap_ms"], 700);
}

// Levels are peak amplitude against full scale: 20 * log10(0.5) is about -6.0 dB and 20 *
// log10(0.005) about -46.0 dB, the two values expected below.
TEST(ToneLevel, MeasuresOneToneBesideALouderOneAndAfterADrift) {
    // A tone 0.5 Hz off (a resampler's drift) still reads its level.
    EXPECT_NEAR(tone_level_db(synth({{440.5, 0.5}}, 48000, 2.0), 48000, 440), -6.0, 0.3);
    // 40 dB below a tone 220 Hz away.
    EXPECT_NEAR(tone_level_db(synth({{440, 0.5}, {660, 0.005}}, 48000, 2.0), 48000, 660), -46.0,
                1.0);
    EXPECT_EQ(tone_level_db(synth({}, 48000, 1.0), 48000, 440), LEVEL_FLOOR_DB);
    // Here the tone is present, but 0.05 s is only 2400 samples, too few for a level, so the
    // result is the same floor as for silence. The dominant frequency is still found in a shorter
    // block of 1440.
    EXPECT_EQ(tone_level_db(synth({{440, 0.5}}, 48000, 0.05), 48000, 440), LEVEL_FLOOR_DB);
}

// Puts the program name and a valid set of global options before the words under test, so that a
// refusal comes from those words and not from a missing user.
std::vector<std::string> argv_of(std::vector<std::string> tail) {
    std::vector<std::string> a = {"vesparo-cli", "--user", "u", "--anonymous"};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
}

TEST(CallOptions, ParseCallAndAnswer) {
    const auto call = parse_cli_args(
        argv_of({"call", "bob", "--audio-source", "lavfi:sine=frequency=440:sample_rate=48000",
                 "--video-source", "v4l2:/dev/video0", "--seconds", "7.5"}));
    // The result is dereferenced from here on, so an empty one has to end the test.
    ASSERT_TRUE(call);
    EXPECT_EQ(call->command, "call");
    EXPECT_EQ(call->peer, "bob");
    // Only the first colon separates the two parts; the later one stays in the second. The extra
    // parentheses keep the macro from splitting the braces at their comma.
    EXPECT_EQ(call->audio_source, (CaptureSource{"lavfi", "sine=frequency=440:sample_rate=48000"}));
    EXPECT_EQ(call->video_source, (CaptureSource{"v4l2", "/dev/video0"}));
    // For a call the value of --seconds lands in timeout_seconds, the field that --timeout fills
    // for send.
    EXPECT_EQ(call->timeout_seconds, 7.5);

    const auto answer = parse_cli_args(argv_of({"answer"}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->command, "answer");
    EXPECT_FALSE(answer->audio_source);
    EXPECT_FALSE(answer->video_source);
    // Without the option the field is empty rather than 0, so "no limit given" stays distinct from
    // a number.
    EXPECT_FALSE(answer->timeout_seconds);
    EXPECT_FALSE(answer->decline);

    const auto decline = parse_cli_args(argv_of({"answer", "--decline"}));
    ASSERT_TRUE(decline);
    EXPECT_TRUE(decline->decline);
    EXPECT_FALSE(call->decline);
    EXPECT_TRUE(call->tone_levels_hz.empty());

    const auto levels = parse_cli_args(argv_of({"answer", "--tone-levels", "440,660.5"}));
    ASSERT_TRUE(levels);
    EXPECT_EQ(levels->tone_levels_hz, (std::vector<double>{440, 660.5}));
}

TEST(CallOptions, EachMicrophoneProcessingTurnsOffAlone) {
    struct Case {
        const char* flag;
        bool echo, noise, gain;
    };
    // The row with nullptr passes no flag and shows that all three default to on. Each other row
    // expects one false and two true, so a flag that also touched a neighbour would be noticed.
    const std::vector<Case> cases = {
        {nullptr, true, true, true},
        {"--no-echo-cancellation", false, true, true},
        {"--no-noise-suppression", true, false, true},
        {"--no-gain-control", true, true, false},
    };
    for (const Case& c : cases) {
        for (const char* command : {"call", "answer"}) {
            std::vector<std::string> tail = {command};
            // The peer is needed for call and refused for answer, so it can only be added for one
            // of them.
            if (std::string(command) == "call")
                tail.push_back("bob");
            if (c.flag)
                tail.push_back(c.flag);
            // The null flag needs its own text, because appending a null pointer to a string is
            // undefined.
            SCOPED_TRACE(std::string(command) + " " + (c.flag ? c.flag : "(none)"));
            const auto o = parse_cli_args(argv_of(tail));
            ASSERT_TRUE(o);
            EXPECT_EQ(o->echo_cancellation, c.echo);
            EXPECT_EQ(o->noise_suppression, c.noise);
            EXPECT_EQ(o->gain_control, c.gain);
        }
    }
}

TEST(CallOptions, RejectsMalformedCommands) {
    // Each row has one thing wrong. An option is not taken as the missing peer, a source needs
    // text on both sides of its colon, and 1e300 and nan are refused although they read as
    // numbers. For tone levels the rows cover an empty item, a word, 0, 30000 and a list of nine.
    const std::vector<std::vector<std::string>> bad = {
        {"call"},
        {"call", "--seconds", "3"},
        {"call", "bob", "--audio-source", "lavfi"},
        {"call", "bob", "--audio-source", ":sine"},
        {"call", "bob", "--video-source", "lavfi:"},
        {"call", "bob", "--seconds", "-1"},
        {"call", "bob", "--seconds", "1e300"},
        {"call", "bob", "--seconds"},
        {"answer", "bob"},
        {"answer", "--echo"},
        {"call", "bob", "--decline"},
        {"listen", "--timeout", "nan"},
        {"call", "bob", "--tone-levels"},
        {"call", "bob", "--tone-levels", ""},
        {"call", "bob", "--tone-levels", "440,"},
        {"call", "bob", "--tone-levels", "440,x"},
        {"call", "bob", "--tone-levels", "0"},
        {"call", "bob", "--tone-levels", "30000"},
        {"call", "bob", "--tone-levels", "1,2,3,4,5,6,7,8,9"},
    };
    for (const auto& tail : bad) {
        // Many rows start alike, so the whole command goes into the failure message to tell them
        // apart.
        std::string joined;
        for (const auto& t : tail) {
            joined += t + " ";
        }
        EXPECT_THROW(parse_cli_args(argv_of(tail)), UsageError) << joined;
    }
}

TEST(SendOptions, TimeoutIsOptionalAndFollowsTheText) {
    const auto plain = parse_cli_args(argv_of({"send", "bob", "hi there"}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->peer, "bob");
    EXPECT_EQ(plain->text, "hi there");
    EXPECT_FALSE(plain->timeout_seconds);

    // The first --timeout is the message itself and the second is the option that takes 2.5. A
    // parser that looked for options before taking the text would break here.
    const auto timed = parse_cli_args(argv_of({"send", "bob", "--timeout", "--timeout", "2.5"}));
    ASSERT_TRUE(timed);
    EXPECT_EQ(timed->text, "--timeout"); // TEXT is always the second word
    EXPECT_EQ(timed->timeout_seconds, 2.5);

    const std::vector<std::vector<std::string>> bad = {
        {"send", "bob"},
        {"send", "bob", "hi", "--timeout"},
        {"send", "bob", "hi", "--timeout", "-1"},
        {"send", "bob", "hi", "--timeout", "soon"},
        {"send", "bob", "hi", "--echo"},
        {"send", "bob", "hi", "extra"},
    };
    for (const auto& tail : bad) {
        EXPECT_THROW(parse_cli_args(argv_of(tail)), UsageError) << tail.back();
    }
}

TEST(GroupOptions, EachGroupCommandTakesItsArguments) {
    struct Case {
        std::vector<std::string> args;
        // The word after the command is expected in peer for group commands too, be it "hikers" or
        // "17". text stays empty for the commands that carry no message.
        std::string first, text;
    };
    const Case ok[] = {
        {{"create-group", "hikers"}, "hikers", ""},
        {{"join-group", "0123abcd"}, "0123abcd", ""},
        {{"leave-group", "17"}, "17", ""},
        {{"send-group", "17", "hi all"}, "17", "hi all"},
        {{"send-group", "17", "--timeout", "--timeout", "4"}, "17", "--timeout"},
    };
    for (const Case& c : ok) {
        SCOPED_TRACE(c.args.front());
        const auto o = parse_cli_args(argv_of(c.args));
        ASSERT_TRUE(o);
        EXPECT_EQ(o->command, c.args.front());
        EXPECT_EQ(o->peer, c.first);
        EXPECT_EQ(o->text, c.text);
    }
    // Empty strings are refused as well as absent words, and so is a word too many.
    const std::vector<std::vector<std::string>> bad = {
        {"create-group"},         {"join-group", ""},         {"send-group", "17"},
        {"send-group", "17", ""}, {"leave-group", "17", "x"}, {"send-group", "1", "t", "--echo"},
    };
    for (const auto& tail : bad) {
        EXPECT_THROW(parse_cli_args(argv_of(tail)), UsageError) << tail.front();
    }
}

TEST(TestOutboxSwitch, TakesAPositiveRate) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"", std::nullopt},
        {"1", 1.0},
        {"0.5", 0.5},
        {"1000", 1000.0},
    };
    for (const auto& [value, fps] : cases) {
        ::setenv(TEST_OUTBOX_FPS_ENV, value, 1);
        // The variable changes between calls in one process, so the function has to read it each
        // time and must not keep an earlier result. An empty value counts as not set.
        EXPECT_EQ(test_outbox_fps(), fps) << value;
    }
    // 1001 is just past the accepted 1000, and "2x" shows that a number followed by other
    // characters is refused instead of being read as 2.
    for (const char* refused : {"0", "-1", "1001", "fast", "nan", "2x"}) {
        ::setenv(TEST_OUTBOX_FPS_ENV, refused, 1);
        EXPECT_THROW(test_outbox_fps(), Error) << refused;
    }
    ::unsetenv(TEST_OUTBOX_FPS_ENV);
}

// Cheap test limits are refused for a data folder holding a vault made
// without them, and allowed (folder made owner-only and marked) otherwise.
TEST(HistoryOptions, LimitDefaultsAndIsBounded) {
    // Like argv_of but with --login, which history needs: the same command behind --anonymous is
    // refused at the end of this test.
    auto login = [](std::vector<std::string> tail) {
        std::vector<std::string> a = {"vesparo-cli", "--user", "u", "--login"};
        a.insert(a.end(), tail.begin(), tail.end());
        return a;
    };
    const auto plain = parse_cli_args(login({"history", "bob"}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->command, "history");
    EXPECT_EQ(plain->peer, "bob");
    EXPECT_EQ(plain->limit, DEFAULT_HISTORY_LIMIT);
    // Tries both ends of the range. The last pair also ties the text 500 to MAX_HISTORY_LIMIT, so
    // changing the constant means changing this row and the 501 below.
    for (const auto& [given, want] : std::vector<std::pair<std::string, size_t>>{
             {"1", 1}, {"7", 7}, {"500", MAX_HISTORY_LIMIT}}) {
        const auto o = parse_cli_args(login({"history", "bob", "--limit", given}));
        ASSERT_TRUE(o);
        EXPECT_EQ(o->limit, want) << given;
    }

    // 0 and 501 lie one step outside the range. Twenty nines exceed what 64 bits hold, so an
    // overflow must be refused and not wrap to some valid limit.
    const std::vector<std::vector<std::string>> bad = {
        {"history"},
        {"history", "--limit", "3"},
        {"history", "bob", "--limit"},
        {"history", "bob", "--limit", "0"},
        {"history", "bob", "--limit", "501"},
        {"history", "bob", "--limit", "-1"},
        {"history", "bob", "--limit", "2.5"},
        {"history", "bob", "--limit", "ten"},
        {"history", "bob", "--limit", "99999999999999999999"},
        {"history", "bob", "extra"},
    };
    for (const auto& tail : bad) {
        EXPECT_THROW(parse_cli_args(login(tail)), UsageError) << tail.back();
    }
    // The history is the one this computer stored for a logged-in user.
    EXPECT_THROW(parse_cli_args(argv_of({"history", "bob"})), UsageError);
}

TEST(TestKdfSwitch, RefusedForAFolderWithARealVault) {
    namespace fs = std::filesystem;
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vesparo-test-kdf-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    struct Case {
        const char* name;
        bool vault;
        bool marker;
        bool allowed;
    };
    // Only a vault without the marker is refused. A missing or empty folder has nothing to
    // protect, and a marked vault was made with the cheap limits.
    const Case cases[] = {
        {"missing", false, false, true},
        {"empty", false, false, true},
        {"real-vault", true, false, false},
        {"test-vault", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = root / c.name / ".lumetra";
        // The "missing" case leaves the folder out, so that the call has to create it; its
        // permissions are checked after the loop.
        if (std::string(c.name) != "missing") {
            fs::create_directories(dir);
        }
        if (c.vault) {
            // The temporary stream closes at the end of the statement, so the file is on disk
            // before the folder is examined.
            std::ofstream(dir / "carol_vault.json") << "{}";
        }
        if (c.marker) {
            std::ofstream(dir / TEST_KDF_MARKER) << "";
        }
        // An empty result means the folder may be used; otherwise it holds the text of the
        // refusal.
        const auto refusal = claim_folder_for_test_kdf(dir);
        EXPECT_EQ(!refusal, c.allowed) << refusal.value_or("");
        // An allowed folder must end up marked, or its next use would look like a real vault. A
        // refused one must not gain the marker, which would let a second try through.
        EXPECT_EQ(fs::exists(dir / TEST_KDF_MARKER), c.allowed);
        if (refusal) {
            EXPECT_NE(refusal->find("holds a vault made without it"), std::string::npos);
        }
    }
    // The mask drops bits such as sticky or set-group-ID, leaving read, write and execute to
    // compare with owner-only access.
    EXPECT_EQ(fs::status(root / "missing" / ".lumetra").permissions() & fs::perms::all,
              fs::perms::owner_all);
    fs::remove_all(root);
}

TEST(TestLinkSwitch, TakesWholeMillisecondsInRange) {
    struct Case {
        const char* value; // nullptr: unset
        std::optional<long long> ms;
        // Separates the two outcomes without a value: an unset or empty variable gives nothing, a
        // bad one throws.
        bool refused;
    };
    // 3600000 ms is one hour and the highest accepted value. "1e3" is refused even though it
    // denotes 1000, because only plain whole numbers count.
    const Case cases[] = {
        {nullptr, std::nullopt, false},
        {"", std::nullopt, false},
        {"500", 500, false},
        {"3600000", 3'600'000, false},
        {"0", std::nullopt, true},
        {"-5", std::nullopt, true},
        {"3600001", std::nullopt, true},
        {"12ms", std::nullopt, true},
        {"1e3", std::nullopt, true},
        {"99999999999999999999", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value) {
            ::setenv(TEST_LINK_MS_ENV, c.value, 1);
        } else {
            ::unsetenv(TEST_LINK_MS_ENV);
        }
        if (c.refused) {
            EXPECT_THROW(test_link_ms(), Error);
            continue;
        }
        const auto ms = test_link_ms();
        // Ends the test on a mismatch, so that c.ms is known to hold a value when it is
        // dereferenced below.
        ASSERT_EQ(ms.has_value(), c.ms.has_value());
        if (ms) {
            EXPECT_EQ(ms->count(), *c.ms);
        }
    }
    ::unsetenv(TEST_LINK_MS_ENV);
}

} // namespace
} // namespace vesparo::cli
