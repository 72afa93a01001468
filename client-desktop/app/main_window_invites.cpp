// Invite links handed to the program (command line, or a later start through
// the running client): the group is joined once the link to the relay is up.
#include "main_window.h"

#include "invite_link.h"
#include "notice_banner.h"

#include "detached.h"
#include "session.h"

#include <iostream>

namespace vesparo {

bool MainWindow::open_invite_link(const QString& link) {
    const std::optional<QString> token = invite_token_from_link(link, invite_host_);
    if (!token) {
        // The link's text stays out of the log: it came from outside.
        std::cerr << "Refused a link that is not an invite link." << std::endl;
        notices->post(NoticeKind::Error, QStringLiteral("That link is not a Vesparo invite link."));
        return false;
    }
    if (pending_invites_.size() >= MAX_PENDING_INVITES) {
        return false;
    }
    pending_invites_.push_back(*token);
    _join_pending_invites();
    raise();
    activateWindow();
    return true;
}

void MainWindow::_join_pending_invites() {
    if (link_state_ != LinkState::Connected) {
        return;
    }
    for (const QString& token : pending_invites_) {
        run_detached(session_.join_group(token.toStdString()), "join_group");
    }
    pending_invites_.clear();
}

} // namespace vesparo
