// How calls between two vesparo-cli processes sound: the echo of the caller's tone
// through the callee's speakers and microphone (a PulseAudio loopback), and a tone
// received through a path that drops packets, and the delay from the caller's
// microphone to the callee's speakers. Figures are printed with the load average;
// run by scripts/call-test-env.sh like the other call tests.
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli_call_fixture.h"

namespace vesparo::test {
namespace {

const char* const CALLER_TONE = "lavfi:sine=frequency=440:sample_rate=48000";
// The caller's tone goes out as it is: its level is the reference of the figures.
const QStringList UNPROCESSED = {"--no-echo-cancellation", "--no-noise-suppression",
                                 "--no-gain-control"};

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

void print_figure(const std::string& what, double value, const char* unit) {
    std::printf("[figure] %s: %.1f %s (load average %s)\n", what.c_str(), value, unit,
                load_average().c_str());
    std::fflush(stdout);
}

// pactl against the test's PulseAudio daemon; its standard output, or nullopt.
std::optional<std::string> pactl(const QStringList& args) {
    QProcess p;
    p.start("pactl", args);
    if (!p.waitForFinished(10000) || p.exitCode() != 0) {
        ADD_FAILURE() << "pactl " << args.join(' ').toStdString() << ": "
                      << p.readAllStandardError().toStdString();
        return std::nullopt;
    }
    return p.readAllStandardOutput().toStdString();
}

// A module of the test's PulseAudio daemon, unloaded again by its index.
class PulseModule {
public:
    PulseModule(const QString& name, const QStringList& arguments) {
        if (const auto out = pactl(QStringList{"load-module", name} + arguments)) {
            index_ = std::atoi(out->c_str());
        }
    }
    ~PulseModule() {
        if (index_ >= 0) {
            pactl({"unload-module", QString::number(index_)});
        }
    }
    PulseModule(const PulseModule&) = delete;
    PulseModule& operator=(const PulseModule&) = delete;

    bool loaded() const { return index_ >= 0; }

    // Sets the volume of the stream this module plays into its sink ("-10dB").
    bool set_volume(const QString& volume) {
        const auto listing = pactl({"list", "sink-inputs"});
        if (!listing) {
            return false;
        }
        // Blocks of "Sink Input #N" ... "Owner Module: M".
        std::istringstream lines(*listing);
        int input = -1;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("Sink Input #", 0) == 0) {
                input = std::atoi(line.c_str() + 12);
            } else if (const size_t at = line.find("Owner Module: ");
                       at != std::string::npos && std::atoi(line.c_str() + at + 14) == index_ &&
                       input >= 0) {
                return pactl({"set-sink-input-volume", QString::number(input), volume}).has_value();
            }
        }
        ADD_FAILURE() << "no stream of module " << index_ << " in\n" << *listing;
        return false;
    }

private:
    int index_ = -1;
};

double tone_db(const CliPeer& p, const char* hz) {
    return p.last()["audio_tone_db"][hz].get<double>();
}

constexpr auto ECHO_SETTLING = 12s;

struct EchoRound {
    const char* name;
    bool echo_cancellation;
    bool callee_talks; // the callee's own tone is in its microphone too
};

struct EchoLevels {
    double echo_db = 0;   // the caller's tone heard back
    double callee_db = 0; // the callee's own tone
};

class CliCallAudioTest : public CliCallTest {
protected:
    // The caller calls `bob` with its tone (plus `extra` options) and plays what it
    // hears into a sink nobody records; returns once the call is up and settled, or
    // nullptr if it did not come up.
    CliPeer* start_tone_call(CliPeer& bob, const QStringList& extra) {
        CliPeer& alice =
            start("alice",
                  QStringList{"call", "bob", "--audio-source", CALLER_TONE, "--seconds", "120"} +
                      extra + UNPROCESSED,
                  {{"PULSE_SINK", "drain"}});
        const bool up = testing_support::run_until(
            [&] {
                return connected_state(alice) && bob.has("track", {{"kind", "audio"}});
            },
            30s);
        EXPECT_TRUE(up) << alice.err << bob.err;
        testing_support::run_until([] { return false; }, 3s);
        return up ? &alice : nullptr;
    }

    // One call in which the callee's speakers play into its microphone: returns the
    // levels of both tones in what the caller received over the last seconds.
    EchoLevels echo_round(const EchoRound& r, const char* mode) {
        std::optional<PulseModule> talk;
        if (r.callee_talks) {
            talk.emplace("module-sine", QStringList{"sink=testplay", "frequency=660"});
            EXPECT_TRUE(talk->loaded() && talk->set_volume("-12dB"));
        }
        QStringList callee = {"--no-noise-suppression", "--no-gain-control"};
        if (!r.echo_cancellation) {
            callee << "--no-echo-cancellation";
        }
        CliPeer& bob = answerer("bob", callee, {}, mode);
        CliPeer& alice = start("alice",
                               QStringList{"call", "bob", "--audio-source", CALLER_TONE,
                                           "--seconds", "120", "--tone-levels", "440,660"} +
                                   UNPROCESSED,
                               {{"PULSE_SINK", "drain"}}, mode);
        // The summary's levels cover its last seconds: the cancellation has had
        // ECHO_SETTLING to adapt by then.
        EXPECT_TRUE(testing_support::run_until(
            [&] {
                return alice.has("track", {{"kind", "audio"}}) || !alice.running();
            },
            40s));
        testing_support::run_until([] { return false; }, ECHO_SETTLING);
        alice.proc->terminate(); // hangs up
        EXPECT_TRUE(finished(alice, 30s)) << alice.err;
        EXPECT_TRUE(finished(bob, 30s)) << bob.err;
        EXPECT_TRUE(connected_state(alice)) << alice.err << bob.err;
        if (alice.events.empty() || alice.last()["event"] != "summary" ||
            !alice.last().contains("audio_tone_db")) {
            ADD_FAILURE() << "no summary with tone levels: " << alice.err;
            return {};
        }
        return {tone_db(alice, "440"), tone_db(alice, "660")};
    }
};

// The callee's speakers are heard by its microphone 10 dB down, about 20 ms
// later. Echo return loss enhancement: how much lower the caller's own tone comes
// back with echo cancellation than without. During double talk the callee's own
// tone must get through the cancellation nearly unharmed.
TEST_F(CliCallAudioTest, EchoOfTheCallersToneIsCancelledWhileTheCalleeStillComesThrough) {
    PulseModule echo_path("module-loopback",
                          {"source=speakers.monitor", "sink=testplay", "latency_msec=20",
                           "source_dont_move=true", "sink_dont_move=true"});
    ASSERT_TRUE(echo_path.loaded());
    ASSERT_TRUE(echo_path.set_volume("-10dB"));

    const std::vector<EchoRound> rounds = {
        {"no echo cancellation, both talk", false, true},
        {"echo cancellation, only the caller talks", true, false},
        {"echo cancellation, both talk", true, true},
    };
    std::vector<EchoLevels> heard;
    for (size_t i = 0; i < rounds.size(); ++i) {
        SCOPED_TRACE(rounds[i].name);
        heard.push_back(echo_round(rounds[i], i == 0 ? "--signup" : "--login"));
        std::printf("[levels] %s: caller's tone back %.1f dB, callee's tone %.1f dB\n",
                    rounds[i].name, heard.back().echo_db, heard.back().callee_db);
    }
    const EchoLevels& off = heard[0];
    const double erle = off.echo_db - heard[1].echo_db;
    const double erle_double_talk = off.echo_db - heard[2].echo_db;
    const double callee_loss = off.callee_db - heard[2].callee_db;
    print_figure("echo return loss enhancement, caller alone", erle, "dB");
    print_figure("echo return loss enhancement, double talk", erle_double_talk, "dB");
    print_figure("callee's own tone lost to echo cancellation in double talk", callee_loss, "dB");

    // Without cancellation the echo is plainly there: the figures measure something.
    EXPECT_GT(off.echo_db, -40.0);
    EXPECT_GT(off.callee_db, -40.0);
    EXPECT_GE(erle, 20.0);
    EXPECT_LE(callee_loss, 3.0);
}

// The caller's tone: FFmpeg's sine source at its default amplitude, 1/8 of full scale.
constexpr double CALLER_TONE_RMS = 32767.0 / 8 / std::numbers::sqrt2;

// Share of 10 ms blocks of `mono` (48 kHz) whose RMS level is more than 12 dB below
// the caller's tone: the gaps a listener hears as drop-outs of a steady tone.
double quiet_block_share(const std::vector<int16_t>& mono) {
    constexpr size_t BLOCK = 480;
    std::vector<double> rms;
    for (size_t at = 0; at + BLOCK <= mono.size(); at += BLOCK) {
        double sum = 0;
        for (size_t i = 0; i < BLOCK; ++i) {
            sum += double(mono[at + i]) * mono[at + i];
        }
        rms.push_back(std::sqrt(sum / BLOCK));
    }
    if (rms.empty()) {
        return 1.0;
    }
    const double threshold = CALLER_TONE_RMS / 4.0;
    const auto quiet =
        std::count_if(rms.begin(), rms.end(), [&](double r) { return r < threshold; });
    return double(quiet) / double(rms.size());
}

// Without loss, what the callee's playback callback hands over reaches its
// speakers whole: the output device's buffer rides out the stalls of a loaded
// machine. With PortAudio's default 9 ms buffer 0.2-2.7 % of the 10 ms blocks came
// out quiet at a load average of 10; 2 % leaves room for a stall the sound server
// itself has, not for holes in every call.
TEST_F(CliCallAudioTest, WithoutLossTheToneReachesTheSpeakersWhole) {
    CliPeer& bob = answerer("bob", {"--audio-source", "lavfi:anullsrc=r=48000:cl=mono"});
    CliPeer* const caller = start_tone_call(bob, {});
    ASSERT_NE(caller, nullptr);
    CliPeer& alice = *caller;
    const std::vector<int16_t> played = testing_support::record_speakers(6000ms);
    ASSERT_GT(played.size(), 5u * 48000);
    const double quiet = quiet_block_share(played);
    print_figure("10 ms blocks of the tone lost without loss", 100.0 * quiet, "%");
    alice.proc->terminate(); // hangs up
    ASSERT_TRUE(finished(alice, 30s)) << alice.err;
    ASSERT_TRUE(finished(bob, 30s)) << bob.err;
    print_figure("output underruns reported without loss",
                 double(count_of(bob.err, "underrun occurred")), "times");
    EXPECT_LE(quiet, 0.02) << bob.err;
}

// The callee drops 10 % of the RTP packets it receives. Concealment and forward
// error correction keep the caller's tone flowing into playback; the share of
// quiet 10 ms blocks in its speakers is printed. The test pattern keeps decoding:
// lost video packets are asked for again, or a keyframe is.
TEST_F(CliCallAudioTest, TenPercentReceiveLossKeepsToneAndVideoGoing) {
    CliPeer& bob = answerer("bob", {"--audio-source", "lavfi:anullsrc=r=48000:cl=mono"},
                            {{"VESPARO_TEST_RECEIVE_LOSS_PERCENT", "10"}});
    CliPeer* const caller =
        start_tone_call(bob, {"--video-source", "lavfi:testsrc=size=320x240:rate=30"});
    ASSERT_NE(caller, nullptr);
    CliPeer& alice = *caller;
    const std::vector<int16_t> played = testing_support::record_speakers(6000ms);
    ASSERT_GT(played.size(), 5u * 48000);
    const double quiet = quiet_block_share(played);
    print_figure("10 ms blocks of the tone lost at 10 % receive loss", 100.0 * quiet, "%");

    alice.proc->terminate(); // hangs up
    ASSERT_TRUE(finished(alice, 30s)) << alice.err;
    ASSERT_TRUE(finished(bob, 30s)) << bob.err;
    ASSERT_EQ(bob.last()["event"], "summary") << bob.err;
    const Json& heard = bob.last();
    print_figure("longest gap between video frames at 10 % receive loss",
                 heard["video_longest_gap_ms"].get<double>(), "ms");
    print_figure("video frames decoded in the call at 10 % receive loss",
                 heard["video_frames"].get<double>(), "frames");
    EXPECT_NE(bob.err.find("drops 10 % of received RTP packets"), std::string::npos) << bob.err;
    EXPECT_NEAR(heard["audio_peak_hz"].get<double>(), 440.0, 5.0) << bob.err;
    // With the 30 ms output buffer each callback takes more of the queue, which the
    // jitter buffer leaves short behind a gap: 4-5 % of callbacks ran dry at a load
    // of 2.5 (0-0.2 % with the 9 ms buffer, which left holes at the speakers
    // instead). Printed until the queue's depth is counted in time, not blocks.
    const double silent = heard["playback_silent_callbacks"].get<double>() /
                          std::max(1.0, heard["playback_callbacks"].get<double>());
    print_figure("playback callbacks that ran dry at 10 % receive loss", 100.0 * silent, "%");
    // ALSA's pulse plug-in says so each time the sound server's buffer ran dry.
    print_figure("output underruns reported at 10 % receive loss",
                 double(count_of(bob.err, "underrun occurred")), "times");
    // What reaches the speakers also depends on the output device keeping up on a
    // loaded machine: printed against its target (2 %), not asserted.
    std::printf("[target] 10 ms blocks of the tone lost: at most 2 %%, measured %.1f %%\n",
                100.0 * quiet);
    // Video resumes after losses: at the latest with the next keyframe.
    EXPECT_GT(heard["video_frames"].get<int>(), 30);
    EXPECT_LT(heard["video_longest_gap_ms"].get<int>(), 3000);
}

// Tone bursts for the mouth-to-ear test: 20 ms of 1 kHz at the caller's tone
// level every 600 ms (more than any plausible delay, so each burst is paired with
// its own echo), as 48 kHz stereo with the right channel silent.
constexpr int BURST_PERIOD_MS = 600;
constexpr int BURST_MS = 20;

QByteArray burst_track(std::chrono::milliseconds span) {
    constexpr int RATE = 48000;
    const size_t frames = size_t(RATE) * span.count() / 1000;
    std::vector<int16_t> samples(2 * frames, 0);
    for (size_t i = 0; i < frames; ++i) {
        const size_t in_period = i % (size_t(RATE) * BURST_PERIOD_MS / 1000);
        if (in_period < size_t(RATE) * BURST_MS / 1000) {
            samples[2 * i] =
                int16_t(32767.0 / 8 * std::sin(2 * std::numbers::pi * 1000 * i / RATE));
        }
    }
    return QByteArray(reinterpret_cast<const char*>(samples.data()),
                      qsizetype(samples.size() * sizeof(int16_t)));
}

// Milliseconds at which `channel` of a 48 kHz stereo recording rises above a
// quarter of the tone's level after at least 5 ms below it.
std::vector<int> onsets_ms(const std::vector<int16_t>& stereo, int channel) {
    constexpr size_t MS = 48;
    constexpr int QUIET_BEFORE = 5;
    std::vector<int> onsets;
    int quiet = 0;
    for (size_t at = 0; 2 * (at + MS) <= stereo.size(); at += MS) {
        double sum = 0;
        for (size_t i = at; i < at + MS; ++i) {
            sum += double(stereo[2 * i + channel]) * stereo[2 * i + channel];
        }
        const bool loud = std::sqrt(sum / MS) >= CALLER_TONE_RMS / 4.0;
        if (loud && quiet >= QUIET_BEFORE) {
            onsets.push_back(int(at / MS));
        }
        quiet = loud ? 0 : quiet + 1;
    }
    return onsets;
}

// Each mouth onset paired with the first ear onset less than a period later.
std::vector<double> pair_delays(const std::vector<int>& mouth, const std::vector<int>& ear) {
    std::vector<double> delays;
    for (const int m : mouth) {
        const auto e = std::lower_bound(ear.begin(), ear.end(), m);
        if (e != ear.end() && *e - m < BURST_PERIOD_MS) {
            delays.push_back(*e - m);
        }
    }
    return delays;
}

// Mouth to ear through two processes, measured in one recording of one sound
// server: the test plays tone bursts into the left channel of the speakers, which
// is all the caller's microphone hears; the callee plays what it receives into the
// right channel only. The delay between the onsets in the two channels covers
// capture, encoding, the network path, the jitter buffer, decoding, our playback
// queue and the output device's buffer. Printed, not asserted (the machine is
// shared); the figure must exist.
TEST_F(CliCallAudioTest, MouthToEarDelayIsMeasured) {
    PulseModule mouth("module-remap-source",
                      {"source_name=mouth", "master=speakers.monitor", "channels=1",
                       "master_channel_map=front-left", "channel_map=mono", "remix=no"});
    PulseModule ear("module-remap-sink",
                    {"sink_name=right_ear", "master=speakers", "channels=1",
                     "master_channel_map=front-right", "channel_map=mono", "remix=no"});
    ASSERT_TRUE(mouth.loaded() && ear.loaded());
    CliPeer& bob = answerer("bob", {"--audio-source", "lavfi:anullsrc=r=48000:cl=mono"},
                            {{"PULSE_SINK", "right_ear"}});
    CliPeer& alice =
        start("alice",
              QStringList{"call", "bob", "--audio-source", "pulse:default", "--seconds", "120"} +
                  UNPROCESSED,
              {{"PULSE_SINK", "drain"}, {"PULSE_SOURCE", "mouth"}});
    ASSERT_TRUE(testing_support::run_until(
        [&] {
            return connected_state(alice) && bob.has("track", {{"kind", "audio"}});
        },
        30s))
        << alice.err << bob.err;
    testing_support::run_until([] { return false; }, 3s);

    const QString track = QString::fromStdString((home / "bursts.raw").string());
    QFile file(track);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(burst_track(8s)) > 0);
    file.close();
    QProcess player;
    player.start("pacat", {"--device=speakers", "--rate=48000", "--channels=2",
                           "--channel-map=front-left,front-right", "--format=s16le", "--raw",
                           "--latency-msec=20", track});
    ASSERT_TRUE(player.waitForStarted(3000));
    const std::vector<int16_t> heard = testing_support::record_speakers(7000ms, 2);
    player.kill();
    player.waitForFinished(3000);
    alice.proc->terminate(); // hangs up
    EXPECT_TRUE(finished(alice, 30s)) << alice.err;
    EXPECT_TRUE(finished(bob, 30s)) << bob.err;

    const std::vector<int> spoken = onsets_ms(heard, 0);
    std::vector<double> delays = pair_delays(spoken, onsets_ms(heard, 1));
    std::printf("[levels] %zu bursts played, %zu heard at the callee\n", spoken.size(),
                delays.size());
    ASSERT_GE(spoken.size(), 8u) << "the bursts did not reach the speakers";
    ASSERT_GE(delays.size(), spoken.size() / 2) << bob.err;
    std::sort(delays.begin(), delays.end());
    print_figure("mouth to ear, median", delays[delays.size() / 2], "ms");
    print_figure("mouth to ear, lowest", delays.front(), "ms");
    print_figure("mouth to ear, highest", delays.back(), "ms");
    std::printf("[target] mouth to ear on a quiet machine: at most 40 ms, measured %.0f ms\n",
                delays[delays.size() / 2]);
}

} // namespace
} // namespace vesparo::test
