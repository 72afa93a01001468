// Cost of the ratchet's message operations next to the libsodium primitives they are made of.
// One chain step is two HKDF calls of one block each (4 HMAC-SHA-256); a message costs a chain
// step on each side plus one XChaCha20-Poly1305 seal and open. A DH-ratchet step adds two box
// precomputations, one key pair and two 64-byte HKDF calls (6 HMAC-SHA-256).
//
// Usage: vesparo-bench-crypto [--quick] [Google Benchmark flags]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "ratchet.h"

namespace {

using vesparo::Bytes;
using vesparo::RatchetState;

// Shared by the ratchet benchmarks, the AEAD ones and RawPrimitives; their times can be compared
// only while all of them handle the same size.
constexpr size_t PLAINTEXT_BYTES = 64;
// "dh_pub:n" with a 44-character key and a short counter.
constexpr size_t AD_BYTES = 47;

// Two ends of one session. They advance together: what one encrypts is to be decrypted by the
// other before the next message is timed.
struct Conversation {
    RatchetState alice;
    RatchetState bob;
};

// Both sides established (one message each way), as in a running conversation.
Conversation make_conversation() {
    // In each pair first is the secret key and second the public one, as the calls to
    // crypto_box_beforenm below show.
    const auto alice_id = vesparo::generate_x25519_keypair();
    const auto alice_eph = vesparo::generate_x25519_keypair();
    const auto bob_id = vesparo::generate_x25519_keypair();
    const auto bob_spk = vesparo::generate_x25519_keypair();
    // Each side combines its own secrets with the other's public keys, and both must arrive at the
    // same root or the first decryption fails. No one-time key takes part, hence the nullopt.
    const Bytes root_a =
        vesparo::x3dh_initiate(alice_id.first, alice_eph.first, bob_id.second, bob_spk.second);
    const Bytes root_b = vesparo::x3dh_respond(bob_id.first, bob_spk.first, std::nullopt,
                                               alice_id.second, alice_eph.second);
    // Alice starts from the public half of bob_spk and Bob from the whole pair, so her first
    // message can be answered with the matching secret.
    Conversation c{vesparo::init_ratchet_sender(root_a, bob_spk.second),
                   vesparo::init_ratchet_receiver(root_b, bob_spk.first, bob_spk.second)};
    const Bytes hello(8, 'h');
    // Alice has to speak first: in the Double Ratchet the receiving side has no sending chain
    // until the initiator's first message arrives. Bob's reply then completes the exchange, so
    // this one-time set-up stays out of the timed loops.
    auto [h1, c1] = vesparo::encrypt_message(c.alice, hello);
    vesparo::decrypt_message(c.bob, h1, c1);
    auto [h2, c2] = vesparo::encrypt_message(c.bob, hello);
    vesparo::decrypt_message(c.alice, h2, c2);
    return c;
}

// Alice sends every message and Bob never answers, so the direction does not turn and the loop
// shows the cost of the chain steps. One iteration is one encryption plus one decryption.
void BM_ChainMessage(benchmark::State& st) {
    Conversation c = make_conversation();
    const Bytes pt(PLAINTEXT_BYTES, 'x');
    for (auto _ : st) {
        auto [header, ciphertext] = vesparo::encrypt_message(c.alice, pt);
        Bytes out = vesparo::decrypt_message(c.bob, header, ciphertext);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ChainMessage);

// Strict ping-pong: every delivered message carries a new ratchet key.
void BM_DhRatchetMessage(benchmark::State& st) {
    Conversation c = make_conversation();
    const Bytes pt(PLAINTEXT_BYTES, 'x');
    // Pointers are swapped instead of the states, so changing direction costs next to nothing
    // within the timed loop.
    RatchetState* from = &c.alice;
    RatchetState* to = &c.bob;
    for (auto _ : st) {
        auto [header, ciphertext] = vesparo::encrypt_message(*from, pt);
        Bytes out = vesparo::decrypt_message(*to, header, ciphertext);
        benchmark::DoNotOptimize(out.data());
        // The receiver of this message sends the next one, and that change of direction is what
        // brings a new ratchet key each time.
        std::swap(from, to);
    }
}
BENCHMARK(BM_DhRatchetMessage);

// One HMAC with a 32-byte key and a 32-byte message, close to the sizes in the ratchet's key
// derivation. print_summary multiplies this time by 8 or 14.
void BM_HmacSha256(benchmark::State& st) {
    Bytes key(32, 0x11);
    Bytes msg(32, 0x22);
    uint8_t mac[crypto_auth_hmacsha256_BYTES];
    for (auto _ : st) {
        crypto_auth_hmacsha256_state s;
        crypto_auth_hmacsha256_init(&s, key.data(), key.size());
        crypto_auth_hmacsha256_update(&s, msg.data(), msg.size());
        crypto_auth_hmacsha256_final(&s, mac);
        benchmark::DoNotOptimize(mac);
        // Feeds the result into the next key, so each iteration depends on the one before and the
        // work cannot be moved out of the loop.
        key[0] = mac[0];
    }
}
BENCHMARK(BM_HmacSha256);

// Seal includes drawing the random nonce, as every encryption does.
void BM_AeadSeal(benchmark::State& st) {
    const Bytes key(32, 0x33);
    const Bytes pt(PLAINTEXT_BYTES, 'x');
    const Bytes ad(AD_BYTES, 'a');
    // Layout is nonce, ciphertext, tag: 24 + 64 + 16 = 104 bytes.
    Bytes out(24 + pt.size() + 16);
    for (auto _ : st) {
        randombytes_buf(out.data(), 24);
        unsigned long long clen = 0;
        // The nonce is read from the start of the same buffer whose remainder receives the output;
        // the two ranges do not overlap. The nullptr is the secret nonce argument, which this
        // construction does not use.
        crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 24, &clen, pt.data(), pt.size(),
                                                   ad.data(), ad.size(), nullptr, out.data(),
                                                   key.data());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_AeadSeal);

// The blob is sealed once before the loop, so only opening is timed. Decryption leaves the blob
// unchanged, and it can be opened again in every iteration.
void BM_AeadOpen(benchmark::State& st) {
    const Bytes key(32, 0x33);
    const Bytes pt(PLAINTEXT_BYTES, 'x');
    const Bytes ad(AD_BYTES, 'a');
    Bytes blob(24 + pt.size() + 16);
    randombytes_buf(blob.data(), 24);
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + 24, &clen, pt.data(), pt.size(),
                                               ad.data(), ad.size(), nullptr, blob.data(),
                                               key.data());
    Bytes out(pt.size());
    for (auto _ : st) {
        unsigned long long mlen = 0;
        // The length passed is what follows the nonce, 104 - 24 = 80 bytes, and includes the
        // 16-byte tag.
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &mlen, nullptr, blob.data() + 24,
                                                       blob.size() - 24, ad.data(), ad.size(),
                                                       blob.data(), key.data()) != 0) {
            st.SkipWithError("open failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_AeadOpen);

// One X25519 multiplication and the hash libsodium applies to its result. The call fails for a
// public key that yields an all-zero shared point, which generated keys do not.
void BM_BoxBeforenm(benchmark::State& st) {
    const auto a = vesparo::generate_x25519_keypair();
    const auto b = vesparo::generate_x25519_keypair();
    uint8_t k[crypto_box_BEFORENMBYTES];
    for (auto _ : st) {
        if (crypto_box_beforenm(k, b.second.data(), a.first.data()) != 0) {
            st.SkipWithError("beforenm failed");
        }
        benchmark::DoNotOptimize(k);
    }
}
BENCHMARK(BM_BoxBeforenm);

// Covers drawing the random secret key as well as computing its public key.
void BM_X25519Keypair(benchmark::State& st) {
    uint8_t pk[crypto_box_PUBLICKEYBYTES];
    uint8_t sk[crypto_box_SECRETKEYBYTES];
    for (auto _ : st) {
        crypto_box_keypair(pk, sk);
        benchmark::DoNotOptimize(pk);
    }
}
BENCHMARK(BM_X25519Keypair);

// The same primitive calls a message makes, back to back, with the same input sizes and
// none of the ratchet's bookkeeping: the floor that the ratchet's own cost is compared with.
struct RawPrimitives {
    // The starting values of chain, root and dh are arbitrary; they only give the first derivation
    // some input.
    uint8_t chain[32] = {1};
    uint8_t root[32] = {2};
    uint8_t dh[32] = {3};
    // Scratch for the extract step, overwritten by every derivation.
    uint8_t prk[32] = {};
    uint8_t out[64] = {};
    const uint8_t info[18] = {'L', 'u', 'm', 'e', 't', 'r', 'a', '_', 'R',
                              'a', 't', 'c', 'h', 'e', 't', '_', 'v', '1'};
    Bytes pt = Bytes(PLAINTEXT_BYTES, 'x');
    Bytes ad = Bytes(AD_BYTES, 'a');
    // A fixed key, not one taken from out: the two chain_step calls of a message advance the same
    // chain, so they give different outputs, and open would fail with the second if seal had used
    // the first. The cost does not depend on the key's value.
    Bytes key = Bytes(32, 0x33);
    Bytes blob = Bytes(24 + PLAINTEXT_BYTES + 16);
    Bytes opened = Bytes(PLAINTEXT_BYTES);

    // MACs m1, then m2, then the single counter byte, which is the expand step of HKDF. m2 may be
    // null when m2len is 0; the counter is the number of the output block, starting at 1.
    void hmac(const uint8_t* k, size_t klen, const uint8_t* m1, size_t m1len, const uint8_t* m2,
              size_t m2len, uint8_t counter, uint8_t* mac) {
        crypto_auth_hmacsha256_state s;
        crypto_auth_hmacsha256_init(&s, k, klen);
        crypto_auth_hmacsha256_update(&s, m1, m1len);
        if (m2len != 0) {
            crypto_auth_hmacsha256_update(&s, m2, m2len);
        }
        crypto_auth_hmacsha256_update(&s, &counter, 1);
        crypto_auth_hmacsha256_final(&s, mac);
    }
    // One HKDF of one block: extract, then expand.
    void hkdf32(const uint8_t* salt, size_t salt_len, const uint8_t* ikm, uint8_t* okm) {
        // ikm is fully absorbed into prk before okm is written, so both may point to the same
        // buffer, as in the second call of chain_step. Each call costs two HMACs.
        crypto_auth_hmacsha256_state s;
        crypto_auth_hmacsha256_init(&s, salt, salt_len);
        crypto_auth_hmacsha256_update(&s, ikm, 32);
        crypto_auth_hmacsha256_final(&s, prk);
        hmac(prk, 32, info, sizeof info, nullptr, 0, 1, okm);
    }
    // Two derivations from the same chain value, told apart by a one-byte salt. The one into out
    // has to come first, because the second replaces chain. Together they are 4 HMACs.
    void chain_step() {
        const uint8_t one = 1;
        const uint8_t two = 2;
        hkdf32(&two, 1, chain, out);
        hkdf32(&one, 1, chain, chain);
    }
    // Derives 64 bytes from root and dh: one HMAC to extract and two to expand, where the second
    // block takes the first as input. The first half becomes the next root, so successive calls
    // form a chain. Two calls make the 6 HMACs of a DH-ratchet step.
    void root_step() {
        crypto_auth_hmacsha256_state s;
        crypto_auth_hmacsha256_init(&s, root, 32);
        crypto_auth_hmacsha256_update(&s, dh, 32);
        crypto_auth_hmacsha256_final(&s, prk);
        hmac(prk, 32, info, sizeof info, nullptr, 0, 1, out);
        hmac(prk, 32, out, 32, info, sizeof info, 2, out + 32);
        std::memcpy(root, out, 32);
    }
    // Draws a new nonce into the blob and seals behind it; open() reads both from there, so it has
    // to follow a seal().
    void seal() {
        randombytes_buf(blob.data(), 24);
        unsigned long long clen = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + 24, &clen, pt.data(), pt.size(),
                                                   ad.data(), ad.size(), nullptr, blob.data(),
                                                   key.data());
    }
    bool open() {
        unsigned long long mlen = 0;
        return crypto_aead_xchacha20poly1305_ietf_decrypt(
                   opened.data(), &mlen, nullptr, blob.data() + 24, blob.size() - 24, ad.data(),
                   ad.size(), blob.data(), key.data()) == 0;
    }
};

// The first chain_step and seal stand for the sender, the second chain_step and open for the
// receiver: 8 HMACs, one seal and one open, the same terms as chain_sum in print_summary.
void BM_ChainMessagePrimitives(benchmark::State& st) {
    RawPrimitives p;
    for (auto _ : st) {
        p.chain_step();
        p.seal();
        p.chain_step();
        if (!p.open()) {
            st.SkipWithError("open failed");
        }
        benchmark::DoNotOptimize(p.opened.data());
    }
}
BENCHMARK(BM_ChainMessagePrimitives);

void BM_DhRatchetMessagePrimitives(benchmark::State& st) {
    RawPrimitives p;
    const auto peer = vesparo::generate_x25519_keypair();
    uint8_t pk[32];
    uint8_t sk[32];
    // Gives the first iteration a secret key to work with. It is outside the loop, so each
    // iteration is charged for exactly one new key pair.
    crypto_box_keypair(pk, sk);
    for (auto _ : st) {
        p.chain_step();
        p.seal();
        // Receiving a new ratchet key takes two agreements: this one with the current secret for
        // the receiving chain, then one with a fresh secret for the next sending chain. The key
        // pair must therefore be replaced between them. The peer's key stays the same, since only
        // the cost matters.
        if (crypto_box_beforenm(p.dh, peer.second.data(), sk) != 0) {
            st.SkipWithError("beforenm failed");
        }
        p.root_step();
        crypto_box_keypair(pk, sk);
        if (crypto_box_beforenm(p.dh, peer.second.data(), sk) != 0) {
            st.SkipWithError("beforenm failed");
        }
        p.root_step();
        // The receiver's chain step. With the sender's there are 8 HMACs, and the two root steps
        // bring the total to 14.
        p.chain_step();
        if (!p.open()) {
            st.SkipWithError("open failed");
        }
        benchmark::DoNotOptimize(p.opened.data());
    }
}
BENCHMARK(BM_DhRatchetMessagePrimitives);

// Prints the usual table and keeps the fastest repetition of every benchmark, the figure
// least disturbed by other load on the machine.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // Called with each batch of finished runs; one benchmark's repetitions fall under the same
    // name in best_, where the smallest time stays.
    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const auto& r : reports) {
            // Aggregates such as mean and standard deviation arrive as runs of another type and
            // would spoil the minimum; a run ended by SkipWithError has no usable time.
            if (r.run_type != Run::RT_Iteration || r.error_occurred) {
                continue;
            }
            // The adjusted time is per iteration but in the benchmark's own unit, so it is brought
            // to nanoseconds: 2.5 us becomes 2500.
            const double ns = r.GetAdjustedCPUTime() * to_ns(r.time_unit);
            // emplace leaves an existing entry alone and reports fresh as false, in which case the
            // smaller of the two times is kept.
            auto [it, fresh] = best_.emplace(r.run_name.function_name, ns);
            if (!fresh) {
                it->second = std::min(it->second, ns);
            }
        }
    }

    // Compares the measured message costs with the sums of their primitives. All nine results are
    // needed, so a filter that drops one ends the summary with a note naming the first missing
    // benchmark.
    void print_summary() const {
        const char* needed[] = {"BM_ChainMessage",
                                "BM_DhRatchetMessage",
                                "BM_HmacSha256",
                                "BM_AeadSeal",
                                "BM_AeadOpen",
                                "BM_BoxBeforenm",
                                "BM_X25519Keypair",
                                "BM_ChainMessagePrimitives",
                                "BM_DhRatchetMessagePrimitives"};
        for (const char* name : needed) {
            if (!best_.count(name)) {
                std::printf("\n(summary needs every benchmark; %s was filtered out)\n", name);
                return;
            }
        }
        const double chain = best_.at("BM_ChainMessage");
        const double dh_msg = best_.at("BM_DhRatchetMessage");
        const double hmac = best_.at("BM_HmacSha256");
        const double seal = best_.at("BM_AeadSeal");
        const double open = best_.at("BM_AeadOpen");
        const double beforenm = best_.at("BM_BoxBeforenm");
        const double keypair = best_.at("BM_X25519Keypair");
        const double chain_raw = best_.at("BM_ChainMessagePrimitives");
        const double dh_raw = best_.at("BM_DhRatchetMessagePrimitives");

        // Two chain steps of 4 HMACs each, one per side. With HMAC 500, seal 900 and open 600 ns
        // the sum is 4000 + 900 + 600 = 5500 ns, and a measured 6600 ns gives a ratio of 1.20.
        const double chain_sum = 8 * hmac + seal + open;
        // The chain sum plus one DH-ratchet step: 6 more HMACs, two agreements and a key pair.
        const double dh_sum = 14 * hmac + seal + open + 2 * beforenm + keypair;

        std::printf("\nSummary (CPU time of the fastest repetition, ns per operation)\n");
        std::printf("  primitives: HMAC-SHA-256 %.0f | XChaCha20-Poly1305 seal (with nonce) %.0f, "
                    "open %.0f | X25519 box_beforenm %.0f, key pair %.0f\n",
                    hmac, seal, open, beforenm, keypair);
        std::printf("  chain-step message (encrypt + decrypt): %8.0f | sum 8 x HMAC + seal + open "
                    "%8.0f (ratio %.2f) | same calls back to back %8.0f (ratio %.2f) | target "
                    "<= 1.50\n",
                    chain, chain_sum, chain / chain_sum, chain_raw, chain / chain_raw);
        std::printf("  DH-ratchet message (encrypt + decrypt): %8.0f | sum 14 x HMAC + seal + open "
                    "+ 2 x beforenm + pair %8.0f (ratio %.2f) | same calls back to back %8.0f "
                    "(ratio %.2f)\n",
                    dh_msg, dh_sum, dh_msg / dh_sum, dh_raw, dh_msg / dh_raw);
        // Subtracting the chain message from the DH-ratchet message leaves the step itself; the
        // same subtraction on the sums cancels seal, open and 8 of the HMACs.
        std::printf(
            "  DH-ratchet step alone (difference):     %8.0f | sum 6 x HMAC + 2 x beforenm + "
            "pair %8.0f (ratio %.2f)\n",
            dh_msg - chain, dh_sum - chain_sum, (dh_msg - chain) / (dh_sum - chain_sum));
    }

private:
    static double to_ns(benchmark::TimeUnit unit) {
        switch (unit) {
        case benchmark::kSecond:
            return 1e9;
        case benchmark::kMillisecond:
            return 1e6;
        case benchmark::kMicrosecond:
            return 1e3;
        case benchmark::kNanosecond:
            return 1.0;
        }
        return 1.0;
    }
    std::map<std::string, double> best_;
};

} // namespace

int main(int argc, char** argv) {
    // libsodium has to be initialised before its functions are used, and several benchmarks call
    // them directly.
    vesparo::ensure_sodium_initialized();
    // --quick: a demo run of a few seconds; otherwise three repetitions, keeping the fastest.
    std::vector<std::string> args{argv[0]};
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        // Taken out here, because Google Benchmark does not know the flag and would report it as
        // unrecognised.
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else {
            args.emplace_back(argv[i]);
        }
    }
    // Placed before the user's flags, so the same flag given on the command line is parsed later
    // and wins.
    args.insert(args.begin() + 1, quick ? std::string("--benchmark_min_time=0.05")
                                        : std::string("--benchmark_repetitions=3"));
    // The pointers lead into the strings of args, so args must not change from here on.
    std::vector<char*> cargv;
    for (auto& a : args) {
        cargv.push_back(a.data());
    }
    // Counted before the terminating null pointer is added, as with main's own argc and argv.
    int cargc = static_cast<int>(cargv.size());
    cargv.push_back(nullptr);
    benchmark::Initialize(&cargc, cargv.data());
    // Initialize removes the flags it knows and lowers cargc; whatever is left besides the program
    // name stops the run with exit code 1.
    if (benchmark::ReportUnrecognizedArguments(cargc, cargv.data())) {
        return 1;
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);
    std::fflush(stderr);
    reporter.print_summary();
    return 0;
}
