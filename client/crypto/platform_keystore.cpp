/*
 * Keeps a process-wide table from platform name to key store backend and forwards wrap and unwrap
 * calls to the backend found there. set_platform_keystore has to run for a platform before its
 * first wrap or unwrap; the mutex guards the table, not the work inside a backend.
 */
#include "platform_keystore.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace vesparo {

namespace {

std::mutex registry_mutex;

std::map<std::string, std::shared_ptr<PlatformKeystore>>& registry() {
    static std::map<std::string, std::shared_ptr<PlatformKeystore>> backends;
    return backends;
}

std::shared_ptr<PlatformKeystore> backend_for(const std::string& platform) {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(platform);
    // A slot emptied with nullptr stays in the map, so a null pointer also counts as no backend.
    if (it == registry().end() || !it->second)
        throw Error("no platform keystore wiring for '" + platform + "'");
    // The returned copy keeps the backend alive if another thread replaces it during the call.
    return it->second;
}

} // namespace

std::shared_ptr<PlatformKeystore> set_platform_keystore(const std::string& platform,
                                                        std::shared_ptr<PlatformKeystore> backend) {
    if (platform != PLATFORM_ANDROID && platform != PLATFORM_WINDOWS && platform != PLATFORM_LINUX)
        throw Error("no platform keystore can serve platform '" + platform + "'");
    std::lock_guard lock(registry_mutex);
    auto& slot = registry()[platform];
    auto previous = std::move(slot);
    slot = std::move(backend);
    return previous;
}

std::string current_platform() {
    // Asked first because Android builds define __linux__ too and would otherwise report "linux".
    if (std::getenv("ANDROID_PRIVATE") != nullptr || std::getenv("ANDROID_ARGUMENT") != nullptr)
        return PLATFORM_ANDROID;
#if defined(_WIN32)
    return PLATFORM_WINDOWS;
#elif defined(__linux__)
    return PLATFORM_LINUX;
#else
    return PLATFORM_UNSUPPORTED;
#endif
}

Bytes wrap_vault_key_with_platform_keystore(const Bytes& raw_key, const std::string& platform) {
    return backend_for(platform)->wrap(raw_key);
}

Bytes unwrap_vault_key_with_platform_keystore(const Bytes& wrapped, const std::string& platform) {
    return backend_for(platform)->unwrap(wrapped);
}

} // namespace vesparo
