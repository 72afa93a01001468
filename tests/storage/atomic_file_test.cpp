#include <csignal>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "atomic_file.h"
#include "storage_test_util.h"

namespace vesparo {
namespace {

namespace fs = std::filesystem;

using test::file_text;
using test::mode_bits;

size_t entries_in(const fs::path& folder) {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Caps the size of files this process may write, as a full disk would, so that
// write() fails part-way (EFBIG instead of SIGXFSZ).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

class AtomicFile : public test::StorageTest {};

TEST_F(AtomicFile, WritesExactBytesAndCreatesFolders) {
    const fs::path p = dir / "a" / "b" / "c.bin";
    const std::string data("\0\x01no newline", 12);
    write_file_atomic(p, data);
    EXPECT_EQ(file_text(p), data);
    write_file_atomic(p, std::string_view("shorter"));
    EXPECT_EQ(file_text(p), "shorter");
    EXPECT_EQ(entries_in(p.parent_path()), 1u); // no temporary file left behind
}

TEST_F(AtomicFile, PermissionsFollowTheRequest) {
    const mode_t old = ::umask(022);
    write_file_atomic(dir / "default", std::string_view("x"));
    write_file_atomic(dir / "private", std::string_view("x"), FilePermissions::OwnerOnly);
    // Replacing a readable file with an owner-only one narrows it too.
    write_file_atomic(dir / "default2", std::string_view("x"));
    write_file_atomic(dir / "default2", std::string_view("y"), FilePermissions::OwnerOnly);
    ::umask(old);
    EXPECT_EQ(mode_bits(dir / "default"), 0644u);
    EXPECT_EQ(mode_bits(dir / "private"), 0600u);
    EXPECT_EQ(mode_bits(dir / "default2"), 0600u);
}

TEST_F(AtomicFile, FailedWriteKeepsTheOldFileAndCleansUp) {
    const fs::path p = dir / "data.json";
    const std::string old_content(100, 'o');
    write_file_atomic(p, old_content);
    {
        FileSizeLimit limit(4096);
        EXPECT_THROW(write_file_atomic(p, std::string(64 * 1024, 'n')), Error);
    }
    EXPECT_EQ(file_text(p), old_content);
    EXPECT_EQ(entries_in(dir), 1u);
}

TEST_F(AtomicFile, FailedRenameCleansUp) {
    const fs::path p = dir / "occupied";
    fs::create_directories(p / "child"); // a non-empty folder cannot be replaced by a file
    EXPECT_THROW(write_file_atomic(p, std::string_view("x")), Error);
    EXPECT_EQ(entries_in(dir), 1u);
    EXPECT_TRUE(fs::is_directory(p));
}

TEST_F(AtomicFile, AppendedLinesStayWholeAndWithinTheLimit) {
    const fs::path p = dir / "log.journal";
    const mode_t old = ::umask(022);
    ASSERT_TRUE(append_file_synced(p, "one\n", 12));
    ::umask(old);
    EXPECT_EQ(mode_bits(p), 0600u);
    EXPECT_FALSE(append_file_synced(p, "too long\n", 12)); // 4 + 9 > 12
    EXPECT_EQ(file_text(p), "one\n");
    // A torn tail (a crash mid-line) keeps to its own line.
    write_file_atomic(p, std::string_view("one\ntor"));
    ASSERT_TRUE(append_file_synced(p, "two\n", 64));
    EXPECT_EQ(file_text(p), "one\ntor\ntwo\n");
    // A write that fails part-way leaves the file as it was.
    {
        FileSizeLimit limit(64);
        EXPECT_THROW(append_file_synced(p, std::string(100, 'x') + "\n", 4096), Error);
    }
    EXPECT_EQ(file_text(p), "one\ntor\ntwo\n");
}

TEST_F(AtomicFile, ReadFileReportsMissingFiles) {
    try {
        read_file(dir / "absent");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("absent"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(file_exists(dir / "absent"));
}

} // namespace
} // namespace vesparo
