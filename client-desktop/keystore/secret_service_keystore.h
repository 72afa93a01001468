#pragma once
// The platform key store of Linux desktops: the freedesktop Secret Service
// (GNOME Keyring, KWallet, KeePassXC) on the session bus, through libsecret.
//
// It holds one random 32-byte key for this application (attribute
// "purpose" = "remember-me" under the schema SECRET_SERVICE_SCHEMA) in the
// default collection; wrap() is aead_encrypt of the storage key under it.
// Nothing here ever asks the user: a locked key ring is reported, not unlocked.
#include <memory>
#include <string>

#include "platform_keystore.h"

namespace vesparo {

inline const std::string PLATFORM_LINUX_KEYSTORE_SCHEMA = "org.vesparo.RememberMe";

enum class KeyringState { Ready, NoService, NoDefaultCollection, Locked };

struct KeyringStatus {
    KeyringState state = KeyringState::NoService;
    // Why remember-me is unavailable, in the user's words; empty when Ready.
    std::string reason;
    bool ready() const { return state == KeyringState::Ready; }
};

// Asks the Secret Service of the session bus; never prompts.
KeyringStatus secret_service_status();

class SecretServiceKeystore : public PlatformKeystore {
public:
    // VaultError with the status reason while the key ring is not ready.
    Bytes wrap(const Bytes& raw_key) override;
    Bytes unwrap(const Bytes& wrapped) override;
};

// Registers a SecretServiceKeystore for "linux" whatever the status (it
// reports its own failures) and returns the status found now.
KeyringStatus install_secret_service_keystore();

} // namespace vesparo
