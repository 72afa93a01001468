// Calls between two vesparo-cli processes, signalled through the real relay over
// TLS on 127.0.0.1. Run by scripts/call-test-env.sh inside a loopback-only network
// namespace with PulseAudio null sinks and a local STUN server.
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "audio_peak.h"
#include "call_description.h"
#include "call_hangup.h"
#include "call_signature.h"
#include "cli_call_fixture.h"
#include "e2e_support.h"
#include "port_wait.h"
#include "test_support.h"

namespace vesparo::test {
namespace {

const char* const TONE = "lavfi:sine=frequency=440:sample_rate=48000";

TEST_F(CliCallTest, CallThroughTheRelayCarriesToneAndPatternAndHangUpEndsTheOtherSide) {
    // The callee uses the default microphone and sends a small test pattern back.
    CliPeer& bob = answerer("bob", {"--video-source", "lavfi:testsrc=size=160x120:rate=30"});
    // The caller plays what it receives into another sink: the speakers carry only
    // what the callee plays.
    CliPeer& alice = start("alice",
                           {"call", "bob", "--audio-source", TONE, "--video-source",
                            "lavfi:testsrc=size=320x240:rate=30", "--seconds", "10"},
                           {{"PULSE_SINK", "drain"}});

    ASSERT_TRUE(testing_support::run_until(
        [&] { return connected_state(alice) && connected_state(bob); }, 30s))
        << alice.err << bob.err;
    ASSERT_TRUE(testing_support::run_until(
        [&] {
            return bob.has("track", {{"kind", "audio"}});
        },
        10s));

    // The offer went out once gathering was complete, candidates inside; the
    // answer came back the same way.
    const int offer = alice.find("offer_sent");
    ASSERT_GE(offer, 0);
    const Json& o = alice.events[offer];
    EXPECT_EQ(o["to"], "bob");
    EXPECT_EQ(o["gathering"], "complete");
    EXPECT_GE(o["candidates"].get<int>(), 1);
    const std::string sdp = o["sdp"];
    EXPECT_NE(sdp.find("a=candidate:"), std::string::npos);
    EXPECT_NE(sdp.find("m=audio"), std::string::npos);
    EXPECT_NE(sdp.find("m=video"), std::string::npos);
    EXPECT_NE(sdp.find("m=application"), std::string::npos);
    EXPECT_TRUE(bob.has("offer_received", {{"from", "alice"}}));
    const int answer = bob.find("answer_sent");
    ASSERT_GE(answer, 0);
    EXPECT_EQ(bob.events[answer]["to"], "alice");
    EXPECT_EQ(bob.events[answer]["gathering"], "complete");
    EXPECT_NE(bob.events[answer]["sdp"].get<std::string>().find("a=candidate:"), std::string::npos);
    EXPECT_GT(alice.find("answer_received", {{"from", "bob"}}), offer);
    // Each description was signed and verified by the other side's pinned key.
    EXPECT_GT(bob.find("verification", {{"peer", "alice"}, {"result", "verified"}}),
              bob.find("offer_received"));
    EXPECT_LT(bob.find("verification", {{"result", "verified"}}), answer);
    EXPECT_GT(alice.find("verification", {{"peer", "bob"}, {"result", "verified"}}),
              alice.find("answer_received"));

    // The callee's speakers carry the caller's tone.
    testing_support::run_until([] { return false; }, 500ms);
    const std::vector<int16_t> recorded = testing_support::record_speakers(2000ms);
    ASSERT_GT(recorded.size(), 48000u);
    EXPECT_NEAR(cli::dominant_frequency_hz(recorded, 48000), 440.0, 5.0);

    // The caller hangs up when its time is over and tells the callee, which ends.
    ASSERT_TRUE(finished(alice, 30s));
    ASSERT_TRUE(finished(bob, 30s)) << bob.err;
    EXPECT_EQ(alice.proc->exitCode(), 0) << alice.err;
    EXPECT_EQ(bob.proc->exitCode(), 0) << bob.err;
    EXPECT_TRUE(alice.has("hangup_sent", {{"to", "bob"}, {"reason", "ended"}}));
    const int bob_connected = bob.find("state", {{"state", "connected"}});
    const int bob_told = bob.find("hangup_received", {{"from", "alice"}, {"reason", "ended"}});
    EXPECT_GT(bob_told, bob_connected) << bob.err;
    EXPECT_GT(bob.find("ended"), bob_told);

    ASSERT_EQ(bob.last()["event"], "summary");
    const Json& heard = bob.last();
    EXPECT_NEAR(heard["audio_peak_hz"].get<double>(), 440.0, 5.0);
    EXPECT_EQ(heard["audio_rate"], 48000);
    EXPECT_GE(heard["audio_channels"].get<int>(), 1);
    EXPECT_GT(heard["audio_frames"].get<int>(), 50);
    EXPECT_GT(heard["video_frames"].get<int>(), 10);
    EXPECT_EQ(heard["video_width"], 320);
    EXPECT_EQ(heard["video_height"], 240);
    EXPECT_TRUE(bob.has("track", {{"kind", "video"}}));

    ASSERT_EQ(alice.last()["event"], "summary");
    EXPECT_GT(alice.last()["video_frames"].get<int>(), 10);
    EXPECT_EQ(alice.last()["video_width"], 160);
    EXPECT_EQ(alice.last()["video_height"], 120);
    EXPECT_TRUE(alice.has("ended"));
}

TEST_F(CliCallTest, APeerKilledMidCallIsNoticedThroughItsSilence) {
    CliPeer& bob = answerer("bob", {"--audio-source", "lavfi:anullsrc=r=48000:cl=mono"},
                            {{"VESPARO_TEST_PEER_SILENCE_MS", "3000"}});
    CliPeer& alice =
        start("alice", {"call", "bob", "--audio-source", TONE}, {{"PULSE_SINK", "drain"}});
    ASSERT_TRUE(testing_support::run_until(
        [&] { return connected_state(alice) && connected_state(bob); }, 30s))
        << alice.err << bob.err;
    // Heartbeats flow both ways for a while; a live call is left alone.
    testing_support::run_until([] { return false; }, 4s);
    EXPECT_TRUE(bob.running());
    EXPECT_FALSE(bob.has("state", {{"state", "disconnected"}}));

    alice.proc->kill(); // SIGKILL: nothing is closed in an orderly way
    ASSERT_TRUE(finished(bob, 20s)) << bob.err;
    EXPECT_EQ(bob.proc->exitCode(), 0);
    EXPECT_NE(bob.err.find("[calling] nothing heard from the peer for 3.0s"), std::string::npos)
        << bob.err;
    EXPECT_GT(bob.find("state", {{"state", "disconnected"}}),
              bob.find("state", {{"state", "connected"}}));
    EXPECT_GE(bob.find("ended"), 0);
    ASSERT_EQ(bob.last()["event"], "summary");
    EXPECT_NEAR(bob.last()["audio_peak_hz"].get<double>(), 440.0, 5.0);
}

TEST_F(CliCallTest, CallsThatNeverConnectExitNonZero) {
    // Nobody of that name is online: the relay refuses the offer.
    CliPeer& alice = start("alice", {"call", "nobody", "--audio-source", TONE, "--seconds", "30"});
    ASSERT_TRUE(finished(alice, 20s)) << alice.err;
    EXPECT_EQ(alice.proc->exitCode(), 1);
    EXPECT_TRUE(alice.has("relay_error"));
    EXPECT_TRUE(alice.has("ended"));
    ASSERT_EQ(alice.last()["event"], "summary");
    EXPECT_EQ(alice.last()["audio_frames"], 0);

    // A callee stopped before any offer still reports its summary.
    CliPeer& bob = answerer("bob", {});
    bob.proc->terminate();
    ASSERT_TRUE(finished(bob, 20s));
    EXPECT_EQ(bob.proc->exitCode(), 1);
    ASSERT_FALSE(bob.events.empty());
    EXPECT_EQ(bob.last()["event"], "summary");
    EXPECT_FALSE(bob.has("state"));
}

// A peer that speaks the wire protocol directly. It signs its descriptions with
// its own identity key and then alters their fingerprint line, as a relay in the
// middle would alter them in transit.
class HostilePeer {
public:
    HostilePeer(const std::string& url, const std::string& id) : raw_(url, id) {
        for (const char* type : {"rtc_offer", "rtc_answer", "rtc_ice_candidate", "rtc_hangup"}) {
            raw_.relay.on(type)([this](const Json& m) -> QCoro::Task<> {
                signals_.push_back(read_rtc_signal(m));
                co_return;
            });
        }
        raw_.connect_and_register();
    }

    // A description signed for `to`, its a=fingerprint line changed afterwards.
    std::string altered_description(const std::string& to, const std::string& type) const {
        const std::string sdp = "v=0\r\n"
                                "o=- 1 2 IN IP4 127.0.0.1\r\n"
                                "s=-\r\n"
                                "t=0 0\r\n"
                                "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                                "c=IN IP4 0.0.0.0\r\n"
                                "a=fingerprint:sha-256 "
                                "4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:"
                                "3F:8C:9A:2F:F6:A1:33:B6:8E:7F:1A:52\r\n"
                                "a=setup:actpass\r\n"
                                "a=mid:0\r\n"
                                "a=sendrecv\r\n"
                                "a=rtpmap:111 OPUS/48000/2\r\n";
        const std::string sig =
            sign_call_description(raw_.key("identity_ed25519_private"), raw_.id, to, type, sdp);
        std::string altered = sdp;
        const size_t at = altered.find("a=fingerprint:sha-256 ") + 22;
        altered[at] = '5';
        return write_call_payload({altered, type, sig});
    }

    void send(const std::string& kind, const std::string& to, const std::string& payload) {
        run_task(raw_.relay.send_signal(kind, to, payload));
    }

    // The first signal of `kind` ("offer", "answer", "hangup") received, if any.
    std::optional<RtcSignal> received(const std::string& kind) const {
        for (const RtcSignal& s : signals_) {
            if (s.kind == kind) {
                return s;
            }
        }
        return std::nullopt;
    }

    // `user`'s identity key as its bundle at the relay carries it.
    Bytes identity_of(const std::string& user) {
        const size_t before = raw_.bundles.size();
        run_task(raw_.relay.fetch_prekey_bundle(user));
        if (!wait_until([&] { return raw_.bundles.size() > before; })) {
            throw std::runtime_error("no bundle for " + user);
        }
        return unb64(raw_.bundles.back().identity_ed25519_pubkey);
    }

private:
    RawPeer raw_;
    std::vector<RtcSignal> signals_;
};

// The refused side says so in its output, tells the other side, and ends.
void expect_refused_and_ended(CliPeer& p, const std::string& peer) {
    const int refused = p.find("verification", {{"peer", peer}, {"result", "refused"}});
    ASSERT_GE(refused, 0) << p.err;
    EXPECT_EQ(p.events[refused]["message"], "This call could not be verified and was refused.");
    EXPECT_GT(p.find("hangup_sent", {{"to", peer}}), refused);
    EXPECT_GT(p.find("ended"), refused);
    EXPECT_FALSE(p.has("state", {{"state", "connected"}}));
    EXPECT_FALSE(p.has("answer_sent"));
    EXPECT_EQ(p.proc->exitCode(), 1);
}

TEST_F(CliCallTest, DescriptionsAlteredInTransitAreRefusedInBothRoles) {
    ::setenv("SSL_CERT_FILE", relay_->ca_file().c_str(), 1);
    struct Case {
        const char* name;
        bool hostile_calls; // the hostile peer places the call, else it answers one
    };
    const std::vector<Case> cases = {
        {"the callee gets an offer whose fingerprint was altered", true},
        {"the caller gets an answer whose fingerprint was altered", false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string ours = "ours" + std::to_string(i);
        const std::string hostile_id = "hostile" + std::to_string(i);
        HostilePeer hostile(relay_->url(), hostile_id);
        CliPeer* peer = nullptr;
        if (c.hostile_calls) {
            peer = &answerer(ours, {"--audio-source", TONE});
            hostile.send("offer", ours, hostile.altered_description(ours, "offer"));
        } else {
            peer = &start(ours, {"call", QString::fromStdString(hostile_id), "--audio-source", TONE,
                                 "--seconds", "30"});
            ASSERT_TRUE(testing_support::run_until(
                [&] { return hostile.received("offer").has_value() || !peer->running(); }, 30s));
            // Our caller's offer arrived signed by its key, for the hostile peer.
            const RtcSignal offer = *hostile.received("offer");
            const CallDescriptionPayload signed_offer = read_call_payload(offer.payload);
            ASSERT_TRUE(signed_offer.sig);
            EXPECT_EQ(verify_call_description(hostile.identity_of(ours), ours, hostile_id, "offer",
                                              signed_offer.sdp, *signed_offer.sig),
                      CallSignatureCheck::Valid);
            hostile.send("answer", ours, hostile.altered_description(ours, "answer"));
        }
        ASSERT_TRUE(finished(*peer, 30s)) << peer->err;
        expect_refused_and_ended(*peer, hostile_id);
        ASSERT_TRUE(testing_support::run_until(
            [&] { return hostile.received("hangup").has_value(); }, 10s));
        EXPECT_EQ(hostile.received("hangup")->from_user, ours);
    }
}

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The wall-clock time (ms) of `p`'s first event named `event` with `with`; -1 if none.
int64_t event_ms(CliPeer& p, const std::string& event, const Json& with = Json::object()) {
    const int at = p.find(event, with);
    return at < 0 ? -1 : p.events[std::size_t(at)].value("at_ms", int64_t(-1));
}

void print_figure(const char* what, int64_t ms) {
    std::printf("[figure] %s: %lld ms\n", what, static_cast<long long>(ms));
    std::fflush(stdout);
}

// Each way a call ends tells the other side why, and it ends at once: a callee
// that declines, a call to a callee already in a call, a caller that gives up
// before the answer, and a connected call hung up. The time from the action to
// the other side's end is printed.
TEST_F(CliCallTest, HangUpReasonsEndTheOtherSideAtOnce) {
    ::setenv("SSL_CERT_FILE", relay_->ca_file().c_str(), 1);
    const std::map<QString, QString> drain = {{"PULSE_SINK", "drain"}};
    const QStringList call_bob = {"call", "bob", "--audio-source", TONE, "--seconds", "30"};

    {
        SCOPED_TRACE("declined");
        CliPeer& bob = answerer("bob", {"--decline"});
        CliPeer& alice = start("alice", call_bob, drain);
        ASSERT_TRUE(finished(alice, 30s)) << alice.err;
        ASSERT_TRUE(finished(bob, 30s)) << bob.err;
        EXPECT_TRUE(bob.has("offer_received", {{"from", "alice"}}));
        EXPECT_FALSE(bob.has("answer_sent"));
        EXPECT_EQ(bob.proc->exitCode(), 0) << bob.err;
        EXPECT_GE(alice.find("hangup_received", {{"from", "bob"}, {"reason", "declined"}}), 0)
            << alice.err;
        EXPECT_FALSE(alice.has("hangup_sent"));
        EXPECT_EQ(alice.proc->exitCode(), 1);
        print_figure("decline -> caller ended",
                     event_ms(alice, "ended") -
                         event_ms(bob, "hangup_sent", {{"reason", "declined"}}));
    }

    CliPeer& bob = answerer("bob", {"--audio-source", TONE}, {}, "--login");
    CliPeer& alice = start("alice", call_bob, drain, "--login");
    ASSERT_TRUE(testing_support::run_until(
        [&] { return connected_state(alice) && connected_state(bob); }, 30s))
        << alice.err << bob.err;
    {
        SCOPED_TRACE("busy");
        CliPeer& carol = start("carol", {"call", "bob", "--audio-source", TONE, "--seconds", "30"});
        ASSERT_TRUE(finished(carol, 30s)) << carol.err;
        EXPECT_GE(carol.find("hangup_received", {{"from", "bob"}, {"reason", "busy"}}), 0)
            << carol.err;
        EXPECT_EQ(carol.proc->exitCode(), 1);
        EXPECT_TRUE(bob.has("hangup_sent", {{"to", "carol"}, {"reason", "busy"}}));
        EXPECT_FALSE(bob.has("offer_received", {{"from", "carol"}}));
        EXPECT_FALSE(bob.has("ended"));
        print_figure("busy -> caller ended",
                     event_ms(carol, "ended") - event_ms(bob, "hangup_sent", {{"to", "carol"}}));
    }
    {
        SCOPED_TRACE("ended");
        const int64_t stopped = wall_ms();
        alice.proc->terminate();
        ASSERT_TRUE(finished(bob, 30s)) << bob.err;
        ASSERT_TRUE(finished(alice, 30s)) << alice.err;
        EXPECT_TRUE(alice.has("hangup_sent", {{"to", "bob"}, {"reason", "ended"}}));
        EXPECT_GE(bob.find("hangup_received", {{"from", "alice"}, {"reason", "ended"}}), 0)
            << bob.err;
        EXPECT_EQ(alice.proc->exitCode(), 0);
        EXPECT_EQ(bob.proc->exitCode(), 0);
        print_figure("hang up (SIGTERM) -> callee ended", event_ms(bob, "ended") - stopped);
    }
    {
        SCOPED_TRACE("cancelled");
        HostilePeer silent(relay_->url(), "silent");
        CliPeer& dave =
            start("dave", {"call", "silent", "--audio-source", TONE, "--seconds", "30"});
        ASSERT_TRUE(testing_support::run_until(
            [&] { return silent.received("offer").has_value() || !dave.running(); }, 30s));
        // Nothing was said of an end before the caller gave up.
        ASSERT_FALSE(silent.received("hangup").has_value()) << dave.err;
        const int64_t stopped = wall_ms();
        dave.proc->terminate();
        ASSERT_TRUE(
            testing_support::run_until([&] { return silent.received("hangup").has_value(); }, 10s));
        print_figure("cancel (SIGTERM) -> callee told", wall_ms() - stopped);
        EXPECT_EQ(read_hangup_payload(silent.received("hangup")->payload), HangupReason::Cancelled);
        ASSERT_TRUE(finished(dave, 30s)) << dave.err;
        EXPECT_TRUE(dave.has("hangup_sent", {{"to", "silent"}, {"reason", "cancelled"}}));
    }
}

TEST_F(CliCallTest, UnsignedCallsWorkUnverifiedUntilThePeerHasSignedOne) {
    const std::map<QString, QString> unsigned_calls = {{"VESPARO_TEST_UNSIGNED_CALLS", "1"},
                                                       {"PULSE_SINK", "drain"}};
    const std::map<QString, QString> signed_calls = {{"PULSE_SINK", "drain"}};
    const QStringList call = {"call", "bob", "--audio-source", TONE, "--seconds", "10"};
    struct Round {
        const char* name;
        bool caller_signs;
        const char* result; // bob's verdict on alice's offer
    };
    // Both keep their data between rounds (log-in after the first).
    const std::vector<Round> rounds = {
        {"unsigned, from a caller that never signed", false, "unverified"},
        {"signed", true, "verified"},
        {"unsigned again: a downgrade", false, "refused"},
    };
    for (size_t i = 0; i < rounds.size(); ++i) {
        const Round& r = rounds[i];
        SCOPED_TRACE(r.name);
        const char* mode = i == 0 ? "--signup" : "--login";
        CliPeer& bob = answerer("bob", {"--audio-source", TONE}, {}, mode);
        CliPeer& alice = start("alice", call, r.caller_signs ? signed_calls : unsigned_calls, mode);
        ASSERT_TRUE(finished(alice, 40s)) << alice.err;
        ASSERT_TRUE(finished(bob, 40s)) << bob.err << alice.err;
        const int verdict = bob.find("verification", {{"peer", "alice"}, {"result", r.result}});
        ASSERT_GE(verdict, 0) << bob.err;
        if (std::string(r.result) == "refused") {
            expect_refused_and_ended(bob, "alice");
            EXPECT_GE(alice.find("hangup_received", {{"from", "bob"}}), 0) << alice.err;
            EXPECT_FALSE(alice.has("state", {{"state", "connected"}}));
            EXPECT_EQ(alice.proc->exitCode(), 1);
            continue;
        }
        if (std::string(r.result) == "unverified") {
            EXPECT_EQ(bob.events[verdict]["message"], "Unverified call");
        } else {
            EXPECT_FALSE(bob.events[verdict].contains("message"));
        }
        // The call itself went ahead; bob's answer is signed, so alice verifies it.
        EXPECT_TRUE(connected_state(alice) && connected_state(bob)) << alice.err << bob.err;
        EXPECT_TRUE(alice.has("verification", {{"peer", "bob"}, {"result", "verified"}}));
        EXPECT_EQ(alice.proc->exitCode(), 0);
        EXPECT_EQ(bob.proc->exitCode(), 0);
    }
}

// coturn (Debian's turnserver) on 127.0.0.1 with the shared-secret scheme, its
// log on standard output (line-buffered); stopped by its PID.
class TurnServerProcess {
public:
    TurnServerProcess(const fs::path& dir, const std::string& secret) : port_(free_port()) {
        proc_.setProcessChannelMode(QProcess::MergedChannels);
        // stdbuf execs turnserver: the PID is the server's own.
        // An empty configuration file: the machine's own (/etc) is not read.
        const fs::path config = dir / "turnserver.conf";
        std::ofstream{config};
        // -v logs each request's outcome, which the tests read.
        proc_.start("stdbuf", {"-oL",
                               "turnserver",
                               "-c",
                               QString::fromStdString(config.string()),
                               "-v",
                               "-L",
                               "127.0.0.1",
                               "-p",
                               QString::number(port_),
                               "--use-auth-secret",
                               QString::fromStdString("--static-auth-secret=" + secret),
                               "-r",
                               "vesparo.test",
                               "--no-cli",
                               "--no-tls",
                               "--no-dtls",
                               "--userdb",
                               QString::fromStdString((dir / "turn.db").string()),
                               "--pidfile",
                               QString::fromStdString((dir / "turn.pid").string()),
                               "--allow-loopback-peers",
                               "--log-file=stdout",
                               "--simple-log"});
        if (!proc_.waitForStarted(10000)) {
            throw std::runtime_error("turnserver did not start");
        }
        if (!wait_for_port(static_cast<uint16_t>(port_))) {
            throw std::runtime_error("turnserver is not listening: " + log());
        }
    }
    ~TurnServerProcess() {
        // It lingers for seconds after SIGTERM and holds nothing worth a clean stop.
        ::kill(static_cast<pid_t>(proc_.processId()), SIGKILL);
        proc_.waitForFinished(5000);
    }
    std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_); }
    const std::string& log() {
        log_ += proc_.readAll().toStdString();
        return log_;
    }

private:
    int port_;
    QProcess proc_;
    std::string log_;
};

// An owner-only file holding `secret`, for the relay's --turn-secret-file.
fs::path write_turn_secret(const fs::path& dir, const std::string& secret) {
    const fs::path path = dir / "turn.secret";
    std::ofstream(path) << secret << "\n";
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path;
}

// Every candidate in the description goes through the TURN server (and there is one).
bool relay_candidates_only(const std::string& sdp) {
    int candidates = 0;
    for (size_t at = sdp.find("a=candidate:"); at != std::string::npos;
         at = sdp.find("a=candidate:", at + 1)) {
        const std::string line = sdp.substr(at, sdp.find('\r', at) - at);
        if (line.find(" typ relay") == std::string::npos) {
            return false;
        }
        ++candidates;
    }
    return candidates > 0;
}

class CliTurnCallTest : public CliCallTest {
protected:
    // The relay hands out credentials signed with `relay_secret`; coturn checks
    // them with `turn_secret`.
    void start_turn(const std::string& relay_secret, const std::string& turn_secret) {
        turn_ = std::make_unique<TurnServerProcess>(home, turn_secret);
        relay_ = std::make_unique<RelayProcess>(
            home / "relay-turn.db",
            QStringList{"--turn-url", QString::fromStdString(turn_->url()), "--turn-secret-file",
                        QString::fromStdString(write_turn_secret(home, relay_secret).string())});
    }
    void TearDown() override {
        CliCallTest::TearDown();
        turn_.reset();
    }
    std::unique_ptr<TurnServerProcess> turn_;
};

const std::map<QString, QString> RELAY_ONLY = {{"VESPARO_TEST_RELAY_ONLY", "1"},
                                               {"PULSE_SINK", "drain"}};

TEST_F(CliTurnCallTest, RelayOnlyCallThroughTurnCarriesAudioBothWays) {
    start_turn("turn-secret", "turn-secret");
    CliPeer& bob = answerer("bob", {"--audio-source", "lavfi:sine=frequency=660:sample_rate=48000"},
                            RELAY_ONLY);
    CliPeer& alice =
        start("alice", {"call", "bob", "--audio-source", TONE, "--seconds", "8"}, RELAY_ONLY);
    ASSERT_TRUE(testing_support::run_until(
        [&] { return connected_state(alice) && connected_state(bob); }, 40s))
        << alice.err << bob.err << turn_->log();
    for (CliPeer* p : {&alice, &bob}) {
        EXPECT_TRUE(p->has("turn", {{"servers", 1}, {"relay_only", true}})) << p->err;
    }
    // Relay-only ICE: each side offered only candidates on the TURN server, so the
    // selected pair is relay to relay.
    const int offer = alice.find("offer_sent");
    const int answer = bob.find("answer_sent");
    ASSERT_GE(offer, 0);
    ASSERT_GE(answer, 0);
    EXPECT_TRUE(relay_candidates_only(alice.events[offer]["sdp"])) << alice.events[offer]["sdp"];
    EXPECT_TRUE(relay_candidates_only(bob.events[answer]["sdp"])) << bob.events[answer]["sdp"];

    ASSERT_TRUE(finished(alice, 30s)) << alice.err;
    ASSERT_TRUE(finished(bob, 30s)) << bob.err;
    EXPECT_EQ(alice.proc->exitCode(), 0) << alice.err;
    EXPECT_EQ(bob.proc->exitCode(), 0) << bob.err;
    ASSERT_EQ(bob.last()["event"], "summary");
    ASSERT_EQ(alice.last()["event"], "summary");
    EXPECT_NEAR(bob.last()["audio_peak_hz"].get<double>(), 440.0, 5.0);
    EXPECT_NEAR(alice.last()["audio_peak_hz"].get<double>(), 660.0, 5.0);
    EXPECT_GT(bob.last()["audio_frames"].get<int>(), 50);
    EXPECT_GT(alice.last()["audio_frames"].get<int>(), 50);

    // coturn allocated a relayed address for each user with the relay's credentials.
    const std::string& log = turn_->log();
    for (const char* user : {":alice>", ":bob>"}) {
        size_t at = log.find(user);
        bool allocated = false;
        for (; at != std::string::npos && !allocated; at = log.find(user, at + 1)) {
            const std::string line = log.substr(at, log.find('\n', at) - at);
            allocated = line.find("ALLOCATE processed, success") != std::string::npos;
        }
        EXPECT_TRUE(allocated) << user << "\n" << log;
    }
}

TEST_F(CliTurnCallTest, WrongTurnSecretFailsTheRelayOnlyCallPromptlyWithTheReason) {
    start_turn("relay-secret", "another-secret");
    answerer("bob", {"--audio-source", TONE}, RELAY_ONLY);
    CliPeer& alice =
        start("alice", {"call", "bob", "--audio-source", TONE, "--seconds", "60"}, RELAY_ONLY);
    ASSERT_TRUE(finished(alice, 30s)) << alice.err;
    EXPECT_EQ(alice.proc->exitCode(), 1);
    EXPECT_TRUE(alice.has("turn", {{"servers", 1}, {"relay_only", true}}));
    const int failed = alice.find("call_failed");
    ASSERT_GE(failed, 0) << alice.err;
    EXPECT_NE(alice.events[failed]["reason"].get<std::string>().find("TURN server refused"),
              std::string::npos);
    EXPECT_FALSE(alice.has("offer_sent"));
    EXPECT_FALSE(alice.has("state", {{"state", "connected"}}));
    EXPECT_TRUE(alice.has("ended"));
    // coturn turned the credentials away.
    EXPECT_NE(turn_->log().find("401"), std::string::npos) << turn_->log();
}

} // namespace
} // namespace vesparo::test
