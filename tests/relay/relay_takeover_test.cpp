// An anonymous user ID passes to another anonymous client once nobody is online with
// it; a registered one never does. A relay restart in between changes nothing.
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "relay_harness.h"

namespace vesparo::test {
namespace {

// Plays out what happens when a newcomer says hello with a user ID that somebody already holds,
// once for each row of CASES. SetUp gives each row its own owner with a contact, a group and a
// queued envelope, and restarts the relay when the test parameter is true, so the same checks run
// on live and on reloaded state. The main test then sends a hello and a registration for each
// owner's ID and passes the connection to the checker for the expected outcome. owners[i] always
// belongs to CASES[i].
enum class Outcome {
    TakenOver, // a new identity holds the ID; nothing of the old one is left
    Rejoined,  // the same identity is back with its queue
    Refused,   // "user ID is taken"; the owner keeps everything
};

struct TakeoverCase {
    const char* name;
    bool owner_anonymous;
    bool owner_online;
    // What the newcomer claims in its hello, independent of how the owner registered.
    bool hello_anonymous;
    // The identity keys are the owner's; the one-time prekeys are new even then.
    bool same_keys;
    Outcome outcome;
};

// The order matters: TheFirstOfTwoNewcomersWins relies on row 0 being anonymous and offline.
const std::vector<TakeoverCase> CASES = {
    {"anonymous, offline, other keys", true, false, true, false, Outcome::TakenOver},
    {"anonymous, offline, same keys", true, false, true, true, Outcome::Rejoined},
    {"anonymous, online, other keys", true, true, true, false, Outcome::Refused},
    {"anonymous, offline, registered hello", true, false, false, false, Outcome::Refused},
    {"registered, offline, anonymous hello", false, false, true, false, Outcome::Refused},
    {"registered, online, anonymous hello", false, true, true, false, Outcome::Refused},
};

// The holder of one case's user ID: alice is its contact and it is alice's, it has a
// group, and alice has queued one envelope for it.
struct Owner {
    std::string id;
    TestIdentity keys;
    // The ID the relay gave at registration. A takeover must produce a different one, a rejoin the
    // same.
    std::string device_id;
    ojson queued;
    std::unique_ptr<TestClient> online; // the online cases keep it connected
};

// The parameter tells whether the relay is restarted between the set-up and the test.
class RelayTakeover : public ::testing::TestWithParam<bool> {
protected:
    QTemporaryDir dir;
    std::unique_ptr<RelayProcess> relay;
    TestIdentity a = TestIdentity::make();
    std::unique_ptr<TestClient> alice;
    std::vector<Owner> owners;

    std::unique_ptr<TestClient> client() {
        auto c = std::make_unique<TestClient>(*relay);
        EXPECT_TRUE(c->connected());
        return c;
    }
    void set_up_owner(const TakeoverCase& tc, Owner& o) {
        auto c = client();
        o.device_id = c->hello_register(o.id, o.keys, tc.owner_anonymous);
        c->send(ojson{{"type", "add_contact"}, {"contact_id", "alice"}});
        c->expect("contact_added");
        c->send(ojson{{"type", "create_group"}, {"name", "g"}});
        c->expect("group_created");
        alice->send(ojson{{"type", "add_contact"}, {"contact_id", o.id}});
        // alice's connection also receives presence frames for the owners she has added, so her
        // replies are picked out by type.
        alice->next_of("contact_added");
        // Nobody ever acknowledges this envelope. Even an online owner who has received it gets it
        // again at the next login, which restart and expect_refused rely on.
        o.queued = make_envelope("alice", o.id, "for the owner");
        alice->send(ojson{{"type", "send_message"}, {"envelope", o.queued}});
        EXPECT_EQ(alice->next_of("sent").value_or(ojson{}), sent_reply(o.queued["envelope_id"]));
        if (tc.owner_online) {
            o.online = std::move(c);
            return;
        }
        // The ID is free only once the relay has noticed the disconnect. Without waiting for the
        // notice, a newcomer could still find the owner online.
        c.reset();
        EXPECT_EQ(alice->next_of("presence_offline").value_or(ojson{})["user_id"], o.id);
    }
    // After a restart every connection is gone: the online owners come back.
    void restart() {
        // All client connections are dropped before the relay goes down, and alice returns before
        // any owner does.
        alice.reset();
        for (auto& o : owners)
            o.online.reset();
        relay->restart();
        alice = client();
        alice->hello_auth("alice", a);
        for (size_t i = 0; i < CASES.size(); ++i) {
            if (!CASES[i].owner_online)
                continue;
            Owner& o = owners[i];
            o.online = client();
            // An anonymous owner comes back by registering again with the same keys and must keep
            // its device ID; a registered one proves its keys instead.
            if (CASES[i].owner_anonymous)
                EXPECT_EQ(o.online->hello_register(o.id, o.keys, true), o.device_id);
            else
                o.online->hello_auth(o.id, o.keys);
            EXPECT_EQ(o.online->next_of("incoming_message").value_or(ojson{})["envelope"],
                      o.queued);
        }
    }
    void SetUp() override {
        relay = std::make_unique<RelayProcess>(dir.path() + "/relay.db");
        alice = client();
        alice->hello_register("alice", a);
        for (size_t i = 0; i < CASES.size(); ++i) {
            // The empty device ID, envelope and connection are filled in by set_up_owner.
            owners.push_back({"owner" + std::to_string(i), TestIdentity::make(3), "", {}, {}});
            set_up_owner(CASES[i], owners.back());
        }
        if (GetParam())
            restart();
    }

    // A fetch hands out a one-time prekey, so only the first call after a registration can be
    // compared with one_time_pubs[0].
    ojson bundle_of(const std::string& id) {
        alice->send(ojson{{"type", "fetch_bundle"}, {"target_user_id", id}});
        return alice->next_of("prekey_bundle").value_or(ojson{})["bundle"];
    }
    bool alice_has_contact(const std::string& id) {
        alice->send(ojson{{"type", "list_contacts"}});
        const ojson list = alice->next_of("contacts_list").value_or(ojson{});
        for (const auto& c : list.value("contacts", ojson::array()))
            if (c["id"] == id)
                return true;
        return false;
    }
    // The ID's contacts and groups, as a connection bound to it sees them.
    static void expect_lists(TestClient& c, const ojson& contacts, size_t groups) {
        // expect wants the very next frame to be the list, so a queued envelope arriving first
        // would fail here.
        c.send(ojson{{"type", "list_contacts"}});
        ojson list = c.expect("contacts_list")["contacts"];
        ojson ids = ojson::array();
        for (const auto& e : list)
            ids.push_back(e["id"]);
        EXPECT_EQ(ids, contacts);
        c.send(ojson{{"type", "list_groups"}});
        EXPECT_EQ(c.expect("groups_list")["groups"].size(), groups);
    }
    void expect_taken_over(TestClient& n, const Owner& o, const TestIdentity& keys);
    void expect_rejoined(TestClient& n, const Owner& o, const TestIdentity& keys);
    void expect_refused(TestClient& n, const Owner& o);
};

void RelayTakeover::expect_taken_over(TestClient& n, const Owner& o, const TestIdentity& keys) {
    // The hello is answered as if the ID had never been used.
    EXPECT_EQ(n.expect("not_registered"), (ojson{{"type", "not_registered"}, {"user_id", o.id}}));
    const std::string device = n.expect("registered").value("device_id", "");
    EXPECT_EQ(device.size(), 32u);
    EXPECT_NE(device, o.device_id);
    expect_lists(n, ojson::array(), 0); // no queued envelope comes first either
    const ojson bundle = bundle_of(o.id);
    EXPECT_EQ(bundle["identity_ed25519_pubkey"], b64(keys.ed_pub));
    // Getting the newcomer's first prekey shows that none of the old owner's are left ahead of it.
    EXPECT_EQ(bundle["one_time_prekey"], keys.one_time_pubs[0]);
    // The takeover also removes the ID from alice's contacts, although she did nothing: her entry
    // meant the previous holder.
    EXPECT_FALSE(alice_has_contact(o.id));
    // The old identity cannot prove itself any more.
    auto old = client();
    // The old keys no longer match the ones stored for this ID, so the login fails at the proof.
    old->hello_auth(o.id, o.keys);
    EXPECT_EQ(old->next_of("error").value_or(ojson{})["reason"], "authentication failed");
}

void RelayTakeover::expect_rejoined(TestClient& n, const Owner& o, const TestIdentity& keys) {
    EXPECT_EQ(n.expect("not_registered")["user_id"], o.id);
    EXPECT_EQ(n.expect("registered")["device_id"], o.device_id);
    EXPECT_EQ(n.expect("incoming_message")["envelope"], o.queued);
    expect_lists(n, ojson::array({"alice"}), 1);
    // The prekey comes from the new registration, so a rejoin replaces the uploaded prekeys while
    // contacts, group and queue stay.
    EXPECT_EQ(bundle_of(o.id)["one_time_prekey"], keys.one_time_pubs[0]); // refreshed
    EXPECT_TRUE(alice_has_contact(o.id));
}

void RelayTakeover::expect_refused(TestClient& n, const Owner& o) {
    // For an ID that is not free the hello is answered with a challenge. The newcomer's
    // registration message arrives where a proof is due and gets the refusal.
    n.expect("auth_challenge");
    EXPECT_EQ(n.next(PROMPT_MS).value_or(ojson{}),
              (ojson{{"type", "error"}, {"reason", "user ID is taken"}}));
    EXPECT_EQ(bundle_of(o.id)["identity_ed25519_pubkey"], b64(o.keys.ed_pub));
    EXPECT_TRUE(alice_has_contact(o.id));
    auto owner = client();
    // The real owner can still log in and finds the envelope, contact and group untouched. In the
    // online cases this is a second connection beside the first.
    owner->hello_auth(o.id, o.keys);
    EXPECT_EQ(owner->next_of("incoming_message").value_or(ojson{})["envelope"], o.queued);
    expect_lists(*owner, ojson::array({"alice"}), 1);
    if (o.online) {
        // Neither the refused newcomer nor the owner's second login may cost the owner its first
        // connection.
        EXPECT_FALSE(o.online->closed());
    }
}

TEST_P(RelayTakeover, AnonymousIdsPassOnOnlyWhileFree) {
    for (size_t i = 0; i < CASES.size(); ++i) {
        const TakeoverCase& tc = CASES[i];
        const Owner& o = owners[i];
        SCOPED_TRACE(tc.name);
        TestIdentity keys = TestIdentity::make(3);
        if (tc.same_keys) {
            // Copying the owner's keys would overwrite the new prekeys, so they are saved first
            // and put back. Otherwise the rejoin check could not tell refreshed prekeys from old
            // ones.
            const auto fresh = keys.one_time_pubs;
            keys = o.keys;
            keys.one_time_pubs = fresh;
        }
        auto n = client();
        // Hello and registration go out together without waiting for the first answer; the
        // checkers read both replies in order.
        n->send(ojson{{"type", "hello"}, {"user_id", o.id}, {"is_anonymous", tc.hello_anonymous}});
        n->send(keys.register_msg(o.id));
        switch (tc.outcome) {
        case Outcome::TakenOver:
            expect_taken_over(*n, o, keys);
            break;
        case Outcome::Rejoined:
            expect_rejoined(*n, o, keys);
            break;
        case Outcome::Refused:
            expect_refused(*n, o);
            break;
        }
    }
}

TEST_P(RelayTakeover, TheFirstOfTwoNewcomersWins) {
    const Owner& o = owners[0]; // anonymous and offline
    auto n1 = client();
    auto n2 = client();
    // Both newcomers are told the ID is free before either registers, so the hello reserves
    // nothing.
    for (auto* n : {n1.get(), n2.get()}) {
        n->send(ojson{{"type", "hello"}, {"user_id", o.id}, {"is_anonymous", true}});
        n->expect("not_registered");
    }
    n1->send(TestIdentity::make(1).register_msg(o.id));
    n1->expect("registered");
    // The ID was free at n2's hello but is not any more, so the relay has to check again at
    // registration. n1 is still connected at this point.
    n2->send(TestIdentity::make(1).register_msg(o.id));
    EXPECT_EQ(n2->expect("error")["reason"], "user ID is taken");
}

// Each test runs twice, named "Directly" for false and "AfterRestart" for true.
INSTANTIATE_TEST_SUITE_P(Restart, RelayTakeover, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AfterRestart" : "Directly"; });

} // namespace
} // namespace vesparo::test
