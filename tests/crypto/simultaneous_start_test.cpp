// Two users who send each other a first text at the same time: every text
// decrypts exactly once, whatever the order of delivery, and both ends end up
// sending on one session.
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer_sessions.h"
#include "ratchet.h"
#include "test_util.h"

namespace vesparo {
namespace {

// The sender's public keys, from which the receiver derives the same root key with its own private
// ones.
struct FirstInit {
    Bytes identity_pub;
    Bytes ephemeral_pub;
};

struct Wire {
    // Set only on the first text after start(). Later texts carry none, so a receiver that has not
    // handled the first one cannot build the session from them; the queues in Exchange keep the
    // order.
    std::optional<FirstInit> init;
    RatchetHeader header;
    Bytes ciphertext;
};

enum class Opened { Current, Previous, New };

// One user, as the session layer handles texts (receive_flow.cpp, take_entry).
struct Party {
    std::string id;
    // Key pairs hold the private key in `first` and the public key in `second`.
    std::pair<Bytes, Bytes> identity = generate_x25519_keypair();
    std::pair<Bytes, Bytes> signed_prekey = generate_x25519_keypair();
    CurrentSessions sessions;
    PreviousSessions previous;
    std::optional<FirstInit> unsent_init; // the next text is a first message
    // A multiset, so a text that was opened twice counts twice and no longer matches what was
    // sent.
    std::multiset<std::string> received;
    std::vector<Opened> opened;

    void start(const Party& peer) {
        auto [eph_priv, eph_pub] = generate_x25519_keypair();
        // No one-time prekey is used, which is why open() passes std::nullopt to x3dh_respond. The
        // two calls must agree on this, or the root keys differ.
        const Bytes root = x3dh_initiate(identity.first, eph_priv, peer.identity.second,
                                         peer.signed_prekey.second);
        place_own_session(id, peer.id, sessions, previous,
                          init_ratchet_sender(root, peer.signed_prekey.second));
        unsent_init = FirstInit{identity.second, eph_pub};
    }

    Wire send(const Party& peer, const std::string& text) {
        // A user who has already taken over the peer's session answers on it. Only someone without
        // a current session starts one, so a simultaneous start needs both to send before either
        // reads.
        if (sessions.find(peer.id) == sessions.end())
            start(peer);
        auto [header, ct] = encrypt_message(sessions.at(peer.id), test::to_bytes(text));
        Wire w{std::move(unsent_init), header, ct};
        // Moving from an optional leaves it engaged, with moved-from keys inside. Without the
        // reset the next text would carry an init again, with useless keys.
        unsent_init.reset();
        return w;
    }

    void receive(const Party& peer, const Wire& w) {
        // If open() throws, nothing is recorded, so `received` holds only texts that were
        // decrypted.
        Bytes plaintext = open(peer, w);
        received.insert(std::string(plaintext.begin(), plaintext.end()));
    }

    // Tries the current session, then the previous ones, and builds a new session only when both
    // fail and the text carries an init. `opened` records which of the three ways worked.
    Bytes open(const Party& peer, const Wire& w) {
        if (auto it = sessions.find(peer.id); it != sessions.end()) {
            try {
                Bytes p = decrypt_message(it->second, w.header, w.ciphertext);
                opened.push_back(Opened::Current);
                return p;
            } catch (const CryptoError&) {
            }
            if (auto p = open_with_previous(peer.id, sessions, previous, w.header, w.ciphertext)) {
                opened.push_back(Opened::Previous);
                return *p;
            }
        }
        if (!w.init)
            throw CryptoError("no session opens the text");
        RatchetState fresh =
            init_ratchet_receiver(x3dh_respond(identity.first, signed_prekey.first, std::nullopt,
                                               w.init->identity_pub, w.init->ephemeral_pub),
                                  signed_prekey.first, signed_prekey.second);
        // Decrypting comes before placing, so a text that fails here leaves the stored sessions as
        // they were. The session that is placed has already advanced past this first text.
        Bytes p = decrypt_message(fresh, w.header, w.ciphertext);
        place_their_session(id, peer.id, sessions, previous, std::move(fresh));
        opened.push_back(Opened::New);
        return p;
    }
};

// 'A'/'B' send `n` texts to the other; 'a'/'b' read `n` waiting texts (0: all).
struct Step {
    char op;
    int n;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

class Exchange {
public:
    Exchange(std::string a_id, std::string b_id) {
        a_.id = std::move(a_id);
        b_.id = std::move(b_id);
    }

    void run(const Step& s) {
        switch (s.op) {
        case 'A':
            return send(a_, b_, to_b_, s.n);
        case 'B':
            return send(b_, a_, to_a_, s.n);
        case 'a':
            return read(a_, b_, to_a_, s.n);
        case 'b':
            return read(b_, a_, to_b_, s.n);
        }
        FAIL() << "unknown step " << s.op;
    }

    Party a_, b_;
    // One queue for each direction, read from the front, so texts can wait for a long time but
    // never overtake each other.
    std::deque<Wire> to_a_, to_b_;
    std::multiset<std::string> sent_to_a_, sent_to_b_;

private:
    void send(Party& from, const Party& to, std::deque<Wire>& queue, int n) {
        // The queue's address tells the direction, and with it which record of sent texts to add
        // to.
        auto& sent = &queue == &to_a_ ? sent_to_a_ : sent_to_b_;
        for (int i = 0; i < n; ++i) {
            // The number is the count of texts already sent in this direction, as in "alice text
            // 0" then "alice text 1", so no two texts are equal.
            const std::string text = from.id + " text " + std::to_string(sent.size());
            queue.push_back(from.send(to, text));
            sent.insert(text);
        }
    }

    void read(Party& to, const Party& from, std::deque<Wire>& queue, int n) {
        for (int i = 0; !queue.empty() && (n == 0 || i < n); ++i) {
            const Wire w = std::move(queue.front());
            queue.pop_front();
            // The assertion leaves only this function and run() goes on with the next step; the
            // test asks HasFatalFailure() afterwards.
            ASSERT_NO_THROW(to.receive(from, w)) << to.id << " could not open a text";
        }
    }
};

// In each case both users send before either reads, so two sessions start. The cases differ in who
// reads first and how many texts wait by then, and each ends with both queues empty.
const std::vector<Case> CASES = {
    {"interleaved",
     {{'A', 1},
      {'B', 1},
      {'A', 1},
      {'B', 1},
      {'a', 1},
      {'b', 1},
      {'A', 2},
      {'a', 1},
      {'B', 2},
      {'b', 0},
      {'a', 0}}},
    {"a_reads_first", {{'A', 3}, {'B', 3}, {'a', 0}, {'A', 2}, {'b', 0}, {'B', 2}, {'a', 0}}},
    {"b_reads_first", {{'A', 3}, {'B', 3}, {'b', 0}, {'B', 2}, {'a', 0}, {'A', 2}, {'b', 0}}},
    {"both_read_late", {{'A', 4}, {'B', 4}, {'a', 0}, {'b', 0}}},
    {"both_read_late_reversed", {{'B', 4}, {'A', 4}, {'b', 0}, {'a', 0}}},
    {"reads_between_sends",
     {{'A', 2}, {'B', 1}, {'b', 1}, {'B', 2}, {'A', 1}, {'a', 2}, {'A', 1}, {'b', 0}, {'a', 0}}},
};

// The ends agree: each one's current session sends to the other's current one.
void expect_one_session(const Party& x, const Party& y) {
    const RatchetState& xs = x.sessions.at(y.id);
    const RatchetState& ys = y.sessions.at(x.id);
    // One match is enough: whoever has moved to a new ratchet key since the other last read is
    // ahead by one key, so the two comparisons need not both hold.
    EXPECT_TRUE(xs.dh_remote_pub == ys.dh_self_pub || ys.dh_remote_pub == xs.dh_self_pub)
        << x.id << " and " << y.id << " send on different sessions";
}

TEST(SimultaneousStart, EveryTextDecryptsOnceAndBothEndsConverge) {
    // Each case with the smaller user ID on either side.
    for (const auto& [first, second] : {std::pair{"alice", "bob"}, std::pair{"bob", "alice"}}) {
        for (const Case& c : CASES) {
            SCOPED_TRACE(std::string(c.name) + " with A=" + first);
            Exchange x(first, second);
            for (const Step& s : c.steps)
                x.run(s);
            // Then a normal exchange each way, twice.
            for (const Step& s : {Step{'A', 2}, Step{'b', 0}, Step{'B', 2}, Step{'a', 0},
                                  Step{'A', 1}, Step{'b', 0}, Step{'B', 1}, Step{'a', 0}})
                x.run(s);
            ASSERT_FALSE(HasFatalFailure());
            // Equal multisets rule out a lost text, which would be missing, and one opened twice,
            // which would be extra.
            EXPECT_EQ(x.a_.received, x.sent_to_a_);
            EXPECT_EQ(x.b_.received, x.sent_to_b_);
            expect_one_session(x.a_, x.b_);
            // The last exchange ran on the current sessions alone.
            EXPECT_EQ(x.a_.opened.back(), Opened::Current);
            EXPECT_EQ(x.b_.opened.back(), Opened::Current);
            for (const Party* p : {&x.a_, &x.b_}) {
                for (const auto& [peer, kept] : p->previous)
                    EXPECT_LE(kept.size(), MAX_PREVIOUS_SESSIONS_PER_PEER);
            }
        }
    }
}

TEST(SimultaneousStart, SmallerUserIdKeepsItsOwnSession) {
    // Each end decides alone from the two user IDs, so the answers must be opposite: alice keeps
    // hers and bob takes the peer's, and both end up on the session alice started.
    EXPECT_EQ(settle_simultaneous("alice", "bob"), Simultaneous::KeepOurs);
    EXPECT_EQ(settle_simultaneous("bob", "alice"), Simultaneous::TakeTheirs);
}

TEST(SimultaneousStart, PreviousSessionsStayBounded) {
    std::vector<RatchetState> kept;
    // With a limit of N this adds N + 3 states marked 0 to N + 2 by their root key, so the last
    // one must be at the back. The counter is a single byte, so the loop ends only while N + 3
    // fits in one.
    for (uint8_t i = 0; i < MAX_PREVIOUS_SESSIONS_PER_PEER + 3; ++i) {
        RatchetState s;
        s.root_key = Bytes(32, i);
        keep_previous(kept, std::move(s));
    }
    // Fatal on a wrong size, because back() on an empty vector is undefined.
    ASSERT_EQ(kept.size(), MAX_PREVIOUS_SESSIONS_PER_PEER);
    EXPECT_EQ(kept.back().root_key, Bytes(32, MAX_PREVIOUS_SESSIONS_PER_PEER + 2)); // newest kept
}

} // namespace
} // namespace vesparo
