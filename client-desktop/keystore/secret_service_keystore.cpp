/*
 * Encrypts and decrypts a caller's key with a second key that is kept in the desktop key ring.
 * Both directions first check the state of the key ring and then look up the stored key; only
 * wrapping creates one when there is none. The status functions report trouble as a value, while
 * wrapping and unwrapping turn it into exceptions. No key is cached between calls, so each call
 * goes back to the key ring.
 */
#include "secret_service_keystore.h"

#include <libsecret/secret.h>

#include <cstring>

namespace vesparo {

namespace {

const char* const PURPOSE = "remember-me";
const char* const LABEL = "Vesparo remember-me key";

// Built once, on first use. The schema keeps only a pointer to the name's characters, so that
// string must stay unchanged. The null entry ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {
        PLATFORM_LINUX_KEYSTORE_SCHEMA.c_str(),
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &s;
}

// Frees a GError and gives its message.
std::string take_message(GError* error) {
    // The message is copied before the error that owns it is freed. A null error gives an empty
    // text, so callers can pass whatever they have.
    std::string text = error != nullptr && error->message != nullptr ? error->message : "";
    if (error != nullptr) {
        g_error_free(error);
    }
    return text;
}

// Only NoService adds the detail to its text, in brackets and only when there is one.
KeyringStatus status_of(KeyringState state, const std::string& detail) {
    switch (state) {
    case KeyringState::Ready:
        return {state, ""};
    case KeyringState::NoService:
        return {state, "No key ring (Secret Service) is running in this session" +
                           (detail.empty() ? std::string() : " (" + detail + ")")};
    case KeyringState::NoDefaultCollection:
        return {state, "The key ring has no default collection to keep the key in"};
    case KeyringState::Locked:
        return {state, "The key ring is locked: unlock it, then sign in again"};
    }
    return {state, detail};
}

KeyringStatus collection_status(SecretService* service) {
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error != nullptr) {
        return status_of(KeyringState::NoService, take_message(error));
    }
    // No error and no collection means that the service answered but its default alias points
    // nowhere, which is a different state from a missing service.
    if (collection == nullptr) {
        return status_of(KeyringState::NoDefaultCollection, "");
    }
    const bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    return status_of(locked ? KeyringState::Locked : KeyringState::Ready, "");
}

// Asks again on each call, because the key ring can be locked or go away between two uses.
void require_ready() {
    const KeyringStatus status = secret_service_status();
    if (!status.ready()) {
        throw VaultError(status.reason);
    }
}

// The stored key, or none; the caller wipes it.
std::optional<Bytes> look_up_key() {
    GError* error = nullptr;
    gchar* text =
        secret_password_lookup_sync(schema(), nullptr, &error, "purpose", PURPOSE, nullptr);
    if (error != nullptr) {
        throw Error("cannot read the key ring: " + take_message(error));
    }
    // Finding nothing is not an error: wrap then makes a key, while unwrap gives up.
    if (text == nullptr) {
        return std::nullopt;
    }
    std::optional<Bytes> key;
    // A decoding failure is held back until the text has been freed, then reported like a key of
    // the wrong length.
    try {
        key = unb64(text);
    } catch (const std::exception&) {
        key.reset();
    }
    secret_password_free(text); // wipes
    if (!key || key->size() != KEY_BYTES) {
        throw VaultError("the key ring's remember-me key is damaged");
    }
    return key;
}

// Storing replaces an item with the same attributes, so this may run only after a lookup found
// none: blobs wrapped under a replaced key would no longer open. The key is stored as Base64
// because libsecret takes a C string here. The caller wipes the returned key.
Bytes store_new_key() {
    Bytes key = random_bytes(KEY_BYTES);
    std::string text = b64(key);
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, LABEL, text.c_str(),
                                   nullptr, &error, "purpose", PURPOSE, nullptr);
    // Wiped before the result is looked at, so success and failure are both covered.
    secure_wipe(text);
    if (!stored || error != nullptr) {
        secure_wipe(key);
        throw Error("cannot store a key in the key ring: " + take_message(error));
    }
    return key;
}

// GDBus ends the process when its session bus goes away; the messenger
// outlives a lost key ring.
void survive_a_lost_bus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus != nullptr) {
        // The session bus connection is shared within the process, so the flag outlasts this
        // reference and holds for other users of the connection.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_object_unref(bus);
    }
    // Called only to free the error; a missing bus shows up in the service lookup that follows.
    take_message(error);
}

} // namespace

KeyringStatus secret_service_status() {
    survive_a_lost_bus();
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (error != nullptr || service == nullptr) {
        return status_of(KeyringState::NoService, take_message(error));
    }
    KeyringStatus status = collection_status(service);
    g_object_unref(service);
    return status;
}

// Later calls reuse the stored key, so blobs wrapped earlier still open.
Bytes SecretServiceKeystore::wrap(const Bytes& raw_key) {
    require_ready();
    std::optional<Bytes> key = look_up_key();
    if (!key) {
        key = store_new_key();
    }
    WipeOnExit wipe(*key);
    return aead_encrypt(*key, raw_key);
}

Bytes SecretServiceKeystore::unwrap(const Bytes& wrapped) {
    require_ready();
    std::optional<Bytes> key = look_up_key();
    if (!key) {
        // No new key is made here, as it could not open a blob wrapped under the old one.
        throw VaultError("the key ring no longer holds the remember-me key");
    }
    WipeOnExit wipe(*key);
    // A changed blob or one made under another key ends as VaultError, like a missing or damaged
    // key.
    try {
        return aead_decrypt(*key, wrapped);
    } catch (const Error&) {
        throw VaultError("the remember-me blob does not open with the key ring's key");
    }
}

KeyringStatus install_secret_service_keystore() {
    // Registered before the status is asked: a key ring that starts or is unlocked later works
    // without a second registration.
    set_platform_keystore(PLATFORM_LINUX, std::make_shared<SecretServiceKeystore>());
    return secret_service_status();
}

} // namespace vesparo
