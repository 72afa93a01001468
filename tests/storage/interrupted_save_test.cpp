// A save cut short, by a crash or by a failing write, must leave a sessions file
// that loads: the previous one or the new one, never a torn mixture.
#include <csignal>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "session_persist.h"
#include "storage_test_util.h"

namespace vesparo {
namespace {

namespace fs = std::filesystem;

using test::file_text;
using test::sample_state;
using test::stdout_of;

const char* const PASS = "kill me softly";

class InterruptedSave : public test::StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        sessions = dir / "u_sessions.json";
        salt = dir / "u_sessions_salt.bin";
        // Big enough that one save takes several write() calls' worth of bytes.
        for (int i = 0; i < 20; ++i)
            base["peer" + std::to_string(i)] = sample_state(static_cast<uint64_t>(i), 50);
    }
    // The map that the n-th save of the child writes.
    SessionMap generation(uint64_t n) const {
        SessionMap m = base;
        m.begin()->second.send_count = n;
        return m;
    }
    fs::path sessions, salt;
    SessionMap base;
};

TEST_F(InterruptedSave, KilledWriterNeverLeavesATornFile) {
    SessionStore writer(sessions, salt);
    writer.unlock(PASS);
    writer.save(generation(0));

    constexpr int ROUNDS = 6;
    constexpr int MAX_SAVES = 5000; // the child stops on its own if never killed
    for (int round = 0; round < ROUNDS; ++round) {
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(progress[0]);
            for (int n = 1; n <= MAX_SAVES; ++n) {
                writer.save(generation(static_cast<uint64_t>(n)));
                const char done = 1;
                [[maybe_unused]] auto w = ::write(progress[1], &done, 1);
            }
            ::_exit(0);
        }
        ::close(progress[1]);
        // Let round + 1 saves complete, then strike at a random point of the next ones.
        const int wanted = round + 1;
        int seen = 0;
        char buf;
        while (seen < wanted && ::read(progress[0], &buf, 1) == 1)
            ++seen;
        ::usleep(randombytes_uniform(60000)); // 0..60 ms: mid-write, mid-rename or between saves
        ::kill(pid, SIGKILL);
        ::close(progress[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_EQ(seen, wanted);

        SessionStore reader(sessions, salt);
        reader.unlock(PASS);
        SessionMap got;
        EXPECT_EQ(stdout_of([&] { got = reader.load(); }), "") << "round " << round;
        ASSERT_EQ(got.size(), base.size());
        const uint64_t n = got.begin()->second.send_count;
        EXPECT_GE(n, static_cast<uint64_t>(wanted));
        EXPECT_EQ(got, generation(n)) << "round " << round;
        std::printf("[interrupted-save] round %d: killed after save %llu\n", round,
                    static_cast<unsigned long long>(n));
    }
}

TEST_F(InterruptedSave, FailingWriteKeepsThePreviousFile) {
    SessionStore s(sessions, salt);
    s.unlock(PASS);
    SessionMap small;
    small["a"] = sample_state(1, 1);
    s.save(small);
    const std::string before = file_text(sessions);

    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit lim = old;
    lim.rlim_cur = before.size() + 100; // the big map does not fit
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &lim);
    EXPECT_THROW(s.save(base), Error);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(file_text(sessions), before);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
        ++entries;
    EXPECT_EQ(entries, 2u); // sessions and salt, no temporary file
    SessionStore reader(sessions, salt);
    reader.unlock(PASS);
    EXPECT_EQ(reader.load(), small);
}

} // namespace
} // namespace vesparo
