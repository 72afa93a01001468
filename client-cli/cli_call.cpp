/*
 * Runs one call from setup to exit code and reports each step as a JSON line. begin() connects the
 * call manager, the router and the session's hooks, then start_when_turn_known places the call or
 * announces that it is ready. Incoming signals pass through on_signal to the router, which calls
 * back into on_incoming and the take_ methods; the manager's outgoing signals leave through
 * send_signal. Endings meet in on_ended, mostly by way of hang_up and end_and_report, and its
 * finished_ flag ensures one summary and one call of done_.
 */
#include "cli_call.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <utility>

#include <QTimer>
#include <qcoro/qcorotimer.h>

#include "cli_output.h"
#include "detached.h"
#include "error.h"
#include "one_shot.h"
#include "session.h"
#include "stdio_signals.h"
#include "test_switches.h"
#include "turn_servers.h"

namespace vesparo::cli {
namespace {

// Used on SDP text: two "a=candidate:" lines give 2, and no match gives 0.
int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Needs the manager to exist and must run before a call starts. A variable that is unset or empty
// leaves its setting alone.
void apply_test_settings(CallManager& manager) {
    if (const char* address = std::getenv(TEST_ICE_ADDRESS_ENV);
        address != nullptr && *address != '\0') {
        std::cerr << "vesparo-cli: WARNING: " << TEST_ICE_ADDRESS_ENV
                  << " is set (tests only): calls also gather candidates on " << address
                  << std::endl;
        PeerConnection::set_extra_local_address_for_testing(address);
    }
    if (const char* silence = std::getenv(TEST_PEER_SILENCE_ENV);
        silence != nullptr && *silence != '\0') {
        char* end = nullptr;
        const long ms = std::strtol(silence, &end, 10);
        // strtol leaves end at the first character it could not read, so "500ms" is refused at the
        // "m". Zero, negative values and anything above one hour are refused too, and a number too
        // large for long is clamped to a value beyond that limit.
        if (*end != '\0' || ms <= 0 || ms > 3'600'000) {
            throw Error(std::string(TEST_PEER_SILENCE_ENV) + " needs milliseconds, not '" +
                        silence + "'");
        }
        std::cerr << "vesparo-cli: WARNING: " << TEST_PEER_SILENCE_ENV
                  << " is set (tests only): a silent peer counts as lost after " << ms << " ms"
                  << std::endl;
        // Starts from the default timings, so only the peer silence changes.
        CallManager::Timings timings;
        timings.peer_silence = std::chrono::milliseconds(ms);
        manager.set_timings(timings);
    }
    if (test_relay_only()) {
        std::cerr << "vesparo-cli: WARNING: " << TEST_RELAY_ONLY_ENV
                  << " is set (tests only): calls use only candidates through TURN servers"
                  << std::endl;
        manager.set_relay_only_for_testing(true);
    }
}

// In these two states the TURN request has no outcome yet; in any other state the call can start
// without waiting.
bool waiting_for_turn(TurnKeeper::State state) {
    return state == TurnKeeper::State::Idle || state == TurnKeeper::State::Asking;
}

// Wall-clock time in the events, so that two processes' lines can be compared.
int64_t now_ms() {
    // system_clock shares its epoch between processes, while the starting point of steady_clock is
    // unspecified.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Only stores settings; nothing is connected before begin(). A source that was not given leaves
// mic_ or camera_ empty.
CliCall::CliCall(GuiSession& session, const CliOptions& options, std::function<void(int)> done)
    : session_(session), options_(options), done_(std::move(done)) {
    stats_.set_tones(options_.tone_levels_hz);
    if (options_.audio_source) {
        mic_ = options_.audio_source->input;
    }
    if (options_.video_source) {
        camera_ = options_.video_source->input;
    }
}

// The session outlives this object and its hooks capture this, so they are cleared here, the
// signal hook before the router it uses. The manager is reset by hand because members are
// destroyed in reverse order: stats_ would otherwise go first, while the manager's observers still
// write to it.
CliCall::~CliCall() {
    session_.on_rtc_signal = nullptr;
    router_.reset();
    session_.on_error = nullptr;
    manager_.reset();
}

// The order matters: the manager is fully configured before the session's hooks can deliver a
// signal, and the call starts last, once every route for its events exists.
void CliCall::begin() {
    manager_ = std::make_unique<CallManager>(
        [this](std::string kind, std::string to, std::string payload) {
            return send_signal(std::move(kind), std::move(to), std::move(payload));
        },
        [](std::shared_ptr<RemoteTrack> track) {
            print_json({{"event", "track"}, {"kind", track->kind_name()}});
        },
        [this] { on_ended(); },
        [this](const std::string& state) {
            // Set once and never cleared, so a call that connected and later dropped still ends
            // with exit code 0.
            if (state == "connected") {
                connected_ = true;
            }
            print_json({{"event", "state"}, {"state", state}});
        },
        [this](const RgbImage& image) { stats_.add_video(image); });
    // Without a source the desktop client's default applies: the default microphone
    // through the platform's capture input, no camera.
    manager_->set_capture_input_formats(
        options_.audio_source ? options_.audio_source->format : CAPTURE_INPUT_FORMAT,
        options_.video_source ? options_.video_source->format : CAPTURE_INPUT_FORMAT);
    manager_->set_voice_processing(
        {options_.echo_cancellation, options_.noise_suppression, options_.gain_control});
    // A bad setting throws here, before the session holds a hook into this object.
    apply_test_settings(*manager_);
    // The credentials are read whenever the manager asks, not captured now, since the relay may
    // not have answered yet.
    manager_->set_turn_provider([this] { return turn_servers_of(session_.turn_credentials()); });
    // Descriptions travel over standard input and output or through the session; the signing and
    // checking functions are set for the session route only.
    if (signal_stdio_requested()) {
        stdio_signals_ = std::make_unique<StdioSignals>(
            [this](const std::string& kind, const std::string& from, const std::string& payload) {
                on_signal(kind, from, payload);
            });
    } else {
        authenticate_calls();
    }
    manager_->set_audio_sink_observer([this](AudioSink& sink) {
        sink.set_frame_observer([this](const AudioFrame& frame) { stats_.add_audio(frame); });
        // The sink calls it no more once stopped, which is before this object goes.
        sink.set_callback_probe([this](const int16_t* out, unsigned long frames, int channels) {
            stats_.add_playback(out, frames, channels);
        });
    });
    CallRouter::Hooks hooks;
    hooks.on_incoming = [this](const std::string& from, const std::string& payload) {
        on_incoming(from, payload);
    };
    hooks.send_hangup = [this](const std::string& to, HangupReason reason) {
        // No confirmation is awaited, because this hang-up does not end the process.
        run_detached(tell_peer(to, reason, false), "send_call_hangup");
    };
    hooks.log = [](const std::string& line) { std::cerr << "vesparo-cli: " << line << std::endl; };
    // No call waits unanswered here: an offer is taken (or declined) at once.
    router_ = std::make_unique<CallRouter>(std::move(hooks), 1);
    router_->add(this);
    session_.on_rtc_signal = [this](const std::string& kind, const std::string& from,
                                    const std::string& payload) { on_signal(kind, from, payload); };
    session_.on_error = [this](const std::string& reason) { on_relay_error(reason); };
    if (options_.timeout_seconds) {
        // The manager is the timer's context object, so Qt drops the timer when the manager is
        // destroyed. The limit covers the wait for TURN as well: 2.5 seconds become 2500 ms
        // counted from here.
        QTimer::singleShot(static_cast<int>(*options_.timeout_seconds * 1000.0), manager_.get(),
                           [this] { hang_up(); });
    }
    run_detached(start_when_turn_known(), "start");
}

// A call set up before the relay's TURN answer would go without TURN servers.
QCoro::Task<> CliCall::start_when_turn_known() {
    if (waiting_for_turn(session_.turn_state())) {
        co_await session_.wait_turn_settled(TURN_REPLY_TIMEOUT + TURN_WAIT_MARGIN);
    }
    // The timeout or a relay error may have ended everything during the wait. Without this check a
    // call would start after the summary was printed.
    if (finished_) {
        co_return;
    }
    print_json({{"event", "turn"},
                {"servers", turn_servers_of(session_.turn_credentials()).size()},
                {"relay_only", manager_->relay_only()}});
    if (options_.command == "call") {
        // Set before the call starts, because hang-ups, trust verdicts and the router's lookup
        // read the peer from here.
        peer_ = options_.peer;
        print_json({{"event", "calling"}, {"peer", options_.peer}});
        // Detached, so this coroutine can finish while the call is being set up; guarded turns a
        // failure into an orderly end.
        run_detached(guarded(manager_->start_call(options_.peer, mic_, camera_, std::nullopt,
                                                  camera_.has_value()),
                             "start_call"),
                     "start_call");
    } else {
        print_json({{"event", "ready"}, {"user", session_.user_id}});
    }
}

void CliCall::authenticate_calls() {
    GuiSession* session = &session_;
    CallAuthentication authentication;
    // Captures the session pointer instead of this, which holds because the session must outlive
    // the call.
    authentication.check = [session](std::string from, std::string type,
                                     CallDescriptionPayload payload) {
        return session->check_call(std::move(from), std::move(type), std::move(payload));
    };
    // Only the exact value "1" leaves the signing function unset; the check of incoming
    // descriptions stays in place either way.
    if (const char* unsigned_calls = std::getenv(TEST_UNSIGNED_CALLS_ENV);
        unsigned_calls != nullptr && std::string(unsigned_calls) == "1") {
        std::cerr << "vesparo-cli: WARNING: " << TEST_UNSIGNED_CALLS_ENV
                  << " is set (tests only): call descriptions go out unsigned" << std::endl;
    } else {
        authentication.sign = [session](const std::string& to, const std::string& type,
                                        const std::string& sdp) {
            return session->sign_call(to, type, sdp);
        };
    }
    manager_->set_authentication(std::move(authentication));
    manager_->set_trust_hook([this](CallTrust trust) { on_trust(trust); });
}

// Reports the verdict and changes no state here. A verified call carries no message, the other two
// results do.
void CliCall::on_trust(CallTrust trust) {
    nlohmann::ordered_json line = {{"event", "verification"}, {"peer", peer_}};
    switch (trust) {
    case CallTrust::Verified:
        line["result"] = "verified";
        break;
    case CallTrust::Unverified:
        line["result"] = "unverified";
        line["message"] = UNVERIFIED_CALL_TEXT;
        break;
    case CallTrust::Refused:
        line["result"] = "refused";
        line["message"] = CALL_REFUSED_TEXT;
        break;
    }
    print_json(line);
}

// Wraps a manager operation so that an exception ends the call with a summary instead of leaving
// the process waiting. Both parameters are taken by value: they must live in the coroutine frame
// until the task has finished.
QCoro::Task<> CliCall::guarded(QCoro::Task<> task, std::string what) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        std::cerr << "vesparo-cli: " << what << " failed: " << e.what() << std::endl;
        hang_up();
    }
}

// The manager's way out for its signals. A hang-up waits for the relay's confirmation, while an
// offer or answer is inspected first and reported with its SDP.
QCoro::Task<> CliCall::send_signal(std::string kind, std::string to, std::string payload) {
    if (stdio_signals_) {
        print_signal(kind, to, payload);
        co_return;
    }
    // The process may exit soon after a hang-up, hence the round trip. The recipient is passed as
    // a copy because the printed line still needs it.
    if (kind == "hangup") {
        co_await session_.send_rtc_signal(std::move(kind), to, std::move(payload));
        print_json({{"event", "hangup_sent"}, {"to", to}});
        co_await relay_round_trip();
        co_return;
    }
    const std::shared_ptr<PeerConnection> pc = manager_->pc();
    // Without a peer connection the state is reported as "none".
    const std::string gathering = pc ? pc->iceGatheringState() : std::string("none");
    const std::string sdp = CallManager::parse_payload(payload).sdp;
    if (manager_->relay_only() && count_of(sdp, " typ relay") == 0) {
        // Nothing could connect this call: say why at once rather than time out.
        print_json({{"event", "call_failed"},
                    {"reason", "no TURN relay candidate was gathered: the TURN server refused "
                               "the relay's credentials, cannot be reached, or none is "
                               "configured"}});
        hang_up();
        co_return;
    }
    // Built before kind and to are moved away, but printed only after the send, so an "offer_sent"
    // line never appears for a send that threw.
    const nlohmann::ordered_json line = {{"event", kind + "_sent"},
                                         {"to", to},
                                         {"gathering", gathering},
                                         {"candidates", count_of(sdp, "a=candidate:")},
                                         {"sdp", sdp}};
    co_await session_.send_rtc_signal(std::move(kind), std::move(to), std::move(payload));
    print_json(line);
}

QCoro::Task<> CliCall::relay_round_trip() {
    // The relay handles a link's frames in order: its answer to a later request
    // shows that what went before was handled. The process may end right after
    // (its link is then cut, dropping whatever was not yet written).
    const auto answered = std::make_shared<OneShot<bool>>();
    // Borrows the contacts hook for one answer; the earlier hook gets no list meanwhile. Every
    // exception handled below leads on to the line that puts it back.
    auto previous =
        std::exchange(session_.on_contacts_list,
                      [answered](const std::vector<UserSummary>&) { answered->complete(true); });
    // Failures are only logged, because the call is ending anyway and must still reach its
    // summary.
    try {
        co_await session_.list_contacts();
        co_await OneShot<bool>::wait(answered, RELAY_ROUND_TRIP_LIMIT);
    } catch (const TimeoutError&) {
        std::cerr << "vesparo-cli: no answer from the relay after the hang-up" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "vesparo-cli: no answer from the relay after the hang-up: " << e.what()
                  << std::endl;
    }
    session_.on_contacts_list = std::move(previous);
}

void CliCall::on_signal(const std::string& kind, const std::string& from,
                        const std::string& payload) {
    // Signals from the session and from standard input both arrive here. After the end they are
    // dropped, so a late offer cannot start a new call behind the summary.
    if (finished_) {
        return;
    }
    router_->route(kind, from, payload);
}

CallStage CliCall::routed_stage() const {
    if (finished_ || !manager_) {
        return CallStage::Idle;
    }
    // A known peer or a busy manager counts as engaged. end_and_report uses the same test to
    // decide whether there is someone to tell.
    return manager_->peer_id() || manager_->busy() ? CallStage::Engaged : CallStage::Idle;
}

void CliCall::on_incoming(const std::string& from, const std::string& payload) {
    // One offer per process: answering_ is never reset, so a second offer is logged and dropped
    // even after the first was declined.
    if (options_.command != "answer" || answering_) {
        std::cerr << "vesparo-cli: ignoring a call offer from " << from << std::endl;
        return;
    }
    // Set before any work starts, since on_relay_error reads it to tell a failing call from idle
    // waiting.
    answering_ = true;
    peer_ = from;
    print_json({{"event", "offer_received"}, {"from", from}});
    if (options_.decline) {
        run_detached(decline(from), "decline");
        return;
    }
    run_detached(
        guarded(manager_->handle_offer(from, payload, mic_, camera_, std::nullopt), "handle_offer"),
        "handle_offer");
}

QCoro::Task<> CliCall::decline(std::string from) {
    // Set before the wait, so that a hang_up arriving meanwhile does not send the peer a second
    // hang-up. It also makes the exit code 0.
    declined_ = true;
    co_await tell_peer(std::move(from), HangupReason::Declined, true);
    // The offer never reached the manager, so there is no call to end and the finish is reported
    // directly.
    on_ended();
}

void CliCall::take_answer(const std::string& payload) {
    // Only the first answer counts; a repeated one must not be applied to the running connection.
    if (options_.command != "call" || answer_taken_) {
        return;
    }
    // From here on, ending the call tells the peer Ended instead of Cancelled.
    answer_taken_ = true;
    print_json({{"event", "answer_received"}, {"from", peer_}});
    run_detached(guarded(manager_->handle_answer(payload), "handle_answer"), "handle_answer");
}

void CliCall::take_ice(const std::string&) {
    // Candidates are never trickled; nothing to do with one.
}

void CliCall::take_hangup(HangupReason reason) {
    // Keeps end_and_report from answering a hang-up with another one.
    peer_hung_up_ = true;
    print_json({{"event", "hangup_received"},
                {"from", peer_},
                {"reason", hangup_reason_name(reason)},
                {"at_ms", now_ms()}});
    hang_up();
}

QCoro::Task<> CliCall::tell_peer(std::string to, HangupReason reason, bool confirm) {
    try {
        // A failed send is logged and swallowed, so that callers can go on ending the call.
        co_await session_.send_call_hangup(to, reason);
    } catch (const std::exception& e) {
        std::cerr << "vesparo-cli: could not tell " << to << " the call was "
                  << hangup_reason_name(reason) << ": " << e.what() << std::endl;
        co_return;
    }
    print_json({{"event", "hangup_sent"},
                {"to", to},
                {"reason", hangup_reason_name(reason)},
                {"at_ms", now_ms()}});
    if (confirm) {
        co_await relay_round_trip();
    }
}

void CliCall::on_relay_error(const std::string& reason) {
    std::cerr << "vesparo-cli: relay error: " << reason << std::endl;
    print_json({{"event", "relay_error"}, {"reason", reason}});
    // Before "connected" an error can only concern our call signal (the peer is
    // not online): nothing more will come of the call.
    if (!connected_ && (options_.command == "call" || answering_)) {
        hang_up();
    }
}

void CliCall::hang_up() {
    // The timeout, a peer's hang-up and errors can all arrive here. The first one wins, and before
    // begin() there is nothing to end.
    if (finished_ || hanging_up_ || !manager_) {
        return;
    }
    hanging_up_ = true;
    run_detached(end_and_report(), "hang-up");
}

QCoro::Task<> CliCall::end_and_report() {
    // The stage is asked before end_call, while the manager still holds the call. A caller that
    // gives up while it rings sends Cancelled; once the answer was taken, or on the answering
    // side, it is Ended.
    if (!peer_hung_up_ && !declined_ && routed_stage() == CallStage::Engaged) {
        const bool before_answer = options_.command == "call" && !answer_taken_;
        co_await tell_peer(peer_, before_answer ? HangupReason::Cancelled : HangupReason::Ended,
                           true);
    }
    try {
        co_await manager_->end_call();
    } catch (const std::exception& e) {
        std::cerr << "vesparo-cli: end_call failed: " << e.what() << std::endl;
        // If ending fails, the manager may never report the end, so it is done here; finished_
        // absorbs a second report.
        on_ended();
    }
}

void CliCall::on_ended() {
    // end_call reports an end also when no call was in progress; one summary only.
    if (finished_) {
        return;
    }
    finished_ = true;
    print_json({{"event", "ended"}, {"at_ms", now_ms()}});
    print_json(stats_.summary());
    // Comes last, after the summary is out. A call that connected and then ran into its timeout
    // gives 0, one that was never answered gives 1.
    done_(connected_ || declined_ ? 0 : 1);
}

} // namespace vesparo::cli
