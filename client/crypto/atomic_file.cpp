/*
 * Reads, replaces and appends to files through POSIX calls, turning their failures into Error with
 * the path and the errno text. A replacement keeps a fixed order: write a temporary sibling, sync
 * it, close it, rename it, then sync the folder. An append works in place instead and undoes a
 * failed write by cutting the file back to its earlier size.
 */
#include "atomic_file.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.h"
#include "sodium_wrapper.h"
#include "unique_fd.h"

namespace vesparo {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
    throw Error(what + " " + path.string() + ": " + std::strerror(err));
}

// Stays in the target's folder because rename cannot cross file systems. Eight random bytes give
// 16 hex digits, 0xa7 becoming "a7", so data.json turns into .data.json.tmp- and those digits.
fs::path temporary_sibling(const fs::path& path) {
    std::string suffix;
    static constexpr char hex[] = "0123456789abcdef";
    for (uint8_t b : random_bytes(8)) {
        suffix += hex[b >> 4];
        suffix += hex[b & 0xf];
    }
    return path.parent_path() / ("." + path.filename().string() + ".tmp-" + suffix);
}

// write may take less than it was given: if 60 of 100 bytes go out, the next round starts 60
// further on with 40 left. A length of zero writes nothing, which the empty separator in
// append_file_synced relies on.
void write_all(int fd, const uint8_t* data, size_t len, const fs::path& path) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("cannot write", path, errno);
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

// Syncing a file does not cover its name, which is an entry of the folder, so a rename or a new
// file needs this as well.
void fsync_folder(const fs::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        fail("cannot open folder", folder, errno);
    if (::fsync(dir.get()) != 0)
        fail("cannot sync folder", folder, errno);
}

} // namespace

void write_file_atomic(const fs::path& path, std::span<const uint8_t> data,
                       FilePermissions permissions) {
    // A bare name like a.txt has an empty parent path; as ./a.txt it yields a folder that can be
    // created and opened.
    const fs::path target = path.has_parent_path() ? path : fs::path(".") / path;
    const fs::path folder = target.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        throw Error("cannot create folder " + folder.string() + ": " + ec.message());

    const bool owner_only = permissions == FilePermissions::OwnerOnly;
    const fs::path tmp = temporary_sibling(target);
    // O_EXCL makes the open fail if the name is already there, even as a symbolic link, so no
    // existing file is written to.
    UniqueFd fd(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0666));
    if (fd.get() < 0)
        fail("cannot create", tmp, errno);
    try {
        // The umask may only narrow the mode; owner-only files get exactly 0600.
        if (owner_only && ::fchmod(fd.get(), 0600) != 0)
            fail("cannot set permissions of", tmp, errno);
        write_all(fd.get(), data.data(), data.size(), tmp);
        // The content has to reach the disk before the rename, or a crash could leave the target's
        // name on an incomplete file.
        if (::fsync(fd.get()) != 0)
            fail("cannot sync", tmp, errno);
        // Closed before the rename, so an error that shows up only on closing still keeps the old
        // file in place.
        if (fd.release_and_close() != 0)
            fail("cannot close", tmp, errno);
        if (::rename(tmp.c_str(), target.c_str()) != 0)
            fail("cannot replace", target, errno);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    fsync_folder(folder);
}

void write_file_atomic(const fs::path& path, std::string_view text, FilePermissions permissions) {
    write_file_atomic(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        permissions);
}

bool append_file_synced(const fs::path& path, std::string_view data, size_t limit) {
    // Has to be asked before the open, since O_CREAT makes the file exist.
    const bool created = !file_exists(path);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        fail("cannot open", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        fail("cannot inspect", path, errno);
    const auto size = static_cast<size_t>(st.st_size);
    // A tail torn by a crash stays a line of its own, never the start of this one.
    char last = '\n';
    if (size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) != 1)
        fail("cannot read", path, errno);
    const std::string_view separator = last == '\n' ? "" : "\n";
    // The separator counts too: with 90 bytes present, 10 to add and a limit of 100, the line fits
    // after a newline but not after a torn tail, which makes 101.
    if (size + separator.size() + data.size() > limit)
        return false;
    try {
        write_all(fd.get(), reinterpret_cast<const uint8_t*>(separator.data()), separator.size(),
                  path);
        write_all(fd.get(), reinterpret_cast<const uint8_t*>(data.data()), data.size(), path);
        if (::fdatasync(fd.get()) != 0)
            fail("cannot sync", path, errno);
    } catch (...) {
        // Cut a half-written line off again; what is left was synced before.
        [[maybe_unused]] int rc = ::ftruncate(fd.get(), st.st_size);
        throw;
    }
    if (fd.release_and_close() != 0)
        fail("cannot close", path, errno);
    if (created) // the new name must survive a power loss too
        fsync_folder(path.has_parent_path() ? path.parent_path() : fs::path("."));
    return true;
}

std::string read_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        fail("cannot open", path, errno);
    std::string content;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("cannot read", path, errno);
        }
        if (n == 0)
            break;
        content.append(buf, static_cast<size_t>(n));
    }
    return content;
}

bool file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

} // namespace vesparo
