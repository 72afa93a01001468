// Group texts: one outbox entry per member, each the member's copy through the
// one-to-one session with it; received ones shown only from members by our copy
// of the group's member list (the relay's group records and its join/leave events).
#include <algorithm>
#include <iostream>

#include <QTimer>

#include "detached.h"
#include "session.h"
#include "ws_client.h"

namespace vesparo {

namespace {

// Runs before anything is queued, so a refused text leaves the outbox as it was. Both limits count
// bytes, not characters.
void check_group_text(const std::string& group_id, const std::string& text) {
    if (group_id.empty() || group_id.size() > MAX_OUTBOX_GROUP_ID_BYTES) {
        throw Error("not a group ID: 1 to " + std::to_string(MAX_OUTBOX_GROUP_ID_BYTES) + " bytes");
    }
    if (text.size() > MAX_OUTBOX_TEXT_BYTES) {
        throw Error("the text is too long: " + std::to_string(text.size()) + " bytes, at most " +
                    std::to_string(MAX_OUTBOX_TEXT_BYTES));
    }
    if (!is_valid_utf8(text)) {
        throw Error("the text is not valid UTF-8");
    }
}

} // namespace

QCoro::Task<std::vector<std::string>> GuiSession::send_group_text(std::string group_id,
                                                                  std::string text) {
    keys_or_throw();
    check_group_text(group_id, text);
    // This iterator is used only before the co_await below: while the coroutine is suspended, a
    // "group_left" or "groups_list" message can erase the entry.
    const auto group = groups_.groups.find(group_id);
    if (group == groups_.groups.end()) {
        throw Error("not a member of group " + group_id + " (as far as the relay told us)");
    }
    std::vector<std::string> to;
    for (const std::string& m : group->second.members) {
        if (m != user_id) {
            to.push_back(m);
        }
    }
    ensure_outbox_loaded();
    // Room is checked for all copies at once, so a text is never queued for only some of the
    // members. With three recipients the entry count must have room for three more and the
    // estimated size is counted three times.
    if (outbox_.entries.size() + to.size() > MAX_OUTBOX_ENTRIES ||
        outbox_bytes(outbox_.entries) + to.size() * estimated_outbox_bytes(text) >
            MAX_OUTBOX_BYTES) {
        throw Error("the outbox cannot take " + std::to_string(to.size()) + " copies: " +
                    std::to_string(outbox_.entries.size()) + " texts wait for the relay");
    }
    std::vector<std::string> ids;
    const size_t first = outbox_.entries.size();
    for (const std::string& member : to) {
        OutboxRecord entry;
        // Each copy has its own envelope ID, so its delivery is tracked apart from the others. The
        // returned list follows the member order and is empty when we are the only member.
        entry.id = new_envelope_id();
        entry.peer = member;
        entry.text = text;
        entry.group_id = group_id;
        ids.push_back(entry.id);
        outbox_.changed_entries.insert(entry.id);
        outbox_.entries.push_back(std::move(entry));
    }
    outbox_.must_save = true;
    if (on_outgoing) {
        // Reports only the new copies, after all of them are queued: with 5 texts already waiting
        // and 3 recipients, these are indexes 5 to 7.
        for (size_t i = first; i < outbox_.entries.size(); ++i) {
            const OutboxRecord& r = outbox_.entries[i];
            on_outgoing(OutgoingText{r.id, r.peer, r.text, DeliveryState::Pending, {}, r.group_id});
        }
    }
    // Every copy is stored before the first goes out (pump_outbox stores first).
    co_await pump_outbox();
    co_return ids;
}

std::vector<std::string> GuiSession::group_members(const std::string& group_id) const {
    const auto it = groups_.groups.find(group_id);
    return it == groups_.groups.end() ? std::vector<std::string>{} : it->second.members;
}

// Only sends the request. The group stays in our list until the relay's "group_left" arrives and
// its handler erases it.
QCoro::Task<> GuiSession::leave_group(std::string group_id) {
    co_await relay_or_throw().leave_group(std::move(group_id));
}

// The binding is tested first, because membership in a group means nothing if the message is not
// tied to that group ID. An unknown group is refused in the same way as a sender who is not in its
// list.
bool GuiSession::accept_group_text(const Received& r) const {
    if (!r.group_bound) {
        std::cout << "[session] group text from " << r.peer
                  << " dropped: its group ID is not bound to the message" << std::endl;
        return false;
    }
    const auto it = groups_.groups.find(r.group_id);
    if (it == groups_.groups.end() ||
        std::find(it->second.members.begin(), it->second.members.end(), r.peer) ==
            it->second.members.end()) {
        std::cout << "[session] group text from " << r.peer << " to group " << r.group_id
                  << " dropped: the sender is not a member in our member list" << std::endl;
        return false;
    }
    return true;
}

void GuiSession::show_group_text(const Received& r) {
    if (!accept_group_text(r)) {
        return;
    }
    if (on_group_message) {
        // at() finds the entry because accept_group_text() has just looked it up and nothing
        // suspends in between. The hook gets the ID as put_group() stored it, not the text key.
        on_group_message(groups_.groups.at(r.group_id).id, r.peer, r.text);
    }
}

// While this is true, flush_received() stops before recording, showing or acking, so a single
// waiting group text also holds back the one-to-one texts received with it.
bool GuiSession::waiting_for_groups() const {
    if (groups_.known) {
        return false;
    }
    return std::any_of(received_.begin(), received_.end(), [](const Received& r) {
        return !r.shown && r.outcome == Outcome::Text && !r.group_id.empty();
    });
}

void GuiSession::put_group(const GroupRecord& group, std::vector<std::string> members) {
    GroupEntry& entry = groups_.groups[group_id_text(group.id)];
    // A null ID marks an entry that operator[] has just created, so this test must come before the
    // ID is assigned. A group that is already known keeps its order number and only has its
    // details replaced.
    if (entry.id.is_null()) {
        entry.order = groups_.next_order++;
    }
    entry.id = group.id;
    entry.members = std::move(members);
    entry.name = group.name;
    entry.invite_token = group.invite_token;
}

std::vector<GroupRecord> GuiSession::known_groups() const {
    std::vector<const GroupEntry*> entries;
    for (const auto& [key, entry] : groups_.groups) {
        entries.push_back(&entry);
    }
    // Sorting by the number from put_group() gives the order in which groups were first added. One
    // that was erased and added again moves to the end.
    std::sort(entries.begin(), entries.end(),
              [](const GroupEntry* a, const GroupEntry* b) { return a->order < b->order; });
    std::vector<GroupRecord> out;
    for (const GroupEntry* e : entries) {
        out.push_back(GroupRecord{e->id, e->name, e->invite_token, e->members});
    }
    return out;
}

// Takes the list as complete: groups missing from it are dropped, and the rest are updated in
// place so that they keep their order.
void GuiSession::on_groups_listed(const std::vector<GroupRecord>& groups) {
    std::erase_if(groups_.groups, [&](const auto& entry) {
        return std::none_of(groups.begin(), groups.end(), [&](const GroupRecord& g) {
            return group_id_text(g.id) == entry.first;
        });
    });
    for (const GroupRecord& g : groups) {
        put_group(g, g.members);
    }
    // Opens the gate in waiting_for_groups(); the flush below then judges the held texts by the
    // new lists.
    groups_.known = true;
    if (groups_.wait_timer) {
        groups_.wait_timer->stop();
    }
    if (!received_.empty()) {
        schedule_flush();
    }
}

// Each handler updates groups_ before it calls its hook, so a hook that asks group_members() or
// known_groups() sees the new state.
void GuiSession::install_group_handlers() {
    RelayClient& r = *relay_;
    r.on("group_created")([this](const Json& m) -> QCoro::Task<> {
        const GroupRecord g = read_group_created(m);
        put_group(g, {user_id});
        if (on_group_created) {
            on_group_created(g);
        }
        co_return;
    });
    r.on("group_joined")([this](const Json& m) -> QCoro::Task<> {
        const GroupJoined joined = read_group_joined(m);
        put_group(joined.group, joined.members);
        if (on_group_joined) {
            on_group_joined(joined.group, joined.members);
        }
        co_return;
    });
    r.on("group_member_joined")([this](const Json& m) -> QCoro::Task<> {
        const GroupMemberJoined joined = read_group_member_joined(m);
        if (auto it = groups_.groups.find(group_id_text(joined.group_id));
            it != groups_.groups.end()) {
            auto& members = it->second.members;
            // A join can be reported for someone already listed. A second entry would make
            // send_group_text() queue two copies for that member.
            if (std::find(members.begin(), members.end(), joined.user_id) == members.end()) {
                members.push_back(joined.user_id);
            }
        }
        if (on_group_member_joined) {
            on_group_member_joined(joined.group_id, joined.user_id);
        }
        co_return;
    });
    r.on("group_member_left")([this](const Json& m) -> QCoro::Task<> {
        const GroupMemberLeft left = read_group_member_left(m);
        // An event for a group we do not hold changes no list, but the hook below still hears of
        // it.
        if (auto it = groups_.groups.find(group_id_text(left.group_id));
            it != groups_.groups.end()) {
            std::erase(it->second.members, left.user_id);
        }
        if (on_group_member_left) {
            on_group_member_left(left.group_id, left.user_id);
        }
        co_return;
    });
    r.on("group_left")([this](const Json& m) -> QCoro::Task<> {
        const Json id = read_group_left(m);
        // From here on send_group_text() throws for this group, and texts received for it are
        // dropped.
        groups_.groups.erase(group_id_text(id));
        if (on_group_left) {
            on_group_left(id);
        }
        co_return;
    });
    r.on("groups_list")([this](const Json& m) -> QCoro::Task<> {
        const std::vector<GroupRecord> groups = read_groups_list(m);
        on_groups_listed(groups);
        if (on_groups_list) {
            on_groups_list(groups);
        }
        co_return;
    });
}

// On every signed-in link: the member lists, before received group texts are judged.
QCoro::Task<> GuiSession::ask_groups() {
    // Closes the gate for texts received on the new link. The old lists stay in place meanwhile,
    // so sending to a group still works.
    groups_.known = false;
    if (!groups_.wait_timer) {
        groups_.wait_timer = std::make_unique<QTimer>();
        groups_.wait_timer->setSingleShot(true);
        QObject::connect(groups_.wait_timer.get(), &QTimer::timeout, [this] {
            // No answer: texts are judged by the lists we have rather than held forever.
            std::cout << "[session] the relay did not list our groups; judging group texts by "
                         "the member lists known"
                      << std::endl;
            groups_.known = true;
            schedule_flush();
        });
    }
    // Started before the request, so the wait ends even if the request fails. On a reconnect,
    // start() restarts a countdown that is still running.
    groups_.wait_timer->start(options_.reply_timeout);
    co_await relay_or_throw().list_groups();
}

} // namespace vesparo
