// The main window's view of the link to the relay: the strip at the top, and the
// contacts' presence, which is known only while the link is up.
#include "main_window.h"

#include "link_indicator.h"

#include "detached.h"
#include "session.h"

namespace vesparo {

MainWindow::Presence MainWindow::presence_of(const QString& user_id) const {
    if (link_state_ != LinkState::Connected) {
        return Presence::Unknown;
    }
    const auto* entry = find_contact(user_id);
    if (!entry) {
        return Presence::Offline;
    }
    if (!entry->presence_known) {
        return Presence::Unknown;
    }
    return entry->online ? Presence::Online : Presence::Offline;
}

void MainWindow::_handle_link_state(const LinkStatus& status) {
    link_indicator->set_status(status);
    const bool was_up = link_state_ == LinkState::Connected;
    link_state_ = status.state;
    const bool up = link_state_ == LinkState::Connected;
    if (was_up == up) {
        return;
    }
    // A lost link's requests get no answers; a new link asks anew.
    profile_asks_ = 0;
    if (up) {
        // Nobody pushed the presence changes of the time the link was down; the
        // contacts list brings them all.
        run_detached(session_.list_contacts(), "list_contacts");
        _ask_own_profile();
        _join_pending_invites();
    } else {
        for (auto& [id, entry] : contacts) {
            entry.presence_known = false;
        }
    }
    _refresh_friends_list();
    _update_peer_header();
}

} // namespace vesparo
