#pragma once
// The Argon2id derivations of signing in, on a thread of their own so the
// event loop keeps running (side by side when the machine allows, see
// kdf_schedule.h).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "kdf_schedule.h"

namespace vesparo {

// Far beyond any machine's derivation time; only a stuck thread reaches it.
inline constexpr std::chrono::minutes KDF_WAIT_LIMIT{10};

// `finished` of `total` derivations done; called on the event loop's thread.
using KdfProgress = std::function<void(size_t finished, size_t total)>;

// derive_keys(passphrase, salts) off the event loop's thread; wipes its copy
// of the passphrase. Fails with the derivation's own error.
QCoro::Task<std::shared_ptr<DerivedKeys>>
derive_keys_off_thread(std::string passphrase, std::vector<Bytes> salts, KdfProgress progress = {});

} // namespace vesparo
