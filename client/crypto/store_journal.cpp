// The session store's journal: small synced appends between whole rewrites,
// so that a text waits for a write of its own size before it goes out.
#include <algorithm>
#include <iostream>
#include <sstream>

#include "atomic_file.h"
#include "bounded_json.h"
#include "json_errors.h"
#include "session_persist.h"

namespace vesparo {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The generation becomes part of the authenticated data of each line, so a line decrypts only
// alongside the generation it was written for. Append and replay must build these bytes
// identically.
Bytes journal_aad(const Bytes& generation) {
    const std::string_view prefix(JOURNAL_AAD_PREFIX);
    Bytes aad;
    aad.reserve(prefix.size() + generation.size());
    for (char c : prefix)
        aad.push_back(static_cast<uint8_t>(c));
    for (uint8_t b : generation)
        aad.push_back(b);
    return aad;
}

// Writes only what the change names, but each named peer with its full record, so replay can
// overwrite without merging. The three members "states", "upsert" and "remove" are the ones
// read_record expects.
ordered_json change_to_json(const SessionMap& sessions, const X3dhHistory& history,
                            const OutboxRecords& outbox, const StoreChange& change,
                            const PreviousSessions* previous) {
    ordered_json states = ordered_json::object();
    for (const std::string& peer : change.peers) {
        const auto s = sessions.find(peer);
        // A peer that has no session is left out, and the record then says nothing about it.
        if (s == sessions.end())
            continue;
        states[peer] = peer_record_to_json(peer, s->second, history, previous);
    }
    // The filtered list keeps the outbox's order, not the order of the IDs in the change, so new
    // entries are appended on replay in the order they stood here.
    OutboxRecords changed;
    for (const OutboxRecord& r : outbox) {
        if (std::find(change.entries.begin(), change.entries.end(), r.id) != change.entries.end())
            changed.push_back(r);
    }
    ordered_json doc = ordered_json::object();
    doc["states"] = std::move(states);
    // Only the entries array is stored; read_record puts the version back around it before
    // parsing.
    doc["upsert"] = outbox_to_json(changed).at("entries");
    doc["remove"] = change.removed;
    return doc;
}

// One journal line, fully parsed. Holding it apart from the caller's maps means a line that fails
// to parse has changed nothing.
struct JournalRecord {
    SessionMap states;
    X3dhHistory history;
    PreviousSessions previous;
    OutboxRecords upsert;
    std::vector<std::string> remove;
};

// Strict, as the rest of the store: a record either reads whole or not at all.
JournalRecord read_record(const ordered_json& doc) {
    if (!doc.is_object())
        throw Error("journal record is not a JSON object");
    JournalRecord r;
    const ordered_json& states = doc.at("states");
    if (!states.is_object())
        throw Error("journal record: \"states\" is not an object");
    for (const auto& [peer, record] : states.items()) {
        r.states.emplace(peer, ratchet_state_from_json(record));
        // The assignment creates an entry for each peer even when the list is empty. apply relies
        // on that: an empty list means the peer's old one is to be erased.
        r.history[peer] = accepted_x3dh_from_json(record);
        r.previous[peer] = previous_states_from_json(record);
    }
    // Rebuilds the shape of a whole outbox document so that journal entries go through the same
    // parser as a stored outbox.
    r.upsert =
        outbox_from_json(ordered_json{{"version", OUTBOX_VERSION}, {"entries", doc.at("upsert")}});
    for (const ordered_json& id : doc.at("remove").get_ref<const ordered_json::array_t&>()) {
        if (!id.is_string() || !is_outbox_id(id.get<std::string>()))
            throw Error("journal record: \"remove\" holds something that is no entry ID");
        r.remove.push_back(id.get<std::string>());
    }
    return r;
}

// Moves the record's contents into whichever outputs the caller passed; a null pointer leaves that
// part out. The record is used up afterwards.
void apply(JournalRecord& r, SessionMap* sessions, X3dhHistory* history, OutboxRecords* outbox,
           PreviousSessions* previous) {
    for (auto& [peer, state] : r.states) {
        if (sessions)
            (*sessions)[peer] = std::move(state);
        if (previous) {
            // A record states all of the peer's sessions: none listed, none kept.
            if (r.previous[peer].empty())
                previous->erase(peer);
            else
                (*previous)[peer] = std::move(r.previous[peer]);
        }
        if (history) {
            if (r.history[peer].empty())
                history->erase(peer);
            else
                (*history)[peer] = std::move(r.history[peer]);
        }
    }
    if (!outbox)
        return;
    // An entry with a known ID is replaced where it stands and keeps its place in the queue; a new
    // one goes to the end.
    for (OutboxRecord& e : r.upsert) {
        auto it = std::find_if(outbox->begin(), outbox->end(),
                               [&](const OutboxRecord& o) { return o.id == e.id; });
        if (it != outbox->end())
            *it = std::move(e);
        else
            outbox->push_back(std::move(e));
    }
    // Removals run after the upserts, so an ID found in both lists ends up removed.
    for (const std::string& id : r.remove)
        std::erase_if(*outbox, [&](const OutboxRecord& o) { return o.id == id; });
    // Checked once the removals are done, so a record that adds one entry and drops another is
    // judged by the final size only.
    if (outbox->size() > MAX_OUTBOX_ENTRIES || outbox_bytes(*outbox) > MAX_OUTBOX_BYTES)
        throw Error("journal record: the outbox grows past its limits");
}

} // namespace

// The journal sits beside the sessions file under the same stem: "a.bin" would give "a.journal".
fs::path SessionStore::journal_path() const {
    fs::path p = sessions_path_;
    p.replace_extension(".journal");
    return p;
}

// Encrypts one change and appends it as a line. False means the change is not in the journal, as
// when there is no generation or sessions file to extend. Without a key nothing is written and the
// result is true.
bool SessionStore::append(const SessionMap& sessions, const X3dhHistory& history,
                          const OutboxRecords& outbox, const StoreChange& change,
                          const PreviousSessions* previous) {
    if (!_key)
        return true;
    // A line only extends the sessions file it was written beside.
    std::error_code ec;
    if (!generation_ || !fs::is_regular_file(sessions_path_, ec))
        return false;
    std::string text = with_json_errors(
        [&] { return change_to_json(sessions, history, outbox, change, previous).dump(); });
    Bytes plaintext(text.begin(), text.end());
    // The serialised text holds session secrets in the clear. It is wiped as soon as it has been
    // copied, and the copy is wiped on leaving the function.
    secure_wipe(text);
    WipeOnExit wipe_plaintext(plaintext);
    // This Base64 form contains no line breaks, so the newline reliably separates records.
    const std::string line = b64(aead_encrypt(*_key, plaintext, journal_aad(*generation_))) + "\n";
    return append_file_synced(journal_path(), line, MAX_JOURNAL_BYTES);
}

// Applies the lines in file order, so a later record overrides an earlier one for the same peer or
// entry. Returns nothing when the journal was read to its end or there was none to read, otherwise
// the error text. Changes from lines applied before the error stay in the outputs.
std::optional<std::string> SessionStore::replay_journal(const Bytes& generation,
                                                        SessionMap* sessions, X3dhHistory* history,
                                                        OutboxRecords* outbox,
                                                        PreviousSessions* previous) const {
    const fs::path path = journal_path();
    if (!_key || !file_exists(path))
        return std::nullopt;
    try {
        const std::string text = read_file(path);
        if (text.size() > MAX_JOURNAL_BYTES)
            throw Error("journal is larger than " + std::to_string(MAX_JOURNAL_BYTES) + " bytes");
        std::istringstream lines(text);
        const Bytes aad = journal_aad(generation);
        for (std::string line; std::getline(lines, line);) {
            Bytes plaintext;
            // The inner try covers decoding and decryption alone. A line failing there is skipped,
            // but one that decrypts and then does not parse reaches the outer catch and ends the
            // replay, because later records may build on it.
            try {
                plaintext = aead_decrypt(*_key, unb64(line), aad);
            } catch (const std::exception&) {
                continue; // beside an older blob, or torn by a crash
            }
            WipeOnExit wipe_plaintext(plaintext);
            JournalRecord r = with_json_errors(
                [&] { return read_record(parse_bounded_json(as_text(plaintext))); });
            apply(r, sessions, history, outbox, previous);
        }
    } catch (const std::exception& e) {
        std::cout << "[session_persist] journal refused from here on: " << e.what() << std::endl;
        return std::string(e.what());
    }
    return std::nullopt;
}

} // namespace vesparo
