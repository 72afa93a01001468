// Identity pins: first keys pinned, later ones compared, a change held until
// accepted; sealed, bound to their row, kept across reopen and conversation deletion.
#include <sodium.h>

#include "history_limits.h"
#include "history_test_util.h"

namespace vesparo::test {
namespace {

// Two separate 32-byte draws, so sets from different calls share neither half. The store accepts
// them by length alone, which lets the tests do without real curve points.
PeerIdentityKeys random_keys() {
    return {random_bytes(32), random_bytes(32)};
}

// sodium_bin2hex writes two digits per byte and a closing NUL, so the buffer is one longer than
// the text and the NUL is popped afterwards. A 32-byte key takes a 65-byte buffer and gives 64
// characters.
std::string hex_of(const Bytes& b) {
    std::string out(b.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), b.data(), b.size());
    out.pop_back();
    return out;
}

// Copies the bytes unchanged, NULs included, so that std::string::find can look for a key exactly
// as it would lie in the file.
std::string raw_string(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

enum class Op { Check, Accept, Verify, Unverify };

// One row of the table below. The steps run in order on the same peer, each from the state the one
// before it left, so moving or removing a row changes what the later rows must expect. The pinned,
// pending and verified fields describe the whole pin after the call, also for steps that change
// nothing.
struct Step {
    const char* name;
    Op op;
    int keys;    // index into the key table (Check only)
    int result;  // PinResult for Check, 0/1 for the others
    int pinned;  // keys of the pin afterwards
    int pending; // -1 for none
    bool verified;
};

TEST_F(HistoryTest, PinsAreComparedChangedAcceptedAndVerified) {
    std::vector<PeerIdentityKeys> keys = {random_keys(), random_keys(), random_keys()};
    // A new Ed25519 key beside the first set's X25519 key.
    keys.push_back({random_bytes(32), keys[0].x25519_public});
    // A scoped enum does not convert to int by itself. The casts let the one result column hold a
    // PinResult for Check and 0 or 1 for the other calls.
    constexpr int FIRST = static_cast<int>(PinResult::FirstSeen);
    constexpr int SAME = static_cast<int>(PinResult::Same);
    constexpr int CHANGED = static_cast<int>(PinResult::Changed);
    // A differing set leaves the pin in place, waits as pending and clears verified. A newer
    // differing set replaces the waiting one, as "a third set" shows when pending goes from 1 to
    // 2. Seeing the pinned keys again drops the pending set, but verified stays false until it is
    // set anew. Accepting moves the pending set into the pin, also unverified, and from then on
    // the old keys count as the change.
    const std::vector<Step> steps = {
        {"first keys", Op::Check, 0, FIRST, 0, -1, false},
        {"same again", Op::Check, 0, SAME, 0, -1, false},
        {"verified", Op::Verify, 0, 1, 0, -1, true},
        {"same keeps verified", Op::Check, 0, SAME, 0, -1, true},
        {"other keys", Op::Check, 1, CHANGED, 0, 1, false},
        {"cannot verify with a change pending", Op::Verify, 0, 0, 0, 1, false},
        {"the change again", Op::Check, 1, CHANGED, 0, 1, false},
        {"a third set", Op::Check, 2, CHANGED, 0, 2, false},
        {"back to the pin drops the change", Op::Check, 0, SAME, 0, -1, false},
        {"nothing to accept", Op::Accept, 0, 0, 0, -1, false},
        {"only the Ed25519 key differs", Op::Check, 3, CHANGED, 0, 3, false},
        {"change again", Op::Check, 1, CHANGED, 0, 1, false},
        {"accepted", Op::Accept, 0, 1, 1, -1, false},
        {"the accepted keys are the pin", Op::Check, 1, SAME, 1, -1, false},
        {"the old keys are now a change", Op::Check, 0, CHANGED, 1, 0, false},
        {"back", Op::Check, 1, SAME, 1, -1, false},
        {"verified again", Op::Verify, 0, 1, 1, -1, true},
        {"unverified", Op::Unverify, 0, 1, 1, -1, false},
    };
    auto store = open_store();
    // Asking about an unknown peer answers "none" and creates nothing: the first step below must
    // still get FirstSeen.
    EXPECT_EQ(store->pin("bob"), std::nullopt);
    EXPECT_FALSE(store->verified("bob"));
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        int result = -1;
        switch (s.op) {
        case Op::Check:
            result = static_cast<int>(store->check_and_pin("bob", keys[s.keys]));
            break;
        case Op::Accept:
            // The yes or no answer converts to 1 or 0, as the table's result column holds it.
            result = store->accept_new_keys("bob");
            break;
        case Op::Verify:
            result = store->set_verified("bob", true);
            break;
        case Op::Unverify:
            result = store->set_verified("bob", false);
            break;
        }
        EXPECT_EQ(result, s.result);
        const auto pin = store->pin("bob");
        // The checks below dereference the pin, so its absence has to stop the test here. From the
        // first step on, a pin exists after each call.
        ASSERT_TRUE(pin);
        EXPECT_EQ(pin->keys, keys[s.pinned]);
        EXPECT_EQ(pin->pending,
                  s.pending < 0 ? std::nullopt : std::optional<PeerIdentityKeys>(keys[s.pending]));
        EXPECT_EQ(pin->verified, s.verified);
        // The short query must agree with the flag inside the full pin, including while a change
        // is pending.
        EXPECT_EQ(store->verified("bob"), s.verified);
    }
    // Nothing of it reached another peer.
    EXPECT_EQ(store->pin("carol"), std::nullopt);
    // Neither verifying nor accepting may create a pin for a peer without one. If either did, the
    // check of carol's keys below would not answer FirstSeen.
    EXPECT_FALSE(store->set_verified("carol", true));
    EXPECT_FALSE(store->accept_new_keys("carol"));
    // This overload takes the two keys separately. The set is the one now pinned for bob, which
    // has no bearing on carol.
    EXPECT_EQ(store->check_and_pin("carol", keys[1].ed25519_public, keys[1].x25519_public),
              PinResult::FirstSeen);
}

TEST_F(HistoryTest, PinCallsRefuseBadKeysAndPeers) {
    auto store = open_store();
    const PeerIdentityKeys good = random_keys();
    // One byte under and one byte over 32, each beside a valid other half, show that a single bad
    // key is enough to refuse the set.
    const std::vector<std::pair<const char*, PeerIdentityKeys>> bad_keys = {
        {"short Ed25519", {random_bytes(31), good.x25519_public}},
        {"long X25519", {good.ed25519_public, random_bytes(33)}},
        {"none", {}},
    };
    for (const auto& [name, keys] : bad_keys)
        EXPECT_THROW(store->check_and_pin("bob", keys), HistoryError) << name;
    // Both ends of the allowed length: no bytes, and one more than the limit. Such a peer is an
    // error even for a plain read, unlike a well-formed but unknown one, which gets "none".
    for (const std::string& peer :
         {std::string(), std::string(history::MAX_PEER_ID_BYTES + 1, 'p')}) {
        EXPECT_THROW(store->check_and_pin(peer, good), HistoryError) << peer.size();
        EXPECT_THROW(store->pin(peer), HistoryError) << peer.size();
        EXPECT_THROW(store->set_verified(peer, true), HistoryError) << peer.size();
    }
    // The refused key sets left no pin behind for bob.
    EXPECT_EQ(store->pin("bob"), std::nullopt);
}

TEST_F(HistoryTest, PinsOutliveReopenAndConversationDeletion) {
    const PeerIdentityKeys bob = random_keys(), changed = random_keys();
    {
        auto store = open_store();
        // Gives bob a conversation, so that the deletion further down has something to remove and
        // answers true.
        ASSERT_TRUE(store->append(text_entry("bob", Direction::In, "hi")));
        ASSERT_EQ(store->check_and_pin("bob", bob), PinResult::FirstSeen);
        ASSERT_TRUE(store->set_verified("bob", true));
        // Dave gets the same keys as bob, which is no conflict, and then a pending change.
        // Together the two peers cover a verified pin and a pin with a change waiting.
        ASSERT_EQ(store->check_and_pin("dave", bob), PinResult::FirstSeen);
        ASSERT_EQ(store->check_and_pin("dave", changed), PinResult::Changed);
    }
    // The first store was closed at the end of its block, so everything compared from here on was
    // read from the file.
    auto store = open_store();
    EXPECT_EQ(store->pin("bob"), (IdentityPin{bob, true, std::nullopt}));
    EXPECT_EQ(store->pin("dave"), (IdentityPin{bob, false, changed}));
    ASSERT_TRUE(store->delete_conversation("bob"));
    EXPECT_TRUE(store->latest("bob", 10).entries.empty());
    // A pin lost with the conversation would make this FirstSeen. Changed proves that bob's old
    // keys are still being compared.
    EXPECT_EQ(store->check_and_pin("bob", changed), PinResult::Changed);
    // Forgetting is what removes a pin: the first call finds one, the second finds none, and the
    // keys just reported as a change are then pinned as first seen.
    EXPECT_TRUE(store->forget_pin("bob"));
    EXPECT_FALSE(store->forget_pin("bob"));
    EXPECT_EQ(store->check_and_pin("bob", changed), PinResult::FirstSeen);
}

TEST_F(HistoryTest, TheSignedCallsMarkIsSealedKeptThroughAKeyChangeAndForgotten) {
    const PeerIdentityKeys bob = random_keys(), changed = random_keys();
    {
        auto store = open_store();
        EXPECT_FALSE(store->note_signed_calls("bob")); // no pin: nothing to mark
        EXPECT_EQ(store->pin("bob"), std::nullopt);
        ASSERT_EQ(store->check_and_pin("bob", bob), PinResult::FirstSeen);
        ASSERT_TRUE(store->set_verified("bob", true));
        // A pin written without the mark (as every pin before it existed) reads as
        // one whose peer has not signed a call.
        EXPECT_EQ(store->pin("bob"), (IdentityPin{bob, true, std::nullopt, false}));
        // The second call answers true as well, so the result tells that there is a pin to mark,
        // not that the mark is new.
        ASSERT_TRUE(store->note_signed_calls("bob"));
        ASSERT_TRUE(store->note_signed_calls("bob"));
    }
    auto store = open_store();
    // Comparing the whole pin shows that setting the mark left the keys and the verified flag as
    // they were.
    EXPECT_EQ(store->pin("bob"), (IdentityPin{bob, true, std::nullopt, true}));
    ASSERT_EQ(store->check_and_pin("bob", changed), PinResult::Changed);
    // A pending change clears verified but leaves the mark, and accepting the change below keeps
    // the mark too, although the keys are then different ones.
    EXPECT_EQ(store->pin("bob"), (IdentityPin{bob, false, changed, true}));
    ASSERT_TRUE(store->accept_new_keys("bob"));
    EXPECT_EQ(store->pin("bob"), (IdentityPin{changed, false, std::nullopt, true}));
    EXPECT_EQ(store->pin("carol"), std::nullopt);
    ASSERT_TRUE(store->forget_pin("bob"));
    ASSERT_EQ(store->check_and_pin("bob", changed), PinResult::FirstSeen);
    // The mark went away with the forgotten pin; a pin made afterwards starts without it.
    EXPECT_FALSE(store->pin("bob")->signs_calls);
}

TEST_F(HistoryTest, AlteredOrMovedPinsAreRefusedNotReplaced) {
    const PeerIdentityKeys bob = random_keys(), carol = random_keys();
    {
        auto store = open_store();
        store->check_and_pin("bob", bob);
        store->check_and_pin("carol", carol);
        store->set_verified("carol", true);
    }
    struct Case {
        const char* name;
        std::string sql;
    };
    // None of the updates has a WHERE clause on the table, so bob's and carol's rows are both
    // altered. In SQL substr counts from 1, and the CASE picks a value that differs from the byte
    // already there. Joining with || yields text, hence the CAST back to a blob. The swap reads
    // from a temporary copy, because otherwise the second row could pick up the value just written
    // to the first.
    const std::vector<Case> cases = {
        {"byte flipped",
         "UPDATE identity_pins SET sealed_pin = CAST(substr(sealed_pin, 1, 40) || (CASE WHEN "
         "substr(sealed_pin, 41, 1) = x'00' THEN x'01' ELSE x'00' END) || substr(sealed_pin, 42) "
         "AS BLOB)"},
        {"cut short", "UPDATE identity_pins SET sealed_pin = substr(sealed_pin, 1, 100)"},
        {"empty", "UPDATE identity_pins SET sealed_pin = x''"},
        {"swapped between peers",
         "CREATE TEMP TABLE was AS SELECT peer_hash, sealed_pin FROM identity_pins; "
         "UPDATE identity_pins SET sealed_pin = (SELECT sealed_pin FROM was "
         "WHERE was.peer_hash != identity_pins.peer_hash); DROP TABLE was;"},
        {"another kind of sealed value",
         "UPDATE identity_pins SET sealed_pin = (SELECT value FROM meta WHERE name = 'check')"},
    };
    // Only the main file is saved, so it must hold everything by now. The store's block has ended,
    // and SQLite folds a write-ahead log back into the main file when the last connection closes.
    const std::string pristine = file_bytes(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        raw()->exec(c.sql);
        // Opening still succeeds with damaged pins; the error comes when a row is read.
        auto store = open_store();
        for (const char* peer : {"bob", "carol"}) {
            EXPECT_THROW(store->pin(peer), HistoryError) << peer;
            EXPECT_THROW(store->verified(peer), HistoryError) << peer;
            // For bob these are the very keys he was pinned with, and still the call throws. An
            // unreadable pin must not count as a missing one, or any keys could be pinned over it.
            EXPECT_THROW(store->check_and_pin(peer, bob), HistoryError) << peer;
            EXPECT_THROW(store->accept_new_keys(peer), HistoryError) << peer;
        }
        // The damaged rows are still there: nothing was pinned in their place.
        EXPECT_EQ(raw_blob("SELECT count(*) FROM identity_pins").at(0), '2');
        // The store has to let go of the file before its contents are replaced underneath it.
        store.reset();
        // Back to the file as written, for the next case.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << pristine;
        // A log left over from the altered database could otherwise be replayed onto the restored
        // file.
        fs::remove(path.string() + "-wal");
        fs::remove(path.string() + "-shm");
        // Confirms that the restore worked; the assertion stops the test rather than let one
        // case's damage spill into the next.
        ASSERT_EQ(open_store()->pin("bob"), (IdentityPin{bob, false, std::nullopt}));
    }
}

TEST_F(HistoryTest, FileBytesShowNoPinnedKeysOrPeers) {
    std::vector<std::string> needles;
    {
        auto store = open_store();
        // Odd rounds leave a pending change and even rounds a verified pin, so both shapes are in
        // the file that gets searched.
        for (int i = 0; i < 20; ++i) {
            const std::string peer = "pinned-peer-" + b64(random_bytes(9));
            const PeerIdentityKeys a = random_keys(), b = random_keys();
            ASSERT_EQ(store->check_and_pin(peer, a), PinResult::FirstSeen);
            if (i % 2)
                ASSERT_EQ(store->check_and_pin(peer, b), PinResult::Changed);
            else
                ASSERT_TRUE(store->set_verified(peer, true));
            needles.push_back(peer);
            // Each key is searched for raw, in base64, in hex and by its first 8 raw bytes. The
            // short prefix also catches a key that is stored only in part or split across pages.
            for (const Bytes* key :
                 {&a.ed25519_public, &a.x25519_public, &b.ed25519_public, &b.x25519_public})
                needles.insert(needles.end(), {raw_string(*key), b64(*key), hex_of(*key),
                                               raw_string(Bytes(key->begin(), key->begin() + 8))});
        }
    }
    std::string all;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        all += file_bytes(path.string() + suffix);
    // A search through nothing finds nothing, so this keeps the test from passing on files that
    // were missing or read as empty.
    ASSERT_GT(all.size(), 4096u);
    for (const auto& n : needles)
        EXPECT_EQ(all.find(n), std::string::npos)
            << "found in the file: " << b64(Bytes(n.begin(), n.end()));
}

} // namespace
} // namespace vesparo::test
