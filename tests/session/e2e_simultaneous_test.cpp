// Two users who send each other a first text at the same time, through the
// real relay over TLS: every text arrives once, and texts flow both ways after.
#include <set>

#include "e2e_support.h"

namespace vesparo::test {
namespace {

class SimultaneousTest : public E2eTest {
protected:
    // Logs in a client that only sends: texts to it stay at the relay.
    GuiSession& login_sender_only(const std::string& id) {
        GuiSessionOptions o = options();
        o.take_incoming = false;
        auto s = std::make_unique<GuiSession>(id, false, o);
        s->unlock_existing_identity("pw-" + id);
        s->device_id = s->load_device_id();
        run_task(s->connect());
        sessions_.push_back(std::move(s));
        return *sessions_.back();
    }

    void send_all(GuiSession& s, const std::string& peer, const std::vector<std::string>& texts) {
        for (const std::string& t : texts) {
            send(s, peer, t);
        }
    }

    // Every text of the user's own was taken by the relay.
    bool wait_outbox_empty(GuiSession& s) {
        return wait_until([&] { return s.outbox_snapshot().empty(); });
    }

    static std::vector<std::string> numbered(const std::string& what, int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            out.push_back(what + " " + std::to_string(i));
        }
        return out;
    }

    static void expect_once_each(const Inbox& in, const std::vector<std::string>& texts) {
        const std::vector<std::string> got = in.received_texts();
        EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
                  std::multiset<std::string>(texts.begin(), texts.end()));
        EXPECT_TRUE(in.undecryptable.empty());
    }
};

// `late` is offline while the other sends; then it sends its own first texts
// before it reads any (a client that only sends), and reads them after.
struct CrossedCase {
    const char* late;
    const char* early;
};

TEST_F(SimultaneousTest, CrossedFirstTextsAllArriveAndTalkGoesOnAfterRestart) {
    // The smaller user ID on either side (the choice of session depends on it).
    int run = 0;
    for (const CrossedCase& c : {CrossedCase{"bob", "alice"}, CrossedCase{"alice", "bob"}}) {
        SCOPED_TRACE(std::string("late: ") + c.late);
        const std::string suffix = std::to_string(++run);
        const std::string late_id = c.late + suffix;
        const std::string early_id = c.early + suffix;
        Inbox early_in, late_in;
        GuiSession& early = signup(early_id, &early_in);
        close(signup(late_id));

        const auto from_early = numbered("early first", 3);
        send_all(early, late_id, from_early);
        ASSERT_TRUE(wait_outbox_empty(early)); // queued for the late one at the relay

        GuiSession& sender = login_sender_only(late_id);
        const auto from_late = numbered("late first", 3);
        send_all(sender, early_id, from_late);
        ASSERT_TRUE(wait_outbox_empty(sender));
        ASSERT_TRUE(wait_for_texts(early_in, from_late.size()));
        close(sender);

        GuiSession& late = login(late_id, &late_in);
        ASSERT_TRUE(wait_for_texts(late_in, from_early.size()));

        // Both ways again, a few rounds.
        std::vector<std::string> to_early = from_late, to_late = from_early;
        for (int round = 0; round < 2; ++round) {
            for (auto [from, to, texts, in] : {std::tuple{&late, early_id, &to_early, &early_in},
                                               std::tuple{&early, late_id, &to_late, &late_in}}) {
                const std::string t = "round " + std::to_string(round) + " to " + to;
                send(*from, to, t);
                texts->push_back(t);
                ASSERT_TRUE(wait_for_texts(*in, texts->size()));
            }
        }
        expect_once_each(early_in, to_early);
        expect_once_each(late_in, to_late);
        EXPECT_EQ(late.ratchet_sessions().at(early_id).dh_remote_pub,
                  early.ratchet_sessions().at(late_id).dh_self_pub);

        // The stores hold what the next run needs.
        close(late);
        close(early);
        Inbox early2_in, late2_in;
        GuiSession& late2 = login(late_id, &late2_in);
        GuiSession& early2 = login(early_id, &early2_in);
        send(late2, early_id, "after restart to early");
        send(early2, late_id, "after restart to late");
        ASSERT_TRUE(wait_for_texts(early2_in, 1));
        ASSERT_TRUE(wait_for_texts(late2_in, 1));
        expect_once_each(early2_in, {"after restart to early"});
        expect_once_each(late2_in, {"after restart to late"});
        close(late2);
        close(early2);
    }
}

TEST_F(SimultaneousTest, BothSendFirstAtOnceWhileOnline) {
    Inbox a_in, b_in;
    GuiSession& alice = signup("alice", &a_in);
    GuiSession& bob = signup("bob", &b_in);
    // Queued on both sides before the event loop runs the outboxes.
    std::vector<std::string> to_bob, to_alice;
    for (int i = 0; i < 3; ++i) {
        to_bob.push_back("a" + std::to_string(i));
        to_alice.push_back("b" + std::to_string(i));
    }
    auto a_task = [&]() -> QCoro::Task<> {
        for (const auto& t : to_bob) {
            co_await alice.send_to_peer("bob", t);
        }
    };
    auto b_task = [&]() -> QCoro::Task<> {
        for (const auto& t : to_alice) {
            co_await bob.send_to_peer("alice", t);
        }
    };
    run_task([&]() -> QCoro::Task<> {
        auto a = a_task();
        auto b = b_task();
        co_await a;
        co_await b;
    }());
    ASSERT_TRUE(wait_for_texts(b_in, to_bob.size()));
    ASSERT_TRUE(wait_for_texts(a_in, to_alice.size()));
    for (int round = 0; round < 2; ++round) {
        to_bob.push_back("a later " + std::to_string(round));
        to_alice.push_back("b later " + std::to_string(round));
        send(alice, "bob", to_bob.back());
        send(bob, "alice", to_alice.back());
        ASSERT_TRUE(wait_for_texts(b_in, to_bob.size()));
        ASSERT_TRUE(wait_for_texts(a_in, to_alice.size()));
    }
    expect_once_each(a_in, to_alice);
    expect_once_each(b_in, to_bob);
}

} // namespace
} // namespace vesparo::test
