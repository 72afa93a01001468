// Queued envelopes reach their recipient in pages after log-in, then live;
// presence follows who is online.
#include "relay_core.h"

#include <algorithm>
#include <cmath>
#include <iostream>

namespace vesparo {

namespace {

std::string incoming_frame(const std::string& envelope_body) {
    return R"({"type":"incoming_message","envelope":)" + envelope_body + "}";
}

} // namespace

int64_t RelayCore::expiry_cutoff() const {
    const double seconds = config_.queue_expiry_days * 86400.0;
    return RelayStore::unix_now() - static_cast<int64_t>(std::ceil(seconds));
}

// The cutoff moves in whole seconds: a second sweep with the same one finds nothing,
// since what was queued since is newer. Only an undone batch or request forgets it.
void RelayCore::expire_queued() {
    const int64_t cutoff = expiry_cutoff();
    if (cutoff == swept_cutoff_)
        return;
    const int64_t dropped = store_->drop_expired(cutoff);
    swept_cutoff_ = cutoff;
    counters_.envelopes_expired += static_cast<uint64_t>(dropped);
    if (dropped > 0)
        std::cout << "[relay] dropped " << dropped << " expired envelopes" << std::endl;
}

void RelayCore::authenticate(Connection& c) {
    expire_queued();
    auto& ids = online_[c.user_id];
    const bool first = ids.empty();
    if (first)
        store_->set_online(c.user_id, true);
    const auto watchers = first ? store_->watchers_of(c.user_id) : std::vector<std::string>{};
    c.state = ConnState::Authenticated;
    c.delivery = Delivery{};
    ids.push_back(c.id);
    log(c, "authenticated as " + printable(c.user_id) + ", " +
               std::to_string(store_->queued_count(c.user_id)) + " queued");
    send_next_page(c);
    const std::string presence = ojson{{"type", "presence_online"}, {"user_id", c.user_id}}.dump();
    for (const auto& w : watchers)
        send_to_user(w, presence);
}

void RelayCore::send_next_page(Connection& c) {
    const auto page = store_->queued_page(c.user_id, c.delivery.last_seq, DELIVERY_PAGE_ENVELOPES,
                                          DELIVERY_PAGE_BYTES);
    for (const auto& e : page) {
        send_text(c.id, incoming_frame(e.body));
        c.delivery.last_seq = e.seq;
        c.delivery.paged.insert(e.seq);
        ++counters_.envelopes_delivered;
        ++c.delivery.in_flight;
    }
    if (static_cast<int64_t>(page.size()) < DELIVERY_PAGE_ENVELOPES &&
        store_->queued_page(c.user_id, c.delivery.last_seq, 1, 1).empty())
        c.delivery.backlog_done = true;
}

void RelayCore::on_acked(Connection& c) {
    if (c.delivery.in_flight > 0)
        --c.delivery.in_flight;
    if (!c.delivery.backlog_done && c.delivery.in_flight <= DELIVERY_PAGE_ENVELOPES / 2)
        send_next_page(c);
}

// A new envelope goes out live only where the backlog is done; elsewhere a later page
// carries it, in order.
void RelayCore::deliver(const std::string& recipient, const std::string& envelope_body,
                        int64_t seq) {
    // Connections of the recipient on other nodes hear of it once the batch commits.
    store_->publish_envelope(recipient, seq);
    push_live(recipient, seq, [&] { return std::optional<std::string>(envelope_body); });
}

void RelayCore::push_live(const std::string& recipient, int64_t seq,
                          const std::function<std::optional<std::string>()>& body) {
    auto it = online_.find(recipient);
    if (it == online_.end())
        return;
    std::optional<std::string> text;
    for (uint64_t id : it->second) {
        Connection* c = find(id);
        if (!c || !c->delivery.backlog_done || c->delivery.paged.count(seq))
            continue;
        if (!text) {
            auto b = body();
            if (!b)
                return; // acked or expired meanwhile
            text = incoming_frame(*b);
        }
        outbox_.push_back({id, *text, false, true});
        ++counters_.envelopes_delivered;
        ++c->delivery.in_flight;
    }
}

// Word from other nodes: envelopes committed there and frames for users online here.
bool RelayCore::on_node_messages() {
    try {
        for (NodeMessage& m : store_->take_node_messages()) {
            if (m.kind == NodeMessage::Kind::Frame) {
                send_local(m.user_id, m.text);
                continue;
            }
            push_live(m.user_id, m.seq, [&] { return store_->queued_body(m.user_id, m.seq); });
        }
    } catch (const std::exception& e) {
        std::cout << "[relay] reading other nodes' word failed: " << e.what() << std::endl;
        return false;
    }
    return true;
}

bool RelayCore::is_online(const std::string& user_id) const {
    return online_.find(user_id) != online_.end() || store_->online_elsewhere(user_id);
}

void RelayCore::went_offline(const Connection& c) {
    auto on = online_.find(c.user_id);
    if (on == online_.end())
        return;
    auto& ids = on->second;
    ids.erase(std::remove(ids.begin(), ids.end(), c.id), ids.end());
    if (!ids.empty())
        return;
    online_.erase(on);
    try {
        store_->set_online(c.user_id, false);
        const std::string frame =
            ojson{{"type", "presence_offline"}, {"user_id", c.user_id}}.dump();
        for (const auto& watcher : store_->watchers_of(c.user_id))
            send_to_user(watcher, frame);
    } catch (const std::exception& e) {
        log(c, std::string("presence update failed: ") + e.what());
    }
}

} // namespace vesparo
