/*
 * Derives a shared root key from X25519 exchanges and runs a ratchet on it that gives each message
 * its own key. x3dh_initiate pairs with init_ratchet_sender and x3dh_respond with
 * init_ratchet_receiver; after that, encrypt_message and decrypt_message advance the RatchetState
 * the caller holds. A header carries the sender's ratchet key and the message's number in its
 * chain, and both are authenticated with the ciphertext. The state changes only after the cipher
 * call has succeeded, so a rejected message leaves the session usable. Nothing here locks, so one
 * state must not be used from two threads at once.
 */
#include "ratchet.h"

#include <algorithm>
#include <string_view>

#include <sodium.h>

namespace vesparo {

namespace {

const Bytes X3DH_SALT(32, 0x00);
const Bytes CHAIN_KEY_SALT{0x01};
const Bytes MESSAGE_KEY_SALT{0x02};
const Bytes INFO_X3DH_BYTES(INFO_X3DH.begin(), INFO_X3DH.end());
const Bytes INFO_RATCHET_BYTES(INFO_RATCHET.begin(), INFO_RATCHET.end());

bool present(const std::optional<Bytes>& b) {
    return b.has_value() && !b->empty();
}

void append(Bytes& out, const Bytes& in) {
    out.insert(out.end(), in.begin(), in.end());
}

// `dh_pub_text` points into the parsed header, so that header must outlive this struct. The text
// is kept beside the decoded key because the associated data is built from the string as received,
// not from a re-encoding.
struct ParsedHeader {
    const std::string* dh_pub_text;
    Bytes dh_pub;
    uint64_t n;
};

ParsedHeader parse_header(const RatchetHeader& header) {
    if (!header.is_object()) {
        throw CryptoError("malformed ratchet header: not a JSON object");
    }
    const auto dh_it = header.find("dh_pub");
    const auto n_it = header.find("n");
    if (dh_it == header.end() || n_it == header.end()) {
        throw CryptoError("malformed ratchet header: \"dh_pub\" and \"n\" are required");
    }
    if (!dh_it->is_string()) {
        throw CryptoError("malformed ratchet header: \"dh_pub\" is not a string");
    }
    const auto& text = dh_it->get_ref<const std::string&>();
    Bytes key;
    try {
        key = unb64(text);
    } catch (const CryptoError& e) {
        throw CryptoError(std::string("malformed ratchet header: \"dh_pub\": ") + e.what());
    }
    if (key.size() != KEY_BYTES) {
        throw CryptoError("malformed ratchet header: \"dh_pub\" is not a 32-byte key");
    }
    uint64_t n = 0;
    // nlohmann::json holds a non-negative number parsed from text as unsigned, but one assigned
    // from a signed int as signed, so both kinds are accepted. A negative number or a float such
    // as 3.0 is refused.
    if (n_it->is_number_unsigned()) {
        n = n_it->get<uint64_t>();
    } else if (n_it->is_number_integer() && n_it->get<int64_t>() >= 0) {
        n = static_cast<uint64_t>(n_it->get<int64_t>());
    } else {
        throw CryptoError("malformed ratchet header: \"n\" is not a non-negative integer");
    }
    return {&text, std::move(key), n};
}

// Stores `entries` into `cache` with map semantics: a key already cached for the same
// (dh_pub, n) is replaced in place, anything else is appended in order.
void merge_skipped(std::vector<SkippedKey>& cache, std::vector<SkippedKey>&& entries,
                   const Bytes& chain_pub) {
    // One scan decides whether duplicates are possible. For a chain new to the cache the lookup
    // per entry is skipped, which keeps a large gap from costing a full scan for each key. This
    // needs every entry to carry `chain_pub` as its dh_pub.
    const bool chain_seen_before = std::any_of(
        cache.begin(), cache.end(), [&](const SkippedKey& k) { return k.dh_pub == chain_pub; });
    // The allocation comes before any change: the entries moved in below fit the reserved space,
    // which is what lets decrypt_message treat the merge as all or nothing.
    cache.reserve(cache.size() + entries.size());
    for (auto& e : entries) {
        if (chain_seen_before) {
            auto it = std::find_if(cache.begin(), cache.end(), [&](const SkippedKey& k) {
                return k.n == e.n && k.dh_pub == e.dh_pub;
            });
            if (it != cache.end()) {
                secure_wipe(it->message_key);
                it->message_key = std::move(e.message_key);
                continue;
            }
        }
        cache.push_back(std::move(e));
    }
}

} // namespace

Bytes ratchet_associated_data(const std::string& dh_pub_text, uint64_t n) {
    const std::string n_text = std::to_string(n);
    Bytes ad;
    ad.reserve(dh_pub_text.size() + 1 + n_text.size());
    // Key text "AbC=" with n 7 gives the bytes of "AbC=:7". Sender and receiver must build the
    // same bytes, or the AEAD check fails.
    ad.insert(ad.end(), dh_pub_text.begin(), dh_pub_text.end());
    ad.push_back(':');
    ad.insert(ad.end(), n_text.begin(), n_text.end());
    return ad;
}

Bytes x3dh_initiate(const Bytes& my_identity_priv, const Bytes& my_ephemeral_priv,
                    const Bytes& their_identity_pub, const Bytes& their_signed_prekey_pub,
                    const std::optional<Bytes>& their_one_time_prekey_pub) {
    Bytes material;
    // Room for four secrets up front: growing the vector later would free a buffer that still
    // holds key material, out of reach of the wipe on exit.
    material.reserve(4 * KEY_BYTES);
    WipeOnExit wipe_material(material);
    // The secrets are hashed as one string, so their order is part of the protocol and must match
    // the list in x3dh_respond.
    for (const auto& [priv, pub] : {std::pair{&my_identity_priv, &their_signed_prekey_pub},
                                    std::pair{&my_ephemeral_priv, &their_identity_pub},
                                    std::pair{&my_ephemeral_priv, &their_signed_prekey_pub}}) {
        Bytes dh = x25519_shared_secret(*priv, *pub);
        append(material, dh);
        secure_wipe(dh);
    }
    // Both sides must agree on whether a one-time prekey was used: with it the material is 128
    // bytes, without it 96, and the root keys differ. An empty value counts as none.
    if (present(their_one_time_prekey_pub)) {
        Bytes dh4 = x25519_shared_secret(my_ephemeral_priv, *their_one_time_prekey_pub);
        append(material, dh4);
        secure_wipe(dh4);
    }
    return hkdf(material, X3DH_SALT, INFO_X3DH_BYTES, KEY_BYTES);
}

Bytes x3dh_respond(const Bytes& my_identity_priv, const Bytes& my_signed_prekey_priv,
                   const std::optional<Bytes>& my_one_time_prekey_priv,
                   const Bytes& their_identity_pub, const Bytes& their_ephemeral_pub) {
    Bytes material;
    material.reserve(4 * KEY_BYTES);
    WipeOnExit wipe_material(material);
    // The initiator's pairs seen from the other side. X25519 gives the same secret from either
    // private key, so our signed prekey with their identity key equals their identity key with our
    // signed prekey, and so on down the list.
    for (const auto& [priv, pub] : {std::pair{&my_signed_prekey_priv, &their_identity_pub},
                                    std::pair{&my_identity_priv, &their_ephemeral_pub},
                                    std::pair{&my_signed_prekey_priv, &their_ephemeral_pub}}) {
        Bytes dh = x25519_shared_secret(*priv, *pub);
        append(material, dh);
        secure_wipe(dh);
    }
    if (present(my_one_time_prekey_priv)) {
        Bytes dh4 = x25519_shared_secret(*my_one_time_prekey_priv, their_ephemeral_pub);
        append(material, dh4);
        secure_wipe(dh4);
    }
    return hkdf(material, X3DH_SALT, INFO_X3DH_BYTES, KEY_BYTES);
}

std::pair<Bytes, Bytes> _kdf_root(const Bytes& root_key, const Bytes& dh_output) {
    // The old root key is the salt and the fresh X25519 secret the input. Bytes 0 to 31 become the
    // new root key, 32 to 63 the chain key.
    Bytes out = hkdf(dh_output, root_key, INFO_RATCHET_BYTES, 2 * KEY_BYTES);
    const auto mid = out.begin() + static_cast<std::ptrdiff_t>(KEY_BYTES);
    std::pair<Bytes, Bytes> result{Bytes(out.begin(), mid), Bytes(mid, out.end())};
    secure_wipe(out);
    return result;
}

std::pair<Bytes, Bytes> _kdf_chain(const Bytes& chain_key) {
    // Two HKDF runs over one chain key, told apart by their salts: the next chain key first, this
    // message's key second. Neither reveals the other, so a message key waiting in the cache does
    // not expose later messages.
    return {hkdf(chain_key, CHAIN_KEY_SALT, INFO_RATCHET_BYTES, KEY_BYTES),
            hkdf(chain_key, MESSAGE_KEY_SALT, INFO_RATCHET_BYTES, KEY_BYTES)};
}

void _skip_message_keys(RatchetState& state, uint64_t until) {
    // Checked first because the unsigned subtraction below would wrap. A number already passed is
    // no error here; decrypt_message then tries the chain's next key on it, and authentication
    // fails.
    if (until <= state.recv_count) {
        return;
    }
    // A gap of exactly MAX_SKIP is still allowed. The bound matters because this work is done
    // before the ciphertext has been authenticated.
    if (until - state.recv_count > MAX_SKIP) {
        throw CryptoError("too many skipped messages -- refusing to cache (possible DoS)");
    }
    if (!state.recv_chain_key || !state.dh_remote_pub) {
        throw CryptoError("no receiving chain to skip message keys on");
    }
    // Work on locals so a failure part-way leaves the state as it was.
    Bytes chain = *state.recv_chain_key;
    std::vector<SkippedKey> derived;
    derived.reserve(static_cast<size_t>(until - state.recv_count));
    // With recv_count 2 and until 5 this derives the keys for 2, 3 and 4 and leaves the chain
    // ready for 5.
    for (uint64_t i = state.recv_count; i < until; ++i) {
        auto [next_chain, message_key] = _kdf_chain(chain);
        secure_wipe(chain);
        chain = std::move(next_chain);
        derived.push_back({*state.dh_remote_pub, i, std::move(message_key)});
    }
    secure_wipe(*state.recv_chain_key);
    state.recv_chain_key = std::move(chain);
    state.recv_count = until;
    merge_skipped(state.skipped_keys, std::move(derived), *state.dh_remote_pub);
}

RatchetState init_ratchet_sender(const Bytes& root_key, const Bytes& their_signed_prekey_pub) {
    RatchetState state;
    auto [priv, pub] = generate_x25519_keypair();
    // The receiver computes the same secret from its signed prekey and the dh_pub of our first
    // message, so this sending chain becomes its first receiving chain. Our own receiving chain
    // stays unset until the peer answers, which is what never_received tests.
    Bytes dh = x25519_shared_secret(priv, their_signed_prekey_pub);
    WipeOnExit wipe_dh(dh);
    auto [new_root, send_chain] = _kdf_root(root_key, dh);
    state.root_key = std::move(new_root);
    state.dh_self_priv = std::move(priv);
    state.dh_self_pub = std::move(pub);
    state.dh_remote_pub = their_signed_prekey_pub;
    state.send_chain_key = std::move(send_chain);
    return state;
}

RatchetState init_ratchet_receiver(const Bytes& root_key, const Bytes& my_signed_prekey_priv,
                                   const Bytes& my_signed_prekey_pub) {
    RatchetState state;
    // With no remote key set, the first decrypt_message is bound to do a ratchet step, and that
    // creates both chains. Until then encrypt_message throws.
    state.root_key = root_key;
    state.dh_self_priv = my_signed_prekey_priv;
    state.dh_self_pub = my_signed_prekey_pub;
    return state;
}

Bytes header_binding_key(const Bytes& message_key) {
    static const Bytes salt{0x03};
    static const Bytes info(INFO_HEADER_BINDING.begin(), INFO_HEADER_BINDING.end());
    return hkdf(message_key, salt, info, KEY_BYTES);
}

// HKDF-Expand under a secret key is a PRF over its info: the tag of name and value.
Bytes header_binding_tag(const Bytes& binding_key, const std::string& name,
                         const std::string& value) {
    Bytes info(name.begin(), name.end());
    // The zero byte separates name from value: without it "ab" with "c" and "a" with "bc" would
    // give the same tag. A name must therefore contain no zero byte itself.
    info.push_back(0);
    info.insert(info.end(), value.begin(), value.end());
    return hkdf(binding_key, Bytes{}, info, KEY_BYTES);
}

bool header_binding_matches(const Bytes& binding_key, const std::string& name,
                            const std::string& value, const Bytes& tag) {
    const Bytes expected = header_binding_tag(binding_key, name, value);
    // The sizes are compared first because sodium_memcmp reads the same number of bytes from both
    // buffers. It runs in constant time, so its duration does not tell how much of a tag matched.
    return expected.size() == tag.size() &&
           sodium_memcmp(expected.data(), tag.data(), tag.size()) == 0;
}

std::pair<RatchetHeader, Bytes> encrypt_message(RatchetState& state, const Bytes& plaintext,
                                                Bytes* binding_key) {
    if (!state.send_chain_key) {
        throw CryptoError("ratchet not initialized for sending");
    }
    auto [next_chain, message_key] = _kdf_chain(*state.send_chain_key);
    WipeOnExit wipe_mk(message_key);
    std::string dh_pub_text = b64(state.dh_self_pub);
    // send_count is this message's number, starting at 0 in each sending chain; it goes into both
    // the associated data and the header before it is incremented.
    const Bytes ad = ratchet_associated_data(dh_pub_text, state.send_count);
    Bytes ciphertext = aead_encrypt(message_key, plaintext, ad);
    if (binding_key) {
        *binding_key = header_binding_key(message_key);
    }

    RatchetHeader header = RatchetHeader::object();
    header["dh_pub"] = std::move(dh_pub_text);
    header["n"] = state.send_count;

    // Commit only once nothing can fail any more.
    secure_wipe(*state.send_chain_key);
    state.send_chain_key = std::move(next_chain);
    ++state.send_count;
    return {std::move(header), std::move(ciphertext)};
}

RatchetState::~RatchetState() {
    wipe();
}

void RatchetState::wipe() noexcept {
    secure_wipe(root_key);
    secure_wipe(dh_self_priv);
    for (std::optional<Bytes>* key : {&send_chain_key, &recv_chain_key}) {
        if (*key) {
            secure_wipe(**key);
        }
    }
    for (SkippedKey& k : skipped_keys) {
        secure_wipe(k.message_key);
    }
}

// Member by member, after wiping what this state held (a plain assignment
// would free the old buffers without zeroing them).
RatchetState& RatchetState::operator=(const RatchetState& other) {
    if (this != &other) {
        // Copying first means a failed allocation leaves this state intact; the move then wipes
        // the old keys.
        RatchetState copy(other);
        *this = std::move(copy);
    }
    return *this;
}

RatchetState& RatchetState::operator=(RatchetState&& other) noexcept {
    if (this != &other) {
        wipe();
        root_key = std::move(other.root_key);
        dh_self_priv = std::move(other.dh_self_priv);
        dh_self_pub = std::move(other.dh_self_pub);
        dh_remote_pub = std::move(other.dh_remote_pub);
        send_chain_key = std::move(other.send_chain_key);
        recv_chain_key = std::move(other.recv_chain_key);
        send_count = other.send_count;
        recv_count = other.recv_count;
        skipped_keys = std::move(other.skipped_keys);
    }
    return *this;
}

Bytes decrypt_message(RatchetState& state, const RatchetHeader& header, const Bytes& ciphertext,
                      Bytes* binding_key) {
    const ParsedHeader h = parse_header(header);
    const Bytes ad = ratchet_associated_data(*h.dh_pub_text, h.n);

    // A key cached for this exact message is used alone; on failure it stays cached.
    const auto cached =
        std::find_if(state.skipped_keys.begin(), state.skipped_keys.end(),
                     [&](const SkippedKey& k) { return k.n == h.n && k.dh_pub == h.dh_pub; });
    if (cached != state.skipped_keys.end()) {
        // Throws when authentication fails, before the key is touched. After a success the key is
        // wiped and erased, so it opens one message only.
        Bytes plaintext = aead_decrypt(cached->message_key, ciphertext, ad);
        if (binding_key) {
            *binding_key = header_binding_key(cached->message_key);
        }
        secure_wipe(cached->message_key);
        state.skipped_keys.erase(cached);
        return plaintext;
    }

    // Working copy of what this message may change. The cache itself is not copied, which
    // would make every message cost O(cache size): keys derived ahead collect in
    // work.skipped_keys and are merged on commit. Without a ratchet step only the receiving
    // chain moves, so only that is copied.
    const bool ratchet_step = !state.dh_remote_pub || *state.dh_remote_pub != h.dh_pub;
    RatchetState work;

    // Wipes the working copy's secrets on every path; after a commit it holds the old ones.
    struct WipeWork {
        RatchetState& w;
        ~WipeWork() {
            secure_wipe(w.root_key);
            secure_wipe(w.dh_self_priv);
            if (w.send_chain_key) {
                secure_wipe(*w.send_chain_key);
            }
            if (w.recv_chain_key) {
                secure_wipe(*w.recv_chain_key);
            }
            for (auto& k : w.skipped_keys) {
                secure_wipe(k.message_key);
            }
        }
    } wipe_work{work};

    // Set before the skip, which labels the keys it caches with this public key.
    work.dh_remote_pub = h.dh_pub;
    if (ratchet_step) {
        Bytes dh_recv = x25519_shared_secret(state.dh_self_priv, h.dh_pub);
        WipeOnExit wipe_recv(dh_recv);
        // The first of two root steps: our existing private key with their new public key gives
        // the receiving chain. The second, below, starts from root1 and pairs a fresh key of ours
        // with theirs to give the chain for our replies. The order is fixed, since each root key
        // feeds the next.
        auto [root1, recv_chain] = _kdf_root(state.root_key, dh_recv);
        WipeOnExit wipe_root1(root1);
        work.recv_chain_key = std::move(recv_chain);
        work.recv_count = 0;

        auto [priv, pub] = generate_x25519_keypair();
        work.dh_self_priv = std::move(priv);
        work.dh_self_pub = std::move(pub);
        Bytes dh_send = x25519_shared_secret(work.dh_self_priv, h.dh_pub);
        WipeOnExit wipe_send(dh_send);
        auto [root2, send_chain] = _kdf_root(root1, dh_send);
        work.root_key = std::move(root2);
        work.send_chain_key = std::move(send_chain);
        work.send_count = 0;
    } else {
        work.recv_chain_key = state.recv_chain_key;
        work.recv_count = state.recv_count;
    }

    _skip_message_keys(work, h.n);

    // A sender that has had no answer knows a remote key but has no receiving chain. A header
    // naming that same key causes no ratchet step, and with n 0 the skip returns early, so this
    // check is what stops it.
    if (!work.recv_chain_key) {
        throw CryptoError("no receiving chain for this ratchet key");
    }
    auto [next_chain, message_key] = _kdf_chain(*work.recv_chain_key);
    WipeOnExit wipe_mk(message_key);
    secure_wipe(*work.recv_chain_key);
    work.recv_chain_key = std::move(next_chain);
    ++work.recv_count;

    // A forged or damaged message throws here, while `state` is still untouched, so the genuine
    // message with the same number can still be opened later.
    Bytes plaintext = aead_decrypt(message_key, ciphertext, ad);
    if (binding_key) {
        *binding_key = header_binding_key(message_key);
    }

    // Commit. The merge goes first: its only failure (allocation) happens before it changes
    // anything, and every step after it cannot fail.
    if (!work.skipped_keys.empty()) {
        merge_skipped(state.skipped_keys, std::move(work.skipped_keys), h.dh_pub);
        work.skipped_keys.clear();
    }
    // Without a ratchet step `work` holds no root key, own key pair or sending chain, so swapping
    // these would empty the ones in `state`.
    if (ratchet_step) {
        state.root_key.swap(work.root_key);
        state.dh_self_priv.swap(work.dh_self_priv);
        state.dh_self_pub.swap(work.dh_self_pub);
        state.dh_remote_pub.swap(work.dh_remote_pub);
        state.send_chain_key.swap(work.send_chain_key);
        state.send_count = work.send_count;
    }
    state.recv_chain_key.swap(work.recv_chain_key);
    state.recv_count = work.recv_count;
    return plaintext;
}

} // namespace vesparo
