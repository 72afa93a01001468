// Relay nodes on one PostgreSQL database: who is online where (rows tied to the
// node's database session, so a node that dies drops out with it) and word
// between nodes through LISTEN/NOTIFY, which PostgreSQL sends on commit only.
#include "pg_relay_store.h"
#include "relay_limits.h"

#include <nlohmann/json.hpp>

namespace vesparo {

namespace {

constexpr const char* CHANNEL = "vesparo_relay";

} // namespace

void PgRelayStore::listen_to_nodes() {
    // Rows of sessions that are gone (a node killed earlier) are noise: cleared here.
    db_.exec("DELETE FROM relay_presence p WHERE NOT EXISTS (SELECT 1 FROM pg_stat_activity a "
             "WHERE a.pid = p.pid AND a.backend_start = p.started)");
    db_.exec(std::string("LISTEN ") + CHANNEL);
}

// Notes wait for the commit, each batch sending them as few JSON arrays: one NOTIFY
// per envelope would cost a round trip each.
void PgRelayStore::publish(const std::string& note) {
    begin_write();
    notes_.push_back(note);
}

void PgRelayStore::send_notes() {
    std::string payload;
    auto send = [&] {
        if (!payload.empty())
            db_.run("SELECT pg_notify($1, $2)", {CHANNEL, payload + "]"});
        payload.clear();
    };
    for (const std::string& note : notes_) {
        if (!payload.empty() && payload.size() + note.size() + 2 > MAX_NODE_NOTIFY_BYTES)
            send();
        payload += payload.empty() ? "[" : ",";
        payload += note;
    }
    send();
    notes_.clear();
    notes_mark_ = 0;
}

void PgRelayStore::publish_envelope(const std::string& recipient_id, int64_t seq) {
    publish(nlohmann::json{{"u", recipient_id}, {"s", seq}}.dump());
}

// A frame too large for the payload goes into the batch's transaction, so it is
// readable by the time the NOTIFY naming it arrives.
void PgRelayStore::publish_frame(const std::string& user_id, const std::string& text) {
    std::string payload = nlohmann::json{{"u", user_id}, {"t", text}}.dump();
    if (payload.size() + 2 <= MAX_NODE_NOTIFY_BYTES) {
        publish(payload);
        return;
    }
    begin_write();
    db_.run("DELETE FROM relay_node_frames WHERE created < now() - make_interval(secs => $1)",
            {std::to_string(NODE_FRAME_KEEP_SECONDS)});
    const int64_t id =
        db_.run("INSERT INTO relay_node_frames (body) VALUES ($1) RETURNING id", {text})
            .integer(0, 0);
    publish(nlohmann::json{{"u", user_id}, {"f", id}}.dump());
}

std::optional<std::string> PgRelayStore::stored_node_frame(int64_t id) {
    auto r = db_.run("SELECT body FROM relay_node_frames WHERE id = $1", {std::to_string(id)});
    if (r.rows() == 0)
        return std::nullopt; // swept: its recipient's node was far behind
    return r.text(0, 0);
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

// A note that does not parse is dropped: only relay nodes write to the channel, but
// the database is still outside this process.
std::optional<NodeMessage> PgRelayStore::read_note(const nlohmann::json& j) {
    if (!j.is_object() || !j.contains("u") || !j["u"].is_string())
        return std::nullopt;
    NodeMessage m;
    m.user_id = j["u"].get<std::string>();
    if (j.contains("s") && j["s"].is_number_integer()) {
        m.kind = NodeMessage::Kind::Envelope;
        m.seq = j["s"].get<int64_t>();
    } else if (j.contains("t") && j["t"].is_string()) {
        m.text = j["t"].get<std::string>();
    } else if (j.contains("f") && j["f"].is_number_integer()) {
        auto text = stored_node_frame(j["f"].get<int64_t>());
        if (!text)
            return std::nullopt;
        m.text = std::move(*text);
    } else {
        return std::nullopt;
    }
    return m;
}

// A payload is one note or an array of them; the server bounds it under 8000 bytes.
std::vector<NodeMessage> PgRelayStore::take_node_messages() {
    std::vector<NodeMessage> out;
    for (const auto& n : db_.take_notifications()) {
        if (n.channel != CHANNEL || n.sender_pid == db_.backend_pid())
            continue;
        const auto j = nlohmann::json::parse(n.payload, nullptr, false);
        for (const auto& note : j.is_array() ? j : nlohmann::json::array({j}))
            if (auto m = read_note(note))
                out.push_back(std::move(*m));
    }
    return out;
}

} // namespace vesparo
