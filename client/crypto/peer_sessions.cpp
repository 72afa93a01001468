/*
 * Decides which of several ratchet sessions with one peer does the sending and which are kept for
 * decrypting. New sessions enter through place_their_session or place_own_session, which settle a
 * tie with the same ID comparison; open_with_previous handles a text that belongs to an older
 * session and can make that session current again. The caller owns both maps, and sessions set
 * aside go through keep_previous, which bounds the list.
 */
#include "peer_sessions.h"

#include <iterator>

namespace vesparo {

bool never_received(const RatchetState& state) {
    // A kept responder session always decrypted its first message.
    return !state.recv_chain_key.has_value();
}

// Both ends must reach opposite answers from the same two IDs. With "alice" and "bob", alice's
// client gets KeepOurs and bob's gets TakeTheirs, so both send on alice's session. The comparison
// is bytewise, so both ends have to spell the IDs identically.
Simultaneous settle_simultaneous(const std::string& my_id, const std::string& peer_id) {
    return my_id < peer_id ? Simultaneous::KeepOurs : Simultaneous::TakeTheirs;
}

void keep_previous(std::vector<RatchetState>& previous, RatchetState state) {
    previous.push_back(std::move(state));
    while (previous.size() > MAX_PREVIOUS_SESSIONS_PER_PEER) {
        previous.front().wipe();
        previous.erase(previous.begin());
    }
}

namespace {

// `state` becomes current; the current one (if any) becomes previous.
void make_current(const std::string& peer, CurrentSessions& sessions, PreviousSessions& previous,
                  RatchetState state) {
    if (auto it = sessions.find(peer); it != sessions.end()) {
        keep_previous(previous[peer], std::move(it->second));
        it->second = std::move(state);
        return;
    }
    sessions[peer] = std::move(state);
}

} // namespace

Simultaneous place_their_session(const std::string& my_id, const std::string& peer,
                                 CurrentSessions& sessions, PreviousSessions& previous,
                                 RatchetState theirs) {
    const auto it = sessions.find(peer);
    if (it != sessions.end() && !never_received(it->second)) {
        // The peer started over: the chains it answered on are gone with it,
        // and a text on them is refused as before.
        it->second = std::move(theirs);
        return Simultaneous::TakeTheirs;
    }
    // A current session seen here is still unanswered. Theirs is stored even when ours wins, since
    // the peer may already have sent texts on it.
    if (it != sessions.end() && settle_simultaneous(my_id, peer) == Simultaneous::KeepOurs) {
        keep_previous(previous[peer], std::move(theirs));
        return Simultaneous::KeepOurs;
    }
    make_current(peer, sessions, previous, std::move(theirs));
    return Simultaneous::TakeTheirs;
}

void place_own_session(const std::string& my_id, const std::string& peer, CurrentSessions& sessions,
                       PreviousSessions& previous, RatchetState ours) {
    const auto it = sessions.find(peer);
    if (it == sessions.end() || !never_received(ours) ||
        settle_simultaneous(my_id, peer) == Simultaneous::KeepOurs) {
        make_current(peer, sessions, previous, std::move(ours));
        return;
    }
    keep_previous(previous[peer], std::move(ours));
}

std::optional<Bytes> open_with_previous(const std::string& peer, CurrentSessions& sessions,
                                        PreviousSessions& previous, const RatchetHeader& header,
                                        const Bytes& ciphertext, Bytes* binding_key) {
    const auto found = previous.find(peer);
    if (found == previous.end()) {
        return std::nullopt;
    }
    std::vector<RatchetState>& kept = found->second;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        // Read before decrypting: success gives the session a receiving chain, after which it no
        // longer looks unanswered.
        const bool unanswered = never_received(*it);
        Bytes plaintext;
        try {
            plaintext = decrypt_message(*it, header, ciphertext, binding_key);
        } catch (const std::exception&) {
            continue; // all or nothing: this session did not change
        }
        if (unanswered) {
            // The peer answers on the session we started: it sends on it.
            RatchetState promoted = std::move(*it);
            // next(it).base() is the forward iterator to the element `it` refers to. The session
            // is moved out and erased before make_current, which pushes the old current one onto
            // this same vector and could invalidate `it`.
            kept.erase(std::next(it).base());
            make_current(peer, sessions, previous, std::move(promoted));
        }
        return plaintext;
    }
    return std::nullopt;
}

void forget_previous(PreviousSessions& previous, const std::string& peer) {
    if (auto it = previous.find(peer); it != previous.end()) {
        for (RatchetState& s : it->second) {
            s.wipe();
        }
        previous.erase(it);
    }
}

} // namespace vesparo
