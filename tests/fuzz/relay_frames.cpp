// The relay's frame handling in process: RelayCore on a real store in the
// scratch folder, driven without sockets. The input is a script of lines; the
// first byte of a line says what happens:
//   A<frame>, B<frame>  a frame from alice or bob, registered at start-up and
//                       authenticated (logged in again if the relay closed them)
//   0..3<frame>         a frame on scratch connection 0..3 (opened on first use)
//   b<c> c<c> t<c>      binary frame, close, auth timeout on connection <c>
//                       (0..3, A or B)
//   s<c>                answer <c>'s pending auth challenge with a valid signature
//   r<c><name>          a valid register request for <name> on <c>
//   j<c><k>             join_group on <c> with the invite token of group k (mod the
//                       groups created so far)
//   x                   expire queued envelopes
//   ~                   start or end a batch (replies are taken once at its end)
//   anything else       the whole line is a frame on connection (byte & 3)
// Checks: no handler throws out of the core, every reply is a JSON object the
// client's reader takes, within the depth limit, never an "internal error"; replies
// go only to connections that are open, and closed connections stay closed.
//
// The store and core live across executions and are made anew every
// VESPARO_FUZZ_RELAY_RESET executions (default 2000), which bounds the store.
// A saved crash replays on a fresh store; with VESPARO_FUZZ_RELAY_RESET=1 every
// execution starts fresh. VESPARO_FUZZ_RELAY_LOG=1 prints the relay's log and the replies.
#include <array>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "fuzz_support.h"
#include "input_limits.h"
#include "relay_auth.h"
#include "relay_core.h"
#include "sqlite_relay_store.h"
#include "wire_frame.h"

using namespace vesparo;

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
    std::cerr << "relay_frames: " << what;
    if (!detail.empty())
        std::cerr << ": " << std::string(detail.substr(0, 300));
    std::cerr << std::endl;
    std::abort();
}

// A user's keys, made with libsodium as the client does.
struct Identity {
    Bytes ed_seed, ed_pub, x_pub, spk_pub, spk_sig;
    std::vector<std::string> one_time;

    static Identity make(int one_time_count) {
        Identity id;
        std::tie(id.ed_seed, id.ed_pub) = generate_ed25519_keypair();
        id.x_pub = generate_x25519_keypair().second;
        id.spk_pub = generate_x25519_keypair().second;
        id.spk_sig = sign(id.ed_seed, id.spk_pub);
        for (int i = 0; i < one_time_count; ++i)
            id.one_time.push_back(b64(generate_x25519_keypair().second));
        return id;
    }
    std::string register_frame(const std::string& user_id) const {
        return ojson{{"type", "register"},
                     {"user_id", user_id},
                     {"identity_pubkey", b64(x_pub)},
                     {"identity_ed25519_pubkey", b64(ed_pub)},
                     {"signed_prekey", b64(spk_pub)},
                     {"signed_prekey_sig", b64(spk_sig)},
                     {"one_time_prekeys", one_time}}
            .dump(-1, ' ', false, ojson::error_handler_t::replace); // names may be any bytes
    }
    std::string auth_frame(const std::string& nonce_b64, const std::string& user_id) const {
        Bytes nonce;
        try {
            nonce = unb64(nonce_b64);
        } catch (const Error&) {
            fail("auth_challenge nonce is not Base64", nonce_b64);
        }
        const std::string sig = b64(sign(ed_seed, auth_signed_bytes(nonce, user_id)));
        return ojson{{"type", "auth_response"}, {"signature", sig}}.dump();
    }
};

// Made once, right after the random source is fixed, so the keys (and the seeds
// that quote them) are the same in every run.
struct Keys {
    Identity alice = Identity::make(3);
    Identity bob = Identity::make(3);
    Identity spare = Identity::make(2); // for every other user the input registers
};
const Keys& keys() {
    static const Keys k;
    return k;
}

const Identity& identity_for(const std::string& user_id) {
    if (user_id == "alice")
        return keys().alice;
    if (user_id == "bob")
        return keys().bob;
    return keys().spare;
}

RelayConfig fuzz_config() {
    RelayConfig cfg;
    // Request budgets out of the way: executions run thousands of requests a second.
    // Call offers keep their fixed small budget, so refusals stay reachable.
    cfg.max_requests_per_second = 1e9;
    // Small enough that inputs reach the frame and queue limits.
    cfg.max_frame_bytes = 3000;
    cfg.max_queued_per_recipient = 120;
    cfg.max_queued_per_sender = 40;
    cfg.max_registrations_per_address = 20;
    cfg.sync = SyncMode::Normal;
    // TURN configured, so credential requests reach the signing.
    cfg.turn.urls = {"turn:127.0.0.1:3478"};
    cfg.turn.secret = "fuzz-turn-secret";
    return cfg;
}

constexpr size_t SLOTS = 4;
constexpr size_t ALICE = SLOTS;
constexpr size_t BOB = SLOTS + 1;
constexpr size_t MAX_OPS = 100;
constexpr size_t MAX_TOKENS = 8;
const std::array<const char*, SLOTS + 2> ADDRESSES = {"192.0.2.1",   "192.0.2.1",   "198.51.100.7",
                                                      "2001:db8::1", "203.0.113.5", "203.0.113.6"};

struct Conn {
    uint64_t id = 0; // 0: not open
    std::string hello_id;
    std::string nonce; // of the last auth_challenge, Base64
};

class Harness {
public:
    Harness() {
        static int generation = 0;
        fuzz::reset_random(); // the same device IDs, nonces and invite tokens each time
        db_ = fuzz::scratch_dir() / ("relay-" + std::to_string(generation++) + ".db");
        store_ = std::make_unique<SqliteRelayStore>(db_.string(), SyncMode::Normal);
        core_ = std::make_unique<RelayCore>(fuzz_config(), store_.get());
        register_user(ALICE, "alice");
        register_user(BOB, "bob");
    }
    ~Harness() {
        core_.reset();
        store_.reset();
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::error_code ec;
            fuzz::fs::remove(db_.string() + suffix, ec);
        }
    }

    void run(std::string_view input) {
        size_t ops = 0;
        while (!input.empty() && ops < MAX_OPS) {
            const size_t nl = input.find('\n');
            const std::string_view line = input.substr(0, nl);
            input = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
            if (line.empty())
                continue;
            ++ops;
            step(line);
            if (!batching_)
                flush();
        }
        batching_ = false;
        // What remains of the scratch connections goes; alice and bob stay logged in.
        for (size_t s = 0; s < SLOTS; ++s)
            close(s);
        flush();
        for (uint64_t id : closed_)
            if (core_->is_open(id))
                fail("a closed connection is open again");
        closed_.clear();
    }

private:
    void step(std::string_view line) {
        const char op = line[0];
        const std::string_view rest = line.substr(1);
        if (op == 'A' || op == 'B') {
            const size_t s = op == 'A' ? ALICE : BOB;
            log_in(s);
            frame(s, rest);
        } else if (op >= '0' && op <= '3') {
            frame(static_cast<size_t>(op - '0'), rest);
        } else if (op == 'b') {
            on_binary(pick(rest));
        } else if (op == 'c') {
            close(pick(rest));
        } else if (op == 't') {
            const size_t s = pick(rest);
            if (conns_[s].id != 0)
                guard([&] { core_->on_auth_timeout(conns_[s].id); });
        } else if (op == 's') {
            answer_challenge(pick(rest));
        } else if (op == 'r') {
            const size_t s = pick(rest);
            const std::string name(rest.empty() ? rest : rest.substr(1));
            frame(s, identity_for(name).register_frame(name));
        } else if (op == 'j') {
            const size_t s = pick(rest);
            const size_t k = rest.size() > 1 ? static_cast<unsigned char>(rest[1]) : 0;
            const std::string token = tokens_.empty() ? "none" : tokens_[k % tokens_.size()];
            frame(s, ojson{{"type", "join_group"}, {"invite_token", token}}.dump());
        } else if (op == 'x') {
            guard([&] { core_->expire_queued(); });
        } else if (op == '~') {
            batching_ = !batching_;
            if (!batching_)
                flush();
        } else {
            frame(static_cast<unsigned char>(op) & 3, line);
        }
    }

    static size_t pick(std::string_view rest) {
        if (rest.empty())
            return 0;
        if (rest[0] == 'A')
            return ALICE;
        if (rest[0] == 'B')
            return BOB;
        return static_cast<unsigned char>(rest[0]) % SLOTS;
    }

    template <class F> void guard(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            fail("the relay core threw", e.what());
        } catch (...) {
            fail("the relay core threw a non-exception");
        }
    }

    uint64_t open(size_t s) {
        if (conns_[s].id == 0) {
            conns_[s] = Conn{};
            conns_[s].id = core_->open_connection(ADDRESSES[s]);
            live_.insert(conns_[s].id);
        }
        return conns_[s].id;
    }

    void frame(size_t s, std::string_view text) {
        const uint64_t id = open(s);
        // Remember the ID as written in hello: the challenge is signed over that form.
        try {
            const Frame f = parse_frame(text);
            auto user = f.message.find("user_id");
            if (f.type == "hello" && user != f.message.end() && user->is_string())
                conns_[s].hello_id = user->get<std::string>();
        } catch (const Error&) {
        }
        guard([&] { core_->on_frame(id, text); });
    }

    void on_binary(size_t s) {
        const uint64_t id = open(s);
        guard([&] { core_->on_binary(id); });
    }

    void close(size_t s) {
        const uint64_t id = conns_[s].id;
        if (id == 0)
            return;
        conns_[s] = Conn{};
        live_.erase(id);
        closed_.push_back(id);
        closed_in_batch_.insert(id);
        guard([&] { core_->close(id); });
        if (core_->is_open(id))
            fail("close() left the connection open");
    }

    void answer_challenge(size_t s) {
        const Conn& c = conns_[s];
        if (c.id == 0 || c.nonce.empty())
            return;
        frame(s, identity_for(c.hello_id).auth_frame(c.nonce, c.hello_id));
    }

    // Takes the replies, checks each, and closes the connections the relay closed.
    std::vector<OutFrame> flush() {
        std::vector<OutFrame> out;
        // Live envelopes first, as the server writes them before the commit.
        guard([&] {
            out = core_->take_live_output();
            for (OutFrame& f : core_->take_output())
                out.push_back(std::move(f));
        });
        std::vector<uint64_t> to_close;
        for (const OutFrame& f : out) {
            if (!live_.count(f.conn_id) && !closed_in_batch_.count(f.conn_id))
                fail("a reply to a connection that is not open", f.text);
            const ojson msg = check_reply(f.text);
            std::cout << "[reply] #" << f.conn_id << (f.close_after ? " (closes) " : " ") << f.text
                      << std::endl;
            const auto& type = msg["type"];
            if (type == "auth_challenge" && msg.contains("nonce") && msg["nonce"].is_string())
                for (Conn& c : conns_)
                    if (c.id == f.conn_id)
                        c.nonce = msg["nonce"].get<std::string>();
            // Invite tokens are random: the input names them by number.
            if (type == "group_created" && tokens_.size() < MAX_TOKENS)
                tokens_.push_back(msg["group"].value("invite_token", ""));
            if (f.close_after)
                to_close.push_back(f.conn_id);
        }
        closed_in_batch_.clear();
        // As the server does once the socket is gone.
        for (uint64_t id : to_close)
            for (size_t s = 0; s < conns_.size(); ++s)
                if (conns_[s].id == id)
                    close(s);
        closed_in_batch_.clear();
        for (uint64_t id : live_)
            if (!core_->is_open(id))
                fail("an open connection vanished");
        return out;
    }

    static ojson check_reply(const std::string& text) {
        ojson msg;
        try {
            msg = ojson::parse(text);
        } catch (const std::exception&) {
            fail("a reply is not JSON", text);
        }
        if (fuzz::json_depth(msg) > MAX_JSON_DEPTH)
            fail("a reply nests deeper than the limit", text);
        try {
            parse_frame(text); // what the client does with it
        } catch (const FrameError&) {
            fail("the client's reader refuses a reply", text);
        }
        if (msg["type"] == "error" && msg.value("reason", "") == "internal error")
            fail("a request failed inside the relay", text);
        return msg;
    }

    void register_user(size_t s, const std::string& name) {
        frame(s, ojson{{"type", "hello"}, {"user_id", name}}.dump());
        frame(s, identity_for(name).register_frame(name));
        bool registered = false;
        for (const OutFrame& f : flush())
            registered |= f.conn_id == conns_[s].id && f.text.find("\"registered\"") != f.text.npos;
        if (!registered)
            fail("registering a fuzz user failed");
    }

    // Logs alice or bob in again after the relay or the input closed the connection.
    void log_in(size_t s) {
        if (conns_[s].id != 0)
            return;
        const std::string name = s == ALICE ? "alice" : "bob";
        flush();
        frame(s, ojson{{"type", "hello"}, {"user_id", name}}.dump());
        flush();
        answer_challenge(s);
        flush();
        if (conns_[s].id == 0)
            fail("logging in a fuzz user failed");
    }

    fuzz::fs::path db_;
    std::unique_ptr<SqliteRelayStore> store_;
    std::unique_ptr<RelayCore> core_;
    std::array<Conn, SLOTS + 2> conns_;
    std::unordered_set<uint64_t> live_;
    std::unordered_set<uint64_t> closed_in_batch_;
    std::vector<uint64_t> closed_;
    std::vector<std::string> tokens_;
    bool batching_ = false;
};

size_t reset_interval() {
    const char* v = std::getenv("VESPARO_FUZZ_RELAY_RESET");
    const long n = v ? std::atol(v) : 0;
    return n > 0 ? static_cast<size_t>(n) : 2000;
}

std::unique_ptr<Harness> harness;
size_t executions = 0;

// Scripts of the usual exchanges and of a few near misses.
void write_seeds(const fuzz::fs::path& dir) {
    const auto seed = [&](const char* name, std::string_view text) {
        fuzz::write_bytes(dir / name, text);
    };
    seed("message_and_ack",
         R"(A{"type":"send_message","envelope":{"envelope_id":"e1","sender_id":"alice",)"
         R"("recipient_id":"bob","ciphertext":"aGk=","header":"{}","is_prekey_message":false}}
B{"type":"ack","envelope_id":"e1"}
)");
    seed("new_user",
         R"(0{"type":"hello","user_id":"carol","is_anonymous":false}
r0carol
0{"type":"fetch_bundle","target_user_id":"alice"}
0{"type":"send_message","envelope":{"envelope_id":"c1","sender_id":"carol","recipient_id":"alice"}}
A{"type":"ack","envelope_id":"c1"}
)");
    seed("held_until_auth",
         R"(1{"type":"hello","user_id":"alice"}
1{"type":"list_contacts"}
1{"type":"fetch_bundle","target_user_id":"bob"}
s1
c1
)");
    seed("contacts_presence",
         R"(A{"type":"add_contact","contact_id":"bob"}
cB
B{"type":"list_contacts"}
A{"type":"search_users","query":"b"}
B{"type":"update_profile","bio":"hi","avatar_id":"cat"}
A{"type":"list_contacts"}
A{"type":"remove_contact","contact_id":"bob"}
)");
    seed("groups",
         R"(A{"type":"create_group","name":"team"}
jB0
B{"type":"list_groups"}
)");
    seed("call",
         R"(A{"type":"rtc_offer","to_user":"bob","from_user":"alice","payload":"sdp"}
B{"type":"rtc_answer","to_user":"alice","from_user":"bob","payload":"sdp"}
B{"type":"rtc_ice_candidate","to_user":"alice","from_user":"bob","payload":"c"}
A{"type":"rtc_offer","to_user":"bob","from_user":"alice","payload":"sdp"}
A{"type":"rtc_offer","to_user":"bob","from_user":"alice","payload":"sdp"}
A{"type":"rtc_offer","to_user":"bob","from_user":"alice","payload":"sdp"}
)");
    seed("turn_credentials", R"(A{"type":"turn_credentials"}
0{"type":"turn_credentials"}
0{"type":"hello","user_id":"carol"}
0{"type":"turn_credentials","urls":[]}
)");
    seed("bad_frames",
         R"(0not json
0{"type":1}
0[]
b0
0{"type":"ack","envelope_id":"x"}
0{"type":"hello"}
0{"type":"hello","user_id":"dave"}
0{"type":"hello","user_id":"dave"}
t0
)");
    // An unknown type is quoted back cut to 64 bytes, which must not split a character.
    std::string long_type = "a";
    for (int i = 0; i < 40; ++i)
        long_type += "\xc3\xa9";
    seed("long_unknown_type", "A{\"type\":\"" + long_type + "\"}\n");
    seed("wrong_signature",
         R"(2{"type":"hello","user_id":"bob"}
2{"type":"auth_response","signature":"AAAA"}
2{"type":"list_groups"}
)");
    seed("batch",
         R"(~
A{"type":"send_message","envelope":{"envelope_id":"b1","sender_id":"alice","recipient_id":"bob"}}
A{"type":"send_message","envelope":{"envelope_id":"b1","sender_id":"alice","recipient_id":"bob"}}
A{"type":"send_message","envelope":{"envelope_id":"b2","sender_id":"bob","recipient_id":"bob"}}
cA
~
B{"type":"ack","envelope_id":"b1"}
)");
    seed("reregister", R"(rAalice
rAbob
rBbob
B{"type":"fetch_bundle","target_user_id":"bob"}
)");
    // The same name in NFD (registered) and in NFC (looked up).
    seed("unicode_ids", "3{\"type\":\"hello\",\"user_id\":\"e\\u0301ve\"}\n"
                        "r3e\xcc\x81ve\n"
                        "3{\"type\":\"search_users\",\"query\":\"\\u00e9\"}\n"
                        "A{\"type\":\"fetch_bundle\",\"target_user_id\":\"\\u00e9ve\"}\n");
    std::string deep = "{\"k\":1}";
    for (int i = 0; i < 29; ++i)
        deep = "[" + deep + "]";
    seed(
        "deep_envelope",
        R"(A{"type":"send_message","envelope":{"envelope_id":"d1","sender_id":"alice","recipient_id":"bob","x":)" +
            deep + "}}\n");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_fixed_random();
    keys();
    if (std::getenv("VESPARO_FUZZ_RELAY_LOG") == nullptr)
        std::cout.setstate(std::ios::badbit); // the relay logs every request
    fuzz::write_seeds_if_asked(write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (executions++ % reset_interval() == 0) {
        harness.reset();
        harness = std::make_unique<Harness>();
    }
    harness->run(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
