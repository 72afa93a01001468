#include "cli_call.h"

#include <cstdlib>
#include <iostream>

#include <QTimer>

#include "cli_output.h"
#include "detached.h"
#include "error.h"
#include "session.h"

namespace vesparo::cli {
namespace {

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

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
        if (*end != '\0' || ms <= 0 || ms > 3'600'000) {
            throw Error(std::string(TEST_PEER_SILENCE_ENV) + " needs milliseconds, not '" +
                        silence + "'");
        }
        std::cerr << "vesparo-cli: WARNING: " << TEST_PEER_SILENCE_ENV
                  << " is set (tests only): a silent peer counts as lost after " << ms << " ms"
                  << std::endl;
        CallManager::Timings timings;
        timings.peer_silence = std::chrono::milliseconds(ms);
        manager.set_timings(timings);
    }
}

} // namespace

CliCall::CliCall(GuiSession& session, const CliOptions& options, std::function<void(int)> done)
    : session_(session), options_(options), done_(std::move(done)) {
    if (options_.audio_source) {
        mic_ = options_.audio_source->input;
    }
    if (options_.video_source) {
        camera_ = options_.video_source->input;
    }
}

CliCall::~CliCall() {
    session_.on_rtc_signal = nullptr;
    session_.on_error = nullptr;
    manager_.reset();
}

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
    apply_test_settings(*manager_);
    manager_->set_audio_sink_observer([this](AudioSink& sink) {
        sink.set_frame_observer([this](const AudioFrame& frame) { stats_.add_audio(frame); });
    });
    session_.on_rtc_signal = [this](const std::string& kind, const std::string& from,
                                    const std::string& payload) { on_signal(kind, from, payload); };
    session_.on_error = [this](const std::string& reason) { on_relay_error(reason); };
    if (options_.timeout_seconds) {
        QTimer::singleShot(static_cast<int>(*options_.timeout_seconds * 1000.0), manager_.get(),
                           [this] { hang_up(); });
    }
    if (options_.command == "call") {
        print_json({{"event", "calling"}, {"peer", options_.peer}});
        run_detached(guarded(manager_->start_call(options_.peer, mic_, camera_, std::nullopt,
                                                  camera_.has_value()),
                             "start_call"),
                     "start_call");
    } else {
        print_json({{"event", "ready"}, {"user", session_.user_id}});
    }
}

QCoro::Task<> CliCall::guarded(QCoro::Task<> task, std::string what) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        std::cerr << "vesparo-cli: " << what << " failed: " << e.what() << std::endl;
        hang_up();
    }
}

QCoro::Task<> CliCall::send_signal(std::string kind, std::string to, std::string payload) {
    const std::shared_ptr<PeerConnection> pc = manager_->pc();
    const std::string gathering = pc ? pc->iceGatheringState() : std::string("none");
    const std::string sdp = CallManager::parse_payload(payload).sdp;
    const nlohmann::ordered_json line = {{"event", kind + "_sent"},
                                         {"to", to},
                                         {"gathering", gathering},
                                         {"candidates", count_of(sdp, "a=candidate:")},
                                         {"sdp", sdp}};
    co_await session_.send_rtc_signal(std::move(kind), std::move(to), std::move(payload));
    print_json(line);
}

void CliCall::on_signal(const std::string& kind, const std::string& from,
                        const std::string& payload) {
    if (finished_) {
        return;
    }
    if (kind == "offer" && options_.command == "answer" && !answering_) {
        answering_ = true;
        print_json({{"event", "offer_received"}, {"from", from}});
        run_detached(guarded(manager_->handle_offer(from, payload, mic_, camera_, std::nullopt),
                             "handle_offer"),
                     "handle_offer");
    } else if (kind == "answer" && options_.command == "call" && from == options_.peer &&
               !answer_taken_) {
        answer_taken_ = true;
        print_json({{"event", "answer_received"}, {"from", from}});
        run_detached(guarded(manager_->handle_answer(payload), "handle_answer"), "handle_answer");
    } else if (kind != "ice") { // candidates are never trickled; nothing to do with one
        std::cerr << "vesparo-cli: ignoring a call " << kind << " from " << from << std::endl;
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
    if (finished_ || !manager_) {
        return;
    }
    run_detached(end_and_report(), "hang-up");
}

QCoro::Task<> CliCall::end_and_report() {
    try {
        co_await manager_->end_call();
    } catch (const std::exception& e) {
        std::cerr << "vesparo-cli: end_call failed: " << e.what() << std::endl;
        on_ended();
    }
}

void CliCall::on_ended() {
    // end_call reports an end also when no call was in progress; one summary only.
    if (finished_) {
        return;
    }
    finished_ = true;
    print_json({{"event", "ended"}});
    print_json(stats_.summary());
    done_(connected_ ? 0 : 1);
}

} // namespace vesparo::cli
