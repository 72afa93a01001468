// The outbox without a relay: what it takes, what it refuses, and what a
// program started again finds in it.
#include <gtest/gtest.h>

#include "session.h"
#include "session_test_support.h"

namespace vesparo::test {
namespace {

// Queues texts in a session that never connects and reads them back with outbox_snapshot(), so the
// outbox and its storage are tested alone. A session needs an identity first: setup_new_identity()
// makes one, and a later session of the same user reaches the stored texts through
// unlock_existing_identity(). Refusals come out of send_to_peer() as exceptions, and their wording
// is compared.
class OutboxLocalTest : public TempHomeTest {};

TEST_F(OutboxLocalTest, TakesTextsOfflineAndAStartedAgainProgramShowsThem) {
    std::vector<DeliveryUpdate> updates;
    {
        // This session ends with the block, so the second one can know the texts only from what
        // was stored.
        GuiSession s("alice", false);
        s.setup_new_identity(std::string("pw"));
        s.on_delivery = [&](const DeliveryUpdate& u) { updates.push_back(u); };
        run_task(s.send_to_peer("bob", "first"));
        run_task(s.send_to_peer("carol", "second"));
        // The condition never holds, so this is a plain 50 ms wait in which a wrong update could
        // still arrive.
        wait_until([] { return false; }, 50ms);
    }
    EXPECT_TRUE(updates.empty()); // nothing sent, nothing failed

    GuiSession again("alice", false);
    again.unlock_existing_identity("pw");
    const std::vector<OutgoingText> waiting = again.outbox_snapshot();
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(waiting[0].peer, "bob");
    EXPECT_EQ(waiting[0].text, "first");
    EXPECT_EQ(waiting[1].peer, "carol");
    EXPECT_EQ(waiting[1].text, "second");
    EXPECT_EQ(waiting[0].state, DeliveryState::Pending);
    EXPECT_NE(waiting[0].id, waiting[1].id);
    // Only a failed text is sent again on request.
    run_task(again.retry_outgoing(waiting[0].id));
    // Both entries are Pending, so the retry neither removes nor doubles one.
    EXPECT_EQ(again.outbox_snapshot().size(), 2u);
}

TEST_F(OutboxLocalTest, RefusesTextsItCannotKeep) {
    GuiSession s("anon_x", true);
    s.setup_new_identity(std::nullopt);
    EXPECT_EQ(error_of([&] { run_task(s.send_to_peer("bob", std::string("\xff\xfe"))); }),
              "the text is not valid UTF-8");
    EXPECT_NE(error_of([&] {
                  run_task(s.send_to_peer("bob", std::string(MAX_OUTBOX_TEXT_BYTES + 1, 'x')));
              }).find("too long"),
              std::string::npos);
    EXPECT_NE(error_of([&] { run_task(s.send_to_peer("", "hi")); }).find("not a user ID"),
              std::string::npos);
    // A refused text must not take a place: had one of the three above been kept, this loop would
    // hit the limit before its end.
    for (size_t i = 0; i < MAX_OUTBOX_ENTRIES; ++i) {
        run_task(s.send_to_peer("bob", "text " + std::to_string(i)));
    }
    EXPECT_EQ(error_of([&] { run_task(s.send_to_peer("bob", "one too many")); }),
              "the outbox is full: 1000 texts wait for the relay");
    EXPECT_EQ(s.outbox_snapshot().size(), MAX_OUTBOX_ENTRIES);
    EXPECT_FALSE(fs::exists(s.store().sessions_path())); // anonymous: memory only
}

TEST_F(OutboxLocalTest, NeedsAnIdentity) {
    GuiSession s("nobody", false);
    EXPECT_EQ(error_of([&] { run_task(s.send_to_peer("bob", "hi")); }), "no identity is unlocked");
    EXPECT_TRUE(s.outbox_snapshot().empty());
}

} // namespace
} // namespace vesparo::test
