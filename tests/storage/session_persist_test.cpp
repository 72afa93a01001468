/*
 * Checks the encrypted session store: what a save puts on disk, what a later load gives back, and
 * what happens when the file, salt, passphrase or wrapped key does not fit. Unlocking derives the
 * key from the passphrase and a salt file, which it creates when absent; until then a save writes
 * nothing and a load is empty. Saving with one store object and loading with another makes the
 * data pass through the disk. A file that cannot be read gives a printed line and an empty map,
 * whereas a bad salt makes the unlock throw. The last tests keep a wrapped key beside the sessions
 * file and unlock from it without the passphrase.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "atomic_file.h"
#include "session_persist.h"
#include "storage_test_util.h"
#include "vault.h"

namespace vesparo {
namespace {

namespace fs = std::filesystem;

using nlohmann::ordered_json;
using test::error_of;
using test::file_text;
using test::sample_state;
using test::stdout_of;

const char* const PASS = "sessions passphrase";
// Two prefixes for two stages: this one when the held key cannot open or parse the file, the next
// one when no key could be obtained from the keystore.
const char* const LOAD_FAIL = "[session_persist] failed to load saved sessions, starting fresh: ";
const char* const AUTO_FAIL =
    "[session_persist] auto-unlock failed, falling back to manual login: ";

// Fixture with one sessions file and its salt file, neither of which exists at the start of a
// test. The members are public so that the content lambdas of the bad-file cases can read the
// paths.
class SessionStoreTest : public test::StorageTest {
public:
    void SetUp() override {
        StorageTest::SetUp();
        sessions = dir / "data" / "bob_sessions.json";
        salt = dir / "data" / "bob_sessions_salt.bin";
    }
    SessionStore store() const { return SessionStore(sessions, salt); }
    // The unlock creates the salt file when there is none, and some tests call this for that
    // effect alone.
    SessionStore unlocked(const char* pass = PASS) const {
        SessionStore s(sessions, salt);
        s.unlock(pass);
        return s;
    }
    // Derives the key independently of SessionStore, from the salt file that an earlier unlock
    // must have made. It belongs to PASS, so it does not fit a store unlocked with another
    // passphrase.
    Bytes store_key() const {
        const std::string s = file_text(salt);
        return derive_vault_key(PASS, Bytes(s.begin(), s.end())).first;
    }
    // The decrypted inner plaintext of the sessions file.
    std::string inner_text() const {
        const ordered_json outer = ordered_json::parse(file_text(sessions));
        // The states are opened without associated data, so they can be read whether or not an
        // outbox stands beside them.
        const Bytes pt = aead_decrypt(store_key(), unb64(outer["blob"].get<std::string>()));
        return std::string(pt.begin(), pt.end());
    }
    // Writes a sessions file whose inner plaintext is `inner`, under the store key.
    void write_inner(const std::string& inner) const {
        // Encrypted under the right key, so the result of a load depends on `inner` and not on the
        // tag.
        const Bytes blob = aead_encrypt(store_key(), Bytes(inner.begin(), inner.end()));
        // Base64 contains neither quotes nor backslashes, so the text can be joined without
        // escaping.
        write_file_atomic(sessions, R"({"version":1,"blob":")" + b64(blob) + "\"}");
    }
    // Loads on a fresh store, expecting no console output.
    SessionMap quiet_load() const {
        SessionMap got;
        SessionStore s = unlocked();
        EXPECT_EQ(stdout_of([&] { got = s.load(); }), "");
        return got;
    }

    fs::path sessions;
    fs::path salt;
};

// "zoe" comes before "adam" so that insertion order can be told from sorted order, and the second
// state has two optional members empty so that both forms are saved.
SessionMap two_conversations() {
    SessionMap m;
    m["zoe"] = sample_state(5, 3);
    RatchetState fresh = sample_state(0, 0);
    fresh.dh_remote_pub.reset();
    fresh.recv_chain_key.reset();
    m["adam"] = fresh;
    return m;
}

TEST_F(SessionStoreTest, LockedStoreWritesNothingAndLoadsEmpty) {
    SessionStore s = store();
    EXPECT_FALSE(s.is_unlocked());
    EXPECT_EQ(stdout_of([&] {
                  s.save(two_conversations());
                  EXPECT_TRUE(s.load().empty());
              }),
              "");
    // A locked save must not even create the directory.
    EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST_F(SessionStoreTest, UnlockMakesA16ByteSaltOnceAndReusesIt) {
    SessionStore a = unlocked();
    // ASSERT, because the rest of the test means nothing without a proper salt.
    ASSERT_EQ(fs::file_size(salt), 16u);
    const std::string first = file_text(salt);
    const SessionMap saved = two_conversations();
    a.save(saved);
    SessionStore b = unlocked(); // same salt, same key: it reads what a wrote
    EXPECT_EQ(file_text(salt), first);
    EXPECT_EQ(b.load(), saved);
}

// A key for another file of the user: HKDF of the store key under a purpose,
// the same at every unlock, different per purpose and passphrase, never the
// store key itself; none while locked.
TEST_F(SessionStoreTest, SubkeysFollowTheStoreKeyAndThePurpose) {
    const std::string purpose = "vesparo history v1 key";
    // A locked store has to throw here; a subkey made from no key would look usable.
    EXPECT_THROW(store().derive_subkey(purpose), Error);
    const Bytes history = unlocked().derive_subkey(purpose);
    EXPECT_EQ(history.size(), KEY_BYTES);
    // Pins the exact derivation: with another purpose text, HKDF input or length the subkey
    // changes, and a file encrypted under the former one would no longer open.
    EXPECT_EQ(history, hkdf(store_key(), {}, Bytes(purpose.begin(), purpose.end()), KEY_BYTES));
    EXPECT_EQ(unlocked().derive_subkey(purpose), history);
    EXPECT_NE(unlocked().derive_subkey("another purpose"), history);
    EXPECT_NE(unlocked("other passphrase").derive_subkey(purpose), history);
    EXPECT_NE(history, store_key());
}

TEST_F(SessionStoreTest, StoreSaltDiffersFromVaultSalt) {
    Vault v(dir / "data" / "bob_vault.json");
    // Both files use the same passphrase, so differing salts are what keeps their derived keys
    // apart.
    v.create(PASS, ordered_json::object());
    SessionStore s = unlocked();
    const std::string vault_salt = ordered_json::parse(file_text(v.path()))["salt"];
    const std::string store_salt = file_text(salt);
    // The vault keeps its salt as base64 inside its JSON and the store keeps raw bytes in a file,
    // so one side is decoded before they are compared.
    EXPECT_NE(unb64(vault_salt), Bytes(store_salt.begin(), store_salt.end()));
}

TEST_F(SessionStoreTest, SavedMapLoadsEqualOnANewStoreInOrder) {
    const SessionMap saved = two_conversations();
    unlocked().save(saved);
    const SessionMap got = quiet_load();
    EXPECT_EQ(got, saved);
    // Stops here on an empty map, whose begin() must not be dereferenced.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.begin()->first, "zoe"); // insertion order, not sorted
    EXPECT_EQ(got.at("zoe").skipped_keys, saved.at("zoe").skipped_keys);
}

TEST_F(SessionStoreTest, FileBytesFollowTheFormat) {
    SessionMap m;
    RatchetState s = sample_state(7, 2);
    // An empty optional must be written as null and not left out, as the expected text below
    // shows.
    s.send_chain_key.reset();
    m["peer"] = s;
    unlocked().save(m);

    const std::string outer = file_text(sessions);
    const std::string blob = ordered_json::parse(outer).at("blob");
    // Compared as exact text: no spaces, version before blob, and no further member when no outbox
    // is saved.
    EXPECT_EQ(outer, R"({"version":1,"blob":")" + blob + R"("})");

    // The expected text spells out the member order and the shape of a skipped key, a triple of
    // public key, message number and message key. The two triples stay in the order of the vector,
    // 17 before 16, and are not sorted.
    std::string expected = R"({"peer":{"root_key":")" + b64(s.root_key) + R"(","dh_self_priv":")" +
                           b64(s.dh_self_priv) + R"(","dh_self_pub":")" + b64(s.dh_self_pub) +
                           R"(","dh_remote_pub":")" + b64(*s.dh_remote_pub) +
                           R"(","send_chain_key":null,"recv_chain_key":")" +
                           b64(*s.recv_chain_key) + R"(","send_count":7,"recv_count":22,)" +
                           R"("skipped_keys":[[")" + b64(s.skipped_keys[0].dh_pub) + R"(",17,")" +
                           b64(s.skipped_keys[0].message_key) + R"("],[")" +
                           b64(s.skipped_keys[1].dh_pub) + R"(",16,")" +
                           b64(s.skipped_keys[1].message_key) + R"("]]}})";
    EXPECT_EQ(inner_text(), expected);
}

TEST_F(SessionStoreTest, EverySaveUsesAFreshNonce) {
    SessionStore s = unlocked();
    s.save(two_conversations());
    const std::string first = file_text(sessions);
    s.save(two_conversations());
    EXPECT_NE(file_text(sessions), first);
    EXPECT_EQ(quiet_load().size(), 2u);
    // Puts the bytes of the first save back: each file carries the nonce it needs, so an earlier
    // one opens under the same key as well as the latest.
    write_file_atomic(sessions, first);
    EXPECT_EQ(quiet_load().size(), 2u);
}

TEST_F(SessionStoreTest, EmptyMapIsAnEncryptedEmptyObject) {
    unlocked().save({});
    // An empty map has to come out as an object, since the loader refuses an inner "[]".
    EXPECT_EQ(inner_text(), "{}");
    EXPECT_TRUE(quiet_load().empty());
}

TEST_F(SessionStoreTest, MissingMembersReadAsDefaults) {
    unlocked(); // makes the salt
    const RatchetState s = sample_state(1, 0);
    // Only the three root and own-key members are present. dh_remote_pub and recv_chain_key are
    // left out while send_chain_key is null, so both ways of having no value are read.
    write_inner(R"({"p":{"root_key":")" + b64(s.root_key) + R"(","dh_self_priv":")" +
                b64(s.dh_self_priv) + R"(","dh_self_pub":")" + b64(s.dh_self_pub) +
                R"(","send_chain_key":null}})");
    const SessionMap got = quiet_load();
    ASSERT_EQ(got.size(), 1u);
    const RatchetState& r = got.at("p");
    EXPECT_EQ(r.root_key, s.root_key);
    EXPECT_FALSE(r.dh_remote_pub || r.send_chain_key || r.recv_chain_key);
    EXPECT_EQ(r.send_count, 0u);
    EXPECT_EQ(r.recv_count, 0u);
    EXPECT_TRUE(r.skipped_keys.empty());
}

// The accepted first messages travel as an added member of each peer's record:
// a file without it loads with an empty history, and a reader that knows only
// the state record still reads every state.
TEST_F(SessionStoreTest, AcceptedFirstMessagesRoundTripAsAnAddedMember) {
    const SessionMap saved = two_conversations();
    // The second entry has no second value, so the optional is covered both filled and empty.
    const X3dhHistory history = {{"zoe",
                                  {AcceptedX3dh{b64(random_bytes(32)), b64(random_bytes(32))},
                                   AcceptedX3dh{b64(random_bytes(32)), std::nullopt}}}};
    unlocked().save(saved, history);
    const ordered_json inner = ordered_json::parse(inner_text());
    EXPECT_TRUE(inner["zoe"].contains("accepted_x3dh"));
    // The member is written only for a peer that has a history; an empty array would change
    // records that need no change.
    EXPECT_FALSE(inner["adam"].contains("accepted_x3dh"));
    // The state reader gets the record with the added member in it and must pass over it.
    EXPECT_EQ(ratchet_state_from_json(inner["zoe"]), saved.at("zoe"));

    X3dhHistory got;
    SessionStore s = unlocked();
    EXPECT_EQ(s.load(&got), saved);
    EXPECT_EQ(got, history);

    unlocked().save(saved); // as an older client writes it
    // Filled beforehand on purpose: load has to clear what the caller hands in, or old entries
    // would survive a file that has none.
    X3dhHistory none = history;
    EXPECT_EQ(unlocked().load(&none), saved);
    EXPECT_TRUE(none.empty());
}

TEST_F(SessionStoreTest, PreviousSessionsRoundTripAsAnAddedMember) {
    const SessionMap saved = two_conversations();
    const PreviousSessions previous = {{"zoe", {sample_state(1, 2), sample_state(2, 0)}}};
    // The null is the outbox, which this save does without; the previous sessions come after it.
    unlocked().save(saved, {}, nullptr, &previous);
    const ordered_json inner = ordered_json::parse(inner_text());
    ASSERT_TRUE(inner["zoe"].contains("previous_states"));
    EXPECT_FALSE(inner["adam"].contains("previous_states"));
    // The members every reader knows are unchanged: the current session.
    EXPECT_EQ(ratchet_state_from_json(inner["zoe"]), saved.at("zoe"));

    PreviousSessions got;
    SessionStore s = unlocked();
    // Null for the history: a caller may ask for the previous sessions alone.
    EXPECT_EQ(s.load(nullptr, &got), saved);
    EXPECT_EQ(got, previous);

    // A file written without the member (an older client) loads with none.
    unlocked().save(saved);
    PreviousSessions none = previous;
    EXPECT_EQ(unlocked().load(nullptr, &none), saved);
    EXPECT_TRUE(none.empty());
}

TEST_F(SessionStoreTest, OnlyTheNewestPreviousSessionsAreRead) {
    unlocked(); // makes the salt
    ordered_json record = ratchet_state_to_json(sample_state(1, 0));
    std::vector<RatchetState> written;
    // Writes three states more than the limit. The index goes into each state, so the newest can
    // be recognised after loading.
    for (uint64_t i = 0; i < MAX_PREVIOUS_SESSIONS_PER_PEER + 3; ++i) {
        written.push_back(sample_state(i, 1));
        // The first push_back finds a null member and turns it into an array, so none has to be
        // created beforehand.
        record["previous_states"].push_back(ratchet_state_to_json(written.back()));
    }
    // Written directly rather than with save, so the number of states in the file does not depend
    // on what save does with a long list.
    write_inner(ordered_json{{"zoe", record}}.dump());
    PreviousSessions got;
    SessionStore s = unlocked();
    EXPECT_EQ(s.load(nullptr, &got).size(), 1u);
    ASSERT_EQ(got["zoe"].size(), MAX_PREVIOUS_SESSIONS_PER_PEER);
    // The newest state is the last in the list, so a loader has to drop from the front; keeping
    // the first ones would pass the size check above but fail here.
    EXPECT_EQ(got["zoe"].back(), written.back());
}

TEST_F(SessionStoreTest, EnvelopeOfAnAcceptedFirstMessageIsKeptWhenKnown) {
    const SessionMap saved = two_conversations();
    const X3dhHistory history = {
        {"zoe",
         {AcceptedX3dh{b64(random_bytes(32)), std::nullopt, std::string(32, 'a')},
          AcceptedX3dh{b64(random_bytes(32)), std::nullopt, std::nullopt}}}};
    unlocked().save(saved, history);
    const ordered_json inner = ordered_json::parse(inner_text());
    EXPECT_EQ(inner["zoe"]["accepted_x3dh"][0]["envelope_id"], std::string(32, 'a'));
    // An unknown envelope ID leaves the member out instead of writing null.
    EXPECT_FALSE(inner["zoe"]["accepted_x3dh"][1].contains("envelope_id"));
    X3dhHistory got;
    SessionStore s = unlocked();
    EXPECT_EQ(s.load(&got), saved);
    EXPECT_EQ(got, history);
}

TEST_F(SessionStoreTest, WrongPassphraseStartsFreshAndLeavesTheFile) {
    unlocked().save(two_conversations());
    const std::string before = file_text(sessions);
    // The unlock itself succeeds: any passphrase gives some key, and only the tag check in load
    // shows that it is the wrong one.
    SessionStore wrong = unlocked("not the passphrase");
    SessionMap got;
    const std::string out = stdout_of([&] { got = wrong.load(); });
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(out,
              std::string(LOAD_FAIL) + "AEAD decryption failed: authentication tag mismatch\n");
    // The file must stay as it was, so the right passphrase can still open it.
    EXPECT_EQ(file_text(sessions), before);
}

// Files load rejects as a whole; each prints the "starting fresh" line.
struct BadFile {
    const char* name;
    // Called after a good save, so a case can start from the saved file and alter it.
    std::function<std::string(const SessionStoreTest&)> content; // raw file, or "" + inner
    bool encrypt;                                                // content is inner plaintext
};
void PrintTo(const BadFile& c, std::ostream* os) {
    *os << c.name;
}

class SessionLoadFailure : public SessionStoreTest,
                           public ::testing::WithParamInterface<BadFile> {};

std::string good_record(const RatchetState& s) {
    return ratchet_state_to_json(s).dump();
}

TEST_P(SessionLoadFailure, PrintsTheLineAndReturnsEmpty) {
    const auto& c = GetParam();
    unlocked().save(two_conversations());
    // Encrypted content passes the tag check and has to be refused while the inner document is
    // parsed; raw content is refused before that, in the outer JSON, the base64 or the tag.
    if (c.encrypt)
        write_inner(c.content(*this));
    else
        write_file_atomic(sessions, c.content(*this));
    const std::string before = file_text(sessions);
    SessionStore s = unlocked();
    SessionMap got;
    const std::string out = stdout_of([&] { got = s.load(); });
    EXPECT_TRUE(got.empty());
    // rfind with position 0 tests for a prefix without searching the rest of the text.
    EXPECT_EQ(out.rfind(LOAD_FAIL, 0), 0u) << out;
    // The + 1 is the newline: a prefix and a newline alone would mean that no reason was given.
    EXPECT_GT(out.size(), std::string(LOAD_FAIL).size() + 1) << "message missing";
    // The whole message has to fit on one line, whatever the underlying error says.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(file_text(sessions), before);
}

// Raw files come first, from a cut-off file to an altered ciphertext, then inner documents that
// decrypt but do not hold valid records.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionLoadFailure,
    ::testing::Values(
        BadFile{"Truncated",
                [](const SessionStoreTest& t) {
                    const std::string f = file_text(t.sessions);
                    // Cutting ten characters takes off the closing quote and brace, so the outer
                    // JSON no longer parses.
                    return f.substr(0, f.size() - 10);
                },
                false},
        BadFile{"Empty", [](const SessionStoreTest&) { return std::string(); }, false},
        BadFile{"NotJson", [](const SessionStoreTest&) { return std::string("garbage"); }, false},
        BadFile{"NoBlob", [](const SessionStoreTest&) { return std::string(R"({"version":1})"); },
                false},
        BadFile{
            "BadBase64",
            [](const SessionStoreTest&) { return std::string(R"({"version":1,"blob":"abc"})"); },
            false},
        BadFile{"AlteredBlob",
                [](const SessionStoreTest& t) {
                    ordered_json d = ordered_json::parse(file_text(t.sessions));
                    Bytes blob = unb64(d["blob"].get<std::string>());
                    // One bit changes while the length and the base64 stay valid, so only the tag
                    // can reveal it.
                    blob.back() ^= 0x80;
                    d["blob"] = b64(blob);
                    return d.dump();
                },
                false},
        BadFile{"InnerNotJson", [](const SessionStoreTest&) { return std::string("{\"a\":"); },
                true},
        BadFile{"InnerNotObject", [](const SessionStoreTest&) { return std::string("[]"); }, true},
        BadFile{"OneRecordWithoutRootKey",
                [](const SessionStoreTest&) {
                    ordered_json bad = ratchet_state_to_json(sample_state(1, 1));
                    bad.erase("root_key");
                    // A good record stands before the bad one to show that load is all or nothing:
                    // it must not return "good" alone.
                    return R"({"good":)" + good_record(sample_state(2, 2)) + R"(,"bad":)" +
                           bad.dump() + "}";
                },
                true},
        BadFile{"SkippedEntryWithTwoElements",
                [](const SessionStoreTest&) {
                    ordered_json rec = ratchet_state_to_json(sample_state(1, 1));
                    // Removes the message key at index 2 and leaves a pair.
                    rec["skipped_keys"][0].erase(2);
                    return R"({"p":)" + rec.dump() + "}";
                },
                true},
        BadFile{"SkippedEntryWithFourElements",
                [](const SessionStoreTest&) {
                    ordered_json rec = ratchet_state_to_json(sample_state(1, 1));
                    // The triple must have exactly three elements. An extra one is refused, unlike
                    // an added member of the record, which the state reader passes over.
                    rec["skipped_keys"][0].push_back(1);
                    return R"({"p":)" + rec.dump() + "}";
                },
                true},
        BadFile{"NegativeCount",
                [](const SessionStoreTest&) {
                    ordered_json rec = ratchet_state_to_json(sample_state(1, 1));
                    // Counts are unsigned, so -1 taken over unchecked would wrap to a huge number.
                    rec["send_count"] = -1;
                    return R"({"p":)" + rec.dump() + "}";
                },
                true},
        BadFile{"RootKeyNotBase64",
                [](const SessionStoreTest&) {
                    ordered_json rec = ratchet_state_to_json(sample_state(1, 1));
                    // A single character cannot be valid base64, as even one byte needs two.
                    rec["root_key"] = "a";
                    return R"({"p":)" + rec.dump() + "}";
                },
                true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionStoreTest, SaltOfWrongLengthFailsUnlockAndKeepsTheKey) {
    SessionStore s = unlocked();
    s.save(two_conversations());
    // One byte short of the 16 that unlock expects.
    write_file_atomic(salt, std::string(15, 's'));
    EXPECT_THROW(s.unlock(PASS), Error);
    // A failed unlock must leave the key already held in place and not lock the store halfway.
    EXPECT_TRUE(s.is_unlocked());
    EXPECT_EQ(s.load().size(), 2u); // still the old key
    // A store without a key throws as well and does not derive one from the short salt.
    EXPECT_THROW(SessionStore(sessions, salt).unlock(PASS), Error);
}

TEST_F(SessionStoreTest, LostSaltMeansFreshStartAfterNextSave) {
    unlocked().save(two_conversations());
    fs::remove(salt);
    // The passphrase is the same, but the new salt gives another key, so the file written before
    // cannot be opened again.
    SessionStore s = unlocked(); // new salt, new key
    std::string out = stdout_of([&] { EXPECT_TRUE(s.load().empty()); });
    EXPECT_EQ(out.rfind(LOAD_FAIL, 0), 0u);
    SessionMap one;
    one["x"] = sample_state(3, 1);
    // The save replaces the unreadable file with one under the new key; from here on the earlier
    // conversations are gone.
    s.save(one);
    EXPECT_EQ(quiet_load(), one);
}

TEST_F(SessionStoreTest, RememberPathDropsTheLastExtension) {
    EXPECT_EQ(SessionStore(dir / "u_sessions.json", salt)._remember_path(),
              dir / "u_sessions_remember.bin");
}

TEST_F(SessionStoreTest, RememberMeRoundTripThroughTheKeystore) {
    SKIP_WITHOUT_AES_GCM();
    auto ks = install_android_keystore();
    SessionStore s = unlocked();
    const SessionMap saved = two_conversations();
    s.save(saved);
    s.save_remember_me(PASS, "android");
    // The file holds the wrapped key as raw bytes, without base64 or JSON around it: 32 bytes of
    // key and 28 added by the wrapping.
    EXPECT_EQ(fs::file_size(s._remember_path()), 60u);
    EXPECT_TRUE(s.is_unlocked());

    // A locked store that is never given the passphrase, so its key can only come from the wrapped
    // blob.
    SessionStore fresh = store();
    std::optional<SessionMap> got;
    EXPECT_EQ(stdout_of([&] { got = fresh.try_auto_unlock("android"); }), "");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, saved);
    EXPECT_TRUE(fresh.is_unlocked());
    // The unwrapped key is the store key: saves by this object load under the passphrase.
    SessionMap one;
    one["n"] = sample_state(9, 4);
    fresh.save(one);
    EXPECT_EQ(quiet_load(), one);

    s.clear_remember_me();
    EXPECT_FALSE(fs::exists(s._remember_path()));
    // Clearing again with the file already gone is not an error and prints nothing.
    EXPECT_EQ(stdout_of([&] { s.clear_remember_me(); }), "");
}

TEST_F(SessionStoreTest, UnwrapFailureLogsAndLocks) {
    SKIP_WITHOUT_AES_GCM();
    auto ks = install_android_keystore();
    SessionStore s = unlocked();
    s.save(two_conversations());
    s.save_remember_me(PASS, "android");
    ks->forget_key();
    // Starts with a value, so an empty optional afterwards must come from the call.
    std::optional<SessionMap> got = SessionMap{};
    const std::string out = stdout_of([&] { got = s.try_auto_unlock("android"); });
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(out,
              std::string(AUTO_FAIL) +
                  "Android Keystore key missing (app data cleared or uninstalled/reinstalled)\n");
    // s was unlocked before; a failed unwrap drops the key it held, so the caller has to ask for
    // the passphrase.
    EXPECT_FALSE(s.is_unlocked());

    const std::string out2 = stdout_of([&] { got = store().try_auto_unlock("unsupported"); });
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(out2, std::string(AUTO_FAIL) + "no platform keystore wiring for 'unsupported'\n");
}

TEST_F(SessionStoreTest, AutoUnlockWithAWrongKeyLoadsEmptyButStaysUnlocked) {
    SKIP_WITHOUT_AES_GCM();
    install_android_keystore();
    // Both passphrases are combined with the same salt file, so the wrapped key differs from the
    // key of the sessions file by the passphrase alone.
    SessionStore s = unlocked("other passphrase");
    s.save_remember_me("other passphrase", "android"); // wraps a key that is not this file's
    unlocked().save(two_conversations());
    std::optional<SessionMap> got;
    SessionStore fresh = store();
    const std::string out = stdout_of([&] { got = fresh.try_auto_unlock("android"); });
    // The unwrap worked, so there is a result even though it is empty. The failure comes from load
    // and is printed with its prefix, not with the auto-unlock one.
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
    EXPECT_EQ(out.rfind(LOAD_FAIL, 0), 0u) << out;
    // The store keeps the key that could not open the file, and a save from here would encrypt
    // under that key.
    EXPECT_TRUE(fresh.is_unlocked());
}

TEST_F(SessionStoreTest, AutoUnlockWithMissingFilesIsSilent) {
    SessionStore s = store();
    write_file_atomic(s._remember_path(), std::string(60, 'x')); // blob, no sessions file
    std::optional<SessionMap> got = SessionMap{};
    // The platform has no wiring, so trying to unwrap would print a line. Silence shows that the
    // missing sessions file is noticed first.
    EXPECT_EQ(stdout_of([&] { got = s.try_auto_unlock("unsupported"); }), "");
    EXPECT_FALSE(got.has_value());
    EXPECT_FALSE(s.is_unlocked());

    SessionStore u = unlocked();
    // Removes the blob written for the first half, to turn the case around.
    fs::remove(u._remember_path());
    u.save({}); // sessions file, no blob
    got = SessionMap{};
    EXPECT_EQ(stdout_of([&] { got = u.try_auto_unlock("unsupported"); }), "");
    EXPECT_FALSE(got.has_value());
    EXPECT_TRUE(u.is_unlocked()); // held key untouched
}

TEST_F(SessionStoreTest, SaveRememberMeNeedsASaltAndAWiredPlatform) {
    SessionStore s = store();
    s.save_remember_me(PASS, "unsupported"); // no salt file: nothing happens
    EXPECT_FALSE(fs::exists(s._remember_path()));

    SessionStore u = unlocked();
    EXPECT_EQ(error_of<Error>([&] { u.save_remember_me(PASS, "unsupported"); }),
              "no platform keystore wiring for 'unsupported'");
    // A blob left by a failed wrap would turn later silent auto-unlocks into printed failures.
    EXPECT_FALSE(fs::exists(u._remember_path()));
    EXPECT_TRUE(u.is_unlocked());
}

} // namespace
} // namespace vesparo
