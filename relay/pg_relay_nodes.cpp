// Relay nodes on one PostgreSQL database: who is online where (rows tied to the
// node's database session, so a node that dies drops out with it) and word
// between nodes through LISTEN/NOTIFY, which PostgreSQL sends on commit only.
#include "pg_relay_store.h"

#include <nlohmann/json.hpp>

#include <iostream>

namespace vesparo {

namespace {

constexpr const char* CHANNEL = "vesparo_relay";
// NOTIFY payloads must stay under 8000 bytes.
constexpr size_t MAX_PAYLOAD_BYTES = 7900;

} // namespace

void PgRelayStore::listen_to_nodes() {
    // Rows of sessions that are gone (a node killed earlier) are noise: cleared here.
    db_.exec("DELETE FROM relay_presence p WHERE NOT EXISTS (SELECT 1 FROM pg_stat_activity a "
             "WHERE a.pid = p.pid AND a.backend_start = p.started)");
    db_.exec(std::string("LISTEN ") + CHANNEL);
}

void PgRelayStore::publish(const std::string& payload) {
    if (payload.size() > MAX_PAYLOAD_BYTES) {
        std::cout << "[relay] a frame of " << payload.size()
                  << " bytes is too large for another node; not sent" << std::endl;
        return;
    }
    begin_write();
    db_.run("SELECT pg_notify($1, $2)", {CHANNEL, payload});
}

void PgRelayStore::publish_envelope(const std::string& recipient_id, int64_t seq) {
    publish(nlohmann::json{{"u", recipient_id}, {"s", seq}}.dump());
}

void PgRelayStore::publish_frame(const std::string& user_id, const std::string& text) {
    publish(nlohmann::json{{"u", user_id}, {"t", text}}.dump());
}

bool PgRelayStore::online_elsewhere(const std::string& user_id) {
    return db_.run("SELECT 1 FROM relay_presence p JOIN pg_stat_activity a ON a.pid = p.pid AND "
                   "a.backend_start = p.started WHERE p.user_id = $1 AND "
                   "p.pid <> pg_backend_pid() LIMIT 1",
                   {user_id})
               .rows() > 0;
}

void PgRelayStore::set_online(const std::string& user_id, bool online) {
    begin_write();
    if (online)
        db_.run("INSERT INTO relay_presence (user_id, pid, started) SELECT $1, pg_backend_pid(), "
                "backend_start FROM pg_stat_activity WHERE pid = pg_backend_pid() "
                "ON CONFLICT DO NOTHING",
                {user_id});
    else
        db_.run("DELETE FROM relay_presence WHERE user_id = $1 AND pid = pg_backend_pid()",
                {user_id});
}

// A payload that does not parse is dropped: only relay nodes write to the channel,
// but the database is still outside this process.
std::vector<NodeMessage> PgRelayStore::take_node_messages() {
    std::vector<NodeMessage> out;
    for (const auto& n : db_.take_notifications()) {
        if (n.channel != CHANNEL || n.sender_pid == db_.backend_pid())
            continue;
        const auto j = nlohmann::json::parse(n.payload, nullptr, false);
        if (!j.is_object() || !j.contains("u") || !j["u"].is_string())
            continue;
        NodeMessage m;
        m.user_id = j["u"].get<std::string>();
        if (j.contains("s") && j["s"].is_number_integer()) {
            m.kind = NodeMessage::Kind::Envelope;
            m.seq = j["s"].get<int64_t>();
        } else if (j.contains("t") && j["t"].is_string()) {
            m.text = j["t"].get<std::string>();
        } else {
            continue;
        }
        out.push_back(std::move(m));
    }
    return out;
}

} // namespace vesparo
