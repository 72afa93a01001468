/*
 * Translates between the records of messages.h and the JSON exchanged with the relay. A group of
 * checked accessors at the top turns a missing key or a wrong JSON type into an Error that names
 * the message and key, and the readers further down are built from them. On the way out,
 * make_envelope_header serialises the header to text, make_envelope places that text in an
 * envelope, make_send_message wraps the envelope, and encode_frame produces the final line. On the
 * way in, read_incoming_message yields an Envelope whose header is still text, which
 * read_envelope_header then parses in a second step. Key order on the wire is simply the order of
 * the assignments in the builders, so reordering those lines changes the output. No state is kept
 * between calls.
 */
#include "messages.h"

#include "bounded_json.h"

namespace vesparo {

namespace {

// Hands its argument back, so a reader can check the message and look up a key in one expression.
// The result refers to the caller's object, not to a copy.
const Json& require_object(const Json& j, const std::string& what) {
    if (!j.is_object())
        throw Error(what + " is not a JSON object");
    return j;
}

// The pointer leads into obj, so it holds only while obj lives unchanged. A key whose value is
// null is still found; callers decide whether null counts as absent.
const Json* find_key(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Null fails here as a wrong type, while an empty string passes.
std::string required_string(const Json& obj, const char* key, const std::string& what) {
    const Json* v = find_key(obj, key);
    if (!v)
        throw Error(what + " lacks \"" + key + "\"");
    if (!v->is_string())
        throw Error(what + ": \"" + key + "\" is not a string");
    return v->get<std::string>();
}

// A null value counts as absent.
std::string optional_string(const Json& obj, const char* key, const std::string& fallback,
                            const std::string& what) {
    // The fallback covers only an absent or null value; a number or object still throws instead of
    // being replaced quietly.
    const Json* v = find_key(obj, key);
    if (!v || v->is_null())
        return fallback;
    if (!v->is_string())
        throw Error(what + ": \"" + key + "\" is not a string");
    return v->get<std::string>();
}

bool optional_bool(const Json& obj, const char* key, bool fallback, const std::string& what) {
    const Json* v = find_key(obj, key);
    if (!v || v->is_null())
        return fallback;
    if (!v->is_boolean())
        throw Error(what + ": \"" + key + "\" is not a boolean");
    return v->get<bool>();
}

// Checks presence only: a null value is returned like others, so the caller must test the type.
const Json& required_key(const Json& obj, const char* key, const std::string& what) {
    const Json* v = find_key(obj, key);
    if (!v)
        throw Error(what + " lacks \"" + key + "\"");
    return *v;
}

// An empty array gives an empty vector, and a single item that is not a string rejects the whole
// array.
std::vector<std::string> string_array(const Json& v, const std::string& what) {
    if (!v.is_array())
        throw Error(what + " is not an array");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        if (!item.is_string())
            throw Error(what + " holds a value that is not a string");
        out.push_back(item.get<std::string>());
    }
    return out;
}

Json required_scalar(const Json& obj, const char* key, const std::string& what) {
    const Json& v = required_key(obj, key, what);
    // nlohmann counts null and binary values as primitive, so both are excluded by hand. What
    // remains is a string, a number or a boolean.
    if (!v.is_primitive() || v.is_null() || v.is_binary())
        throw Error(what + ": \"" + key + "\" is not a scalar");
    return v;
}

const Json& required_array(const Json& obj, const char* key, const std::string& what) {
    const Json& v = required_key(obj, key, what);
    if (!v.is_array())
        throw Error(what + ": \"" + key + "\" is not an array");
    return v;
}

// Gives the label used in error texts, such as "sent" in quotes, or the plain word message when
// there is no usable type. It must accept a non-object itself: callers pass it beside
// require_object in one argument list, and C++ does not fix which of the two runs first.
std::string message_name(const Json& message) {
    const Json* t = message.is_object() ? find_key(message, "type") : nullptr;
    return t && t->is_string() ? "\"" + t->get<std::string>() + "\"" : "message";
}

// The flags carry the differences between message kinds: search results must have an avatar_id,
// while contacts and profiles fall back to "default". Without read_online an "online" key in the
// input is ignored and the field stays false.
UserSummary read_user_summary(const Json& j, bool avatar_required, bool read_online,
                              const std::string& what) {
    require_object(j, what);
    UserSummary s;
    s.id = required_string(j, "id", what);
    s.avatar_id = avatar_required ? required_string(j, "avatar_id", what)
                                  : optional_string(j, "avatar_id", "default", what);
    s.bio = optional_string(j, "bio", "", what);
    if (read_online)
        s.online = optional_bool(j, "online", false, what);
    return s;
}

GroupRecord read_group_record(const Json& j, bool read_members, const std::string& what) {
    require_object(j, what);
    GroupRecord g;
    g.id = required_scalar(j, "id", what);
    g.name = required_string(j, "name", what);
    g.invite_token = required_string(j, "invite_token", what);
    // An absent or null list leaves members empty, which a caller cannot tell from a group sent
    // with an empty list.
    if (read_members) {
        const Json* m = find_key(j, "members");
        if (m && !m->is_null())
            g.members = string_array(*m, what + " \"members\"");
    }
    return g;
}

// Exactly {"dh_pub": string, "n": non-negative integer}, nothing else.
Json read_ratchet_header(const Json& h) {
    const std::string what = "ratchet header";
    require_object(h, what);
    // The size test together with the two required keys below rules out extra members: two keys in
    // total, both of them known.
    if (h.size() != 2)
        throw Error(what + " must hold exactly \"dh_pub\" and \"n\"");
    required_string(h, "dh_pub", what);
    // The parser stores only integers from zero upward as unsigned, so 5 passes while -1, 5.0 and
    // "5" are refused.
    if (!required_key(h, "n", what).is_number_unsigned())
        throw Error(what + ": \"n\" is not a non-negative integer");
    return h;
}

// Both group members or neither; a malformed one makes the envelope unreadable.
std::optional<HeaderGroup> read_header_group(const Json& h, const std::string& what) {
    // The ID decides whether there is a group at all: without it a lone "group_id_tag" is ignored,
    // and with it the tag becomes required.
    const Json* id = find_key(h, "group_id");
    if (!id || id->is_null())
        return std::nullopt;
    HeaderGroup g;
    g.group_id = required_string(h, "group_id", what);
    if (g.group_id.empty() || g.group_id.size() > MAX_HEADER_GROUP_ID_BYTES)
        throw Error(what + ": \"group_id\" must be 1 to " +
                    std::to_string(MAX_HEADER_GROUP_ID_BYTES) + " bytes");
    g.tag = required_string(h, "group_id_tag", what);
    // This is the length of KEY_BYTES bytes in padded Base64, four characters for each started
    // group of three. For 32 bytes, (32 + 2) / 3 is 11 and the limit is 44. Only the upper bound
    // is tested; a shorter tag or one that is not Base64 gets through here.
    if (g.tag.size() > 4 * ((KEY_BYTES + 2) / 3))
        throw Error(what + ": \"group_id_tag\" is too long");
    return g;
}

// Sets "type" before the caller adds its own members, which keeps it first on the wire because
// ordered_json preserves insertion order.
Json typed(const char* type) {
    Json j = Json::object();
    j["type"] = type;
    return j;
}

// A request of one string member after "type".
Json typed(const char* type, const char* key, const std::string& value) {
    Json j = typed(type);
    j[key] = value;
    return j;
}

} // namespace

std::string encode_frame(const Json& message) {
    try {
        // An indent of -1 keeps the output on one line, and the last argument turns on ASCII
        // escaping. With its default error handling dump throws on invalid UTF-8, which the
        // handler below turns into Error.
        return message.dump(-1, ' ', true);
    } catch (const nlohmann::json::exception& e) {
        throw Error(std::string("cannot encode message: ") + e.what());
    }
}

std::string new_envelope_id() {
    Bytes id = random_bytes(16);
    // Keeps the low four bits and forces the high four to 4, so 0xab becomes 0x4b and the 13th hex
    // digit is 4.
    id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40); // version 4
    // Keeps the low six bits and sets the top two to binary 10, so 0xff becomes 0xbf and the 17th
    // hex digit is 8, 9, a or b.
    id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80); // RFC 4122 variant
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : id) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

Json make_x3dh_init(const X3dhInit& init) {
    Json j = Json::object();
    j["x3dh_ephemeral_pub"] = init.x3dh_ephemeral_pub;
    j["sender_identity_pub"] = init.sender_identity_pub;
    // Absent and empty stay distinct on the wire: nullopt is written as null, an empty text as "".
    // Both arms are made Json so that the conditional has one type.
    j["one_time_prekey_used"] =
        init.one_time_prekey_used ? Json(*init.one_time_prekey_used) : Json(nullptr);
    j["peer_device_id"] = init.peer_device_id;
    if (!init.sender_identity_ed25519_pub.empty())
        j["sender_identity_ed25519_pub"] = init.sender_identity_ed25519_pub;
    return j;
}

std::string make_envelope_header(const Json& ratchet_header,
                                 const std::optional<X3dhInit>& x3dh_init,
                                 const std::optional<HeaderGroup>& group) {
    // Only the outer type is checked here. read_ratchet_header on the receiving side is stricter
    // and refuses extra members or a negative "n".
    if (!ratchet_header.is_object())
        throw Error("ratchet header is not a JSON object");
    Json h = Json::object();
    h["ratchet_header"] = ratchet_header;
    if (group) {
        h["group_id"] = group->group_id;
        h["group_id_tag"] = group->tag;
    }
    if (x3dh_init)
        h["x3dh_init"] = make_x3dh_init(*x3dh_init);
    return encode_frame(h);
}

// Does not check envelope_id, so uniqueness rests with the caller when this overload is used
// directly.
Json make_envelope(const OutgoingEnvelope& e, const std::string& envelope_id) {
    Json j = Json::object();
    j["envelope_id"] = envelope_id;
    j["sender_id"] = e.sender_id;
    j["recipient_id"] = e.recipient_id;
    j["sender_device_id"] = e.sender_device_id.empty() ? "unknown" : e.sender_device_id;
    // A key-agreement record is the only source of the recipient's device. With one for peer
    // device "d1" this is "d1" and is_prekey_message is true; without one it is "unknown" and
    // false.
    j["recipient_device_id"] = e.x3dh_init ? e.x3dh_init->peer_device_id : "unknown";
    j["ciphertext"] = e.ciphertext;
    // The header goes in as a string, not as a nested object, so its quotes are escaped once more
    // when the whole frame is encoded.
    j["header"] = make_envelope_header(e.ratchet_header, e.x3dh_init, e.group);
    j["is_prekey_message"] = e.x3dh_init.has_value();
    return j;
}

// Draws a new ID on each call, so building the same envelope twice gives two different IDs. To
// keep an ID, pass it to the other overload.
Json make_envelope(const OutgoingEnvelope& envelope) {
    return make_envelope(envelope, new_envelope_id());
}

Json make_hello(const std::string& user_id, bool is_anonymous) {
    Json j = typed("hello");
    j["user_id"] = user_id;
    j["is_anonymous"] = is_anonymous;
    return j;
}

Json make_register(const std::string& user_id, const Json& reg) {
    const std::string what = "public registration record";
    require_object(reg, what);
    Json j = typed("register");
    j["user_id"] = user_id;
    // Copying by this fixed list, not by walking reg, sets the wire order and keeps other members
    // of the record from being sent.
    for (const char* key : REGISTRATION_FIELDS) {
        const Json& v = required_key(reg, key, what);
        // The string_view makes this a comparison of text; two const char pointers would be
        // compared by address. string_array is called only for its checks and its result is
        // dropped, since the original JSON value is copied below.
        if (std::string_view(key) == "one_time_prekeys")
            string_array(v, what + " \"one_time_prekeys\"");
        else if (!v.is_string())
            throw Error(what + ": \"" + key + "\" is not a string");
        j[key] = v;
    }
    return j;
}

Json make_fetch_bundle(const std::string& target_user_id) {
    return typed("fetch_bundle", "target_user_id", target_user_id);
}

// Checks only that the envelope is an object; its members are expected to come from make_envelope.
Json make_send_message(const Json& envelope) {
    require_object(envelope, "envelope");
    Json j = typed("send_message");
    j["envelope"] = envelope;
    return j;
}

Json make_ack(const std::string& envelope_id) {
    return typed("ack", "envelope_id", envelope_id);
}

Json make_rtc_signal(const std::string& kind, const std::string& to_user,
                     const std::string& from_user, const std::string& payload) {
    Json j = Json::object();
    // The kind is appended unchecked. "ice_candidate" yields the type name that read_rtc_signal
    // recognises, whereas the short form "ice" which that reader returns would yield "rtc_ice".
    j["type"] = "rtc_" + kind;
    j["to_user"] = to_user;
    j["from_user"] = from_user;
    j["payload"] = payload;
    return j;
}

Json make_search_users(const std::string& query) {
    return typed("search_users", "query", query);
}

Json make_add_contact(const std::string& contact_id) {
    return typed("add_contact", "contact_id", contact_id);
}

Json make_remove_contact(const std::string& contact_id) {
    return typed("remove_contact", "contact_id", contact_id);
}

Json make_list_contacts() {
    return typed("list_contacts");
}

Json make_update_profile(const std::optional<std::string>& bio,
                         const std::optional<std::string>& avatar_id) {
    // A field passed as nullopt is left out altogether, while an empty string is sent as an empty
    // value. With neither set, the message holds only its type.
    Json j = typed("update_profile");
    if (bio)
        j["bio"] = *bio;
    if (avatar_id)
        j["avatar_id"] = *avatar_id;
    return j;
}

Json make_get_profile() {
    return typed("get_profile");
}

Json make_create_group(const std::string& name) {
    return typed("create_group", "name", name);
}

Json make_join_group(const std::string& invite_token) {
    return typed("join_group", "invite_token", invite_token);
}

Json make_list_groups() {
    return typed("list_groups");
}

Json make_leave_group(const std::string& group_id) {
    return typed("leave_group", "group_id", group_id);
}

std::string group_id_text(const Json& id) {
    // Dumping a string would add quotes, hence the separate case. The number 7 and the string "7"
    // both give the text 7, so this text does not show which JSON type the ID had.
    return id.is_string() ? id.get<std::string>() : id.dump();
}

Json make_auth_response(const Bytes& signature) {
    Json j = typed("auth_response");
    j["signature"] = b64(signature);
    return j;
}

// Leaves the header unparsed and takes is_prekey_message as sent, without comparing it with the
// header's x3dh_init.
Envelope read_envelope(const Json& j) {
    const std::string what = "envelope";
    require_object(j, what);
    Envelope e;
    e.envelope_id = required_string(j, "envelope_id", what);
    e.sender_id = required_string(j, "sender_id", what);
    e.ciphertext = required_string(j, "ciphertext", what);
    e.header = required_string(j, "header", what);
    e.is_prekey_message = optional_bool(j, "is_prekey_message", false, what);
    e.recipient_id = optional_string(j, "recipient_id", "", what);
    e.sender_device_id = optional_string(j, "sender_device_id", "", what);
    e.recipient_device_id = optional_string(j, "recipient_device_id", "", what);
    return e;
}

EnvelopeHeader read_envelope_header(std::string_view header_text) {
    const std::string what = "envelope header";
    Json h;
    try {
        // The header is text from another client nested inside the message, so it needs its own
        // parse. A parse failure is rethrown as Error with the "envelope header" prefix, like the
        // other failures in this function.
        h = parse_bounded_json(header_text);
    } catch (const JsonInputError& e) {
        throw Error(what + ": " + e.what());
    }
    require_object(h, what);
    EnvelopeHeader out;
    out.ratchet_header = read_ratchet_header(required_key(h, "ratchet_header", what));
    out.group = read_header_group(h, what);
    const Json* x = find_key(h, "x3dh_init");
    // An absent or null x3dh_init is normal and leaves the field unset; one that is present but
    // malformed fails the whole header.
    if (x && !x->is_null()) {
        const std::string xw = "x3dh_init";
        require_object(*x, xw);
        X3dhInit init;
        init.x3dh_ephemeral_pub = required_string(*x, "x3dh_ephemeral_pub", xw);
        init.sender_identity_pub = required_string(*x, "sender_identity_pub", xw);
        // The empty fallback folds absent, null and empty into one case, so that a set value here
        // names a one-time prekey that was really used.
        std::string otk = optional_string(*x, "one_time_prekey_used", "", xw);
        if (!otk.empty())
            init.one_time_prekey_used = otk;
        init.peer_device_id = optional_string(*x, "peer_device_id", "", xw);
        init.sender_identity_ed25519_pub =
            optional_string(*x, "sender_identity_ed25519_pub", "", xw);
        out.x3dh_init = init;
    }
    return out;
}

PrekeyBundle read_prekey_bundle(const Json& j) {
    const std::string what = "prekey bundle";
    require_object(j, what);
    PrekeyBundle b;
    b.user_id = required_string(j, "user_id", what);
    b.device_id = required_string(j, "device_id", what);
    b.identity_pubkey = required_string(j, "identity_pubkey", what);
    b.identity_ed25519_pubkey = required_string(j, "identity_ed25519_pubkey", what);
    b.signed_prekey = required_string(j, "signed_prekey", what);
    b.signed_prekey_sig = required_string(j, "signed_prekey_sig", what);
    // Read by hand because optional_string would turn an absent key into an empty string. The
    // difference must survive, since the sender repeats this value in its X3dhInit exactly as the
    // bundle carried it.
    const Json* otk = find_key(j, "one_time_prekey");
    if (otk && !otk->is_null()) {
        if (!otk->is_string())
            throw Error(what + ": \"one_time_prekey\" is not a string");
        b.one_time_prekey = otk->get<std::string>();
    }
    return b;
}

std::string read_registered(const Json& m) {
    return required_string(require_object(m, "message"), "device_id", message_name(m));
}

PrekeyBundle read_prekey_bundle_message(const Json& m) {
    return read_prekey_bundle(
        required_key(require_object(m, "message"), "bundle", message_name(m)));
}

Envelope read_incoming_message(const Json& m) {
    return read_envelope(required_key(require_object(m, "message"), "envelope", message_name(m)));
}

std::string read_presence(const Json& m) {
    return required_string(require_object(m, "message"), "user_id", message_name(m));
}

// Entries keep the relay's order, and one malformed entry makes the whole list fail instead of
// being skipped.
std::vector<UserSummary> read_search_results(const Json& m) {
    const Json& list = required_array(require_object(m, "message"), "results", message_name(m));
    std::vector<UserSummary> out;
    for (const auto& item : list)
        out.push_back(read_user_summary(item, true, false, "search result"));
    return out;
}

std::vector<UserSummary> read_contacts_list(const Json& m) {
    const Json& list = required_array(require_object(m, "message"), "contacts", message_name(m));
    std::vector<UserSummary> out;
    for (const auto& item : list)
        out.push_back(read_user_summary(item, false, true, "contact"));
    return out;
}

UserSummary read_profile(const Json& m) {
    return read_user_summary(required_key(require_object(m, "message"), "profile", message_name(m)),
                             false, false, "profile");
}

// The online state stands beside the contact in the message, not inside it. It is therefore
// returned in ContactAdded::online, while contact.online keeps its default of false.
ContactAdded read_contact_added(const Json& m) {
    const std::string what = message_name(m);
    require_object(m, "message");
    ContactAdded out;
    out.contact = read_user_summary(required_key(m, "contact", what), false, false, "contact");
    // Unlike optional_bool, this accepts neither a missing key nor null.
    const Json& online = required_key(m, "online", what);
    if (!online.is_boolean())
        throw Error(what + ": \"online\" is not a boolean");
    out.online = online.get<bool>();
    return out;
}

GroupRecord read_group_created(const Json& m) {
    return read_group_record(required_key(require_object(m, "message"), "group", message_name(m)),
                             false, "group");
}

// Members come from the message itself and land in GroupJoined::members; group.members stays empty
// even if the group object carries such a list.
GroupJoined read_group_joined(const Json& m) {
    const std::string what = message_name(m);
    require_object(m, "message");
    GroupJoined out;
    out.group = read_group_record(required_key(m, "group", what), false, "group");
    out.members = string_array(required_key(m, "members", what), what + " \"members\"");
    return out;
}

GroupMemberJoined read_group_member_joined(const Json& m) {
    const std::string what = message_name(m);
    require_object(m, "message");
    GroupMemberJoined out;
    // The ID stays a JSON value of its original type. In nlohmann the number 7 and the string "7"
    // compare unequal, so compare it with a GroupRecord::id as JSON, or convert both with
    // group_id_text.
    out.group_id = required_scalar(m, "group_id", what);
    out.user_id = required_string(m, "user_id", what);
    return out;
}

// Works because GroupMemberLeft is an alias of GroupMemberJoined; a member needed by only one of
// the two messages would require splitting them.
GroupMemberLeft read_group_member_left(const Json& m) {
    return read_group_member_joined(m);
}

Json read_group_left(const Json& m) {
    require_object(m, "message");
    return required_scalar(m, "group_id", message_name(m));
}

std::vector<GroupRecord> read_groups_list(const Json& m) {
    const Json& list = required_array(require_object(m, "message"), "groups", message_name(m));
    std::vector<GroupRecord> out;
    for (const auto& item : list)
        out.push_back(read_group_record(item, true, "group"));
    return out;
}

// Maps a fixed set of types to short kinds instead of cutting off the "rtc_" prefix, so an unknown
// type throws and "rtc_ice_candidate" becomes "ice". The payload is passed on as text,
// uninterpreted.
RtcSignal read_rtc_signal(const Json& m) {
    const std::string what = message_name(m);
    require_object(m, "message");
    const std::string type = required_string(m, "type", what);
    RtcSignal s;
    if (type == "rtc_offer")
        s.kind = "offer";
    else if (type == "rtc_answer")
        s.kind = "answer";
    else if (type == "rtc_ice_candidate")
        s.kind = "ice";
    else if (type == "rtc_hangup")
        s.kind = "hangup";
    else
        throw Error(what + " is not a call signal");
    s.from_user = required_string(m, "from_user", what);
    s.payload = required_string(m, "payload", what);
    return s;
}

// A missing or null reason gives the fallback text, but a reason of another type still throws.
std::string read_error_reason(const Json& m) {
    return optional_string(require_object(m, "message"), "reason", "unknown error",
                           message_name(m));
}

Bytes read_auth_challenge(const Json& m) {
    const std::string what = message_name(m);
    Bytes nonce = unb64(required_string(require_object(m, "message"), "nonce", what));
    // The length is tested on the decoded bytes, so the caller receives exactly 32 bytes or an
    // Error.
    if (nonce.size() != 32)
        throw Error(what + ": the nonce is not 32 bytes");
    return nonce;
}

std::string read_sent(const Json& m) {
    return required_string(require_object(m, "message"), "envelope_id", message_name(m));
}

// More lenient than the other readers: an envelope_id that is missing or not a string gives
// nullopt instead of an Error. A message that is not an object does the same, because find on it
// returns end().
std::optional<std::string> read_error_envelope_id(const Json& m) {
    const auto it = m.find("envelope_id");
    if (it == m.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

} // namespace vesparo
