/*
 * Opens a session on the identity stored here and gives the caller ownership of it, turning a
 * missing vault or a failed unlock into a SignInError.
 */
#include "cli_local.h"

#include "session.h"
#include "sign_in.h"
#include "sodium_wrapper.h"
#include "vault_error.h"

namespace vesparo::cli {

std::unique_ptr<GuiSession> open_local_session(const std::string& user_id, std::string passphrase) {
    auto session = std::make_unique<GuiSession>(user_id);
    if (!session->has_vault()) {
        secure_wipe(passphrase);
        throw SignInError(sign_in_failure::NoVault{});
    }
    // Each VaultError from the unlock reaches the caller as WrongPassphrase.
    try {
        session->unlock_existing_identity(passphrase);
    } catch (const VaultError&) {
        secure_wipe(passphrase);
        throw SignInError(sign_in_failure::WrongPassphrase{});
    }
    secure_wipe(passphrase);
    return session;
}

} // namespace vesparo::cli
