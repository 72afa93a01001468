// The wire messages: exact frames the client writes, and what it reads back.
#include <string>

#include <gtest/gtest.h>

#include "messages.h"
#include "relay_auth.h"
#include "wire_frame.h"

namespace vesparo {
namespace {

// Builds the smallest header the reader accepts: a string "dh_pub" and a non-negative integer "n",
// with no other member. The insertion order shows up in the exact header strings compared below.
Json ratchet_header(int n) {
    Json h = Json::object();
    h["dh_pub"] = "DH";
    h["n"] = n;
    return h;
}

// The common starting point of the envelope tests. It sets neither x3dh_init nor a group, so as it
// stands it makes a later, non-prekey message; tests add or clear single fields to get the other
// forms.
OutgoingEnvelope envelope_to_bob() {
    OutgoingEnvelope e;
    e.sender_id = "alice";
    e.recipient_id = "bob";
    e.sender_device_id = "dev-a";
    e.ciphertext = "Q1Q=";
    e.ratchet_header = ratchet_header(3);
    return e;
}

TEST(MessagesTest, FrameIsOneAsciiLineWithEscapes) {
    // Covers the escapes that keep a frame ASCII and on one line. U+1F600 lies above U+FFFF and
    // needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits give d83d and lower
    // ten bits de00. The raw line break becomes \n, so it can't end the frame early.
    Json m = make_search_users("caf\xc3\xa9 \xf0\x9f\x98\x80\n\"x\"");
    EXPECT_EQ(encode_frame(m),
              R"({"type":"search_users","query":"caf\u00e9 \ud83d\ude00\n\"x\""})");
    // The byte 0xff occurs nowhere in valid UTF-8, so encoding must throw rather than replace or
    // drop it.
    EXPECT_THROW(encode_frame(make_ack("bad \xff utf-8")), Error);
}

// One builder call with the exact text it must encode to. Comparing text rather than parsed JSON
// makes key order and spacing part of the check.
struct BuilderCase {
    const char* name;
    Json message;
    std::string frame;
};

// The builders must fix the order themselves, whatever order their input has, and must leave out
// input keys that don't belong to the message, as "created_at" shows here.
TEST(MessagesTest, BuildersWriteKeysInWireOrder) {
    Json registration = Json::object();
    // Given out of order and with an extra key: the wire order is fixed.
    registration["one_time_prekeys"] = Json::array();
    registration["signed_prekey_sig"] = "SIG";
    registration["signed_prekey"] = "SPK";
    registration["identity_ed25519_pubkey"] = "ED";
    registration["identity_pubkey"] = "IK";
    registration["created_at"] = 5;

    // Two rows hide a rule. An empty bio is a value and is written, while the absent second
    // argument leaves no key at all. The signature of 64 bytes of 0xff is 21 groups of three
    // bytes, giving 84 slashes, plus one last byte that encodes as "/w==": 85 slashes and "w==" in
    // all.
    const BuilderCase cases[] = {
        {"hello", make_hello("alice", false),
         R"({"type":"hello","user_id":"alice","is_anonymous":false})"},
        {"register", make_register("alice", registration),
         R"({"type":"register","user_id":"alice","identity_pubkey":"IK",)"
         R"("identity_ed25519_pubkey":"ED","signed_prekey":"SPK","signed_prekey_sig":"SIG",)"
         R"("one_time_prekeys":[]})"},
        {"rtc ice", make_rtc_signal("ice_candidate", "bob", "alice", "c"),
         R"({"type":"rtc_ice_candidate","to_user":"bob","from_user":"alice","payload":"c"})"},
        {"update_profile empty bio", make_update_profile(std::string(), std::nullopt),
         R"({"type":"update_profile","bio":""})"},
        {"get_profile", make_get_profile(), R"({"type":"get_profile"})"},
        {"send_message", make_send_message(Json::object({{"k", 1}})),
         R"({"type":"send_message","envelope":{"k":1}})"},
        {"auth_response", make_auth_response(Bytes(64, 0xff)),
         R"({"type":"auth_response","signature":")" + std::string(85, '/') + "w==\"}"},
    };
    for (const BuilderCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_frame(c.message), c.frame);
    }
}

// Tries two kinds of bad record: first one with only a single key, then one with all five keys
// present but the last of the wrong type. A check for presence alone would let the second through.
TEST(MessagesTest, RegisterRefusesIncompleteRecord) {
    Json registration = Json::object();
    registration["identity_pubkey"] = "IK";
    EXPECT_THROW(make_register("alice", registration), Error);
    registration["identity_ed25519_pubkey"] = "ED";
    registration["signed_prekey"] = "SPK";
    registration["signed_prekey_sig"] = "SIG";
    registration["one_time_prekeys"] = "not an array";
    EXPECT_THROW(make_register("alice", registration), Error);
}

// A one-time prekey as the bundle gave it, and how it must look in the frame. The expected text
// carries backslashes because the header is JSON stored as a string inside JSON, so its quotes are
// escaped once more.
struct PrekeyCase {
    const char* name;
    std::optional<std::string> otk;
    std::string written;
};

// Absent and empty one-time prekeys must stay distinct when written, null against "", even though
// the reader treats them as the same.
TEST(MessagesTest, FirstMessageEnvelopeCarriesX3dhInitExactly) {
    const PrekeyCase cases[] = {
        {"bundle without one-time prekey", std::nullopt, "null"},
        {"bundle with empty one-time prekey", std::string(), R"(\"\")"},
        {"bundle with one-time prekey", std::string("OTK="), R"(\"OTK=\")"},
    };
    for (const PrekeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        OutgoingEnvelope e = envelope_to_bob();
        // The last member, "dev-b", appears twice in the result: as "peer_device_id" inside the
        // header and as the envelope's own "recipient_device_id", which OutgoingEnvelope is not
        // given separately here.
        e.x3dh_init = X3dhInit{"EK", "IKA", c.otk, "dev-b"};
        // A fixed id is passed so that the whole frame can be compared; the other envelope tests
        // leave this argument out.
        const Json j = make_envelope(e, "00112233445566778899aabbccddeeff");
        EXPECT_EQ(
            encode_frame(j),
            R"({"envelope_id":"00112233445566778899aabbccddeeff","sender_id":"alice",)"
            R"("recipient_id":"bob","sender_device_id":"dev-a","recipient_device_id":"dev-b",)"
            R"("ciphertext":"Q1Q=","header":"{\"ratchet_header\":{\"dh_pub\":\"DH\",\"n\":3},)"
            R"(\"x3dh_init\":{\"x3dh_ephemeral_pub\":\"EK\",\"sender_identity_pub\":\"IKA\",)"
            R"(\"one_time_prekey_used\":)" +
                c.written + R"(,\"peer_device_id\":\"dev-b\"}}","is_prekey_message":true})");

        // The receiver reads "no one-time prekey" for null and empty alike.
        const EnvelopeHeader h = read_envelope_header(read_envelope(j).header);
        // Stops this test before the dereferences below if the header came back without its x3dh
        // part.
        ASSERT_TRUE(h.x3dh_init.has_value());
        EXPECT_EQ(h.x3dh_init->one_time_prekey_used,
                  c.otk && !c.otk->empty() ? c.otk : std::nullopt);
        EXPECT_EQ(h.x3dh_init->x3dh_ephemeral_pub, "EK");
        EXPECT_EQ(h.x3dh_init->sender_identity_pub, "IKA");
        EXPECT_EQ(h.ratchet_header, ratchet_header(3));
    }
}

TEST(MessagesTest, LaterEnvelopesHaveNoX3dhInit) {
    OutgoingEnvelope e = envelope_to_bob();
    // An empty sender device is written as "unknown". The recipient device is "unknown" too,
    // because without x3dh_init there is no peer device to take it from.
    e.sender_device_id.clear();
    const Json j = make_envelope(e);
    EXPECT_EQ(j.at("sender_device_id"), "unknown");
    EXPECT_EQ(j.at("recipient_device_id"), "unknown");
    EXPECT_EQ(j.at("is_prekey_message"), false);
    // The x3dh_init member is left out altogether, not written as null, and is_prekey_message
    // turns false along with it.
    EXPECT_EQ(j.at("header"), R"({"ratchet_header":{"dh_pub":"DH","n":3}})");
    const Envelope back = read_envelope(j);
    EXPECT_FALSE(back.is_prekey_message);
    EXPECT_FALSE(read_envelope_header(back.header).x3dh_init.has_value());
}

// Checks the form without hyphens: 32 lowercase hex digits. Digit 12 holds the version, 4. The top
// two bits of digit 16 are the variant, binary 10, which leaves only 8, 9, a or b.
TEST(MessagesTest, EnvelopeIdsAreFreshVersion4Uuids) {
    const std::string a = new_envelope_id();
    const std::string b = new_envelope_id();
    EXPECT_NE(a, b);
    // Has to be an ASSERT, since the checks below index positions 12 and 16.
    ASSERT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_EQ(a[12], '4');
    EXPECT_NE(std::string("89ab").find(a[16]), std::string::npos) << a;
}

TEST(MessagesTest, EnvelopeReaderDefaultsAndRequiredKeys) {
    // Just the four required keys. Everything else may be missing and takes a default, such as
    // false for is_prekey_message and an empty recipient.
    Json j = Json::parse(R"({"envelope_id":"e","sender_id":"s","ciphertext":"c","header":"{}"})");
    const Envelope e = read_envelope(j);
    EXPECT_FALSE(e.is_prekey_message);
    EXPECT_EQ(e.recipient_id, "");
    // Reading happens in two stages: read_envelope takes the header as plain text, so "{}" passes
    // there and fails only when the header itself is read.
    EXPECT_THROW(read_envelope_header(e.header), Error); // no "ratchet_header"
    EXPECT_THROW(read_envelope_header("not json"), Error);
    for (const char* key : {"envelope_id", "sender_id", "ciphertext", "header"}) {
        SCOPED_TRACE(key);
        // A fresh copy for each key, so that exactly one is missing each time.
        Json missing = j;
        missing.erase(key);
        EXPECT_THROW(read_envelope(missing), Error);
    }
    Json incoming = Json::object({{"type", "incoming_message"}, {"envelope", j}});
    EXPECT_EQ(read_incoming_message(incoming).envelope_id, "e");
    EXPECT_THROW(read_incoming_message(Json::object({{"type", "incoming_message"}})), Error);
}

TEST(MessagesTest, EnvelopeHeaderRefusesAnythingButAPlainRatchetHeader) {
    // The brackets balance, so this is well-formed JSON, 80,000 levels deep. Reading it has to end
    // in an Error, not in an exhausted stack.
    const std::string deep = std::string(80'000, '[') + std::string(80'000, ']');
    // Each text departs from the one accepted shape: too deep, an extra member, a missing one, a
    // wrong type, or a negative or fractional "n". An extra member is refused even when both
    // required ones are right.
    const std::string refused[] = {
        R"({"ratchet_header":{"dh_pub":"DH","n":1,"x":)" + deep + "}}",
        R"({"ratchet_header":{"dh_pub":"DH","n":1},"x3dh_init":)" + deep + "}",
        R"({"ratchet_header":{"dh_pub":"DH","n":1,"extra":0}})",
        R"({"ratchet_header":{"dh_pub":"DH"}})",
        R"({"ratchet_header":{"n":1,"other":"DH"}})",
        R"({"ratchet_header":{"dh_pub":7,"n":1}})",
        R"({"ratchet_header":{"dh_pub":"DH","n":-1}})",
        R"({"ratchet_header":{"dh_pub":"DH","n":1.5}})",
        R"({"ratchet_header":{"dh_pub":"DH","n":"1"}})",
        R"({"ratchet_header":[]})",
        R"({"ratchet_header":{"dh_pub":"DH","n":1},"x3dh_init":7})",
    };
    for (const std::string& text : refused) {
        // Shortened because the deep texts run to more than 160,000 characters, which would swamp
        // a failure report.
        SCOPED_TRACE(text.substr(0, 80));
        EXPECT_THROW(read_envelope_header(text), Error);
    }
    // The strictness covers the ratchet header only. Its two keys may come in either order, 0 is
    // the lowest valid "n", and an unknown member beside it, here "later", is ignored.
    const EnvelopeHeader ok =
        read_envelope_header(R"({"ratchet_header":{"n":0,"dh_pub":"DH"},"later":[1]})");
    EXPECT_EQ(ok.ratchet_header.at("n"), 0);
}

TEST(MessagesTest, GroupHeaderMembersFollowTheRatchetHeader) {
    OutgoingEnvelope e = envelope_to_bob();
    // The group id and its tag are written after the ratchet header, as two flat members rather
    // than a nested object.
    e.group = HeaderGroup{"17", "VEFH"};
    const Json j = make_envelope(e);
    EXPECT_EQ(j.at("header"),
              R"({"ratchet_header":{"dh_pub":"DH","n":3},"group_id":"17","group_id_tag":"VEFH"})");
    const EnvelopeHeader h = read_envelope_header(read_envelope(j).header);
    ASSERT_TRUE(h.group.has_value());
    EXPECT_EQ(h.group->group_id, "17");
    EXPECT_EQ(h.group->tag, "VEFH");
    EXPECT_EQ(h.ratchet_header, ratchet_header(3));

    // One byte over the limit, so this fails if the bound is off by one on the lenient side.
    const std::string too_long(MAX_HEADER_GROUP_ID_BYTES + 1, '1');
    // The id and the tag come as a pair: an id without a tag is refused, and so is an id that is a
    // number, empty or too long, or a tag of 100 characters.
    const std::string refused[] = {
        R"({"ratchet_header":{"dh_pub":"DH","n":1},"group_id":"17"})",
        R"({"ratchet_header":{"dh_pub":"DH","n":1},"group_id":17,"group_id_tag":"VEFH"})",
        R"({"ratchet_header":{"dh_pub":"DH","n":1},"group_id":"","group_id_tag":"VEFH"})",
        R"({"ratchet_header":{"dh_pub":"DH","n":1},"group_id":")" + too_long +
            R"(","group_id_tag":"VEFH"})",
        R"({"ratchet_header":{"dh_pub":"DH","n":1},"group_id":"1","group_id_tag":")" +
            std::string(100, 'A') + R"("})",
    };
    for (const std::string& text : refused) {
        // A longer cut than in the test above, as these texts share a long beginning and differ
        // only after it.
        SCOPED_TRACE(text.substr(0, 100));
        EXPECT_THROW(read_envelope_header(text), Error);
    }
    // A null group_id means no group and needs no tag, unlike the lone "17" above, which is an
    // error.
    EXPECT_FALSE(read_envelope_header(R"({"ratchet_header":{"dh_pub":"DH","n":1},"group_id":null})")
                     .group.has_value());
}

// A group id may be a JSON number or a string. The readers keep the type they were given, so 17
// stays a number, while group_id_text gives the text form that make_leave_group takes.
TEST(MessagesTest, LeavingAGroup) {
    EXPECT_EQ(encode_frame(make_leave_group("17")), R"({"type":"leave_group","group_id":"17"})");
    EXPECT_EQ(group_id_text(Json(17)), "17");
    EXPECT_EQ(group_id_text(Json("g-1")), "g-1");
    const GroupMemberLeft left = read_group_member_left(
        Json::parse(R"({"type":"group_member_left","group_id":17,"user_id":"bob"})"));
    EXPECT_EQ(left.group_id, Json(17));
    EXPECT_EQ(left.user_id, "bob");
    EXPECT_EQ(read_group_left(Json::parse(R"({"type":"group_left","group_id":17})")), Json(17));
    EXPECT_THROW(read_group_left(Json::parse(R"({"type":"group_left"})")), Error);
}

// Each refusal must carry both a kind for code to branch on and an exact reason text. A missing
// type and one that isn't a string count as the same kind.
TEST(MessagesTest, FrameReaderSaysWhyItRefused) {
    struct Case {
        std::string text;
        FrameError::Kind kind;
        const char* reason;
    };
    // In the depth case the outer object is level 1 and the 40 arrays bring it to 41, over the
    // limit of 32. The brackets balance, so the depth is the only thing wrong with that text.
    const Case cases[] = {
        {"{", FrameError::Kind::Malformed, "malformed JSON"},
        {R"({"type":"ack","x":)" + std::string(40, '[') + std::string(40, ']') + "}",
         FrameError::Kind::TooDeep, "JSON nested deeper than 32 levels"},
        {"[1]", FrameError::Kind::NotObject, "a message must be a JSON object"},
        {R"({"type":5})", FrameError::Kind::NoType, "missing or non-string \"type\""},
        {R"({"kind":"ack"})", FrameError::Kind::NoType, "missing or non-string \"type\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        try {
            parse_frame(c.text);
            // Reached only if parse_frame returned normally. Without it, a text that was wrongly
            // accepted would pass the test in silence.
            ADD_FAILURE() << "accepted";
        } catch (const FrameError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_STREQ(e.what(), c.reason);
        }
    }
    // The type is lifted out for dispatch, while message still gives access to the other members.
    const Frame f = parse_frame(R"({"type":"ack","envelope_id":"e"})");
    EXPECT_EQ(f.type, "ack");
    EXPECT_EQ(f.message.at("envelope_id"), "e");
}

TEST(MessagesTest, PrekeyBundleOneTimePrekeyVariants) {
    // Left without its closing brace so that each variant can append its own one-time prekey
    // before closing the object.
    const std::string base =
        R"({"user_id":"bob","device_id":"d","identity_pubkey":"I","identity_ed25519_pubkey":"E",)"
        R"("signed_prekey":"S","signed_prekey_sig":"G")";
    const PrekeyBundle absent = read_prekey_bundle(Json::parse(base + "}"));
    EXPECT_EQ(absent.one_time_prekey, std::nullopt);
    EXPECT_FALSE(absent.has_one_time_prekey());
    const PrekeyBundle null = read_prekey_bundle(Json::parse(base + R"(,"one_time_prekey":null})"));
    EXPECT_EQ(null.one_time_prekey, std::nullopt);
    const PrekeyBundle empty = read_prekey_bundle(Json::parse(base + R"(,"one_time_prekey":""})"));
    // The empty string is kept rather than turned into nullopt, because a first message has to
    // write back "" or null as the bundle had it. Code that only asks whether there is a key
    // should use has_one_time_prekey, which is false for both.
    EXPECT_EQ(empty.one_time_prekey, std::string());
    EXPECT_FALSE(empty.has_one_time_prekey());
    const PrekeyBundle has = read_prekey_bundle(Json::parse(base + R"(,"one_time_prekey":"O"})"));
    EXPECT_TRUE(has.has_one_time_prekey());
    EXPECT_EQ(has.user_id, "bob");
    EXPECT_EQ(has.signed_prekey_sig, "G");

    // The two braces close the bundle and then the message around it.
    const Json msg = Json::parse(R"({"type":"prekey_bundle","bundle":)" + base + "}}");
    EXPECT_EQ(read_prekey_bundle_message(msg).device_id, "d");
    EXPECT_THROW(read_prekey_bundle(Json::parse(R"({"user_id":"bob"})")), Error);
}

// The same kind of user record is read from four messages, and the rules differ: which members are
// read, and where the online flag comes from, depend on the message.
TEST(MessagesTest, UserSummariesDefaults) {
    const Json results = Json::parse(
        R"({"type":"search_results","results":[{"id":"bob","avatar_id":"cat","online":true}]})");
    const auto found = read_search_results(results);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, "bob");
    EXPECT_EQ(found[0].avatar_id, "cat");
    EXPECT_FALSE(found[0].online); // not read in results
    EXPECT_THROW(read_search_results(Json::parse(R"({"results":[{"id":"bob"}]})")), Error);

    const auto contacts = read_contacts_list(Json::parse(
        R"({"type":"contacts_list","contacts":[{"id":"a"},{"id":"b","bio":"hi","online":true,)"
        R"("avatar_id":"fox"}]})"));
    ASSERT_EQ(contacts.size(), 2u);
    // The first contact has only an id, so it shows the defaults: avatar "default", empty bio,
    // offline. The second sets all of them.
    EXPECT_EQ(contacts[0].avatar_id, "default");
    EXPECT_EQ(contacts[0].bio, "");
    EXPECT_FALSE(contacts[0].online);
    EXPECT_EQ(contacts[1].bio, "hi");
    EXPECT_TRUE(contacts[1].online);
    EXPECT_EQ(contacts[1].avatar_id, "fox");

    const ContactAdded added = read_contact_added(Json::parse(
        R"({"type":"contact_added","contact":{"id":"c","online":false},"online":true})"));
    // Two online flags disagree here: false inside the contact, true beside it. The outer one is
    // what ContactAdded reports.
    EXPECT_EQ(added.contact.id, "c");
    EXPECT_TRUE(added.online);
    EXPECT_EQ(added.contact.avatar_id, "default");

    const UserSummary own = read_profile(Json::parse(
        R"({"type":"profile","profile":{"id":"me","avatar_id":"red_fox","bio":"caf\u00e9"}})"));
    EXPECT_EQ(own.id, "me");
    EXPECT_EQ(own.avatar_id, "red_fox");
    EXPECT_EQ(own.bio, "caf\xc3\xa9");
    EXPECT_EQ(read_profile(Json::parse(R"({"type":"profile","profile":{"id":"me"}})")).avatar_id,
              "default");
    // Covers no profile, a profile that isn't an object, one without an id, and a bio of the wrong
    // type. A bio may be missing, as just above, but if present it must be a string.
    for (const char* bad : {R"({"type":"profile"})", R"({"type":"profile","profile":"me"})",
                            R"({"type":"profile","profile":{"bio":"x"}})",
                            R"({"type":"profile","profile":{"id":"me","bio":7}})"}) {
        EXPECT_THROW(read_profile(Json::parse(bad)), Error) << bad;
    }
}

TEST(MessagesTest, GroupRecords) {
    const GroupRecord created = read_group_created(Json::parse(
        R"({"type":"group_created","group":{"id":7,"name":"G","invite_token":"T","members":["x"]}})"));
    // Ids are compared as Json, not as text, so a reader that turned 7 into "7" would fail.
    EXPECT_EQ(created.id, Json(7));
    EXPECT_TRUE(created.members.empty()); // members are read in "groups_list" only

    const auto groups = read_groups_list(
        Json::parse(R"({"type":"groups_list","groups":[{"id":"g1","name":"A","invite_token":"t1"},)"
                    R"({"id":"g2","name":"B","invite_token":"t2","members":["u","v"]}]})"));
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].id, Json("g1"));
    // A group without "members" reads as an empty list, not as an error.
    EXPECT_TRUE(groups[0].members.empty());
    EXPECT_EQ(groups[1].members, (std::vector<std::string>{"u", "v"}));

    // Here the members stand beside the group object, not inside it, and are returned beside it
    // too.
    const GroupJoined joined = read_group_joined(Json::parse(
        R"({"type":"group_joined","group":{"id":"g","name":"N","invite_token":"t"},"members":["a","b"]})"));
    EXPECT_EQ(joined.group.invite_token, "t");
    EXPECT_EQ(joined.members.size(), 2u);

    const GroupMemberJoined member = read_group_member_joined(
        Json::parse(R"({"type":"group_member_joined","group_id":12,"user_id":"z"})"));
    EXPECT_EQ(member.group_id, Json(12));
    EXPECT_EQ(member.user_id, "z");
    // The id key is present but null, which is refused: only a usable id will do.
    EXPECT_THROW(
        read_group_created(Json::parse(R"({"group":{"id":null,"name":"N","invite_token":"t"}})")),
        Error);
}

TEST(MessagesTest, CallSignalsErrorsAndPresence) {
    // Pairs each wire type with the kind the reader reports. It isn't simply the type without
    // "rtc_": "rtc_ice_candidate" reads as "ice", although make_rtc_signal takes "ice_candidate".
    const char* types[][2] = {{"rtc_offer", "offer"},
                              {"rtc_answer", "answer"},
                              {"rtc_ice_candidate", "ice"},
                              {"rtc_hangup", "hangup"}};
    for (const auto& t : types) {
        Json m = Json::object({{"type", t[0]}, {"from_user", "bob"}, {"payload", "p"}});
        const RtcSignal s = read_rtc_signal(m);
        EXPECT_EQ(s.kind, t[1]);
        EXPECT_EQ(s.from_user, "bob");
        EXPECT_EQ(s.payload, "p");
    }
    // The reason is optional and has a fallback text; the device id of "registered", checked
    // below, has none and must be a string.
    EXPECT_EQ(read_error_reason(Json::parse(R"({"type":"error"})")), "unknown error");
    EXPECT_EQ(read_error_reason(Json::parse(R"({"type":"error","reason":"no such user"})")),
              "no such user");
    EXPECT_EQ(read_registered(Json::parse(R"({"type":"registered","device_id":"d1"})")), "d1");
    EXPECT_EQ(read_presence(Json::parse(R"({"type":"presence_offline","user_id":"u"})")), "u");
    EXPECT_THROW(read_registered(Json::parse(R"({"type":"registered","device_id":5})")), Error);
}

TEST(MessagesTest, AuthChallengeAndSignedBytes) {
    Bytes nonce(32);
    // The bytes run from 0 to 31, all different, so a reordered, shifted or shortened nonce can't
    // compare equal.
    for (size_t i = 0; i < nonce.size(); ++i)
        nonce[i] = uint8_t(i);
    const Json challenge = Json::object({{"type", "auth_challenge"}, {"nonce", b64(nonce)}});
    EXPECT_EQ(read_auth_challenge(challenge), nonce);
    // Four base64 characters carry just 3 bytes. The text decodes well, so it is the length, not
    // 32, that makes it fail.
    EXPECT_THROW(read_auth_challenge(Json::object({{"type", "auth_challenge"}, {"nonce", "AAAA"}})),
                 Error);

    // The signed bytes are the label, one zero byte, the raw nonce and the user id in UTF-8, with
    // no length fields. For this id that makes 21 + 1 + 32 + 3 = 57 bytes.
    const Bytes message = relay_auth_message(nonce, "b\xc3\xb6");
    std::string expected = "vesparo-relay-auth-v1";
    // Added on its own, since a zero byte inside a C string literal would end the text there.
    expected.push_back('\0');
    expected.append(nonce.begin(), nonce.end());
    expected += "b\xc3\xb6";
    EXPECT_EQ(std::string(message.begin(), message.end()), expected);
    // One byte short: the fixed nonce length is what marks where the user id begins.
    EXPECT_THROW(relay_auth_message(Bytes(31), "u"), Error);

    const auto [seed, pub] = generate_ed25519_keypair();
    // Ties the two functions together: the signature must verify over exactly the bytes that
    // relay_auth_message built. Signer and verifier would otherwise disagree without either one
    // failing alone.
    EXPECT_TRUE(verify(pub, message, sign_relay_auth(seed, nonce, "b\xc3\xb6")));
}

TEST(TurnCredentialsMessage, ReadsWhatTheRelayBuildsAndRefusesAnythingOutOfBounds) {
    EXPECT_EQ(encode_frame(make_turn_credentials_request()), R"({"type":"turn_credentials"})");
    // A valid set of credentials, whose frame is the base for all the refused cases below. It has
    // both schemes, turn and turns, and a url with a transport query.
    const TurnCredentials good{{"turn:127.0.0.1:3479", "turns:turn.example.org:5349?transport=tcp"},
                               "1800000000:alice",
                               "bWFjIG9mIHRoZSB1c2VybmFtZQ==",
                               43200};
    const Json frame = make_turn_credentials(good);
    // Builder and reader must agree on every member, as the whole struct is compared after the
    // round trip.
    EXPECT_EQ(read_turn_credentials(frame), good);
    // No servers: nothing else is needed.
    EXPECT_EQ(read_turn_credentials(Json{{"type", "turn_credentials"}, {"urls", Json::array()}}),
              TurnCredentials{});

    // Replaces one member of the valid frame. A null value means that the member is removed
    // instead.
    struct Case {
        const char* name;
        const char* key;
        Json value;
    };
    // Each row spoils a single member, so nothing else in the frame can cause the refusal. Eight
    // days are 691,200 seconds, above the week's 604,800. The last ttl is 2^64 - 1, which a plain
    // cast to a signed 64-bit integer would turn into -1, so its range has to be checked before
    // conversion.
    const std::vector<Case> refused = {
        {"urls not an array", "urls", "turn:127.0.0.1:3479"},
        {"too many urls", "urls", Json(std::vector<std::string>(9, "turn:127.0.0.1:3479"))},
        {"a url that is not a string", "urls", Json::array({42})},
        {"a STUN url", "urls", Json::array({"stun:127.0.0.1:3478"})},
        {"a url with a user part", "urls", Json::array({"turn:u:p@127.0.0.1:3478"})},
        {"a url with a space", "urls", Json::array({"turn:127.0.0.1 :3478"})},
        {"a url too long", "urls", Json::array({"turn:" + std::string(300, 'a')})},
        {"an empty host", "urls", Json::array({"turn:"})},
        {"no username", "username", nullptr},
        {"empty username", "username", ""},
        {"username too long", "username", std::string(600, 'u')},
        {"control character in the username", "username", "1800000000:a\nb"},
        {"credential not a string", "credential", 5},
        {"credential too long", "credential", std::string(300, 'c')},
        {"ttl not an integer", "ttl", 1.5},
        {"ttl zero", "ttl", 0},
        {"ttl negative", "ttl", -1},
        {"ttl beyond a week", "ttl", int64_t{8} * 24 * 3600},
        {"ttl beyond 64 bits", "ttl", uint64_t{18446744073709551615u}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // Starts again from the valid frame each time, so that earlier faults don't pile up.
        Json bad = frame;
        // Removing the key tests a missing member; assigning the null would have tested a null
        // one.
        if (c.value.is_null()) {
            bad.erase(c.key);
        } else {
            bad[c.key] = c.value;
        }
        EXPECT_THROW(read_turn_credentials(bad), Error);
    }
}

} // namespace
} // namespace vesparo
