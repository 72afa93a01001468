// Contacts, profiles, search and groups.
#include "relay_core.h"

namespace vesparo {

namespace {

// Writes each byte as two lowercase digits, high half first, so 0x3f becomes "3f" and the 16
// random bytes become 32 characters, well under the MAX_INVITE_TOKEN_BYTES that a join request may
// carry.
std::string hex16() {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t v : random_bytes(INVITE_TOKEN_BYTES)) {
        out.push_back(digits[v >> 4]);
        out.push_back(digits[v & 15]);
    }
    return out;
}

} // namespace

// Without with_online the "online" key is absent rather than false, so a reader can tell "not
// asked" from "offline".
ojson RelayCore::summary_json(const UserRecord& u, bool with_online) {
    ojson j{{"id", u.user_id}, {"avatar_id", u.avatar_id}, {"bio", u.bio}};
    if (with_online)
        j["online"] = is_online(u.user_id);
    return j;
}

void RelayCore::handle_search_users(Connection& c, const ojson& msg) {
    const std::string query = required_string(msg, "query");
    if (query.size() > MAX_QUERY_BYTES)
        throw RequestError("\"query\" is too long");
    ojson results = ojson::array();
    // An empty query never reaches the store; it is answered with an empty result list.
    if (!query.empty())
        for (const auto& u : store_->search_users(query, c.user_id, SEARCH_RESULT_LIMIT))
            results.push_back(summary_json(u, false));
    send(c, ojson{{"type", "search_results"}, {"results", std::move(results)}});
}

void RelayCore::handle_add_contact(Connection& c, const ojson& msg) {
    const std::string named = required_string(msg, "contact_id", MAX_USER_ID_BYTES);
    auto user = find_user(named);
    if (user && user->user_id == c.user_id)
        throw RequestError("cannot add yourself as a contact");
    // With no record to compare, the name as written is checked against the asker, so naming
    // oneself gets the same reason on both paths.
    if (!user)
        throw RequestError(same_user(named, c.user_id) ? "cannot add yourself as a contact"
                                                       : "unknown user");
    // The record's own ID is stored, not the spelling the request used.
    store_->add_contact(c.user_id, user->user_id);
    send(c, ojson{{"type", "contact_added"},
                  {"contact", summary_json(*user, false)},
                  {"online", is_online(user->user_id)}});
}

void RelayCore::handle_remove_contact(Connection& c, const ojson& msg) {
    const std::string named = required_string(msg, "contact_id", MAX_USER_ID_BYTES);
    auto user = find_user(named);
    // Falls back to the name as written, so a contact whose user record is gone can still be
    // removed. Success sends no reply.
    store_->remove_contact(c.user_id, user ? user->user_id : named);
}

void RelayCore::handle_list_contacts(Connection& c, const ojson&) {
    ojson contacts = ojson::array();
    for (const auto& u : store_->contacts_of(c.user_id))
        contacts.push_back(summary_json(u, true));
    send(c, ojson{{"type", "contacts_list"}, {"contacts", std::move(contacts)}});
}

void RelayCore::handle_update_profile(Connection& c, const ojson& msg) {
    auto bio = optional_string(msg, "bio", MAX_BIO_BYTES);
    auto avatar = optional_string(msg, "avatar_id", MAX_AVATAR_ID_BYTES);
    // Both fields are read before the store is touched, so a refused "avatar_id" leaves the bio
    // unchanged too.
    store_->update_profile(c.user_id, bio, avatar);
}

// The user's own record, which no other request returns (search leaves the asker out).
void RelayCore::handle_get_profile(Connection& c, const ojson&) {
    auto user = store_->find_user(c.user_id);
    if (!user)
        throw RequestError("unknown user");
    send(c, ojson{{"type", "profile"}, {"profile", summary_json(*user, false)}});
}

// Members are read from the store at the time of the call, so a membership change must come first
// to show up here. The result holds the invite token, which is all that a join asks for: send it
// only to members.
ojson RelayCore::group_json(const GroupRecord& g) {
    return ojson{{"id", g.id},
                 {"name", g.name},
                 {"invite_token", g.invite_token},
                 {"members", store_->members_of(g.id)}};
}

void RelayCore::handle_create_group(Connection& c, const ojson& msg) {
    const std::string name = required_string(msg, "name", MAX_GROUP_NAME_BYTES);
    const std::string token = hex16();
    GroupRecord g{store_->create_group(name, token), name, token};
    // Must precede group_json, or the creator would be absent from the "members" of the reply.
    store_->add_member(g.id, c.user_id);
    send(c, ojson{{"type", "group_created"}, {"group", group_json(g)}});
}

void RelayCore::handle_join_group(Connection& c, const ojson& msg) {
    const std::string token = required_string(msg, "invite_token", MAX_INVITE_TOKEN_BYTES);
    auto g = store_->group_by_token(token);
    if (!g)
        throw RequestError("unknown invite token");
    // False when the user was already a member: the repeated join is still answered with the full
    // group, but the others are not told again.
    const bool joined_now = store_->add_member(g->id, c.user_id);
    ojson group = group_json(*g);
    // Copied out before the group is moved into the reply. The list goes out twice, inside "group"
    // and beside it, and then serves as the list of whom to notify.
    ojson members = group["members"];
    send(c, ojson{{"type", "group_joined"}, {"group", std::move(group)}, {"members", members}});
    if (!joined_now)
        return;
    tell_members(
        members.get<std::vector<std::string>>(), c.user_id,
        ojson{{"type", "group_member_joined"}, {"group_id", g->id}, {"user_id", c.user_id}}.dump());
}

// The frame is serialized once by the caller and shared by all recipients. `except` is a user ID,
// so every connection of that user is skipped, not just the one that made the request.
void RelayCore::tell_members(const std::vector<std::string>& members, const std::string& except,
                             const std::string& frame) {
    for (const auto& m : members)
        if (m != except)
            send_to_user(m, frame);
}

// The leaver gets "group_left"; the members left behind get "group_member_left", so
// that they stop sending the leaver the group's texts.
void RelayCore::handle_leave_group(Connection& c, const ojson& msg) {
    const int64_t group_id = required_group_id(msg, "group_id");
    // The removal doubles as the membership check: an unknown group and one the user is not in get
    // the same error.
    if (!store_->remove_member(group_id, c.user_id))
        throw RequestError("not a member of this group");
    send(c, ojson{{"type", "group_left"}, {"group_id", group_id}});
    // The members are read after the removal, so this list is those who remain.
    tell_members(
        store_->members_of(group_id), c.user_id,
        ojson{{"type", "group_member_left"}, {"group_id", group_id}, {"user_id", c.user_id}}
            .dump());
}

void RelayCore::handle_list_groups(Connection& c, const ojson&) {
    ojson groups = ojson::array();
    // Each group costs a further members_of lookup inside group_json.
    for (const auto& g : store_->groups_of(c.user_id))
        groups.push_back(group_json(g));
    send(c, ojson{{"type", "groups_list"}, {"groups", std::move(groups)}});
}

} // namespace vesparo
