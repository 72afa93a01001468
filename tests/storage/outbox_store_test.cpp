// The outbox kept in the session store file: beside the states, under the same
// key, readable by a loader that knows only the states, and refused whole (with
// its reason, the states untouched) when it is anything but what we wrote.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "atomic_file.h"
#include "session_persist.h"
#include "storage_test_util.h"

namespace vesparo {
namespace {

namespace fs = std::filesystem;

using nlohmann::ordered_json;
using test::file_text;
using test::sample_state;
using test::stdout_of;

const char* const PASS = "outbox passphrase";
// A refusal prints this prefix, the text of LoadedOutbox::error and a newline, in one line.
const char* const REFUSED = "[session_persist] saved outbox refused: ";

// Gives an ID in the form an outbox entry must have, 32 lower-case hex digits padded with zeros:
// hex_id(10) is 31 zeros and an "a".
std::string hex_id(int n) {
    // 32 digits and the terminating NUL.
    char buf[33];
    std::snprintf(buf, sizeof buf, "%032x", n);
    return buf;
}

// Builds an envelope that fits its entry: the loader wants envelope_id equal to the entry's ID and
// recipient_id equal to its peer. `first` marks a first message, the kind of envelope a
// "new_session" must come with.
ordered_json envelope_for(const std::string& id, const std::string& peer, bool first,
                          size_t ciphertext_chars = 40) {
    ordered_json e = ordered_json::object();
    e["envelope_id"] = id;
    e["sender_id"] = "bob";
    e["recipient_id"] = peer;
    e["sender_device_id"] = "dev";
    e["recipient_device_id"] = "unknown";
    e["ciphertext"] = std::string(ciphertext_chars, 'A');
    // The header is JSON text held in a string, not a nested object, so its quotes are escaped
    // again when the envelope is dumped.
    e["header"] = R"({"ratchet_header":{"dh_pub":"x","n":0}})";
    e["is_prekey_message"] = first;
    return e;
}

// One entry of each kind: waiting, encrypted, refused, a first message.
OutboxRecords four_entries() {
    OutboxRecords out(4);
    out[0].id = hex_id(1);
    out[0].peer = "zoe";
    // A non-ASCII character, so the round trip covers multi-byte text too.
    out[0].text = "plain \u00e9 text";
    out[1].id = hex_id(2);
    out[1].peer = "zoe";
    out[1].text = "encrypted";
    out[1].set_envelope(envelope_for(out[1].id, "zoe", false));
    out[2].id = hex_id(3);
    out[2].peer = "adam";
    out[2].text = "refused";
    out[2].state = OutboxState::Failed;
    out[2].reason = "recipient's queue is full";
    out[2].set_envelope(envelope_for(out[2].id, "adam", false));
    out[3].id = hex_id(4);
    out[3].peer = "new";
    out[3].text = "first";
    out[3].set_envelope(envelope_for(out[3].id, "new", true));
    // The fixture's states have no conversation with "new"; the session for this peer travels
    // inside the entry itself.
    out[3].new_session = sample_state(1, 0);
    return out;
}

void expect_same(const OutboxRecords& got, const OutboxRecords& want) {
    // Keeps the loop below within both vectors. A failed ASSERT leaves only this helper, so the
    // calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].id, want[i].id);
        EXPECT_EQ(got[i].peer, want[i].peer);
        EXPECT_EQ(got[i].text, want[i].text);
        EXPECT_EQ(got[i].state, want[i].state);
        EXPECT_EQ(got[i].reason, want[i].reason);
        EXPECT_EQ(got[i].envelope, want[i].envelope);
        // Compared apart from the envelope, so a loader that restores one but not the other fails
        // here.
        EXPECT_EQ(got[i].envelope_bytes, want[i].envelope_bytes);
        EXPECT_EQ(got[i].new_session, want[i].new_session);
    }
}

// Fixture with two saved conversations and the means to replace the outbox on disk while the
// states blob stays as saved. The members are public because the lambdas of the hostile cases call
// put_member and put_document from outside the class.
class OutboxStoreTest : public test::StorageTest {
public:
    void SetUp() override {
        // The base goes first, since the paths below are built on its dir.
        StorageTest::SetUp();
        path = dir / "data" / "bob_sessions.json";
        salt = dir / "data" / "bob_sessions_salt.bin";
        states["zoe"] = sample_state(5, 2);
        states["adam"] = sample_state(0, 0);
    }
    // Each call makes a new store on the same two files, so what it reads must come from disk and
    // not from an earlier object.
    SessionStore unlocked() const {
        SessionStore s(path, salt);
        s.unlock(PASS);
        return s;
    }
    // Derives the store's key independently from the passphrase and the salt file. The salt is
    // written by the first unlock, so a store must have been unlocked before this is called.
    Bytes key() const {
        const std::string s = file_text(salt);
        return derive_vault_key(PASS, Bytes(s.begin(), s.end())).first;
    }
    ordered_json outer() const { return ordered_json::parse(file_text(path)); }
    // The file with its "outbox" member replaced by `member`.
    void put_member(const ordered_json& member) const {
        // Version and blob are read back and written again with their values unchanged, so the
        // states must still load afterwards.
        ordered_json o = outer();
        o["outbox"] = member;
        write_file_atomic(path, o.dump());
    }
    // An outbox document encrypted as the store would, beside the current states.
    void put_document(const std::string& plaintext) const {
        // The outbox is authenticated together with a prefix and the first AEAD_NONCE_BYTES of the
        // states blob, which are its nonce. A save takes a fresh nonce, so an outbox opens only
        // beside the blob it was written with.
        const Bytes blob = unb64(outer().at("blob").get<std::string>());
        // The range ends at the length of the prefix, which leaves its terminating NUL out of the
        // associated data.
        Bytes aad(OUTBOX_AAD_PREFIX, OUTBOX_AAD_PREFIX + std::string(OUTBOX_AAD_PREFIX).size());
        aad.insert(aad.end(), blob.begin(), blob.begin() + AEAD_NONCE_BYTES);
        // With the right key and associated data the document decrypts, so a refusal has to come
        // from the checks on its content.
        put_member(b64(aead_encrypt(key(), Bytes(plaintext.begin(), plaintext.end()), aad)));
    }

    fs::path path;
    fs::path salt;
    SessionMap states;
};

TEST_F(OutboxStoreTest, OutboxRoundTripsBesideTheStates) {
    const OutboxRecords saved = four_entries();
    // The empty braces are the first-message history; the outbox is passed by pointer as the third
    // argument.
    unlocked().save(states, {}, &saved);

    std::vector<std::string> keys;
    const ordered_json file = outer();
    for (auto it = file.begin(); it != file.end(); ++it) {
        keys.push_back(it.key());
    }
    // The exact list also shows that the outbox follows the two members that a states-only loader
    // reads.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "blob", "outbox"}));

    SessionStore s = unlocked();
    LoadedOutbox got;
    EXPECT_EQ(stdout_of([&] { got = s.load_outbox(); }), "");
    EXPECT_FALSE(got.error);
    expect_same(got.records, saved);
    // A loader that knows only the states reads them as before.
    EXPECT_EQ(s.load(), states);
}

TEST_F(OutboxStoreTest, FileWithoutOutboxLoadsAnEmptyOneQuietly) {
    const OutboxRecords none;
    unlocked().save(states, {}, &none); // an empty outbox writes no member
    EXPECT_FALSE(outer().contains("outbox"));
    unlocked().save(states); // as a client without an outbox writes it
    SessionStore s = unlocked();
    LoadedOutbox got;
    EXPECT_EQ(stdout_of([&] { got = s.load_outbox(); }), "");
    EXPECT_FALSE(got.error);
    EXPECT_TRUE(got.records.empty());
    EXPECT_EQ(s.load(), states);
}

TEST_F(OutboxStoreTest, QueuedTextsAreNotInTheFile) {
    OutboxRecords saved = four_entries();
    const std::string marker = "meet me at the old mill at nine";
    saved[0].text = marker;
    unlocked().save(states, {}, &saved);
    const std::string bytes = file_text(path);
    EXPECT_EQ(bytes.find(marker), std::string::npos);
    EXPECT_EQ(bytes.find("zoe"), std::string::npos); // nor whom it is for
    // Reading the text back proves that it was saved at all, so its absence above is not due to a
    // dropped entry.
    EXPECT_EQ(unlocked().load_outbox().records[0].text, marker);
}

// An outbox opens only beside the states it was written with: one copied from
// another save would pair texts with states they did not advance.
TEST_F(OutboxStoreTest, OutboxFromAnotherSaveIsRefused) {
    const OutboxRecords saved = four_entries();
    unlocked().save(states, {}, &saved);
    const ordered_json older = outer().at("outbox");
    // Same states, passphrase and salt, but a new nonce in the blob: the member kept from the
    // first save no longer matches its associated data.
    unlocked().save(states, {}, &saved);
    put_member(older);
    SessionStore s = unlocked();
    LoadedOutbox got;
    const std::string out = stdout_of([&] { got = s.load_outbox(); });
    // ASSERT rather than EXPECT, as the lines below dereference the optional.
    ASSERT_TRUE(got.error);
    EXPECT_NE(got.error->find("AEAD decryption failed"), std::string::npos) << *got.error;
    EXPECT_TRUE(got.records.empty());
    EXPECT_EQ(out, REFUSED + *got.error + "\n");
    EXPECT_EQ(s.load(), states);
}

// A hostile outbox member: each is refused as a whole, with a reason naming the
// problem, and the states beside it still load.
struct Hostile {
    const char* name;
    // Alters the saved file through the fixture. It runs after a good save, so the blob and the
    // salt it may read are there.
    std::function<void(const OutboxStoreTest&)> write;
    const char* reason; // a part of the refusal
};
// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes of the struct.
void PrintTo(const Hostile& c, std::ostream* os) {
    *os << c.name;
}

class HostileOutbox : public OutboxStoreTest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileOutbox, IsRefusedWithItsReasonAndTheStatesStillLoad) {
    const OutboxRecords saved = four_entries();
    unlocked().save(states, {}, &saved);
    // The file is good up to this point, so whatever is refused below is the doing of the case.
    GetParam().write(*this);
    SessionStore s = unlocked();
    LoadedOutbox got;
    const std::string out = stdout_of([&] { got = s.load_outbox(); });
    ASSERT_TRUE(got.error);
    // Only a part of the text is matched, as the message may also say which entry was at fault.
    EXPECT_NE(got.error->find(GetParam().reason), std::string::npos) << *got.error;
    EXPECT_TRUE(got.records.empty());
    EXPECT_EQ(out, REFUSED + *got.error + "\n");
    EXPECT_EQ(s.load(), states);
}

// An outbox document holding `entries` (JSON text of the array).
std::function<void(const OutboxStoreTest&)> doc(std::string entries) {
    // Captures `entries` by value: the returned function runs later, when the test does, long
    // after the parameter is gone.
    return [entries](const OutboxStoreTest& t) {
        t.put_document(R"({"version":1,"entries":)" + entries + "}");
    };
}

// One entry built from a good one with `change` applied.
std::function<void(const OutboxStoreTest&)> entry(std::function<void(ordered_json&)> change) {
    return [change](const OutboxStoreTest& t) {
        OutboxRecords one = four_entries();
        // This entry has an envelope, a first-message flag and a new session, so one base serves
        // changes to any of them.
        ordered_json e = outbox_to_json(one)["entries"][3]; // the first message
        change(e);
        t.put_document(R"({"version":1,"entries":[)" + e.dump() + "]}");
    };
}

// Makes `n` pending entries without envelope or session, for the two size limits. One case has
// 1001 entries of one byte. The other has 8388608 / 65536 + 1 = 129 entries of 65536 bytes each,
// which keeps within the limits on entries and on a single text and exceeds only the total.
std::string many_entries(size_t n, size_t text_bytes) {
    ordered_json entries = ordered_json::array();
    for (size_t i = 0; i < n; ++i) {
        // IDs count up from zero and stay distinct, so the duplicate check cannot be what refuses
        // the list.
        entries.push_back({{"id", hex_id(static_cast<int>(i))},
                           {"peer", "p"},
                           {"text", std::string(text_bytes, 'x')},
                           {"state", "pending"}});
    }
    return entries.dump();
}

// The cases go from the outside in: the member itself, its decryption, the JSON document, the
// limits on the whole list, and last the fields of a single entry. A new check in the loader
// should get its case here with the part of the reason that names it.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileOutbox,
    ::testing::Values(
        Hostile{"MemberNotAString", [](const OutboxStoreTest& t) { t.put_member(5); },
                "\"outbox\" is not a string"},
        Hostile{"MemberNotBase64", [](const OutboxStoreTest& t) { t.put_member("#\u00e9#"); },
                "base64"},
        Hostile{"MemberUnderAnotherKey",
                [](const OutboxStoreTest& t) {
                    // The base64 is good and the ciphertext is long enough, so decoding passes and
                    // the authentication tag has to refuse it.
                    t.put_member(b64(aead_encrypt(random_bytes(32), Bytes(50, 1))));
                },
                "AEAD decryption failed"},
        Hostile{"NotJson", [](const OutboxStoreTest& t) { t.put_document("{\"version\":1,"); },
                "malformed JSON"},
        Hostile{"TooDeep", [](const OutboxStoreTest& t) { t.put_document(std::string(100, '[')); },
                "nested deeper"},
        Hostile{"NotAnObject", [](const OutboxStoreTest& t) { t.put_document("[]"); },
                "not a JSON object"},
        Hostile{"OtherVersion",
                [](const OutboxStoreTest& t) { t.put_document(R"({"version":2,"entries":[]})"); },
                "unknown version"},
        Hostile{"NoEntries", [](const OutboxStoreTest& t) { t.put_document(R"({"version":1})"); },
                "no \"entries\" array"},
        Hostile{"TooManyEntries", doc(many_entries(MAX_OUTBOX_ENTRIES + 1, 1)),
                "more than 1000 entries"},
        Hostile{
            "TooManyBytes",
            doc(many_entries(MAX_OUTBOX_BYTES / MAX_OUTBOX_TEXT_BYTES + 1, MAX_OUTBOX_TEXT_BYTES)),
            "larger than 8388608 bytes"},
        Hostile{"EntryNotAnObject", doc("[7]"), "outbox entry 0 is not a JSON object"},
        Hostile{"IdNotHex", entry([](ordered_json& e) { e["id"] = "../../etc/passwd"; }),
                "\"id\" is not 32 lower-case hex digits"},
        Hostile{"IdTwice",
                doc(R"([{"id":")" + hex_id(1) +
                    R"(","peer":"p","text":"a","state":)"
                    R"("pending"},{"id":")" +
                    hex_id(1) + R"(","peer":"p","text":"b","state":"pending"}])"),
                "outbox entry 1: its ID is used twice"},
        Hostile{"NoPeer", entry([](ordered_json& e) { e.erase("peer"); }), "lacks \"peer\""},
        Hostile{"EmptyPeer", entry([](ordered_json& e) { e["peer"] = ""; }), "\"peer\" is empty"},
        Hostile{"TextNotAString", entry([](ordered_json& e) { e["text"] = 5; }),
                "\"text\" is not a string"},
        Hostile{"TextTooLong", entry([](ordered_json& e) {
                    // 65537 bytes, one more than allowed.
                    e["text"] = std::string(MAX_OUTBOX_TEXT_BYTES + 1, 'x');
                }),
                "\"text\" is longer than 65536 bytes"},
        Hostile{"UnknownState", entry([](ordered_json& e) { e["state"] = "sent"; }),
                "unknown state \"sent\""},
        Hostile{"EnvelopeNotAnObject", entry([](ordered_json& e) { e["envelope"] = "x"; }),
                "\"envelope\" is not a JSON object"},
        Hostile{"EnvelopeOfAnotherEntry",
                entry([](ordered_json& e) { e["envelope"]["envelope_id"] = hex_id(99); }),
                "its ID is not the entry's"},
        Hostile{"EnvelopeForAnotherPeer",
                entry([](ordered_json& e) { e["envelope"]["recipient_id"] = "mallory"; }),
                "addressed to another peer"},
        Hostile{"EnvelopeTooLarge", entry([](ordered_json& e) {
                    // The ciphertext alone fills the whole allowance, so the other members push
                    // the envelope over it.
                    e["envelope"]["ciphertext"] = std::string(MAX_OUTBOX_ENVELOPE_BYTES, 'A');
                }),
                "\"envelope\" is larger than 98304 bytes"},
        Hostile{"SessionWithoutFirstMessage",
                entry([](ordered_json& e) { e["envelope"]["is_prekey_message"] = false; }),
                "\"new_session\" without a first-message envelope"},
        Hostile{"BrokenSession", entry([](ordered_json& e) { e["new_session"].erase("root_key"); }),
                "\"new_session\":"}));

TEST(OutboxRecordTest, ReasonsAreClippedAtACharacterAndLoseControlCharacters) {
    // The accented letter takes two bytes in UTF-8. The first would be the last byte allowed and
    // the second one too many, so a cut at the byte limit would leave half a character; the whole
    // letter has to go, and the result is one byte shorter than the limit.
    const std::string long_reason = std::string(MAX_OUTBOX_REASON_BYTES - 1, 'r') + "\u00e9tc";
    const std::string clipped = clip_reason(long_reason);
    EXPECT_EQ(clipped, std::string(MAX_OUTBOX_REASON_BYTES - 1, 'r'));
    // Each control character becomes one space, DEL (0x7f) included, so the clipped text cannot
    // break the one-line message it is printed in.
    EXPECT_EQ(clip_reason("line\nbreak\x7f"), "line break ");
}

} // namespace
} // namespace vesparo
