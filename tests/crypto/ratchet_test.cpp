#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ratchet.h"
#include "test_util.h"

namespace vesparo {
namespace {

using test::crypto_error_of;
using test::to_bytes;

const std::string SKIP_ERROR = "too many skipped messages -- refusing to cache (possible DoS)";

struct Message {
    RatchetHeader header;
    Bytes ciphertext;
};

// Alice initiates with Bob's prekey bundle; Bob is waiting for her first message.
class Ratchet : public ::testing::Test {
protected:
    void SetUp() override {
        const auto alice_identity = generate_x25519_keypair();
        const auto alice_ephemeral = generate_x25519_keypair();
        const auto bob_identity = generate_x25519_keypair();
        const auto bob_spk = generate_x25519_keypair();
        const auto bob_otk = generate_x25519_keypair();
        const Bytes root_a = x3dh_initiate(alice_identity.first, alice_ephemeral.first,
                                           bob_identity.second, bob_spk.second, bob_otk.second);
        const Bytes root_b = x3dh_respond(bob_identity.first, bob_spk.first, bob_otk.first,
                                          alice_identity.second, alice_ephemeral.second);
        bob_spk_pub = bob_spk.second;
        alice = init_ratchet_sender(root_a, bob_spk.second);
        bob = init_ratchet_receiver(root_b, bob_spk.first, bob_spk.second);
    }

    static Message send(RatchetState& from, const std::string& text) {
        auto [header, ciphertext] = encrypt_message(from, to_bytes(text));
        return {std::move(header), std::move(ciphertext)};
    }
    static std::string recv(RatchetState& to, const Message& m) {
        const Bytes pt = decrypt_message(to, m.header, m.ciphertext);
        return std::string(pt.begin(), pt.end());
    }
    // A failing delivery must leave the state exactly as it was, cache included.
    static void expect_rejected(RatchetState& to, const Message& m,
                                const std::string& message = {}) {
        const RatchetState before = to;
        const std::string what =
            crypto_error_of([&] { decrypt_message(to, m.header, m.ciphertext); });
        if (!message.empty()) {
            EXPECT_EQ(what, message);
        }
        EXPECT_TRUE(to == before) << "state changed by a failed decryption: " << what;
    }

    Bytes bob_spk_pub;
    RatchetState alice;
    RatchetState bob;
};

TEST_F(Ratchet, InitialStatesHaveTheDocumentedShape) {
    EXPECT_EQ(alice.dh_remote_pub, bob_spk_pub);
    EXPECT_TRUE(alice.send_chain_key.has_value());
    EXPECT_FALSE(alice.recv_chain_key.has_value());
    EXPECT_EQ(bob.dh_self_pub, bob_spk_pub);
    EXPECT_FALSE(bob.dh_remote_pub || bob.send_chain_key || bob.recv_chain_key);
    EXPECT_EQ(alice.send_count + alice.recv_count + bob.send_count + bob.recv_count, 0u);
}

TEST_F(Ratchet, ConversationInBothDirections) {
    EXPECT_EQ(recv(bob, send(alice, "hello bob")), "hello bob");
    EXPECT_EQ(recv(alice, send(bob, "hi alice")), "hi alice");
    for (int round = 0; round < 3; ++round) {
        const Message a1 = send(alice, "a1-" + std::to_string(round));
        const Message a2 = send(alice, "a2-" + std::to_string(round));
        EXPECT_EQ(recv(bob, a1), "a1-" + std::to_string(round));
        EXPECT_EQ(recv(bob, a2), "a2-" + std::to_string(round));
        EXPECT_EQ(recv(alice, send(bob, "b-" + std::to_string(round))),
                  "b-" + std::to_string(round));
    }
    EXPECT_EQ(recv(bob, send(alice, "")), "");
    EXPECT_TRUE(alice.skipped_keys.empty());
    EXPECT_TRUE(bob.skipped_keys.empty());
}

TEST_F(Ratchet, ReceiverCannotSendBeforeFirstMessage) {
    const RatchetState before = bob;
    EXPECT_EQ(crypto_error_of([&] { encrypt_message(bob, to_bytes("too early")); }),
              "ratchet not initialized for sending");
    EXPECT_TRUE(bob == before);
}

TEST_F(Ratchet, HeaderShapeAndNumbering) {
    const Message m0 = send(alice, "0");
    const Message m1 = send(alice, "1");
    const Message m2 = send(alice, "2");
    const std::string first_pub = m0.header["dh_pub"];
    EXPECT_EQ(m0.header.dump(), "{\"dh_pub\":\"" + first_pub + "\",\"n\":0}");
    EXPECT_EQ(first_pub.size(), 44u);
    EXPECT_EQ(unb64(first_pub), alice.dh_self_pub);
    EXPECT_EQ(m1.header["dh_pub"], first_pub);
    EXPECT_EQ(m2.header["dh_pub"], first_pub);
    EXPECT_EQ(m1.header["n"], 1);
    EXPECT_EQ(m2.header["n"], 2);
    EXPECT_EQ(m2.ciphertext.size(), 1u + 40u);

    recv(bob, m0);
    recv(alice, send(bob, "reply"));
    const Message after = send(alice, "after reply");
    EXPECT_NE(after.header["dh_pub"], first_pub);
    EXPECT_EQ(after.header["n"], 0);
}

TEST_F(Ratchet, CiphertextOpensWithChainMessageKeyAndDhPubColonN) {
    const RatchetState snapshot = alice;
    send(alice, "skip me");
    const Message m1 = send(alice, "wire format");

    // Re-derive message key 1 of the sending chain by hand.
    const Bytes info(INFO_RATCHET.begin(), INFO_RATCHET.end());
    Bytes chain = *snapshot.send_chain_key;
    chain = hkdf(chain, Bytes{0x01}, info, 32);
    const Bytes mk1 = hkdf(chain, Bytes{0x02}, info, 32);
    EXPECT_EQ(_kdf_chain(*snapshot.send_chain_key).first, chain);
    EXPECT_EQ(_kdf_chain(chain).second, mk1);

    const std::string ad = m1.header["dh_pub"].get<std::string>() + ":1";
    EXPECT_EQ(ratchet_associated_data(m1.header["dh_pub"], 1), to_bytes(ad));
    EXPECT_EQ(aead_decrypt(mk1, m1.ciphertext, to_bytes(ad)), to_bytes("wire format"));
}

TEST_F(Ratchet, KdfRootSplitsOneHkdfOutput) {
    const Bytes rk = random_bytes(32);
    const Bytes dh = random_bytes(32);
    const Bytes out = hkdf(dh, rk, Bytes(INFO_RATCHET.begin(), INFO_RATCHET.end()), 64);
    const auto [new_root, chain] = _kdf_root(rk, dh);
    EXPECT_EQ(new_root, Bytes(out.begin(), out.begin() + 32));
    EXPECT_EQ(chain, Bytes(out.begin() + 32, out.end()));
}

TEST_F(Ratchet, OutOfOrderDeliveryThenEmptyCache) {
    const Message m0 = send(alice, "zero");
    const Message m1 = send(alice, "one");
    const Message m2 = send(alice, "two");

    EXPECT_EQ(recv(bob, m2), "two");
    ASSERT_EQ(bob.skipped_keys.size(), 2u);
    EXPECT_EQ(bob.skipped_keys[0].n, 0u);
    EXPECT_EQ(bob.skipped_keys[1].n, 1u);
    EXPECT_EQ(bob.skipped_keys[0].dh_pub, alice.dh_self_pub);
    EXPECT_EQ(bob.recv_count, 3u);

    EXPECT_EQ(recv(bob, m0), "zero");
    EXPECT_EQ(recv(bob, m1), "one");
    EXPECT_TRUE(bob.skipped_keys.empty());
    EXPECT_EQ(recv(alice, send(bob, "all three")), "all three");
}

TEST_F(Ratchet, SkipBoundaryAcceptsThousandRefusesThousandAndOne) {
    std::vector<Message> sent;
    for (int i = 0; i <= 1001; ++i) {
        sent.push_back(send(alice, "m" + std::to_string(i)));
    }
    RatchetState bob_copy = bob;

    expect_rejected(bob, sent[1001], SKIP_ERROR);
    EXPECT_EQ(recv(bob, sent[0]), "m0");

    EXPECT_EQ(recv(bob_copy, sent[1000]), "m1000");
    EXPECT_EQ(bob_copy.skipped_keys.size(), 1000u);
    EXPECT_EQ(bob_copy.skipped_keys.front().n, 0u);
    EXPECT_EQ(bob_copy.skipped_keys.back().n, 999u);
    EXPECT_EQ(recv(bob_copy, sent[1001]), "m1001");
    EXPECT_EQ(recv(bob_copy, sent[500]), "m500");
    EXPECT_EQ(bob_copy.skipped_keys.size(), 999u);
}

TEST_F(Ratchet, SkipMessageKeysDirectly) {
    recv(bob, send(alice, "start"));
    RatchetState s = bob;
    EXPECT_EQ(crypto_error_of([&] { _skip_message_keys(s, s.recv_count + 1001); }), SKIP_ERROR);
    EXPECT_TRUE(s == bob);
    _skip_message_keys(s, s.recv_count + 3);
    EXPECT_EQ(s.skipped_keys.size(), 3u);
    EXPECT_EQ(s.recv_count, bob.recv_count + 3);
    _skip_message_keys(s, 0); // nothing to do below the counter
    EXPECT_EQ(s.skipped_keys.size(), 3u);
}

TEST_F(Ratchet, TamperedMessagesFailAndLeaveStateUnchanged) {
    recv(bob, send(alice, "warm-up"));
    const Message good = send(alice, "genuine");
    const std::string pub = good.header["dh_pub"];

    std::vector<std::pair<std::string, Message>> cases;
    Message m = good;
    m.header["n"] = 2;
    cases.emplace_back("n raised", m);
    m = good;
    m.header["n"] = 0;
    cases.emplace_back("n lowered", m);
    m = good;
    std::string altered = pub;
    altered[5] = altered[5] == 'A' ? 'B' : 'A';
    m.header["dh_pub"] = altered;
    cases.emplace_back("dh_pub altered", m);
    m = good;
    // Same key after decoding, different text: the associated data is the text as received.
    m.header["dh_pub"] = pub.substr(0, 20) + "\n" + pub.substr(20);
    cases.emplace_back("dh_pub re-encoded", m);
    m = good;
    m.ciphertext[m.ciphertext.size() / 2] ^= 0x10;
    cases.emplace_back("ciphertext flipped", m);
    m = good;
    m.ciphertext[0] ^= 0x01;
    cases.emplace_back("nonce flipped", m);
    m = good;
    m.ciphertext.resize(39);
    cases.emplace_back("ciphertext truncated", m);

    for (const auto& [name, bad] : cases) {
        SCOPED_TRACE(name);
        expect_rejected(bob, bad);
    }
    EXPECT_EQ(recv(bob, good), "genuine");
}

TEST_F(Ratchet, ReplayFailsAndLeavesStateUnchanged) {
    const Message m0 = send(alice, "once");
    const Message m1 = send(alice, "skipped first");
    const Message m2 = send(alice, "twice?");
    EXPECT_EQ(recv(bob, m0), "once");
    expect_rejected(bob, m0);
    EXPECT_EQ(recv(bob, m2), "twice?");
    expect_rejected(bob, m2);
    EXPECT_EQ(recv(bob, m1), "skipped first"); // from the cache
    expect_rejected(bob, m1);                  // its key is gone now
    EXPECT_TRUE(bob.skipped_keys.empty());
}

TEST_F(Ratchet, TamperedCachedMessageKeepsItsKey) {
    const Message m0 = send(alice, "late");
    const Message m1 = send(alice, "early");
    recv(bob, m1);
    Message bad = m0;
    bad.ciphertext.back() ^= 0x01;
    expect_rejected(bob, bad);
    EXPECT_EQ(bob.skipped_keys.size(), 1u);
    EXPECT_EQ(recv(bob, m0), "late");
}

TEST_F(Ratchet, LateMessageOfPreviousChainOpensOnlyFromCache) {
    const Message a0 = send(alice, "a0");
    const Message a1 = send(alice, "a1 (delayed)");
    const Message a2 = send(alice, "a2 (delayed)");
    recv(bob, a2); // caches keys 0 and 1
    recv(bob, a0);
    recv(alice, send(bob, "reply"));
    const Message next = send(alice, "new chain 0");
    const Message next1 = send(alice, "new chain 1");
    recv(bob, next);

    // a1's key was cached before the ratchet step, so it still opens.
    EXPECT_EQ(recv(bob, a1), "a1 (delayed)");

    EXPECT_EQ(recv(bob, next1), "new chain 1");
}

TEST_F(Ratchet, LateUncachedMessageAfterRatchetStep) {
    const Message a0 = send(alice, "a0");
    const Message a1 = send(alice, "a1 (lost for a while)");
    recv(bob, a0);
    recv(alice, send(bob, "reply"));
    const Message b0 = send(alice, "b0");
    const Message b1 = send(alice, "b1");
    recv(bob, b0);

    expect_rejected(bob, a1);
    EXPECT_EQ(recv(bob, b1), "b1");
}

TEST_F(Ratchet, HeaderRepeatingKnownKeyWithoutReceivingChainFails) {
    // A header carrying Bob's signed prekey, which Alice holds as dh_remote_pub already.
    Message m = send(alice, "x");
    m.header["dh_pub"] = b64(bob_spk_pub);
    const RatchetState before = alice;
    EXPECT_THROW(decrypt_message(alice, m.header, m.ciphertext), CryptoError);
    EXPECT_TRUE(alice == before);
}

TEST_F(Ratchet, MalformedHeadersAreRefused) {
    const Message good = send(alice, "shape");
    const std::string pub = good.header["dh_pub"];
    const std::vector<std::pair<std::string, RatchetHeader>> cases = {
        {"not an object", RatchetHeader::array({pub, 0})},
        {"no dh_pub", RatchetHeader{{"n", 0}}},
        {"no n", RatchetHeader{{"dh_pub", pub}}},
        {"dh_pub number", RatchetHeader{{"dh_pub", 5}, {"n", 0}}},
        {"dh_pub bad padding", RatchetHeader{{"dh_pub", pub.substr(0, 43)}, {"n", 0}}},
        {"dh_pub 31 bytes", RatchetHeader{{"dh_pub", b64(Bytes(31, 9))}, {"n", 0}}},
        {"dh_pub 33 bytes", RatchetHeader{{"dh_pub", b64(Bytes(33, 9))}, {"n", 0}}},
        {"dh_pub non-ASCII", RatchetHeader{{"dh_pub", pub + "\xc3\xa9"}, {"n", 0}}},
        {"n negative", RatchetHeader{{"dh_pub", pub}, {"n", -1}}},
        {"n float", RatchetHeader{{"dh_pub", pub}, {"n", 0.0}}},
        {"n string", RatchetHeader{{"dh_pub", pub}, {"n", "0"}}},
        {"n null", RatchetHeader{{"dh_pub", pub}, {"n", nullptr}}},
    };
    for (const auto& [name, header] : cases) {
        SCOPED_TRACE(name);
        expect_rejected(bob, Message{header, good.ciphertext});
    }
    EXPECT_EQ(recv(bob, good), "shape");
}

TEST_F(Ratchet, HeaderSurvivesJsonRoundTrip) {
    const Message m = send(alice, "over the wire");
    const RatchetHeader parsed = RatchetHeader::parse(m.header.dump());
    EXPECT_EQ(recv(bob, Message{parsed, m.ciphertext}), "over the wire");
}

// wipe() zeros every secret in place; copies and moves keep the value they
// had, and a state assigned over still talks on with its peer.
TEST_F(Ratchet, WipeZerosSecretsAndCopiesAndMovesKeepTheirValue) {
    recv(bob, send(alice, "one"));
    send(alice, "skipped");
    recv(bob, send(alice, "two")); // leaves one cached key
    ASSERT_EQ(bob.skipped_keys.size(), 1u);

    const RatchetState copy = bob;
    EXPECT_EQ(copy, bob);
    RatchetState moved = RatchetState(bob);
    EXPECT_EQ(moved, copy);
    RatchetState assigned = alice;
    assigned = moved; // copy-assignment over a live state
    EXPECT_EQ(assigned, copy);
    assigned = std::move(moved); // move-assignment over a live state
    EXPECT_EQ(assigned, copy);

    RatchetState wiped = copy;
    wiped.wipe();
    const Bytes zeros(32, 0);
    EXPECT_EQ(wiped.root_key, zeros);
    EXPECT_EQ(wiped.dh_self_priv, zeros);
    EXPECT_EQ(*wiped.send_chain_key, zeros);
    EXPECT_EQ(*wiped.recv_chain_key, zeros);
    EXPECT_EQ(wiped.skipped_keys.at(0).message_key, zeros);
    EXPECT_EQ(wiped.dh_self_pub, copy.dh_self_pub); // public values stay

    EXPECT_EQ(recv(assigned, send(alice, "three")), "three");
}

// Header members beside the ratchet header are bound by a tag under a key both
// ends derive from the message key, on every way a message can be opened; a
// receiver that ignores them decrypts as before.
TEST_F(Ratchet, HeaderBindingKeyIsTheSameAtBothEndsOnEveryPath) {
    struct Sent {
        Message m;
        Bytes key;
    };
    auto send_bound = [](RatchetState& from, const std::string& text) {
        Sent s;
        auto [header, ciphertext] = encrypt_message(from, to_bytes(text), &s.key);
        s.m = {std::move(header), std::move(ciphertext)};
        return s;
    };
    const Sent first = send_bound(alice, "first");
    const Sent skipped = send_bound(alice, "skipped");
    const Sent third = send_bound(alice, "third");
    Bytes key;
    decrypt_message(bob, first.m.header, first.m.ciphertext, &key); // new receiving chain
    EXPECT_EQ(key, first.key);
    decrypt_message(bob, third.m.header, third.m.ciphertext, &key); // caches "skipped"
    EXPECT_EQ(key, third.key);
    decrypt_message(bob, skipped.m.header, skipped.m.ciphertext, &key); // from the cache
    EXPECT_EQ(key, skipped.key);
    const Sent reply = send_bound(bob, "reply"); // after a ratchet step
    EXPECT_EQ(recv(alice, reply.m), "reply");
    EXPECT_EQ(first.key.size(), KEY_BYTES);
    EXPECT_NE(first.key, third.key);

    const Bytes tag = header_binding_tag(first.key, "group_id", "42");
    EXPECT_TRUE(header_binding_matches(first.key, "group_id", "42", tag));
    EXPECT_FALSE(header_binding_matches(first.key, "group_id", "43", tag));
    EXPECT_FALSE(header_binding_matches(third.key, "group_id", "42", tag)); // another message
    EXPECT_FALSE(header_binding_matches(first.key, "group_i", "d42", tag));
    Bytes cut = tag;
    cut.pop_back();
    EXPECT_FALSE(header_binding_matches(first.key, "group_id", "42", cut));

    // Binding changes nothing of the message: an unbound decryption reads it.
    const Sent plain_reader = send_bound(bob, "read without the binding");
    EXPECT_EQ(recv(alice, plain_reader.m), "read without the binding");
}

} // namespace
} // namespace vesparo
