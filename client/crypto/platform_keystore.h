#pragma once
// Wrapping of a 32-byte storage key by the operating system's protected key
// store, for the remember-me blobs of the vault and of the session store.
//
// Backends are registered per platform name. Only "android", "windows" and
// "linux" can have one; every other name, "unsupported" included, fails in the
// dispatch.
// A build registers the backends its platform offers; this one has none by
// default, so tests install their own.
#include <memory>
#include <string>

#include "sodium_wrapper.h"
#include "vault_error.h"

namespace vesparo {

inline const std::string PLATFORM_ANDROID = "android";
inline const std::string PLATFORM_WINDOWS = "windows";
inline const std::string PLATFORM_LINUX = "linux";
inline const std::string PLATFORM_UNSUPPORTED = "unsupported";

// Alias of the app's one AES key in the Android Keystore.
inline const std::string ANDROID_KEY_ALIAS = "vesparo_remember_me";

class PlatformKeystore {
public:
    virtual ~PlatformKeystore() = default;
    // Failures throw: VaultError for the conditions a user must understand
    // (e.g. a lost key), a plain vesparo::Error otherwise.
    virtual Bytes wrap(const Bytes& raw_key) = 0;
    virtual Bytes unwrap(const Bytes& wrapped) = 0;
};

// Installs (or, with nullptr, removes) the backend serving `platform`, which must
// be "android", "windows" or "linux". Returns the backend it replaces.
std::shared_ptr<PlatformKeystore> set_platform_keystore(const std::string& platform,
                                                        std::shared_ptr<PlatformKeystore> backend);

// "android" when ANDROID_PRIVATE or ANDROID_ARGUMENT is set (any value),
// otherwise "windows" on Windows, "linux" on Linux, otherwise "unsupported".
std::string current_platform();

// Dispatch on the caller's platform name; a name without a backend fails with
// "no platform keystore wiring for '<name>'" (a plain error, not a VaultError).
Bytes wrap_vault_key_with_platform_keystore(const Bytes& raw_key, const std::string& platform);
Bytes unwrap_vault_key_with_platform_keystore(const Bytes& wrapped, const std::string& platform);

} // namespace vesparo
