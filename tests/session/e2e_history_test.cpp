// The encrypted history as the session writes it: texts both ways survive a
// restart in order with their states, the file shows none of them, a client
// killed mid-burst keeps each acked text exactly once, and an anonymous
// session writes nothing.
#include <algorithm>

#include "history_limits.h"
#include "history_store.h"
#include "outbox_support.h"

namespace vesparo::test {
namespace {

// Long IDs, so that finding one by chance in random bytes is out of the question.
const std::string ALICE = "alice_history_owner";
const std::string BOB = "bob_history_counterpart";

struct Line {
    Direction dir;
    std::string text;
    StoredState state;
    bool operator==(const Line&) const = default;
};

void PrintTo(const Line& l, std::ostream* os) {
    *os << (l.dir == Direction::In ? "in " : "out ") << l.text << " " << static_cast<int>(l.state);
}

std::vector<HistoryEntry> entries_of(const GuiSession& s, const std::string& peer) {
    EXPECT_NE(s.history(), nullptr);
    if (s.history() == nullptr) {
        return {};
    }
    HistoryPage page = s.history()->latest(peer, history::MAX_PAGE_ENTRIES);
    EXPECT_TRUE(page.damaged.empty());
    return page.entries;
}

std::vector<Line> texts_of(const GuiSession& s, const std::string& peer) {
    std::vector<Line> out;
    for (const HistoryEntry& e : entries_of(s, peer)) {
        if (e.kind == EntryKind::Text) {
            out.push_back({e.direction, e.text, e.state});
        }
    }
    return out;
}

std::vector<std::string> numbered(const char* stem, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(std::string(stem) + " " + std::to_string(i));
    }
    return out;
}

// The history file and its WAL and shared-memory files, as one byte string.
std::string history_bytes(const GuiSession& s) {
    std::string all;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const fs::path p = s.history_path.string() + suffix;
        if (fs::exists(p)) {
            all += read_text(p);
        }
    }
    return all;
}

std::string big_endian(int64_t v) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i) {
        out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
        v >>= 8;
    }
    return out;
}

// None of the texts, peer IDs or times in the clear.
void expect_sealed(const GuiSession& s, const std::string& peer) {
    const std::string bytes = history_bytes(s);
    ASSERT_FALSE(bytes.empty());
    for (const std::string& id : {ALICE, BOB}) {
        EXPECT_EQ(bytes.find(id), std::string::npos) << id;
    }
    for (const HistoryEntry& e : entries_of(s, peer)) {
        if (!e.text.empty()) {
            EXPECT_EQ(bytes.find(e.text), std::string::npos) << e.text;
        }
        const std::string ms = std::to_string(e.time_ms);
        EXPECT_EQ(bytes.find(ms.substr(0, 10)), std::string::npos) << ms; // seconds or ms
        EXPECT_EQ(bytes.find(big_endian(e.time_ms)), std::string::npos);
        std::string little = big_endian(e.time_ms);
        std::reverse(little.begin(), little.end());
        EXPECT_EQ(bytes.find(little), std::string::npos);
        ASSERT_TRUE(e.message_id.has_value());
        EXPECT_EQ(bytes.find(*e.message_id), std::string::npos);
    }
}

class HistoryTest : public OutboxTest {
protected:
    // Sends and waits until the peer has it and the sender saw it confirmed.
    void exchange(GuiSession& from, Deliveries& d, const std::string& to, Inbox& to_inbox,
                  const std::string& text) {
        const size_t sent = d.count(DeliveryState::Sent);
        const size_t received = to_inbox.received_texts().size();
        send(from, to, text);
        ASSERT_TRUE(wait_for_texts(to_inbox, received + 1));
        ASSERT_TRUE(wait_until([&] { return d.count(DeliveryState::Sent) == sent + 1; }));
    }
    void exchange_plain(GuiSession& from, const std::string& to, Inbox& to_inbox,
                        const std::string& text) {
        const size_t received = to_inbox.received_texts().size();
        send(from, to, text);
        ASSERT_TRUE(wait_for_texts(to_inbox, received + 1));
    }
    // The same user again in a new session (the old one closed), same inbox.
    GuiSession& relogin(const std::string& id, Inbox& inbox) {
        for (auto& s : sessions_) {
            if (s->user_id == id) {
                close(*s);
                break;
            }
        }
        return login(id, &inbox);
    }
};

TEST_F(HistoryTest, TextsBothWaysSurviveARestartInOrderAndSealed) {
    Inbox a_in, b_in;
    Deliveries a_d, b_d;
    GuiSession& alice = signup(ALICE, &a_in);
    GuiSession& bob = signup(BOB, &b_in);
    track(alice, a_d);
    track(bob, b_d);
    exchange(alice, a_d, BOB, b_in, "first from alice");
    exchange(bob, b_d, ALICE, a_in, "first from bob \u2764");
    exchange(alice, a_d, BOB, b_in, "second from alice");
    exchange(bob, b_d, ALICE, a_in, "second from bob");
    round_trip(alice, a_in); // the last acks are out
    expect_sealed(alice, BOB);
    expect_sealed(bob, ALICE);
    close(alice);
    close(bob);

    GuiSession& alice2 = login(ALICE);
    GuiSession& bob2 = login(BOB);
    const std::vector<Line> alice_view = {
        {Direction::Out, "first from alice", StoredState::Sent},
        {Direction::In, "first from bob \u2764", StoredState::Received},
        {Direction::Out, "second from alice", StoredState::Sent},
        {Direction::In, "second from bob", StoredState::Received},
    };
    EXPECT_EQ(texts_of(alice2, BOB), alice_view);
    std::vector<Line> bob_view;
    for (const Line& l : alice_view) {
        bob_view.push_back({l.dir == Direction::In ? Direction::Out : Direction::In, l.text,
                            l.dir == Direction::In ? StoredState::Sent : StoredState::Received});
    }
    EXPECT_EQ(texts_of(bob2, ALICE), bob_view);

    // Bob's first text from alice opened the session: one note, before it.
    const std::vector<HistoryEntry> bob_entries = entries_of(bob2, ALICE);
    ASSERT_FALSE(bob_entries.empty());
    EXPECT_EQ(bob_entries.front().kind, EntryKind::Note);
    EXPECT_EQ(bob_entries.front().note, NoteType::SessionEstablished);
    EXPECT_EQ(bob_entries.size(), bob_view.size() + 1);
    int64_t last = 0;
    for (const HistoryEntry& e : bob_entries) {
        EXPECT_GE(e.time_ms, last);
        last = e.time_ms;
    }
    EXPECT_EQ(fs::status(alice2.history_path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    expect_sealed(alice2, BOB);
    expect_sealed(bob2, ALICE);
}

// A text queued while the relay is away, alice's program ended meanwhile (and
// her history file lost, when asked); returns her history once a later run
// has sent it.
class HistoryRestartTest : public HistoryTest {
protected:
    std::vector<Line> queued_across_a_restart(bool lose_history) {
        Inbox a_in, b_in;
        Deliveries a_d;
        GuiSession& alice = signup(ALICE, &a_in);
        signup(BOB, &b_in);
        track(alice, a_d);
        exchange(alice, a_d, BOB, b_in, "first");
        relay_->stop();
        send(alice, BOB, "queued while offline");
        EXPECT_EQ(texts_of(alice, BOB).back(),
                  (Line{Direction::Out, "queued while offline", StoredState::Pending}));
        const fs::path history = alice.history_path;
        close(alice);
        if (lose_history) {
            for (const char* suffix : {"", "-wal", "-shm"}) {
                fs::remove(history.string() + suffix);
            }
        }
        relay_->start();

        Deliveries again;
        GuiSession& alice2 = login_tracked(ALICE, &a_in, again);
        EXPECT_TRUE(wait_until([&] { return again.count(DeliveryState::Sent) == 1; }, 30s));
        EXPECT_TRUE(wait_for_texts(b_in, 2, 30s));
        return texts_of(alice2, BOB);
    }
};

// The outbox ID is the history's message ID: a text still queued when the
// program ends is updated, not added again, once a later run sends it.
TEST_F(HistoryRestartTest, TextQueuedBeforeARestartIsMarkedSentAfterIt) {
    EXPECT_EQ(queued_across_a_restart(false),
              (std::vector<Line>{{Direction::Out, "first", StoredState::Sent},
                                 {Direction::Out, "queued while offline", StoredState::Sent}}));
}

// A crash after the outbox took a text and before its history write: the
// next run writes it from the outbox, once.
TEST_F(HistoryRestartTest, QueuedTextMissingFromTheHistoryIsWrittenFromTheOutbox) {
    EXPECT_EQ(queued_across_a_restart(true),
              (std::vector<Line>{{Direction::Out, "queued while offline", StoredState::Sent}}));
}

TEST_F(HistoryTest, AnonymousSessionWritesNoHistory) {
    Inbox b_in, anon_in;
    GuiSession& bob = signup(BOB, &b_in);
    auto anon = std::make_unique<GuiSession>("anon_history_user", true, options());
    attach(*anon, anon_in);
    auto registration = anon->setup_new_identity(std::nullopt);
    run_task(anon->connect());
    run_task(anon->register_device(registration));
    send(*anon, BOB, "from nowhere");
    ASSERT_TRUE(wait_for_texts(b_in, 1));
    send(bob, "anon_history_user", "back to nowhere");
    ASSERT_TRUE(wait_for_texts(anon_in, 1));
    EXPECT_EQ(anon->history(), nullptr);
    EXPECT_FALSE(fs::exists(anon->history_path));
    EXPECT_FALSE(fs::exists(anon->history_path.string() + "-wal"));
    EXPECT_EQ(texts_of(bob, "anon_history_user").size(), 2u);
}

// Killed (SIGKILL) twice while a burst arrives, then run to the end: every
// text the relay no longer holds is in the history exactly once, in order.
TEST_F(HistoryTest, ReceiverKilledDuringABurstKeepsEachAckedTextOnce) {
    Inbox a_in;
    Deliveries a_d;
    GuiSession& alice = signup(ALICE, &a_in);
    track(alice, a_d);
    ASSERT_EQ(run_client(BOB, {"signup", "--run-ms", "500"}).exit_code, 0);
    const std::vector<std::string> burst = numbered("burst", 60);
    for (const std::string& t : burst) {
        send(alice, BOB, t);
    }
    ASSERT_TRUE(wait_until([&] { return a_d.count(DeliveryState::Sent) == burst.size(); }, 30s));
    std::vector<std::string> shown;
    constexpr size_t KILL_AFTER = 9;
    for (int kill = 0; kill < 2; ++kill) {
        // A kill that lands late lets a run show far more than KILL_AFTER texts;
        // the second kill needs some left to land among.
        if (kill > 0 && queued_for(home / "relay.db", BOB) < 2 * static_cast<int>(KILL_AFTER)) {
            break;
        }
        ClientRun r = run_client(BOB, {"login", "--run-ms", "20000"}, [](const ClientRun& run) {
            return run.values("shown").size() >= KILL_AFTER;
        });
        EXPECT_TRUE(r.crashed);
        const std::vector<std::string> run_shown = r.values("shown");
        shown.insert(shown.end(), run_shown.begin(), run_shown.end());
    }
    for (int run = 0; run < 5 && queued_for(home / "relay.db", BOB) > 0; ++run) {
        run_client(BOB, {"login", "--run-ms", "1500"});
    }
    ASSERT_EQ(queued_for(home / "relay.db", BOB), 0);

    GuiSession& bob = login(BOB);
    std::vector<std::string> stored;
    for (const Line& l : texts_of(bob, ALICE)) {
        EXPECT_EQ(l.dir, Direction::In);
        EXPECT_EQ(l.state, StoredState::Received);
        stored.push_back(l.text);
    }
    EXPECT_EQ(stored, burst);
    // Whatever a killed run showed is in the history.
    for (const std::string& t : shown) {
        EXPECT_NE(std::find(stored.begin(), stored.end(), t), stored.end()) << t;
    }
}

// Another connection holding the history's write lock, as a second program in
// a long write would: the session's writes fail once SQLite's wait runs out.
class HistoryWriteLock {
public:
    explicit HistoryWriteLock(const fs::path& db) {
        if (sqlite3_open(db.c_str(), &h_) != SQLITE_OK ||
            sqlite3_exec(h_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot lock the history");
        }
    }
    ~HistoryWriteLock() { release(); }
    void release() {
        if (h_ != nullptr) {
            sqlite3_exec(h_, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(h_);
            h_ = nullptr;
        }
    }

private:
    sqlite3* h_ = nullptr;
};

// A history write that fails holds the text (not shown, not acked) and is
// tried again; one that keeps failing is given up: the text is shown and
// acked all the same, and the user is told in plain words.
TEST_F(HistoryTest, FailedHistoryWritesAreRetriedThenReportedWithoutHoldingTheAck) {
    save_retry_delay = 2s;
    Inbox a_in, b_in;
    GuiSession& alice = signup(ALICE, &a_in);
    GuiSession& bob = signup(BOB, &b_in);
    exchange_plain(alice, BOB, b_in, "before the lock");

    auto lock = std::make_unique<HistoryWriteLock>(bob.history_path);
    send(alice, BOB, "while locked once");
    // The first write waits out SQLite's busy time-out on this thread; the
    // retry comes 2 s later.
    wait_until([] { return false; }, 1500ms);
    EXPECT_TRUE(b_in.received_texts().size() == 1u); // held while its write failed
    lock->release();
    ASSERT_TRUE(wait_for_texts(b_in, 2, 30s));
    EXPECT_TRUE(b_in.errors.empty());

    save_retry_delay = 100ms;
    GuiSession& bob2 = relogin(BOB, b_in);
    lock = std::make_unique<HistoryWriteLock>(bob2.history_path);
    send(alice, BOB, "while locked for good");
    ASSERT_TRUE(wait_until([&] { return !b_in.errors.empty(); }, 60s));
    EXPECT_NE(b_in.errors.front().find("could not be saved to the history"), std::string::npos)
        << b_in.errors.front();
    EXPECT_EQ(b_in.errors.front().find("while locked"), std::string::npos); // never the text
    ASSERT_TRUE(wait_for_texts(b_in, 3));
    EXPECT_EQ(b_in.received_texts().back(), "while locked for good");
    round_trip(bob2, b_in);
    EXPECT_EQ(queued_for(home / "relay.db", BOB), 0); // acked all the same
    lock->release();

    std::vector<std::string> stored;
    for (const Line& l : texts_of(bob2, ALICE)) {
        stored.push_back(l.text);
    }
    EXPECT_EQ(stored, (std::vector<std::string>{"before the lock", "while locked once"}));
}

} // namespace
} // namespace vesparo::test
