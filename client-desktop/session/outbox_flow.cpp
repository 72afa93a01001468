// The outbox: texts wait here, encrypted at rest, until the relay took them.
#include "session.h"

namespace vesparo {

void GuiSession::on_link_up() {}

void GuiSession::on_link_down(const std::string&) {}

QCoro::Task<> GuiSession::retry_outgoing(std::string) {
    co_return;
}

std::vector<OutgoingText> GuiSession::outbox_snapshot() const {
    return {};
}

} // namespace vesparo
