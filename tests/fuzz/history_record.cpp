// The decrypted side of a history row: the input is the record plaintext
// (padding included), sealed under the row's key and associated data, as a
// holder of the secret could write it. What opens must be a valid entry that
// seals and opens back equal; everything else is a reported damaged row.
#include <cstdlib>

#include "fuzz_support.h"
#include "history_record.h"

using namespace vesparo;
using namespace vesparo::history;

namespace {

constexpr int64_t SEQ = 7;

const HistoryKeys& keys() {
    static const HistoryKeys k(Bytes(SECRET_BYTES, 0x42), Bytes(SALT_BYTES, 0x24));
    return k;
}

const IndexHash& peer_hash() {
    static const IndexHash h = keys().peer_hash("peer");
    return h;
}

// The plaintext a sealed row carries, recovered by opening it.
Bytes plaintext_of(const HistoryEntry& e) {
    return keys().open(seal_entry(keys(), e, peer_hash(), SEQ), entry_row_ad(peer_hash(), SEQ));
}

void write_seeds(const fuzz::fs::path& dir) {
    HistoryEntry e;
    e.peer = "peer";
    e.text = "hello";
    e.time_ms = 1'700'000'000'000;
    e.message_id = "0123456789abcdef0123456789abcdef";
    const Bytes text = plaintext_of(e);
    fuzz::write_bytes(dir / "text", text.data(), text.size());
    e.direction = Direction::Out;
    e.state = StoredState::Failed;
    e.message_id.reset();
    e.text.assign(200, 'x');
    const Bytes out = plaintext_of(e);
    fuzz::write_bytes(dir / "out_failed_long", out.data(), out.size());
    e.direction = Direction::In;
    e.state = StoredState::Received;
    e.kind = EntryKind::Note;
    e.note = NoteType::SafetyNumberChanged;
    e.text.clear();
    const Bytes note = plaintext_of(e);
    fuzz::write_bytes(dir / "note", note.data(), note.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_fixed_random();
    keys();
    fuzz::write_seeds_if_asked(write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset_random();
    const Bytes sealed = keys().seal(fuzz::to_bytes(data, size), entry_row_ad(peer_hash(), SEQ));
    OpenedEntry opened = open_entry(keys(), sealed, peer_hash(), SEQ);
    if (!opened.entry) {
        if (opened.error.empty())
            std::abort(); // a refused row always says why
        return 0;
    }
    HistoryEntry& e = *opened.entry;
    e.peer = "peer";
    validate_entry(e); // throws, and so crashes the target, when an invalid entry opened
    const OpenedEntry again =
        open_entry(keys(), seal_entry(keys(), e, peer_hash(), SEQ), peer_hash(), SEQ);
    if (!again.entry || again.entry->text != e.text || again.entry->message_id != e.message_id ||
        again.entry->time_ms != e.time_ms || again.entry->state != e.state ||
        again.entry->note != e.note)
        std::abort();
    return 0;
}
