#pragma once
// Commands that read and change what this computer stored, without the relay:
// the identity is unlocked here and no link is opened.
#include <memory>
#include <string>

namespace vesparo {
class GuiSession;
}

namespace vesparo::cli {

// The identity stored on this computer, unlocked. Throws SignInError (no vault,
// wrong passphrase); wipes `passphrase`.
std::unique_ptr<GuiSession> open_local_session(const std::string& user_id, std::string passphrase);

} // namespace vesparo::cli
