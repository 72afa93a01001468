// A history database file from outside: the input is the whole file. Opening
// and using it may fail only with an Error; rows that do not open are reported.
#include <cstdlib>

#include "fuzz_support.h"
#include "history_store.h"

using namespace vesparo;

namespace {

// Seeds are written and inputs are opened under this one value, so the rows of a seed can open
// when it is replayed.
const Bytes& secret() {
    static const Bytes s(32, 0x5a);
    return s;
}

const fuzz::fs::path& db_path() {
    static const fuzz::fs::path p = fuzz::scratch_dir() / "history.db";
    return p;
}

// The side files go too, since a leftover write-ahead log could be applied to the next database
// written under this name. The error code keeps a failed removal from throwing.
void remove_files() {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"})
        fuzz::fs::remove(db_path().string() + suffix, ec);
}

// The index drives every field: 0, 3, 6 and 9 become sent messages, the rest keep the default
// direction and state.
HistoryEntry text(const std::string& peer, int i) {
    HistoryEntry e;
    e.peer = peer;
    e.text = "text " + std::to_string(i);
    e.time_ms = i;
    e.message_id = "m" + std::to_string(i);
    if (i % 3 == 0) {
        e.direction = Direction::Out;
        e.state = StoredState::Sent;
    }
    return e;
}

void write_seeds(const fuzz::fs::path& dir) {
    remove_files();
    {
        // The block ends the store's life before the file is read, so that changes still held in a
        // write-ahead log are not missing from the seed.
        HistoryStore store(db_path(), secret());
        // Odd numbers go to alice and even ones to bob, six each. So "m3", which use() later
        // updates, is an outgoing message of alice's and has no match under bob.
        for (int i = 0; i < 12; ++i)
            store.append(text(i % 2 ? "alice" : "bob", i));
        store.mark_read("bob", 4);
        store.check_and_pin("alice", {Bytes(32, 1), Bytes(32, 2)});
        store.set_verified("alice", true);
        store.check_and_pin("bob", {Bytes(32, 3), Bytes(32, 4)});
        store.check_and_pin("bob", {Bytes(32, 5), Bytes(32, 6)});
    }
    const std::string bytes = [] {
        std::ifstream in(db_path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    fuzz::write_bytes(dir / "two_conversations_with_pins", bytes);
}

// Pins last: a damaged pin ends the run with its HistoryError.
void use_pins(HistoryStore& store) {
    // These match the keys pinned for alice in the seed and differ from both of bob's pairs, so
    // the seed takes both paths.
    const PeerIdentityKeys keys{Bytes(32, 1), Bytes(32, 2)};
    for (const char* peer : {"alice", "bob"}) {
        store.pin(peer);
        store.check_and_pin(peer, keys);
        store.set_verified(peer, !store.verified(peer));
        store.accept_new_keys(peer);
    }
}

void use(HistoryStore& store) {
    for (const auto& c : store.conversations().conversations) {
        store.latest(c.peer, 20);
        store.mark_read(c.peer, c.last_seq);
    }
    for (const char* peer : {"alice", "bob"}) {
        const HistoryPage page = store.page(peer, std::nullopt, 5);
        if (page.older)
            store.page(peer, page.older, 5);
        store.update_state(peer, "m3", StoredState::Failed);
    }
    store.append(text("alice", 100));
    store.delete_conversation("bob");
    use_pins(store);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_fixed_random();
    fuzz::write_seeds_if_asked(write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset_random();
    // Must come before the write, or side files of the previous execution would sit beside the new
    // input.
    remove_files();
    fuzz::write_bytes(db_path(), data, size);
    try {
        HistoryStore store(db_path(), secret());
        use(store);
    } catch (const Error&) {
        // A refusal with its reason is the expected outcome for most inputs.
    }
    return 0;
}
