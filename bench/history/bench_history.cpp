// vesparo-bench-history: the on-device history on the local disk.
//
// Prints: open time, single appends (one disk sync each), batched appends (one
// sync per batch, as when a backlog drains), the newest page and a scroll-back
// page of a conversation with 10 000 texts, the conversation list, mark_read, and
// the file size per 1000 texts. Usage: vesparo-bench-history [folder]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "history_store.h"
#include "sodium_wrapper.h"

using namespace vesparo;
namespace fs = std::filesystem;

namespace {

constexpr int CONVERSATION_TEXTS = 10000;
constexpr int OTHER_PEERS = 9;      // each gets a ninth of the conversation's count
constexpr int SINGLE_APPENDS = 300; // one transaction and one sync each
constexpr size_t BATCH = 100;       // the relay's delivery page
constexpr size_t PAGE = 50;         // one screenful and a margin
constexpr int READ_RUNS = 300;
constexpr int OPEN_RUNS = 20;
constexpr size_t MIN_TEXT = 20, MAX_TEXT = 200;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Stats {
    double median, p99;
};

// Takes the samples by value because it sorts them. Both figures are picked by index, not
// interpolated: 300 samples give v[150] and v[297], and an even count takes the upper of the two
// middle values. There must be at least one sample, since v[0] is read even for an empty vector.
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Each duration is computed before push_back stores it, so growth of the vector stays out of the
// sample. `runs` must be at least 1, because stats() needs a sample.
Stats time_runs(int runs, const std::function<void()>& fn) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        fn();
        t.push_back(ms_since(t0));
    }
    return stats(t);
}

std::string text_of(int i) {
    // The length depends only on i, so two runs store the same texts. i = 0 gives 20 and i = 1
    // gives 20 + 7919 % 181 = 156. As 181 is prime and does not divide 7919, any 181 consecutive
    // values of i cover each length from 20 to 200 once.
    const size_t len = MIN_TEXT + (static_cast<size_t>(i) * 7919) % (MAX_TEXT - MIN_TEXT + 1);
    std::string s = "text " + std::to_string(i) + " ";
    // Pads only: the longest prefix used here, "text 9999 ", has 10 characters, below MIN_TEXT, so
    // the number is not cut off.
    s.resize(len, 'x');
    return s;
}

HistoryEntry text(const std::string& peer, int i) {
    HistoryEntry e;
    e.peer = peer;
    // Even i is an outgoing text and odd i an incoming one; the state on the next line must use
    // the same parity to match the direction.
    e.direction = i % 2 ? Direction::In : Direction::Out;
    e.state = i % 2 ? StoredState::Received : StoredState::Sent;
    e.text = text_of(i);
    e.time_ms = 1'700'000'000'000 + i * 1000LL;
    // Peer and i together keep the id unique, as fill() stores the same i for alice and for
    // another peer.
    e.message_id = peer + "-" + std::to_string(i);
    return e;
}

uintmax_t files_size(const fs::path& db) {
    uintmax_t total = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        // The error_code overload does not throw, so a side file that does not exist simply counts
        // as zero.
        std::error_code ec;
        const auto n = fs::file_size(db.string() + suffix, ec);
        total += ec ? 0 : n;
    }
    return total;
}

void bench_appends(const fs::path& dir, const Bytes& secret) {
    HistoryStore store(dir / "appends.db", secret);
    std::vector<double> t;
    for (int i = 0; i < SINGLE_APPENDS; ++i) {
        const auto t0 = Clock::now();
        store.append(text("alice", i));
        t.push_back(ms_since(t0));
    }
    const Stats s = stats(t);
    // The rate comes from the median, not from the total time: a median of 0.5 ms prints 2000
    // texts/s, however slow a few outliers were.
    std::printf("append, one per transaction    %8.0f texts/s   median %6.3f ms  p99 %6.3f ms\n",
                1000.0 / s.median, s.median, s.p99);
}

// Returns the seqs of alice's texts.
std::vector<int64_t> fill(HistoryStore& store) {
    std::vector<int64_t> seqs;
    std::vector<HistoryEntry> batch;
    const auto t0 = Clock::now();
    int stored = 0;
    for (int i = 0; i < CONVERSATION_TEXTS; ++i) {
        batch.push_back(text("alice", i));
        // Every ninth i adds a second row, 1112 in all, and i / 9 % 9 deals them out in turn: i =
        // 0 goes to peer0, i = 9 to peer1, i = 81 to peer0 again. Each of the nine peers ends up
        // with 123 or 124 texts.
        if (i % OTHER_PEERS == 0)
            batch.push_back(text("peer" + std::to_string(i / OTHER_PEERS % OTHER_PEERS), i));
        // One pass can add two rows, so a batch may jump from 99 to 101; hence >= and not ==. The
        // second condition flushes the shorter batch left at the end.
        if (batch.size() >= BATCH || i == CONVERSATION_TEXTS - 1) {
            const auto res = store.append_all(batch);
            // Results are matched to entries by index. Alice's rows are pushed in order of i, so
            // seqs[i] belongs to her text i; a result without a value is recorded as 0 to keep
            // that alignment.
            for (size_t k = 0; k < batch.size(); ++k)
                if (batch[k].peer == "alice")
                    seqs.push_back(res[k].value_or(0));
            stored += static_cast<int>(batch.size());
            batch.clear();
        }
    }
    const double ms = ms_since(t0);
    std::printf("append_all, %zu per transaction %7.0f texts/s   (%d texts in %.0f ms)\n", BATCH,
                stored / (ms / 1000), stored, ms);
    return seqs;
}

// Needs at least PAGE seqs: the index for mark_read is an unsigned subtraction that would wrap on
// a shorter vector.
void bench_reads(HistoryStore& store, const std::vector<int64_t>& seqs) {
    size_t got = 0;
    Stats s = time_runs(READ_RUNS, [&] { got = store.latest("alice", PAGE).entries.size(); });
    std::printf("newest page (%zu of %d texts)   median %6.3f ms  p99 %6.3f ms  (%zu entries)\n",
                PAGE, CONVERSATION_TEXTS, s.median, s.p99, got);
    const int64_t middle = seqs[seqs.size() / 2];
    s = time_runs(READ_RUNS, [&] { got = store.page("alice", middle, PAGE).entries.size(); });
    std::printf("scroll-back page, mid-history   median %6.3f ms  p99 %6.3f ms  (%zu entries)\n",
                s.median, s.p99, got);
    s = time_runs(READ_RUNS, [&] { got = store.conversations().conversations.size(); });
    std::printf("conversations()                 median %6.3f ms  p99 %6.3f ms  (%zu peers)\n",
                s.median, s.p99, got);
    // Timed once, so median and p99 would be the same number and only one is printed. With 10000
    // seqs the mark is set at index 9950.
    s = time_runs(1, [&] { store.mark_read("alice", seqs[seqs.size() - PAGE]); });
    std::printf("mark_read, %zu newer rows to recount  %6.3f ms (with its commit)\n", PAGE,
                s.median);
}

void bench_size(const fs::path& dir, const Bytes& secret) {
    const fs::path db = dir / "size.db";
    size_t text_bytes = 0;
    {
        HistoryStore store(db, secret);
        std::vector<HistoryEntry> batch;
        for (int i = 0; i < CONVERSATION_TEXTS; ++i) {
            batch.push_back(text("alice", i));
            text_bytes += batch.back().text.size();
            // There is no flush after the loop: it relies on CONVERSATION_TEXTS being a multiple
            // of BATCH. With 10050 texts the last 50 would be counted in text_bytes but not
            // stored.
            if (batch.size() == BATCH) {
                store.append_all(batch);
                batch.clear();
            }
        }
    } // closing checkpoints the WAL into the file
    // 10000 texts make ten units of 1000, so a total of 5000000 bytes gives 500000 per unit,
    // printed as 488.3 KiB and 500 bytes per row.
    const double per_k = static_cast<double>(files_size(db)) / (CONVERSATION_TEXTS / 1000.0);
    std::printf("file size per 1000 texts        %8.1f KiB  (texts average %zu bytes; %.0f bytes "
                "per row)\n",
                per_k / 1024, text_bytes / CONVERSATION_TEXTS, per_k / 1000);
}

} // namespace

int main(int argc, char** argv) {
    try {
        const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
        // The process id keeps two benchmarks running at once out of each other's folder.
        const fs::path dir = base / ("vesparo-bench-history-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const Bytes secret = random_bytes(32);
        {
            HistoryStore store(dir / "main.db", secret);
            const auto seqs = fill(store);
            bench_reads(store, seqs);
        }
        // The block above has closed its store, so each run opens the filled database by itself.
        // The temporary is destroyed within the timed call, which puts closing into the figure as
        // well.
        const Stats open = time_runs(OPEN_RUNS, [&] { HistoryStore(dir / "main.db", secret); });
        std::printf("open (key derivation, schema and key check)  median %6.3f ms\n", open.median);
        bench_appends(dir, secret);
        bench_size(dir, secret);
        fs::remove_all(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesparo-bench-history: %s\n", e.what());
        return 1;
    }
    return 0;
}
