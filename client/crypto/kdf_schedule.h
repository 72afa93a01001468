#pragma once
// The Argon2id derivations of one passphrase under several salts (the vault's
// and the session store's), side by side when the machine has the cores and
// the memory for all of them at once, otherwise one after the other.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "sodium_wrapper.h"

namespace vesparo {

// Memory left to the rest of the system while the derivations run.
inline constexpr uint64_t KDF_MEMORY_HEADROOM = 256ull * 1024 * 1024;

struct KdfResources {
    unsigned cores = 1;
    uint64_t available_memory = 0; // bytes; 0 when unknown
};

enum class KdfSchedule { SideBySide, OneAfterAnother };

// hardware_concurrency and MemAvailable of /proc/meminfo (0 when unreadable).
KdfResources probe_kdf_resources();

// Side by side only with a core per derivation and the memory of all of them
// plus KDF_MEMORY_HEADROOM available.
KdfSchedule choose_kdf_schedule(size_t derivations, const KdfLimits& limits,
                                const KdfResources& resources);

// choose_kdf_schedule for this machine now, under kdf_limits().
KdfSchedule kdf_schedule_for_this_machine(size_t derivations);

// Keys that wipe themselves.
class DerivedKeys {
public:
    DerivedKeys() = default;
    explicit DerivedKeys(std::vector<Bytes> keys) : keys_(std::move(keys)) {}
    ~DerivedKeys() { wipe(); }
    DerivedKeys(const DerivedKeys&) = delete;
    DerivedKeys& operator=(const DerivedKeys&) = delete;
    DerivedKeys(DerivedKeys&& other) noexcept : keys_(std::move(other.keys_)) {}
    DerivedKeys& operator=(DerivedKeys&& other) noexcept;

    size_t size() const { return keys_.size(); }
    const Bytes& at(size_t i) const { return keys_.at(i); }

private:
    void wipe();
    std::vector<Bytes> keys_;
};

// Called once per finished derivation, from the thread that ran it.
using KdfDoneHook = std::function<void(size_t finished, size_t total)>;

// derive_vault_key(passphrase, salt) for each salt, in that order, under the
// current kdf_limits(). Blocks; the first failure is rethrown after every
// derivation has ended, and no key is kept.
DerivedKeys derive_keys(std::string_view passphrase, const std::vector<Bytes>& salts,
                        KdfSchedule schedule, const KdfDoneHook& on_done = {});

} // namespace vesparo
