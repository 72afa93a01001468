/*
 * Passes invite links to the main window, keeping them in order of arrival until attach() names
 * one; while none is there, links beyond MAX_PENDING_INVITES are not kept.
 */
#include "link_inbox.h"

#include "main_window.h"
#include "single_instance.h"

#include <utility>

namespace vesparo {

LinkInbox::LinkInbox(SingleInstance& instance, QStringList links) {
    for (const QString& link : links) {
        take(link);
    }
    connect(&instance, &SingleInstance::link_received, this, &LinkInbox::take);
}

void LinkInbox::attach(MainWindow& window) {
    window_ = &window;
    // Emptied first, so no link is handed over twice.
    const QStringList waiting = std::exchange(waiting_, {});
    for (const QString& link : waiting) {
        window.open_invite_link(link);
    }
}

void LinkInbox::take(const QString& link) {
    if (window_) {
        window_->open_invite_link(link);
    } else if (size_t(waiting_.size()) < MAX_PENDING_INVITES) {
        waiting_.append(link);
    }
}

} // namespace vesparo
