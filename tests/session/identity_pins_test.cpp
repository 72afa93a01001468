// The pin policy of the session, case by case, on one computer: first messages
// from "bob" under chosen identity keys are handed to alice's session as the
// relay would, and what she pinned, noted and blocks is read back.
#include <map>

#include <gtest/gtest.h>

#include "first_message.h"
#include "history_store.h"
#include "keygen.h"
#include "session.h"
#include "session_test_support.h"

namespace vesparo::test {
namespace {

// The order follows PeerIdentityKeys: the Ed25519 key first, then the X25519 key, which the
// registration calls just "identity_pubkey".
PeerIdentityKeys keys_of(const DeviceBootstrap& d) {
    return {unb64(d.public_registration.at("identity_ed25519_pubkey").get<std::string>()),
            unb64(d.public_registration.at("identity_pubkey").get<std::string>())};
}

// One row of the policy table. For example "bm" with verify_first true: b's keys are pinned and
// marked verified, then m's keys arrive, so one note is written, sending is blocked, the pin stays
// b and m is pending.
struct PinCase {
    const char* name;
    bool verify_first;      // alice marks bob verified after the first message
    // The same letter twice means the same keys twice; each message still carries a new ephemeral
    // key.
    std::string identities; // one letter per first message: whose keys it carries
    int notes;              // SafetyNumberChanged notes (and hook calls)
    bool blocked;
    bool verified;
    // This and pending must be letters that occur in identities, since the test looks their keys
    // up with at().
    char pinned;
    std::optional<char> pending;
};

// GoogleTest finds this by argument type and prints the case name on a failure instead of the raw
// bytes of the struct.
void PrintTo(const PinCase& c, std::ostream* os) {
    *os << c.name;
}

// Each case runs under its own temporary home, so no pin is left over from the case before.
class IdentityPinsTest : public TempHomeTest, public ::testing::WithParamInterface<PinCase> {};

// Alice never connects here; envelopes go straight into her handler, so the relay plays no part in
// the outcome.
TEST_P(IdentityPinsTest, FirstMessagesPinNoteAndBlockAsThePolicySays) {
    const PinCase& c = GetParam();
    GuiSession alice("alice");
    const Json registration = alice.setup_new_identity("pw-alice");
    ASSERT_NE(alice.history(), nullptr);
    std::map<char, DeviceBootstrap> identities;
    for (char who : c.identities) {
        // An existing letter keeps its first device: in "bmb" the third message must carry the
        // same b keys as the first, or it would count as another change.
        identities.try_emplace(who, bootstrap_new_device());
    }
    int hook_calls = 0;
    alice.on_safety_number_changed = [&](const std::string& peer) {
        EXPECT_EQ(peer, "bob");
        ++hook_calls;
    };
    std::vector<std::string> texts;
    alice.on_message = [&](const std::string&, const std::string& text, bool) {
        texts.push_back(text);
    };
    for (size_t i = 0; i < c.identities.size(); ++i) {
        const std::string text = "text " + std::to_string(i);
        run_task(alice._handle_incoming_envelope(
            first_message(identities.at(c.identities[i]), "bob", registration, text)));
        // The text may be shown after the handler's task ends. Waiting for each one keeps the
        // messages in order and makes sure the pin exists before it is marked verified.
        ASSERT_TRUE(wait_until([&] { return texts.size() == i + 1; })) << "not shown: " << text;
        // Only the first message is followed by verification, so the later ones are judged against
        // a verified pin.
        if (i == 0 && c.verify_first) {
            ASSERT_TRUE(alice.set_verified("bob", true));
        }
    }

    EXPECT_EQ(texts.size(), c.identities.size()); // every text shown, blocked or not
    EXPECT_EQ(hook_calls, c.notes);
    // Notes are counted again from the stored history, since the hook could fire without a note
    // being saved, or the other way round.
    int notes = 0;
    for (const HistoryEntry& e : alice.history()->latest("bob", 100).entries) {
        if (e.note == NoteType::SafetyNumberChanged) {
            EXPECT_EQ(e.text, "bob's safety number has changed.");
            ++notes;
        }
    }
    EXPECT_EQ(notes, c.notes);
    EXPECT_EQ(alice.sending_blocked("bob"), c.blocked);
    EXPECT_EQ(alice.is_verified("bob"), c.verified);
    const std::optional<IdentityPin> pin = alice.history()->pin("bob");
    ASSERT_TRUE(pin);
    // Comparing whole key pairs shows which identity won: an unverified change moves the pin, a
    // verified one leaves it and fills pending.
    EXPECT_EQ(pin->keys, keys_of(identities.at(c.pinned)));
    EXPECT_EQ(pin->pending.has_value(), c.pending.has_value());
    if (c.pending) {
        EXPECT_EQ(*pin->pending, keys_of(identities.at(*c.pending)));
    }
    // A change is pending just when sending is blocked; an unverified change is taken over at once
    // and leaves nothing to accept.
    EXPECT_EQ(alice.safety_number_with("bob")->change_pending, c.blocked);
}

// The three-letter rows test what follows a block. In "bmm" the second m equals the pending keys,
// so the count stays at 1 note; in "bmx" x is new, so it makes a second note and replaces m as
// pending; in "bmb" the pinned keys return, which clears pending without another note, but bob
// does not become verified again. The case names become test names, so they must be unique and
// contain only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Policy, IdentityPinsTest,
    ::testing::Values(
        PinCase{"FirstSeenIsPinned", false, "b", 0, false, false, 'b', {}},
        PinCase{"UnverifiedChangeIsAcceptedAfterTheNote", false, "bm", 1, false, false, 'm', {}},
        PinCase{"VerifiedSameKeysStayVerified", true, "bb", 0, false, true, 'b', {}},
        PinCase{"VerifiedChangeBlocks", true, "bm", 1, true, false, 'b', 'm'},
        PinCase{"TheSameChangeIsNotedOnce", true, "bmm", 1, true, false, 'b', 'm'},
        PinCase{"AThirdIdentityKeepsBlocking", true, "bmx", 2, true, false, 'b', 'x'},
        PinCase{"ThePinnedKeysAgainEndTheBlock", true, "bmb", 1, false, false, 'b', {}}),
    [](const ::testing::TestParamInfo<PinCase>& info) { return std::string(info.param.name); });

class SafetyApiTest : public TempHomeTest {};

// A blocked send queues nothing; accepting the new number unblocks it and
// makes the new keys the (unverified) pin.
TEST_F(SafetyApiTest, BlockedSendThrowsUntilTheNewNumberIsAccepted) {
    // Before bob's first message there is no pin, so there is no number to show and nothing to
    // verify or accept.
    GuiSession alice("alice");
    const Json registration = alice.setup_new_identity("pw-alice");
    EXPECT_FALSE(alice.safety_number_with("bob"));
    EXPECT_FALSE(alice.set_verified("bob", true));
    EXPECT_FALSE(alice.accept_safety_number("bob"));
    const DeviceBootstrap bob = bootstrap_new_device();
    const DeviceBootstrap other = bootstrap_new_device();
    int shown = 0;
    alice.on_message = [&](const std::string&, const std::string&, bool) { ++shown; };
    run_task(alice._handle_incoming_envelope(first_message(bob, "bob", registration, "one")));
    ASSERT_TRUE(wait_until([&] { return shown == 1; }));
    // A copy of the number for bob's first keys, to compare with the one after the change.
    const ConversationSafety first = *alice.safety_number_with("bob");
    ASSERT_TRUE(alice.set_verified("bob", true));
    // Other keys under the same user ID, after bob was verified: this is what starts the block.
    run_task(alice._handle_incoming_envelope(first_message(other, "bob", registration, "two")));
    ASSERT_TRUE(wait_until([&] { return shown == 2; }));

    try {
        run_task(alice.send_to_peer("bob", "secret"));
        ADD_FAILURE() << "the send was not refused";
    } catch (const SafetyNumberChangedError& e) {
        EXPECT_STREQ(e.what(),
                     "bob's safety number has changed. Compare it again before you send.");
        EXPECT_EQ(e.peer(), "bob");
    }
    // The exception alone would not prove it: a refused text left in the outbox could still go out
    // once the block ends.
    EXPECT_TRUE(alice.outbox_snapshot().empty());
    EXPECT_FALSE(alice.set_verified("bob", true)); // the change must be accepted first
    // The number to compare now is the new keys' one.
    const ConversationSafety pending = *alice.safety_number_with("bob");
    EXPECT_NE(pending.digits, first.digits);
    EXPECT_TRUE(pending.change_pending);

    ASSERT_TRUE(alice.accept_safety_number("bob"));
    EXPECT_FALSE(alice.sending_blocked("bob"));
    const ConversationSafety accepted = *alice.safety_number_with("bob");
    // Accepting must pin the very keys whose number was on show, so the digits stay the same while
    // the verified mark is not carried over.
    EXPECT_EQ(accepted.digits, pending.digits);
    EXPECT_FALSE(accepted.verified);
    run_task(alice.send_to_peer("bob", "queued now"));
    // Alice has no connection, so the text stays in the outbox; one entry shows that it got past
    // the block.
    EXPECT_EQ(alice.outbox_snapshot().size(), 1u);
}

// Comparing the new number and marking it verified accepts it in one step;
// a number compared before the latest change (or a made-up one) marks nothing.
TEST_F(SafetyApiTest, VerifyingTheNewNumberAcceptsItAndUnblocks) {
    GuiSession alice("alice");
    const Json registration = alice.setup_new_identity("pw-alice");
    const DeviceBootstrap bob = bootstrap_new_device();
    const DeviceBootstrap other = bootstrap_new_device();
    const DeviceBootstrap third = bootstrap_new_device();
    int shown = 0;
    alice.on_message = [&](const std::string&, const std::string&, bool) { ++shown; };
    // Hands over one message under bob's ID with the given device's keys and waits until exactly
    // one more text is shown, so the pin state is settled before the next check.
    const auto receive_from = [&](const DeviceBootstrap& device, const std::string& text) {
        const int before = shown;
        run_task(alice._handle_incoming_envelope(first_message(device, "bob", registration, text)));
        return wait_until([&] { return shown == before + 1; });
    };
    ASSERT_TRUE(receive_from(bob, "one"));
    const std::string first = alice.safety_number_with("bob")->digits;
    EXPECT_FALSE(alice.verify_safety_number("bob", std::string(60, '0')));
    ASSERT_TRUE(alice.verify_safety_number("bob", first));
    EXPECT_TRUE(alice.is_verified("bob"));

    ASSERT_TRUE(receive_from(other, "two"));
    const std::string second = alice.safety_number_with("bob")->digits;
    ASSERT_TRUE(receive_from(third, "three")); // changed again while alice compared
    // Both old numbers must fail: the first belongs to the keys still pinned, the second to
    // pending keys that the third device has replaced.
    EXPECT_FALSE(alice.verify_safety_number("bob", first));
    EXPECT_FALSE(alice.verify_safety_number("bob", second));
    EXPECT_TRUE(alice.sending_blocked("bob"));
    EXPECT_FALSE(alice.is_verified("bob"));

    const std::string latest = alice.safety_number_with("bob")->digits;
    ASSERT_TRUE(alice.verify_safety_number("bob", latest));
    EXPECT_FALSE(alice.sending_blocked("bob"));
    EXPECT_TRUE(alice.is_verified("bob"));
    const std::optional<IdentityPin> pin = alice.history()->pin("bob");
    ASSERT_TRUE(pin);
    // The pin goes from bob's first keys straight to the third device's; the second device's keys
    // were only ever pending.
    EXPECT_EQ(pin->keys, keys_of(third));
    EXPECT_FALSE(pin->pending);
    run_task(alice.send_to_peer("bob", "queued now"));
    EXPECT_EQ(alice.outbox_snapshot().size(), 1u);
}

// The text is shown as usual, but with no pin there is no number, nothing to verify, and a send is
// not blocked.
TEST_F(SafetyApiTest, AnAnonymousSessionPinsNothing) {
    GuiSession anon("anon_x", true);
    const Json registration = anon.setup_new_identity(std::nullopt);
    int shown = 0;
    anon.on_message = [&](const std::string&, const std::string&, bool) { ++shown; };
    run_task(anon._handle_incoming_envelope(
        first_message(bootstrap_new_device(), "bob", registration, "hi")));
    ASSERT_TRUE(wait_until([&] { return shown == 1; }));
    EXPECT_FALSE(anon.safety_number_with("bob"));
    EXPECT_FALSE(anon.sending_blocked("bob"));
    EXPECT_FALSE(anon.set_verified("bob", true));
}

} // namespace
} // namespace vesparo::test
