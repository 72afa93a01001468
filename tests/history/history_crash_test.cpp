// A writer killed with SIGKILL in the middle of a burst: every append that
// returned before the kill is in the file exactly once, and the file opens cleanly.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "history_test_util.h"

namespace vesparo::test {
namespace {

constexpr int KILL_ROUNDS = 3;
// The writer's own bound; the test kills it long before.
constexpr int WRITER_MAX_IDS = 20000;
// Every 16 ids, 8 go in one append_all transaction.
constexpr int BATCH = 8;
constexpr int READ_TIMEOUT_MS = 30000;

HistoryEntry numbered(int i) {
    return text_entry("alice", i % 2 ? Direction::In : Direction::Out, "t" + std::to_string(i),
                      "m" + std::to_string(i), i);
}

void report(int fd, int id) {
    // Four bytes on a pipe are written whole.
    if (::write(fd, &id, sizeof id) != sizeof id)
        ::_exit(4);
}

// Runs in the forked child: appends ids 0, 1, 2 ... (earlier rounds' ids come
// back as duplicates) and reports each id once its append has returned.
[[noreturn]] void writer(const fs::path& path, const Bytes& secret, int fd) {
    try {
        HistoryStore store(path, secret);
        for (int i = 0; i < WRITER_MAX_IDS;) {
            if (i % (2 * BATCH) == BATCH) {
                std::vector<HistoryEntry> batch;
                for (int k = 0; k < BATCH; ++k)
                    batch.push_back(numbered(i + k));
                store.append_all(batch);
                for (int k = 0; k < BATCH; ++k)
                    report(fd, i + k);
                i += BATCH;
            } else {
                store.append(numbered(i));
                report(fd, i++);
            }
        }
    } catch (...) {
        ::_exit(3);
    }
    ::_exit(0);
}

// Reads reported ids until `enough` arrived (then kills the writer) and on to EOF.
std::vector<int> collect_then_kill(pid_t pid, int fd, size_t enough) {
    std::vector<int> ids;
    bool killed = false;
    for (;;) {
        if (!killed && ids.size() >= enough) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, READ_TIMEOUT_MS) <= 0) {
            ADD_FAILURE() << "writer went quiet";
            ::kill(pid, SIGKILL);
            break;
        }
        int id = 0;
        const ssize_t n = ::read(fd, &id, sizeof id);
        if (n <= 0)
            break;
        if (n == sizeof id)
            ids.push_back(id);
    }
    return ids;
}

TEST_F(HistoryTest, KilledWriterLosesNoReturnedAppendAndStoresNoneTwice) {
    open_store(); // the file exists before the first writer races nobody
    size_t stored = 0;
    for (int round = 0; round < KILL_ROUNDS; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            writer(path, secret, fds[1]);
        }
        ::close(fds[1]);
        // Past the ids already stored, so the kill lands among real writes.
        const std::vector<int> acked = collect_then_kill(pid, fds[0], stored + 40 + 13 * round);
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "writer ended on its own, status " << status;

        auto store = open_store();
        std::map<std::string, int> count;
        const auto entries = all_entries(*store, "alice", 97);
        for (const auto& e : entries) {
            ++count[*e.message_id];
            ASSERT_EQ(e.text, "t" + e.message_id->substr(1));
        }
        for (const auto& [id, n] : count)
            ASSERT_EQ(n, 1) << id << " stored twice";
        for (int id : acked)
            ASSERT_EQ(count.count("m" + std::to_string(id)), 1u) << "returned id " << id << " lost";
        ASSERT_GE(entries.size(), stored + 40) << "the writer made no progress before the kill";
        stored = entries.size();
        for (size_t k = 1; k < entries.size(); ++k)
            ASSERT_LT(entries[k - 1].seq, entries[k].seq);
        ASSERT_TRUE(store->append(text_entry("bob", Direction::In, "after round")));
        store.reset();
        const auto db = raw();
        Statement check(*db, "PRAGMA integrity_check");
        ASSERT_TRUE(check.step());
        EXPECT_EQ(check.text(0), "ok");
    }
}

} // namespace
} // namespace vesparo::test
