#pragma once
// The callbacks through which a session reports relay events to its user (the
// windows, the call router, the headless client). Each is optional, called on
// the event loop's thread, and its result ignored.
#include <functional>
#include <string>
#include <vector>

#include "delivery.h"
#include "link_state.h"
#include "messages.h"

namespace vesparo {

struct SessionHooks {
    std::function<void(const std::string& peer, const std::string& text, bool mine)> on_message;
    // A group text from a member (by our copy of the member list); group_id is
    // the group record's ID as the relay gave it.
    std::function<void(const Json& group_id, const std::string& sender, const std::string& text)>
        on_group_message;
    std::function<void(const std::string& peer)> on_session_established;
    // An envelope from `peer` that can never be decrypted was dropped (and acked).
    std::function<void(const std::string& peer)> on_undecryptable;
    // The peer's identity keys differ from the pinned ones (the note is in the
    // history; a verified peer's mark is cleared and sending to it blocked).
    std::function<void(const std::string& peer)> on_safety_number_changed;
    std::function<void(const std::string& user_id, bool online)> on_presence;
    std::function<void(const std::vector<UserSummary>& results)> on_search_results;
    std::function<void(const std::vector<UserSummary>& contacts)> on_contacts_list;
    std::function<void(const UserSummary& contact, bool online)> on_contact_added;
    // The user's own profile as the relay keeps it (the answer to get_profile).
    std::function<void(const UserSummary& profile)> on_profile;
    std::function<void(const GroupRecord& group)> on_group_created;
    std::function<void(const GroupRecord& group, const std::vector<std::string>& members)>
        on_group_joined;
    std::function<void(const Json& group_id, const std::string& user_id)> on_group_member_joined;
    std::function<void(const Json& group_id, const std::string& user_id)> on_group_member_left;
    // We left the group (the relay's answer to leave_group).
    std::function<void(const Json& group_id)> on_group_left;
    std::function<void(const std::vector<GroupRecord>& groups)> on_groups_list;
    // kind: "offer", "answer", "ice" or "hangup".
    std::function<void(const std::string& kind, const std::string& from_user,
                       const std::string& payload)>
        on_rtc_signal;
    std::function<void(const std::string& reason)> on_error;
    // The link to the relay changed state (also every second while a
    // reconnect counts down).
    std::function<void(const LinkStatus& status)> on_link_state;
    // A text of the user's own entered the outbox. When set, it is called
    // instead of on_message(peer, text, true).
    std::function<void(const OutgoingText& text)> on_outgoing;
    // A text of the user's own changed its delivery state.
    std::function<void(const DeliveryUpdate& update)> on_delivery;
};

} // namespace vesparo
