// Hang-ups between two main windows on the real relay: declining, cancelling,
// a busy callee and hanging up a connected call each end the other side at
// once, with the reason shown. Prints how long the other side took.
#include "audio_peak.h"
#include "call_window_fixture.h"
#include "ringer.h"
#include "test_support.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QToolButton>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vesparo::test {
namespace {

// The last "rtc_hangup" a user sent, as its reason; empty when none.
std::string last_hangup_reason(const std::string& user) {
    const auto frames = desktop_env().proxy->frames_of(user, "rtc_hangup");
    if (frames.empty()) {
        return {};
    }
    return hangup_reason_name(read_hangup_payload(frames.back().value("payload", "")));
}

int peak_of(const std::vector<int16_t>& samples) {
    int peak = 0;
    for (int16_t s : samples) {
        peak = std::max(peak, std::abs(int(s)));
    }
    return peak;
}

void print_figure(const char* what, qint64 ms) {
    std::printf("[figure] %s: %lld ms\n", what, static_cast<long long>(ms));
    std::fflush(stdout);
}

class CallHangupTest : public CallRoutingTest {
protected:
    void SetUp() override {
        PeerConnection::set_extra_local_address_for_testing("127.0.0.1");
        a_ = open("caller");
        b_ = open("callee");
        ASSERT_TRUE(a_.window && b_.window);
        alice_ = QString::fromStdString(a_.id);
        bob_ = QString::fromStdString(b_.id);
    }

    // Alice calls bob; true once bob's window rings.
    // `raw_microphone`: the caller's microphone processing off, so a test tone
    // arrives as sent (noise suppression takes a steady tone for noise and fades it).
    bool ring_bob(bool raw_microphone = false) {
        a_.window->_select_peer(bob_);
        a_.window->_open_call();
        if (a_.dialogs().empty()) {
            return false;
        }
        CallDialog* dialog = a_.dialogs().back();
        if (raw_microphone) {
            for (QCheckBox* box : {dialog->echo_cancellation_box, dialog->noise_suppression_box,
                                   dialog->gain_control_box}) {
                box->setChecked(false);
            }
        }
        button(dialog, QStringLiteral("Start Call"))->click();
        return wait_until([&] { return !b_.dialogs().empty(); }, 15s);
    }

    CallDialog* caller() const { return a_.dialogs().at(0); }

    static bool ended(CallDialog* d) {
        return !d->call_manager->pc() && !d->call_manager->peer_id();
    }

    QString alice_, bob_;
};

TEST_F(CallHangupTest, DeclineEndsTheCallersCall) {
    REQUIRE_CALL_ENV();
    ASSERT_TRUE(ring_bob());
    CallDialog* callee = b_.dialogs()[0];
    EXPECT_EQ(callee->routed_stage(), CallStage::Ringing);
    QElapsedTimer clock;
    clock.start();
    button(callee, QStringLiteral("Decline"))->click();
    const QString text = bob_ + QStringLiteral(" declined the call.");
    ASSERT_TRUE(wait_until([&] { return caller()->status_label->text() == text; }, 10s))
        << caller()->status_label->text().toStdString();
    print_figure("decline -> caller shows it", clock.elapsed());
    EXPECT_FALSE(callee->isVisible());
    EXPECT_TRUE(b_.dialogs().empty());
    EXPECT_EQ(last_hangup_reason(b_.id), "declined");
    ASSERT_TRUE(wait_until([&] { return ended(caller()); }, 10s));
    print_figure("decline -> caller's call torn down", clock.elapsed());
    // The reason stays on show; the caller's window stays open to call again.
    EXPECT_EQ(caller()->status_label->text(), text);
    EXPECT_TRUE(caller()->isVisible());
    EXPECT_TRUE(desktop_env().proxy->frames_of(a_.id, "rtc_hangup").empty());
}

TEST_F(CallHangupTest, ClosingTheCallersWindowBeforeTheAnswerClosesTheRingingWindow) {
    REQUIRE_CALL_ENV();
    ASSERT_TRUE(ring_bob());
    CallDialog* callee = b_.dialogs()[0];
    QElapsedTimer clock;
    clock.start();
    button(caller(), QStringLiteral("Hang Up / Close"))->click();
    ASSERT_TRUE(wait_until([&] { return !callee->isVisible(); }, 10s));
    print_figure("cancel -> callee's window closed", clock.elapsed());
    EXPECT_EQ(callee->status_label->text(), alice_ + QStringLiteral(" cancelled the call."));
    EXPECT_TRUE(b_.dialogs().empty());
    EXPECT_EQ(last_hangup_reason(a_.id), "cancelled");
    // The callee's side never answered, and said nothing back.
    EXPECT_TRUE(desktop_env().proxy->frames_of(b_.id, "rtc_answer").empty());
    EXPECT_TRUE(desktop_env().proxy->frames_of(b_.id, "rtc_hangup").empty());
}

TEST_F(CallHangupTest, AnOfferDuringACallIsAnsweredBusy) {
    REQUIRE_CALL_ENV();
    // Bob is in a call of his own (to someone online who never answers; a call to
    // someone offline ends at once, saying so).
    c_ = open("unanswering");
    ASSERT_TRUE(c_.window);
    b_.window->_select_peer(QString::fromStdString(c_.id));
    b_.window->_open_call();
    ASSERT_EQ(b_.dialogs().size(), 1u);
    button(b_.dialogs()[0], QStringLiteral("Start Call"))->click();
    ASSERT_EQ(b_.dialogs()[0]->routed_stage(), CallStage::Engaged);

    a_.window->_select_peer(bob_);
    a_.window->_open_call();
    QElapsedTimer clock;
    clock.start();
    button(caller(), QStringLiteral("Start Call"))->click();
    ASSERT_TRUE(wait_until(
        [&] { return desktop_env().proxy->frames_of(a_.id, "rtc_offer").size() == 1; }, 15s));
    const qint64 offer_sent = clock.elapsed();
    const QString text = bob_ + QStringLiteral(" is busy.");
    ASSERT_TRUE(wait_until([&] { return caller()->status_label->text() == text; }, 10s))
        << caller()->status_label->text().toStdString();
    print_figure("busy: offer sent -> caller shows busy", clock.elapsed() - offer_sent);
    EXPECT_EQ(last_hangup_reason(b_.id), "busy");
    ASSERT_TRUE(wait_until([&] { return ended(caller()); }, 10s));
    // Bob saw no window for the offer, and his own call goes on.
    EXPECT_EQ(b_.dialogs().size(), 1u);
    EXPECT_EQ(b_.dialogs()[0]->routed_stage(), CallStage::Engaged);
}

TEST_F(CallHangupTest, HangingUpAConnectedCallEndsThePeersAtOnce) {
    REQUIRE_CALL_ENV();
    ASSERT_TRUE(ring_bob());
    CallDialog* callee = b_.dialogs()[0];
    button(callee, QStringLiteral("Accept"))->click();
    auto connected = [](CallDialog* d) {
        return d->call_manager->pc() && d->call_manager->pc()->connectionState() == "connected";
    };
    ASSERT_TRUE(wait_until([&] { return connected(caller()) && connected(callee); }, 20s));
    EXPECT_EQ(callee->decline_button->isVisible(), false);

    QElapsedTimer clock;
    clock.start();
    button(caller(), QStringLiteral("Hang Up / Close"))->click();
    // The connection goes first; its teardown finishes the end.
    ASSERT_TRUE(wait_until([&] { return !callee->call_manager->pc(); }, 10s));
    print_figure("hang up -> callee's connection dropped", clock.elapsed());
    ASSERT_TRUE(wait_until([&] { return ended(callee); }, 10s));
    print_figure("hang up -> callee's call torn down", clock.elapsed());
    EXPECT_EQ(callee->status_label->text(), QStringLiteral("Call ended"));
    EXPECT_EQ(last_hangup_reason(a_.id), "ended");
    // Bob's side sends nothing back.
    EXPECT_TRUE(desktop_env().proxy->frames_of(b_.id, "rtc_hangup").empty());
    EXPECT_TRUE(callee->isVisible());
}

// The incoming window rings on the speakers (the PulseAudio null sink of the
// test environment) until it is declined; nothing is captured before "Accept".
TEST_F(CallHangupTest, IncomingWindowRingsUntilDeclined) {
    REQUIRE_CALL_ENV();
    set_device_probes_enabled(true);
    const auto restore = qScopeGuard([] { set_device_probes_enabled(false); });
    ASSERT_TRUE(ring_bob());
    CallDialog* callee = b_.dialogs()[0];
    EXPECT_TRUE(callee->call_manager->ringing());
    EXPECT_FALSE(callee->call_manager->player());
    EXPECT_FALSE(callee->call_manager->pc());

    // Longer than one ring and its pause.
    const std::vector<int16_t> ring = testing_support::record_speakers(1600ms);
    ASSERT_GT(ring.size(), 48000u);
    EXPECT_GT(peak_of(ring), 4000);
    EXPECT_NEAR(cli::dominant_frequency_hz(ring, 48000), RING_TONE_HZ, 10.0);
    // Still nothing opened the microphone or camera.
    EXPECT_FALSE(callee->call_manager->player());

    button(callee, QStringLiteral("Decline"))->click();
    EXPECT_FALSE(callee->call_manager->ringing());
    settle(300ms);
    const std::vector<int16_t> after = testing_support::record_speakers(1600ms);
    ASSERT_GT(after.size(), 48000u);
    EXPECT_LT(peak_of(after), 100);
    EXPECT_FALSE(callee->call_manager->player());
}

// Muting the caller's microphone makes what the callee receives silent, and
// unmuting brings the tone back, within the same call.
TEST_F(CallHangupTest, MutedMicrophoneSendsSilence) {
    REQUIRE_CALL_ENV();
    set_device_probes_enabled(true);
    CallDialog::set_capture_override_for_testing(CallDialog::CaptureOverride{
        "lavfi", std::vector<std::string>{"sine=frequency=440:sample_rate=48000"},
        std::vector<std::string>{}, std::nullopt});
    const auto restore = qScopeGuard([] {
        CallDialog::set_capture_override_for_testing(std::nullopt);
        set_device_probes_enabled(false);
    });
    ASSERT_TRUE(ring_bob(true));
    EXPECT_FALSE(caller()->call_manager->voice_processing().any());
    CallDialog* callee = b_.dialogs()[0];
    // The loudest sample bob received since it was last reset; shared, as the
    // sink may still report while the fixture tears the call down.
    const auto loudest = std::make_shared<int>(0);
    callee->call_manager->set_audio_sink_observer([loudest](AudioSink& sink) {
        sink.set_frame_observer([loudest](const AudioFrame& frame) {
            for (int16_t v : frame.samples.values) {
                *loudest = std::max(*loudest, std::abs(int(v)));
            }
        });
    });
    button(callee, QStringLiteral("Accept"))->click();
    ASSERT_TRUE(wait_until([&] { return *loudest > 2000; }, 20s)) << *loudest;

    // What arrives after the switch settled is compared.
    auto loudest_over = [&](std::chrono::milliseconds span) {
        settle(300ms);
        *loudest = 0;
        settle(span);
        return *loudest;
    };
    caller()->mute_mic_button->click();
    EXPECT_TRUE(caller()->call_manager->microphone_muted());
    EXPECT_EQ(caller()->mute_mic_button->text(), QStringLiteral("Unmute microphone"));
    EXPECT_LT(loudest_over(700ms), 50);
    caller()->mute_mic_button->click();
    EXPECT_FALSE(caller()->call_manager->microphone_muted());
    EXPECT_GT(loudest_over(700ms), 2000);
}

} // namespace
} // namespace vesparo::test
