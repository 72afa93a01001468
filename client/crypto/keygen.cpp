/*
 * Generates a new device's identity, signed prekey and one-time prekeys, and lays them out as a
 * private bundle and a public registration record. bootstrap_new_device makes both at once;
 * public_registration_from_bundle rebuilds the second from the first by deriving the identity
 * public keys and signing the prekey again. The two functions must therefore agree on member
 * names, their order and the encoding. wipe_json_strings clears a bundle that is no longer needed.
 */
#include "keygen.h"

#include <chrono>

#include "json_errors.h"

namespace vesparo {
using nlohmann::ordered_json;

namespace {

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// An absent or non-string member raises an nlohmann exception here, so the caller runs this inside
// with_json_errors.
Bytes decode_member(const ordered_json& bundle, const char* name) {
    return unb64(bundle.at(name).get<std::string>());
}

} // namespace

IdentityKeys generate_identity_keys() {
    IdentityKeys id;
    std::tie(id.ed25519_private, id.ed25519_public) = generate_ed25519_keypair();
    std::tie(id.x25519_private, id.x25519_public) = generate_x25519_keypair();
    return id;
}

SignedPrekey generate_signed_prekey(const IdentityKeys& identity) {
    SignedPrekey spk;
    std::tie(spk.private_key, spk.public_key) = generate_x25519_keypair();
    // Signs the raw key bytes, not their Base64; public_registration_from_bundle decodes the
    // stored text before signing for the same reason.
    spk.signature = sign(identity.ed25519_private, spk.public_key);
    spk.created_at = now_seconds();
    return spk;
}

std::vector<OneTimePrekey> generate_one_time_prekeys(size_t count) {
    std::vector<OneTimePrekey> keys;
    keys.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        OneTimePrekey k;
        std::tie(k.private_key, k.public_key) = generate_x25519_keypair();
        keys.push_back(std::move(k));
    }
    return keys;
}

DeviceBootstrap bootstrap_new_device() {
    IdentityKeys identity = generate_identity_keys();
    SignedPrekey spk = generate_signed_prekey(identity);
    std::vector<OneTimePrekey> otks = generate_one_time_prekeys();

    // Both arrays are filled in one pass, so a private key and its public key share the same
    // index.
    ordered_json otk_private = ordered_json::array();
    ordered_json otk_public = ordered_json::array();
    for (const auto& k : otks) {
        otk_private.push_back(b64(k.private_key));
        otk_public.push_back(b64(k.public_key));
    }

    DeviceBootstrap out;
    out.private_bundle = ordered_json::object();
    out.private_bundle["identity_ed25519_private"] = b64(identity.ed25519_private);
    out.private_bundle["identity_x25519_private"] = b64(identity.x25519_private);
    out.private_bundle["signed_prekey_private"] = b64(spk.private_key);
    out.private_bundle["signed_prekey_public"] = b64(spk.public_key);
    out.private_bundle["one_time_prekeys_private"] = std::move(otk_private);
    // Copied, because the registration takes the array by move further down; moving it here would
    // leave "one_time_prekeys" null there.
    out.private_bundle["one_time_prekeys_public"] = otk_public;

    out.public_registration = ordered_json::object();
    out.public_registration["identity_pubkey"] = b64(identity.x25519_public);
    out.public_registration["identity_ed25519_pubkey"] = b64(identity.ed25519_public);
    out.public_registration["signed_prekey"] = b64(spk.public_key);
    // The private bundle holds no copy of the signature: the seed and the public prekey in it are
    // enough to make it again.
    out.public_registration["signed_prekey_sig"] = b64(spk.signature);
    out.public_registration["one_time_prekeys"] = std::move(otk_public);

    // The raw private halves now live only in the bundle's text.
    secure_wipe(identity.ed25519_private);
    secure_wipe(identity.x25519_private);
    secure_wipe(spk.private_key);
    for (auto& k : otks)
        secure_wipe(k.private_key);
    return out;
}

ordered_json public_registration_from_bundle(const ordered_json& private_bundle) {
    return with_json_errors([&] {
        Bytes seed = decode_member(private_bundle, "identity_ed25519_private");
        // Set up directly after the decoding, so that the seed is also wiped when a later member
        // is absent or malformed and an exception leaves the lambda.
        WipeOnExit wipe_seed(seed);
        Bytes x_priv = decode_member(private_bundle, "identity_x25519_private");
        WipeOnExit wipe_x(x_priv);
        // A reference into the bundle: the text goes into the record unchanged, while the
        // signature is made over its decoded bytes.
        const auto& spk_text =
            private_bundle.at("signed_prekey_public").get_ref<const std::string&>();

        ordered_json reg = ordered_json::object();
        reg["identity_pubkey"] = b64(x25519_public_from_private(x_priv));
        reg["identity_ed25519_pubkey"] = b64(ed25519_public_from_seed(seed));
        reg["signed_prekey"] = spk_text;
        reg["signed_prekey_sig"] = b64(sign(seed, unb64(spk_text)));
        auto it = private_bundle.find("one_time_prekeys_public");
        reg["one_time_prekeys"] = it != private_bundle.end() ? *it : ordered_json::array();
        return reg;
    });
}

// Works from the leaves up: a string is zeroed in place, and only then does the value become null,
// which frees its storage. The other way round, the key text would go back to the allocator
// unwiped. For an object the loop visits the member values, so the member names are freed but not
// zeroed.
void wipe_json_strings(nlohmann::ordered_json& bundle) noexcept {
    if (bundle.is_string()) {
        secure_wipe(bundle.get_ref<std::string&>());
    } else if (bundle.is_structured()) {
        for (auto& value : bundle) {
            wipe_json_strings(value);
        }
    }
    bundle = nullptr;
}

} // namespace vesparo
