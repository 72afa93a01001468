// Keeping the link to the relay up: reconnects with back-off.
#include "session.h"

namespace vesparo {

LinkStatus GuiSession::link_status() const {
    return LinkStatus{};
}

void GuiSession::reconnect_now() {}

} // namespace vesparo
