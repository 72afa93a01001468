#pragma once
// The relay wire protocol: builders for every client -> relay message, readers
// for every relay -> client message, and the records they carry. Builders give
// ordered JSON whose key order is the wire order; encode_frame turns one into
// the single ASCII line that goes out as a text frame.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"
#include "sodium_wrapper.h"
#include "turn_messages.h"

namespace vesparo {

using Json = nlohmann::ordered_json;

// One line of JSON, every character outside ASCII written as a \u escape
// (a surrogate pair beyond U+FFFF). Throws Error on text that is not UTF-8.
std::string encode_frame(const Json& message);

// ---- Records -------------------------------------------------------------

// The first-message key-agreement parameters inside an envelope header.
struct X3dhInit {
    std::string x3dh_ephemeral_pub;
    std::string sender_identity_pub;
    // Written exactly as the peer's bundle carried its "one_time_prekey": the
    // Base64 text, the empty text, or nullopt (sent as null). Read back as
    // nullopt whenever no one-time prekey was used (absent, null or empty).
    std::optional<std::string> one_time_prekey_used;
    std::string peer_device_id; // written for the relay, not read by a receiver
    // The sender's Ed25519 identity key (Base64), so the receiver can pin both
    // identity keys; written only when set, absent from older senders.
    std::string sender_identity_ed25519_pub = {};
};

// Longest "group_id" header member taken: a relay's group IDs are short numbers.
inline constexpr size_t MAX_HEADER_GROUP_ID_BYTES = 64;

// A group text's header members: "group_id" (the group record's ID as text)
// and "group_id_tag" (Base64), which binds it to the message (ratchet.h).
struct HeaderGroup {
    std::string group_id;
    std::string tag; // Base64 of header_binding_tag
};

struct EnvelopeHeader {
    Json ratchet_header; // {"dh_pub", "n"}
    std::optional<X3dhInit> x3dh_init;
    std::optional<HeaderGroup> group;
};

// What the sender fills in; make_envelope derives the rest so that
// "is_prekey_message", "x3dh_init" and "recipient_device_id" always agree.
struct OutgoingEnvelope {
    std::string sender_id;
    std::string recipient_id;
    std::string sender_device_id; // empty -> "unknown"
    std::string ciphertext;       // Base64
    Json ratchet_header;
    std::optional<X3dhInit> x3dh_init; // first message of a ratchet session only
    std::optional<HeaderGroup> group;  // a group text only
};

// An envelope as received. Only the first five fields are required on input;
// the others are kept when present and empty otherwise.
struct Envelope {
    std::string envelope_id;
    std::string sender_id;
    std::string ciphertext;
    std::string header; // JSON text; see read_envelope_header
    bool is_prekey_message = false;
    std::string recipient_id;
    std::string sender_device_id;
    std::string recipient_device_id;
};

struct PrekeyBundle {
    std::string user_id;
    std::string device_id;
    std::string identity_pubkey;
    std::string identity_ed25519_pubkey;
    std::string signed_prekey;
    std::string signed_prekey_sig;
    // As carried: nullopt when absent or null, else the text (possibly empty).
    std::optional<std::string> one_time_prekey;

    bool has_one_time_prekey() const { return one_time_prekey && !one_time_prekey->empty(); }
};

struct UserSummary {
    std::string id;
    std::string avatar_id = "default";
    std::string bio;
    bool online = false; // read in "contacts_list" entries only
};

struct GroupRecord {
    Json id; // any JSON scalar; only stored and compared
    std::string name;
    std::string invite_token;
    std::vector<std::string> members; // read in "groups_list" entries only
};

struct ContactAdded {
    UserSummary contact;
    bool online = false;
};

struct GroupJoined {
    GroupRecord group;
    std::vector<std::string> members;
};

struct GroupMemberJoined {
    Json group_id;
    std::string user_id;
};
// "group_member_left" carries the same two members.
using GroupMemberLeft = GroupMemberJoined;

// A group record's ID as the "group_id" header member and leave_group carry
// it: a string as it is, a number as its JSON text.
std::string group_id_text(const Json& id);

struct RtcSignal {
    std::string kind; // "offer", "answer", "ice" or "hangup" (the sender ended the call)
    std::string from_user;
    std::string payload;
};

// 32 lower-case hex digits of a fresh random (version 4) UUID.
std::string new_envelope_id();

Json make_x3dh_init(const X3dhInit& init);
// The header serialised to its JSON text, ready to become the "header" string.
std::string make_envelope_header(const Json& ratchet_header,
                                 const std::optional<X3dhInit>& x3dh_init,
                                 const std::optional<HeaderGroup>& group = std::nullopt);
Json make_envelope(const OutgoingEnvelope& envelope, const std::string& envelope_id);
Json make_envelope(const OutgoingEnvelope& envelope); // with new_envelope_id()

// ---- Client -> relay -----------------------------------------------------

inline constexpr const char* REGISTRATION_FIELDS[] = {"identity_pubkey", "identity_ed25519_pubkey",
                                                      "signed_prekey", "signed_prekey_sig",
                                                      "one_time_prekeys"};

Json make_hello(const std::string& user_id, bool is_anonymous);
// "type", "user_id", then the five registration fields in their fixed order.
// Every field must be present with its JSON type; other keys are not sent.
Json make_register(const std::string& user_id, const Json& public_registration);
Json make_fetch_bundle(const std::string& target_user_id);
Json make_send_message(const Json& envelope);
Json make_ack(const std::string& envelope_id);
// Type "rtc_" + kind; from_user is the sender's own user ID.
Json make_rtc_signal(const std::string& kind, const std::string& to_user,
                     const std::string& from_user, const std::string& payload);
Json make_search_users(const std::string& query);
Json make_add_contact(const std::string& contact_id);
Json make_remove_contact(const std::string& contact_id);
Json make_list_contacts();
Json make_update_profile(const std::optional<std::string>& bio,
                         const std::optional<std::string>& avatar_id);
// Our relay's request for the user's own profile, answered by "profile".
Json make_get_profile();
Json make_create_group(const std::string& name);
Json make_join_group(const std::string& invite_token);
Json make_list_groups();
Json make_leave_group(const std::string& group_id);
Json make_auth_response(const Bytes& signature);

// ---- Relay -> client -----------------------------------------------------
// Each takes the whole parsed message and throws Error when a required key is
// missing or has the wrong JSON type. Keys not read are ignored.

Envelope read_envelope(const Json& envelope);
EnvelopeHeader read_envelope_header(std::string_view header_text);
PrekeyBundle read_prekey_bundle(const Json& bundle);

std::string read_registered(const Json& message);             // "device_id"
PrekeyBundle read_prekey_bundle_message(const Json& message); // "bundle"
Envelope read_incoming_message(const Json& message);          // "envelope"
std::string read_presence(const Json& message);               // "user_id"
std::vector<UserSummary> read_search_results(const Json& message);
std::vector<UserSummary> read_contacts_list(const Json& message);
ContactAdded read_contact_added(const Json& message);
GroupRecord read_group_created(const Json& message);
GroupJoined read_group_joined(const Json& message);
GroupMemberJoined read_group_member_joined(const Json& message);
std::vector<GroupRecord> read_groups_list(const Json& message);
GroupMemberLeft read_group_member_left(const Json& message);
Json read_group_left(const Json& message);          // "group_id"
RtcSignal read_rtc_signal(const Json& message);     // kind from "type"
std::string read_error_reason(const Json& message); // "unknown error" when absent
Bytes read_auth_challenge(const Json& message);     // the 32-byte nonce
// Frames of our relay that a relay of the base protocol never sends:
// "sent" confirms a stored envelope; "not_registered" answers a hello for a
// user ID it has no record of (or an anonymous one that may be taken over).
std::string read_sent(const Json& message); // "envelope_id"
// "profile" answers "get_profile" with the user's own summary (no "online").
UserSummary read_profile(const Json& message);
// The "envelope_id" member of an "error", when the refused request had one.
std::optional<std::string> read_error_envelope_id(const Json& message);

} // namespace vesparo
