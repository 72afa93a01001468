// Replies wait in the outbox until the batch that produced them is committed:
// a reply never promises what a crash could undo.
#include "relay_core.h"
#include "relay_frames.h"

#include <chrono>
#include <iostream>
#include <unordered_set>

namespace vesparo {

void RelayCore::log(const Connection& c, const std::string& line) const {
    std::cout << "[relay] #" << c.id << " " << line << std::endl;
}

void RelayCore::send(Connection& c, const ojson& msg) {
    send_text(c.id, msg.dump());
}

void RelayCore::send_text(uint64_t conn_id, std::string text) {
    outbox_.push_back({conn_id, std::move(text), false});
}

void RelayCore::send_to_user(const std::string& user_id, const std::string& text) {
    store_->publish_frame(user_id, text);
    send_local(user_id, text);
}

void RelayCore::send_local(const std::string& user_id, const std::string& text) {
    auto it = online_.find(user_id);
    if (it == online_.end())
        return;
    for (uint64_t id : it->second)
        send_text(id, text);
}

void RelayCore::send_error(Connection& c, const std::string& reason,
                           const std::optional<std::string>& envelope_id) {
    send(c, error_frame(reason, envelope_id));
}

void RelayCore::fail_and_close(Connection& c, const std::string& reason) {
    outbox_.push_back({c.id, error_frame(reason).dump(), true});
    c.state = ConnState::Closing;
    c.held.clear();
}

std::vector<OutFrame> RelayCore::take_live_output() {
    std::vector<OutFrame> live;
    std::unordered_set<uint64_t> waiting; // connections with a frame held for the commit
    std::vector<OutFrame> held;
    for (OutFrame& f : outbox_) {
        if (f.live && waiting.count(f.conn_id) == 0) {
            live.push_back(std::move(f));
        } else {
            waiting.insert(f.conn_id);
            held.push_back(std::move(f));
        }
    }
    outbox_ = std::move(held);
    return live;
}

std::vector<OutFrame> RelayCore::take_output() {
    try {
        const bool writing = store_->in_write();
        const auto start = std::chrono::steady_clock::now();
        store_->commit();
        if (writing) {
            ++counters_.commits;
            counters_.commit_micros +=
                static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
        }
    } catch (const std::exception& e) {
        // Nothing of this batch may be reported as done: drop its replies and close every
        // connection, whose view of its own state can no longer be trusted.
        std::cout << "[relay] database commit failed, closing all connections: " << e.what()
                  << std::endl;
        try {
            store_->rollback();
        } catch (const std::exception& r) {
            std::cout << "[relay] rollback failed: " << r.what() << std::endl;
        }
        outbox_.clear();
        swept_cutoff_ = -1;
        for (auto& [id, c] : conns_)
            if (c->state != ConnState::Closing)
                fail_and_close(*c, "internal error");
    }
    std::vector<OutFrame> frames;
    frames.swap(outbox_);
    return frames;
}

} // namespace vesparo
