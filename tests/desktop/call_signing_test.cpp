// Signed call set-up in the call windows of two desktop clients on the real
// relay, with the test proxy in the relay's place altering descriptions in
// transit: an altered one is refused on either side and ends the call on both,
// an unsigned one goes ahead as "Unverified call" until the peer has signed one.
#include "call_window_fixture.h"
#include "history_store.h"

#include <QLabel>

namespace vesparo::test {
namespace {

const QString REFUSED = QStringLiteral("This call could not be verified and was refused.");
const QString UNVERIFIED = QStringLiteral("Unverified call");

enum class Transit { Untouched, OfferFingerprintAltered, AnswerFingerprintAltered, OfferUnsigned };

// The description in an "rtc_" frame, changed as `transit` says for its type.
QString altered_frame(const QString& text, Transit transit) {
    Json frame = Json::parse(text.toStdString(), nullptr, false);
    if (!frame.is_object() || !frame.contains("payload")) {
        return text;
    }
    const std::string type = frame.value("type", "");
    nlohmann::ordered_json payload =
        nlohmann::ordered_json::parse(frame["payload"].get<std::string>(), nullptr, false);
    if (payload.is_discarded()) {
        return text;
    }
    const bool offer = type == "rtc_offer", answer = type == "rtc_answer";
    if ((offer && transit == Transit::OfferFingerprintAltered) ||
        (answer && transit == Transit::AnswerFingerprintAltered)) {
        std::string sdp = payload["sdp"];
        const size_t at = sdp.find("a=fingerprint:sha-256 ") + 22;
        sdp[at] = sdp[at] == 'A' ? 'B' : 'A';
        payload["sdp"] = sdp;
    } else if (offer && transit == Transit::OfferUnsigned) {
        payload.erase("sig");
    } else {
        return text;
    }
    frame["payload"] = payload.dump();
    return QString::fromStdString(frame.dump());
}

class CallSigningTest : public CallRoutingTest {
protected:
    void SetUp() override {
        CallRoutingTest::SetUp();
        PeerConnection::set_extra_local_address_for_testing("127.0.0.1");
    }
    void TearDown() override {
        desktop_env().proxy->set_rewriter({});
        CallRoutingTest::TearDown();
    }

    // a_ calls b_ through the proxy, which alters what `transit` says; b_ accepts.
    void call(Transit transit) {
        desktop_env().proxy->set_rewriter([transit](const std::string&, const QString& text) {
            return altered_frame(text, transit);
        });
        a_.window->_select_peer(QString::fromStdString(b_.id));
        a_.window->_open_call();
        button(a_.dialogs().back(), QStringLiteral("Start Call"))->click();
        ASSERT_TRUE(wait_until([&] { return b_.dialogs().size() == 1; }, 15s));
        button(b_.dialogs()[0], QStringLiteral("Accept"))->click();
    }

    static bool connected(const Client& c) {
        const CallDialog* d = c.dialogs().at(0);
        return d->call_manager->pc() && d->call_manager->pc()->connectionState() == "connected";
    }
    static bool ended(const Client& c) {
        const CallDialog* d = c.dialogs().at(0);
        return !d->call_manager->pc() && !d->call_manager->peer_id() &&
               d->status_label->text() == QStringLiteral("Call ended");
    }
    // The verification line: empty when hidden.
    static QString verdict(const Client& c) {
        const QLabel* label = c.dialogs().at(0)->verification_label;
        return label->isVisible() ? label->text() : QString();
    }
    // Both clients gone, for the next case.
    void close_clients() {
        desktop_env().proxy->set_rewriter({});
        CallRoutingTest::TearDown();
        a_ = {};
        b_ = {};
    }
    // Ends a connected call from both windows and closes them.
    void hang_up_and_close() {
        for (Client* c : {&a_, &b_}) {
            hang_up_all(*c);
            for (CallDialog* d : c->dialogs()) {
                d->close();
            }
        }
    }
};

TEST_F(CallSigningTest, DescriptionsAreJudgedOnBothSides) {
    REQUIRE_CALL_ENV();
    struct Case {
        const char* name;
        Transit transit;
        bool connects;
        QString caller_sees; // empty: nothing (verified)
        QString callee_sees;
    };
    const std::vector<Case> cases = {
        {"signed both ways", Transit::Untouched, true, {}, {}},
        {"offer fingerprint altered", Transit::OfferFingerprintAltered, false, {}, REFUSED},
        {"answer fingerprint altered", Transit::AnswerFingerprintAltered, false, REFUSED, {}},
        {"offer unsigned, from a caller that never signed",
         Transit::OfferUnsigned,
         true,
         {},
         UNVERIFIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        a_ = open("signer");
        b_ = open("judge");
        ASSERT_TRUE(a_.window && b_.window);
        call(c.transit);
        if (c.connects) {
            ASSERT_TRUE(wait_until([&] { return connected(a_) && connected(b_); }, 20s));
        } else {
            // The refusing side told the other: both calls end, neither connected.
            ASSERT_TRUE(wait_until([&] { return ended(a_) && ended(b_); }, 20s));
        }
        EXPECT_EQ(verdict(a_), c.caller_sees);
        EXPECT_EQ(verdict(b_), c.callee_sees);
        const Client& refusing = c.callee_sees == REFUSED ? b_ : a_;
        if (!c.connects) {
            EXPECT_FALSE(refusing.dialogs()[0]->action_button->isEnabled());
            EXPECT_EQ(desktop_env().proxy->frames_of(refusing.id, "rtc_hangup").size(), 1u);
        }
        hang_up_and_close();
        close_clients();
    }
}

TEST_F(CallSigningTest, AnUnsignedOfferAfterASignedCallIsRefused) {
    REQUIRE_CALL_ENV();
    a_ = open("former");
    b_ = open("remembers");
    ASSERT_TRUE(a_.window && b_.window);
    call(Transit::Untouched);
    ASSERT_TRUE(wait_until([&] { return connected(a_) && connected(b_); }, 20s));
    EXPECT_EQ(verdict(b_), QString());
    hang_up_and_close();
    ASSERT_TRUE(wait_until([&] { return a_.dialogs().empty() && b_.dialogs().empty(); }));

    call(Transit::OfferUnsigned);
    ASSERT_TRUE(wait_until([&] { return ended(a_) && ended(b_); }, 20s));
    EXPECT_EQ(verdict(b_), REFUSED);
    EXPECT_EQ(verdict(a_), QString());
    ASSERT_TRUE(b_.session->history());
    EXPECT_TRUE(b_.session->history()->pin(a_.id)->signs_calls);
}

} // namespace
} // namespace vesparo::test
