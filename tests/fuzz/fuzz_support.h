#pragma once
// Shared pieces of the fuzz targets: a repeatable random source, a scratch
// folder, and the writer of seed files.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "sodium_wrapper.h"

namespace vesparo::fuzz {

namespace fs = std::filesystem;

// libsodium's random bytes from a fixed ChaCha20 stream, so that a crashing input
// replays the same keys and nonces; reset_random() restarts the stream.
namespace detail {
inline uint64_t random_counter = 0;
inline const unsigned char RANDOM_KEY[crypto_stream_chacha20_KEYBYTES] = {
    'v', 'e', 's', 'p', 'a', 'r', 'o', '-', 'f', 'u', 'z', 'z', '-', 'r', 'n', 'g'};

inline const char* random_name() {
    return "vesparo-fuzz-fixed";
}
inline void random_buf(void* out, size_t size) {
    unsigned char nonce[crypto_stream_chacha20_NONCEBYTES];
    std::memcpy(nonce, &random_counter, sizeof nonce);
    ++random_counter;
    crypto_stream_chacha20(static_cast<unsigned char*>(out), size, nonce, RANDOM_KEY);
}
inline uint32_t random_u32() {
    uint32_t v = 0;
    random_buf(&v, sizeof v);
    return v;
}
inline randombytes_implementation fixed_random = {random_name, random_u32, nullptr,
                                                  nullptr,     random_buf, nullptr};
} // namespace detail

// Must run before anything initializes libsodium.
inline void use_fixed_random() {
    randombytes_set_implementation(&detail::fixed_random);
    ensure_sodium_initialized();
}
inline void reset_random() {
    detail::random_counter = 0;
}

// The cheapest Argon2id cost libsodium accepts, so a load that reaches the key
// derivation still runs thousands of times a second.
inline void use_cheapest_kdf() {
    set_kdf_limits({crypto_pwhash_argon2id_OPSLIMIT_MIN, crypto_pwhash_argon2id_MEMLIMIT_MIN});
}

// A fresh folder, removed when the process exits normally. In /dev/shm when
// there is one: on a disk-backed /tmp the file writes alone cut the executions
// per second tenfold.
inline const fs::path& scratch_dir() {
    static const fs::path dir = [] {
        const fs::path base =
            ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string tmpl = (base / "vesparo-fuzz-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(scratch_dir(), ec);
        });
        return fs::path(tmpl);
    }();
    return dir;
}

inline void write_bytes(const fs::path& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) {
        std::perror(path.c_str());
        std::abort();
    }
}
inline void write_bytes(const fs::path& path, std::string_view text) {
    write_bytes(path, text.data(), text.size());
}

// With VESPARO_FUZZ_WRITE_SEEDS=<folder> a target writes its seed corpus there
// and exits; the seeds in the repository were made this way.
template <class F> void write_seeds_if_asked(F&& write_seeds) {
    const char* dir = std::getenv("VESPARO_FUZZ_WRITE_SEEDS");
    if (dir == nullptr || *dir == '\0')
        return;
    fs::create_directories(dir);
    write_seeds(fs::path(dir));
    std::exit(0);
}

// Levels of arrays and objects in a parsed value (a scalar is 0).
inline size_t json_depth(const nlohmann::ordered_json& j) {
    size_t deepest = 0;
    if (j.is_structured()) {
        for (const auto& child : j)
            deepest = std::max(deepest, json_depth(child));
        return deepest + 1;
    }
    return 0;
}

inline Bytes to_bytes(const uint8_t* data, size_t size) {
    return Bytes(data, data + size);
}

// A fixed Ed25519 identity for targets that sign and check: the same every run.
inline const Bytes& fixed_signing_seed() {
    static const Bytes s(KEY_BYTES, 0x42);
    return s;
}
inline const Bytes& fixed_signing_public() {
    static const Bytes p = ed25519_public_from_seed(fixed_signing_seed());
    return p;
}

} // namespace vesparo::fuzz
