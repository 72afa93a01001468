/*
 * Derives one key per salt from a single passphrase, on parallel threads or in sequence.
 * choose_kdf_schedule makes that choice from the core count and the free memory, and derive_keys
 * carries it out. Each derivation writes to its own slot, which ends up with a key or an
 * exception, so the threads need no lock. collect reads the slots once the derivations have
 * finished and hands the keys over in the order of the salts.
 */
#include "kdf_schedule.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vesparo {

namespace {

// "MemAvailable:   22999432 kB" -> bytes; 0 when absent or malformed.
uint64_t read_mem_available() {
    // Without this file the loop ends at once and 0 is returned, which choose_kdf_schedule treats
    // as too little memory.
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    // /proc/meminfo has a few dozen lines.
    for (int i = 0; i < 200 && std::getline(meminfo, line); ++i) {
        std::istringstream fields(line);
        std::string name;
        uint64_t kib = 0;
        std::string unit;
        if (fields >> name >> kib >> unit && name == "MemAvailable:" && unit == "kB") {
            // The sample line above gives 22999432 * 1024 = 23551418368.
            return kib * 1024;
        }
    }
    return 0;
}

struct Slot {
    Bytes key;
    std::exception_ptr failure;
};

void derive_into(std::string_view passphrase, const Bytes& salt, Slot& slot) {
    // An exception leaving a thread's function would end the process, so it is kept for collect to
    // rethrow on the calling thread.
    try {
        slot.key = derive_vault_key(passphrase, salt).first;
    } catch (...) {
        slot.failure = std::current_exception();
    }
}

DerivedKeys collect(std::vector<Slot>& slots) {
    std::vector<Bytes> keys;
    std::exception_ptr failure;
    for (Slot& slot : slots) {
        // First in the order of the salts, not in time.
        if (slot.failure && !failure) {
            failure = slot.failure;
        }
        keys.push_back(std::move(slot.key));
    }
    DerivedKeys out(std::move(keys));
    if (failure) {
        std::rethrow_exception(failure); // `out` wipes what was derived
    }
    return out;
}

} // namespace

DerivedKeys& DerivedKeys::operator=(DerivedKeys&& other) noexcept {
    if (this != &other) {
        // The move below would free the old keys' memory without zeroing it.
        wipe();
        keys_ = std::move(other.keys_);
    }
    return *this;
}

void DerivedKeys::wipe() {
    for (Bytes& key : keys_) {
        secure_wipe(key);
    }
    keys_.clear();
}

KdfResources probe_kdf_resources() {
    KdfResources r;
    // hardware_concurrency may return 0 when the count is unknown.
    r.cores = std::max(1u, std::thread::hardware_concurrency());
    r.available_memory = read_mem_available();
    return r;
}

KdfSchedule choose_kdf_schedule(size_t derivations, const KdfLimits& limits,
                                const KdfResources& resources) {
    if (derivations < 2 || resources.cores < derivations) {
        return KdfSchedule::OneAfterAnother;
    }
    // Two derivations of 256 MiB each need 2 * 256 + 256 = 768 MiB. The limit is widened to 64
    // bits before the multiplication so that the product does not wrap.
    const uint64_t needed = uint64_t{limits.memlimit} * derivations + KDF_MEMORY_HEADROOM;
    return resources.available_memory >= needed ? KdfSchedule::SideBySide
                                                : KdfSchedule::OneAfterAnother;
}

KdfSchedule kdf_schedule_for_this_machine(size_t derivations) {
    return choose_kdf_schedule(derivations, kdf_limits(), probe_kdf_resources());
}

DerivedKeys derive_keys(std::string_view passphrase, const std::vector<Bytes>& salts,
                        KdfSchedule schedule, const KdfDoneHook& on_done) {
    std::vector<Slot> slots(salts.size());
    std::atomic<size_t> finished{0};
    auto run = [&](size_t i) {
        derive_into(passphrase, salts[i], slots[i]);
        // Each run gets a distinct count, but side by side the hook can run on several threads at
        // once and see the counts out of order.
        const size_t now = ++finished;
        if (on_done) {
            on_done(now, salts.size());
        }
    };
    if (schedule == KdfSchedule::OneAfterAnother || salts.size() < 2) {
        for (size_t i = 0; i < salts.size(); ++i) {
            run(i);
        }
        return collect(slots);
    }
    std::vector<std::jthread> others;
    for (size_t i = 1; i < salts.size(); ++i) {
        others.emplace_back(run, i);
    }
    // The calling thread takes the first salt itself, so n salts need n - 1 extra threads.
    run(0);
    // Must come before collect, which moves the keys out of slots the threads may still be
    // writing.
    others.clear(); // joins
    return collect(slots);
}

} // namespace vesparo
