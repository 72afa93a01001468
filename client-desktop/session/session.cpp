/*
 * Takes one user's session from construction through creating or unlocking an identity to logout
 * and destruction, and handles its files in the data folder. A passphrase and the salts become two
 * keys, one for the vault and one for the session store; the vault yields the private keys, and
 * the unlocked store lets the history open. Later calls read those keys through keys_or_throw, so
 * an identity has to be set up or unlocked before public keys can be derived. Anonymous sessions
 * keep their keys in memory and skip the vault, the store and the device-ID file.
 */
#include "session.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <QDir>
#include <QTimer>

#include "atomic_file.h"
#include "history_store.h"
#include "keygen.h"
#include "safe_filename.h"
#include "session_history.h"
#include "sodium_wrapper.h"
#include "ws_client.h"

namespace vesparo {

#ifndef VESPARO_RELAY_URL
#error "VESPARO_RELAY_URL must be defined by the build"
#endif
const char* const RELAY_URL = VESPARO_RELAY_URL;

std::filesystem::path data_dir_from_home() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset; otherwise the result would be the bare relative path
    // ".lumetra", which depends on the working directory.
    const std::filesystem::path base = (home != nullptr && *home != '\0')
                                           ? std::filesystem::path(home)
                                           : std::filesystem::path(QDir::homePath().toStdString());
    return base / DATA_DIR_NAME;
}

namespace {

std::filesystem::path resolve_data_dir(const GuiSessionOptions& options) {
    return options.data_dir.empty() ? data_dir_from_home() : options.data_dir;
}

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    const auto first = s.find_first_not_of(ws);
    if (first == std::string::npos) {
        return "";
    }
    // A non-blank character exists here, so this search cannot fail. For " ab\n", first is 1 and
    // last is 2, so two characters are kept: "ab".
    const auto last = s.find_last_not_of(ws);
    return s.substr(first, last - first + 1);
}

} // namespace

// Members are initialised in declaration order: user_id and data_dir come before the paths built
// from them, and options_ takes over the options only after resolve_data_dir has read them. A user
// ID "a.b" gives "ab_vault.json".
GuiSession::GuiSession(std::string user_id_, bool is_anonymous_, GuiSessionOptions options)
    : user_id(std::move(user_id_)), is_anonymous(is_anonymous_),
      data_dir(resolve_data_dir(options)),
      vault_path(data_dir / (_safe_filename(user_id) + "_vault.json")),
      device_id_path(data_dir / (_safe_filename(user_id) + "_device_id.txt")),
      history_path(history_path_for(data_dir, user_id)), vault(vault_path),
      session_store(data_dir / (_safe_filename(user_id) + "_sessions.json"),
                    data_dir / (_safe_filename(user_id) + "_sessions_salt.bin")),
      options_(std::move(options)) {}

GuiSession::~GuiSession() {
    // Tasks still waiting on this session's replies are abandoned, not resumed
    // into a destroyed object.
    *alive_ = false;
    // Needs the store and the outbox still intact, so it runs before the teardown below.
    store_outbox_at_exit();
    // Gone before anything it could report to: no end report, no retry.
    relay_.reset();
    if (private_keys) {
        wipe_json_strings(*private_keys);
    }
}

void GuiSession::ensure_data_dir() const {
    // The error code is deliberately not checked: if the parent could not be made, mkdir below
    // fails and throws with the reason. An existing folder is accepted and keeps its mode.
    std::error_code ec;
    if (data_dir.has_parent_path()) {
        std::filesystem::create_directories(data_dir.parent_path(), ec);
    }
    // Made owner-only from the start (the umask can only narrow the mode).
    if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Error("cannot create data folder " + data_dir.string() + ": " + std::strerror(errno));
    }
}

namespace {

// Vault key, then session store key.
constexpr size_t VAULT_KEY = 0;
// These indexes must match the order in which identity_salts returns the salts, because the
// derived keys are looked up by the same positions.
constexpr size_t STORE_KEY = 1;

} // namespace

nlohmann::ordered_json
GuiSession::setup_new_identity(const std::optional<std::string>& passphrase) {
    // Answered before the passphrase check, so an anonymous session needs none and writes no
    // files.
    if (is_anonymous) {
        DeviceBootstrap device = bootstrap_new_device();
        private_keys = std::move(device.private_bundle);
        return device.public_registration;
    }
    if (!passphrase) {
        throw Error("a passphrase is needed to store a new identity");
    }
    const std::vector<Bytes> salts = identity_salts(true);
    const DerivedKeys keys =
        derive_keys(*passphrase, salts, kdf_schedule_for_this_machine(salts.size()));
    return setup_new_identity(keys, salts);
}

nlohmann::ordered_json GuiSession::setup_new_identity(const DerivedKeys& keys,
                                                      const std::vector<Bytes>& salts) {
    DeviceBootstrap device = bootstrap_new_device();
    ensure_data_dir();
    vault.create_with_key(keys.at(VAULT_KEY), salts.at(VAULT_KEY), device.private_bundle);
    session_store.unlock_with_key(keys.at(STORE_KEY), salts.at(STORE_KEY));
    open_history();
    // Moved last: the vault has to read the bundle first, and a throw in an earlier step leaves
    // the session's previous private_keys untouched.
    private_keys = std::move(device.private_bundle);
    return device.public_registration;
}

void GuiSession::unlock_existing_identity(const std::string& passphrase, bool remember_me) {
    const std::vector<Bytes> salts = identity_salts(false);
    const DerivedKeys keys =
        derive_keys(passphrase, salts, kdf_schedule_for_this_machine(salts.size()));
    unlock_existing_identity(keys, salts, remember_me);
}

std::vector<Bytes> GuiSession::identity_salts(bool new_identity) const {
    Bytes vault_salt = new_identity ? random_bytes(KDF_SALT_BYTES) : vault.salt();
    Bytes store_salt =
        new_identity ? random_bytes(KDF_SALT_BYTES) : session_store.salt_for_unlock();
    return {std::move(vault_salt), std::move(store_salt)};
}

void GuiSession::unlock_existing_identity(const DerivedKeys& keys, const std::vector<Bytes>& salts,
                                          bool remember_me) {
    // The vault goes first because it rejects a wrong passphrase, before the folder, the store or
    // the history is touched.
    private_keys = vault.unlock_with_key(keys.at(VAULT_KEY));
    ensure_data_dir();
    session_store.unlock_with_key(keys.at(STORE_KEY), salts.at(STORE_KEY));
    open_history();
    if (remember_me) {
        const std::string platform = current_platform();
        vault.save_remember_me_key(keys.at(VAULT_KEY), platform);
        session_store.save_remember_me_key(platform);
    }
}

bool GuiSession::has_remembered_login() const {
    return vault.has_remember_me();
}

bool GuiSession::try_auto_login() {
    const std::string platform = current_platform();
    auto bundle = vault.try_auto_unlock(platform);
    if (!bundle) {
        return false;
    }
    private_keys = std::move(*bundle);
    X3dhHistory history;
    PreviousSessions previous;
    // A store that yields nothing does not fail the login, since the identity is already unlocked.
    // Loaded entries replace those of the same peer and leave other peers alone.
    if (auto stored = session_store.try_auto_unlock(platform, &history, &previous)) {
        for (auto& [peer, state] : *stored) {
            sessions[peer] = std::move(state);
        }
        for (auto& [peer, accepted] : history) {
            x3dh_history_[peer] = std::move(accepted);
        }
        for (auto& [peer, kept] : previous) {
            previous_sessions_[peer] = std::move(kept);
        }
    }
    // Tested separately from the load above, as the history depends on the store being unlocked,
    // not on sessions having been returned.
    if (session_store.is_unlocked()) {
        open_history();
    }
    return true;
}

void GuiSession::logout() {
    vault.clear_remember_me();
    session_store.clear_remember_me();
    if (private_keys) {
        // Overwrites the key strings while they are still reachable; reset alone would free them
        // with their contents in place.
        wipe_json_strings(*private_keys);
    }
    private_keys.reset();
}

std::optional<std::string> GuiSession::load_device_id() const {
    if (is_anonymous || !file_exists(device_id_path)) {
        return std::nullopt;
    }
    return trim(read_file(device_id_path));
}

void GuiSession::save_device_id(const std::string& id) {
    // Set before any disk work, so the running session has its ID even if creating the folder
    // throws.
    device_id = id;
    if (is_anonymous) {
        return;
    }
    ensure_data_dir();
    write_file_atomic(device_id_path, std::string_view(id));
}

const nlohmann::ordered_json& GuiSession::keys_or_throw() const {
    if (!private_keys) {
        throw Error("no identity is unlocked");
    }
    return *private_keys;
}

std::string GuiSession::my_identity_x25519_pub_b64() const {
    Bytes priv = unb64(keys_or_throw().at("identity_x25519_private").get<std::string>());
    WipeOnExit wipe(priv);
    return b64(x25519_public_from_private(priv));
}

std::string GuiSession::my_identity_ed25519_pub_b64() const {
    Bytes seed = unb64(keys_or_throw().at("identity_ed25519_private").get<std::string>());
    WipeOnExit wipe(seed);
    return b64(ed25519_public_from_seed(seed));
}

nlohmann::ordered_json GuiSession::rebuild_public_registration() const {
    return public_registration_from_bundle(keys_or_throw());
}

void GuiSession::forget_session(const std::string& peer) {
    // Dropped before the save below, so that one store write covers both the current and the
    // previous sessions.
    forget_previous(previous_sessions_, peer);
    if (sessions.erase(peer) > 0) {
        save_sessions_or_retry();
    }
}

std::vector<EarlyMessage> GuiSession::take_early_messages() {
    std::vector<EarlyMessage> out(std::make_move_iterator(early_messages_.begin()),
                                  std::make_move_iterator(early_messages_.end()));
    // Moving the messages out leaves hollow elements in the queue; without this, a second call
    // would return them again.
    early_messages_.clear();
    return out;
}

} // namespace vesparo
