/*
 * Converts queued outgoing messages to the saved outbox document and back, and measures them
 * against the size limits. Reading is strict: outbox_from_json throws at the first bad entry and
 * returns no partial list. read_entry checks the members in an order where later checks lean on
 * earlier ones. set_envelope stores the serialised size along with the envelope, so an envelope
 * should enter a record through it, or the two fall out of step.
 */
#include "outbox_record.h"

#include <set>

#include "json_errors.h"
#include "session_persist.h"
#include "sodium_wrapper.h"

namespace vesparo {
using nlohmann::ordered_json;

namespace {

const char* state_name(OutboxState s) {
    return s == OutboxState::Failed ? "failed" : "pending";
}

// A string member of at most `limit` bytes; nlohmann has checked its UTF-8.
std::string bounded_string(const ordered_json& e, const char* name, size_t limit, bool required,
                           const std::string& where) {
    // An absent optional member reads as an empty string, the same as one stored empty. `where`
    // names the entry in the error messages.
    const auto it = e.find(name);
    if (it == e.end()) {
        if (required)
            throw Error(where + " lacks \"" + name + "\"");
        return {};
    }
    if (!it->is_string())
        throw Error(where + ": \"" + name + "\" is not a string");
    const std::string& v = it->get_ref<const std::string&>();
    if (v.size() > limit)
        throw Error(where + ": \"" + name + "\" is longer than " + std::to_string(limit) +
                    " bytes");
    return v;
}

OutboxState read_state(const ordered_json& e, const std::string& where) {
    // The limit of 16 bytes also bounds the text quoted in the error below.
    const std::string s = bounded_string(e, "state", 16, true, where);
    if (s == "pending")
        return OutboxState::Pending;
    if (s == "failed")
        return OutboxState::Failed;
    throw Error(where + ": unknown state \"" + s + "\"");
}

// The envelope goes out again as stored: it must be the one this entry made.
ordered_json read_envelope(const ordered_json& env, const OutboxRecord& r,
                           const std::string& where) {
    if (!env.is_object())
        throw Error(where + ": \"envelope\" is not a JSON object");
    const std::string w = where + " envelope";
    // Called for the checks alone. Once these members are known to be strings, the lookups with at
    // below cannot fail.
    for (const char* name : {"envelope_id", "sender_id", "recipient_id", "ciphertext", "header"})
        bounded_string(env, name, MAX_OUTBOX_ENVELOPE_BYTES, true, w);
    if (env.at("envelope_id") != r.id)
        throw Error(w + ": its ID is not the entry's");
    if (env.at("recipient_id") != r.peer)
        throw Error(w + ": it is addressed to another peer");
    // read_entry relies on this check when it reads the flag as a bool.
    const auto prekey = env.find("is_prekey_message");
    if (prekey == env.end() || !prekey->is_boolean())
        throw Error(w + ": \"is_prekey_message\" is not a boolean");
    return env;
}

OutboxRecord read_entry(const ordered_json& e, size_t index) {
    const std::string where = "outbox entry " + std::to_string(index);
    if (!e.is_object())
        throw Error(where + " is not a JSON object");
    // The ID and the peer come first because read_envelope compares the envelope with them, and
    // the envelope comes before "new_session", which is accepted only beside a first message.
    OutboxRecord r;
    r.id = bounded_string(e, "id", 32, true, where);
    if (!is_outbox_id(r.id))
        throw Error(where + ": \"id\" is not 32 lower-case hex digits");
    r.peer = bounded_string(e, "peer", MAX_OUTBOX_PEER_BYTES, true, where);
    if (r.peer.empty())
        throw Error(where + ": \"peer\" is empty");
    r.text = bounded_string(e, "text", MAX_OUTBOX_TEXT_BYTES, true, where);
    r.state = read_state(e, where);
    // Optional, since outbox_to_json writes a reason for failed entries alone.
    r.reason = bounded_string(e, "reason", MAX_OUTBOX_REASON_BYTES, false, where);
    r.group_id = bounded_string(e, "group_id", MAX_OUTBOX_GROUP_ID_BYTES, false, where);
    if (const auto env = e.find("envelope"); env != e.end()) {
        r.set_envelope(read_envelope(*env, r, where));
        // The limit on single members in read_envelope does not bound the whole: five strings just
        // under it would pass there, and further members are not measured at all.
        if (r.envelope_bytes > MAX_OUTBOX_ENVELOPE_BYTES)
            throw Error(where + ": \"envelope\" is larger than " +
                        std::to_string(MAX_OUTBOX_ENVELOPE_BYTES) + " bytes");
    }
    if (const auto s = e.find("new_session"); s != e.end()) {
        if (!r.envelope || !r.envelope->at("is_prekey_message").get<bool>())
            throw Error(where + ": \"new_session\" without a first-message envelope");
        // Adds the entry's number to the message. A CryptoError is caught too, as it derives from
        // Error, and goes on as a plain Error.
        try {
            r.new_session = ratchet_state_from_json(*s);
        } catch (const Error& err) {
            throw Error(where + ": \"new_session\": " + err.what());
        }
    }
    return r;
}

} // namespace

void OutboxRecord::set_envelope(ordered_json value) {
    // dump throws on a string that is not UTF-8. Measuring comes before both assignments, so a
    // failure leaves the record as it was.
    envelope_bytes = with_json_errors([&] { return value.dump().size(); });
    envelope = std::move(value);
}

void OutboxRecord::wipe() {
    secure_wipe(text);
    text.clear();
}

bool is_outbox_id(const std::string& id) {
    if (id.size() != 32)
        return false;
    for (char c : id) {
        // Upper-case digits are refused, so an ID has one spelling and the duplicate test in
        // outbox_from_json can compare plain strings.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::string clip_reason(const std::string& reason) {
    // With a limit of 4, "abc" followed by the three bytes E2 82 AC would start with end = 4. The
    // byte there, 82, continues a character, so end drops to 3, where E2 starts one, and "abc"
    // remains.
    size_t end = reason.size();
    if (end > MAX_OUTBOX_REASON_BYTES) {
        end = MAX_OUTBOX_REASON_BYTES;
        // Back off continuation bytes so that no character is cut in half.
        while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80)
            --end;
    }
    std::string out = reason.substr(0, end);
    // Control bytes become spaces, which keeps the length within the limit. Bytes from 0x80 up
    // stay as they are, so multi-byte characters survive.
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    }
    return out;
}

size_t estimated_outbox_bytes(const std::string& text) {
    constexpr size_t HEADER_ROOM = 2048;
    // Counts the text once plain and once as Base64 ciphertext with its tag, rounded up to whole
    // groups of four characters. For 100 bytes and a 16-byte tag: 100 + 118 / 3 * 4 + 2048 = 100 +
    // 156 + 2048 = 2304.
    return text.size() + (text.size() + AEAD_TAG_BYTES + 2) / 3 * 4 + HEADER_ROOM;
}

size_t outbox_bytes(const OutboxRecords& records) {
    size_t total = 0;
    for (const OutboxRecord& r : records)
        total += r.stored_bytes();
    return total;
}

ordered_json outbox_to_json(const OutboxRecords& records) {
    ordered_json entries = ordered_json::array();
    for (const OutboxRecord& r : records) {
        ordered_json e = ordered_json::object();
        e["id"] = r.id;
        e["peer"] = r.peer;
        e["text"] = r.text;
        e["state"] = state_name(r.state);
        // The members from here on are left out when they do not apply, and read_entry accepts
        // their absence. A reason held by a pending record is not saved.
        if (r.state == OutboxState::Failed)
            e["reason"] = r.reason;
        if (r.envelope)
            e["envelope"] = *r.envelope;
        if (r.new_session)
            e["new_session"] = ratchet_state_to_json(*r.new_session);
        if (!r.group_id.empty())
            e["group_id"] = r.group_id;
        entries.push_back(std::move(e));
    }
    ordered_json doc = ordered_json::object();
    doc["version"] = OUTBOX_VERSION;
    doc["entries"] = std::move(entries);
    return doc;
}

OutboxRecords outbox_from_json(const ordered_json& doc) {
    if (!doc.is_object())
        throw Error("saved outbox is not a JSON object");
    const auto version = doc.find("version");
    // The type is tested before the value, so a version stored as a string or a floating-point
    // number is refused, not converted.
    if (version == doc.end() || !version->is_number_integer() ||
        version->get<int64_t>() != OUTBOX_VERSION)
        throw Error("saved outbox has an unknown version");
    const auto entries = doc.find("entries");
    if (entries == doc.end() || !entries->is_array())
        throw Error("saved outbox has no \"entries\" array");
    // Tested before the first entry is read, so an overlong list costs no further work.
    if (entries->size() > MAX_OUTBOX_ENTRIES)
        throw Error("saved outbox holds more than " + std::to_string(MAX_OUTBOX_ENTRIES) +
                    " entries");
    OutboxRecords out;
    std::set<std::string> ids;
    size_t bytes = 0;
    for (size_t i = 0; i < entries->size(); ++i) {
        OutboxRecord r = read_entry((*entries)[i], i);
        if (!ids.insert(r.id).second)
            throw Error("outbox entry " + std::to_string(i) + ": its ID is used twice");
        bytes += r.stored_bytes();
        // The running total is tested after each entry, so reading stops at the one that passes
        // the limit.
        if (bytes > MAX_OUTBOX_BYTES)
            throw Error("saved outbox is larger than " + std::to_string(MAX_OUTBOX_BYTES) +
                        " bytes");
        out.push_back(std::move(r));
    }
    return out;
}

} // namespace vesparo
