#pragma once
// The sessions held with one peer: the current one (used for sending) and a
// few previous ones (only for decrypting).
//
// Two users who send each other a first text at the same time each start a
// session, and each receives the other's first message. A deterministic
// choice makes both send on the same one: the session started by the user
// with the smaller user ID. The other session is kept as a previous one, so
// that the texts already sent on it still decrypt. A text that opens a
// previous session we started and never received on shows the peer answers
// on it (a client that always takes the peer's session does that): it becomes
// the current one, and both ends agree again.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "input_limits.h"
#include "ratchet.h"

namespace vesparo {

// Peer user ID -> its previous sessions, oldest first, at most
// MAX_PREVIOUS_SESSIONS_PER_PEER each. A peer has some only beside a current one.
using PreviousSessions = std::map<std::string, std::vector<RatchetState>>;
// Keyed like the session store's map.
using CurrentSessions = nlohmann::ordered_map<std::string, RatchetState>;

// A session we started whose peer has not answered on it yet.
bool never_received(const RatchetState& state);

// Which session keeps sending when both ends started one.
enum class Simultaneous { KeepOurs, TakeTheirs };
Simultaneous settle_simultaneous(const std::string& my_id, const std::string& peer_id);

// Adds `state` as the newest previous session; the oldest past the bound is wiped.
void keep_previous(std::vector<RatchetState>& previous, RatchetState state);

// Where a session made from the peer's first message goes. Our unanswered
// current session stays when the choice keeps ours; otherwise the new one
// becomes current and the old one previous. A current session the peer had
// answered on is replaced outright (the peer started over). Without a current session it
// becomes current (place_own_session settles it against a first message of
// ours still on its way out).
Simultaneous place_their_session(const std::string& my_id, const std::string& peer,
                                 CurrentSessions& sessions, PreviousSessions& previous,
                                 RatchetState theirs);

// Where our own session goes once its first message is out (the relay took
// it). It becomes current unless a session from the peer's first message
// arrived meanwhile and the choice takes theirs (and ours was not answered).
void place_own_session(const std::string& my_id, const std::string& peer, CurrentSessions& sessions,
                       PreviousSessions& previous, RatchetState ours);

// Tries the peer's previous sessions, newest first; the one that opens the
// text moves on (the others do not change). Returns nothing when none does.
// One we started and had never received on becomes current. `binding_key` as
// for decrypt_message.
std::optional<Bytes> open_with_previous(const std::string& peer, CurrentSessions& sessions,
                                        PreviousSessions& previous, const RatchetHeader& header,
                                        const Bytes& ciphertext, Bytes* binding_key = nullptr);

// Drops (and wipes) the peer's previous sessions.
void forget_previous(PreviousSessions& previous, const std::string& peer);

} // namespace vesparo
