// The outbox's way out: encrypting entries in order per peer (a first message
// from a freshly fetched bundle), then writing them within the pace the relay
// allows, each followed by a probe while the relay has not shown it confirms.
#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include "detached.h"
#include "session.h"
#include "ws_client.h"

namespace vesparo {

namespace {

// A written entry stays Pending until the relay answers, so the tracker is what keeps it from
// going out again while unanswered.
bool ready_to_write(const OutboxRecord& r, const DeliveryTracker& tracker) {
    return r.state == OutboxState::Pending && r.envelope && !tracker.in_flight(r.id);
}

// The oldest entry that may be written now. `soonest` receives the shortest
// wait of one that may go later (zero when none waits).
OutboxRecords::iterator next_to_write(OutboxRun& run, std::chrono::milliseconds& soonest) {
    const auto now = std::chrono::steady_clock::now();
    soonest = std::chrono::milliseconds(0);
    for (auto it = run.entries.begin(); it != run.entries.end(); ++it) {
        if (!ready_to_write(*it, run.tracker)) {
            continue;
        }
        const auto retry = run.not_before.find(it->id);
        if (retry == run.not_before.end() || retry->second <= now) {
            return it;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(retry->second - now);
        // Zero means no wait found yet, so it must not enter the minimum: waits of 900 and 400 ms
        // give 900, then 400.
        soonest = soonest.count() == 0 ? wait : std::min(soonest, wait);
    }
    return run.entries.end();
}

} // namespace

void GuiSession::seal_ready_entries() {
    // Encrypted no further ahead than one burst of writes.
    const auto ahead = static_cast<size_t>(std::max(1.0, options_.outbox.frame_burst));
    // Sealed but unwritten entries use up the allowance: with a burst of 50 and 48 of them
    // waiting, this pass seals at most 2 more.
    size_t ready = static_cast<size_t>(
        std::count_if(outbox_.entries.begin(), outbox_.entries.end(),
                      [&](const OutboxRecord& r) { return ready_to_write(r, outbox_.tracker); }));
    // A peer whose first message is not yet taken: later texts wait behind it.
    std::set<std::string> blocked;
    std::map<std::string, bool> refused; // per peer: its changed safety number blocks sending
    for (OutboxRecord& e : outbox_.entries) {
        if (ready >= ahead) {
            break;
        }
        if (blocked.count(e.peer) != 0) {
            continue;
        }
        if (e.state == OutboxState::Failed || e.envelope) {
            // An entry that still holds its new session has not been taken; take_entry places that
            // session in `sessions`, where the peer's later texts find it.
            if (e.new_session) {
                blocked.insert(e.peer);
            }
            continue;
        }
        if (refused_for_safety(e, refused)) {
            continue;
        }
        if (auto s = sessions.find(e.peer); s != sessions.end()) {
            outbox_.prepared.erase(e.peer);
            if (seal_entry(e, s->second, std::nullopt)) {
                outbox_.changed_peers.insert(e.peer);
                ++ready;
            }
            continue;
        }
        // Holds whatever happens below, so one pass seals at most one first message per peer and
        // doesn't start a second session beside it.
        blocked.insert(e.peer);
        if (auto p = outbox_.prepared.find(e.peer); p != outbox_.prepared.end()) {
            PreparedFirst first = std::move(p->second);
            outbox_.prepared.erase(p);
            if (seal_entry(e, first.state, first.init)) {
                // Kept in the entry, not in `sessions`, until the relay takes the envelope or the
                // peer's reply decrypts with it (open_with_first_sent).
                e.new_session = std::move(first.state);
                ++ready;
            }
            continue;
        }
        if (!outbox_.fetching) {
            run_detached(fetch_first_session(e.peer), "setting up a session with " + e.peer);
        }
    }
}

bool GuiSession::refused_for_safety(OutboxRecord& entry, std::map<std::string, bool>& refused) {
    // The map lives for one sealing pass, so five texts to one blocked peer cost one pin check,
    // yet each of them is failed.
    auto [it, fresh] = refused.try_emplace(entry.peer, false);
    if (fresh) {
        try {
            it->second = sending_blocked(entry.peer);
        } catch (const std::exception& e) {
            std::cout << "[session] the pin of " << entry.peer << " cannot be read: " << e.what()
                      << std::endl;
            it->second = true; // never sent past a pin that was tampered with
        }
    }
    if (!it->second) {
        return false;
    }
    entry.state = OutboxState::Failed;
    entry.reason = clip_reason(safety_number_changed_message(entry.peer));
    outbox_.changed_entries.insert(entry.id);
    report_delivery(entry, DeliveryState::Failed);
    schedule_settle();
    return true;
}

// Works on copies and commits the ratchet and the envelope together, so a text that fails to
// encrypt or doesn't fit leaves the session where it was for the peer's next one.
bool GuiSession::seal_entry(OutboxRecord& entry, RatchetState& state,
                            const std::optional<X3dhInit>& init) {
    std::string problem;
    try {
        RatchetState advanced = state;
        OutboxRecord sealed_copy;
        sealed_copy.set_envelope(
            build_envelope(entry.id, entry.peer, advanced, entry.text, init, entry.group_id));
        if (sealed_copy.envelope_bytes > MAX_OUTBOX_ENVELOPE_BYTES) {
            problem = "the encrypted text is too large to store";
        } else if (outbox_bytes(outbox_.entries) + sealed_copy.envelope_bytes > MAX_OUTBOX_BYTES) {
            problem = "the outbox is full";
        } else {
            // From here the state must not be rolled back alone: the next text would be encrypted
            // with a message key already used.
            state = std::move(advanced);
            entry.set_envelope(std::move(*sealed_copy.envelope));
            outbox_.changed_entries.insert(entry.id);
            outbox_.must_save = true;
            return true;
        }
    } catch (const std::exception& e) {
        problem = e.what();
    }
    entry.state = OutboxState::Failed;
    entry.reason = clip_reason(problem);
    outbox_.changed_entries.insert(entry.id);
    report_delivery(entry, DeliveryState::Failed);
    schedule_settle();
    return false;
}

// Takes the peer by value: the entry it came from may be erased while the coroutine is suspended,
// and a reference would dangle.
QCoro::Task<> GuiSession::fetch_first_session(std::string peer) {
    // Runs before the first suspension, so the sealing loop that started the task already sees it
    // and starts no second fetch.
    outbox_.fetching = peer;
    const uint64_t generation = outbox_.link_generation;
    std::optional<std::string> refusal;
    bool later = false;
    try {
        PreparedSession prepared = co_await prepare_sending_session(peer);
        outbox_.prepared.insert_or_assign(peer, std::move(prepared));
    } catch (const TimeoutError&) {
        later = true;
    } catch (const std::exception& e) {
        // A link lost meanwhile is no answer about the peer.
        later = generation != outbox_.link_generation || !outbox_link_ready();
        if (!later) {
            refusal = e.what();
        }
    }
    // Must be cleared before the pump runs again, or no peer would get a bundle fetched.
    outbox_.fetching.reset();
    if (refusal) {
        fail_first_waiting(peer, *refusal);
        flush_reports();
    }
    schedule_pump(later ? OUTBOX_FETCH_RETRY : std::chrono::milliseconds(0));
}

// Fails just the oldest unsealed text; the next one for this peer causes a fetch of its own, so
// three waiting texts need three refusals to fail.
void GuiSession::fail_first_waiting(const std::string& peer, const std::string& reason) {
    for (OutboxRecord& e : outbox_.entries) {
        if (e.peer == peer && e.state == OutboxState::Pending && !e.envelope) {
            e.state = OutboxState::Failed;
            e.reason = clip_reason(reason);
            outbox_.changed_entries.insert(e.id);
            report_delivery(e, DeliveryState::Failed);
            schedule_settle();
            return;
        }
    }
}

QCoro::Task<> GuiSession::write_ready_entries() {
    // Each round writes one entry, which is then in flight: bounded by the outbox.
    for (size_t round = 0; round <= MAX_OUTBOX_ENTRIES; ++round) {
        DeliveryTracker& tracker = outbox_.tracker;
        if (!outbox_link_ready() || !tracker.may_write()) {
            co_return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now < outbox_.hold_until) {
            schedule_pump(std::chrono::ceil<std::chrono::milliseconds>(outbox_.hold_until - now));
            co_return;
        }
        std::chrono::milliseconds soonest{0};
        const auto it = next_to_write(outbox_, soonest);
        // Set even when another entry can go now, so a held-back one gets its turn after this loop
        // has ended.
        if (soonest.count() > 0) {
            schedule_pump(soonest);
        }
        if (it == outbox_.entries.end()) {
            co_return;
        }
        // An envelope and its probe are paid for together, so the pace cannot split them; 50
        // tokens then cover 25 envelopes.
        const double frames = tracker.relay_confirms() ? 1 : 2;
        if (!outbox_.pacer.take(frames)) {
            schedule_pump(outbox_.pacer.wait_for(frames));
            co_return;
        }
        // Copied because the relay's answer may erase the entry during the awaits below, which
        // leaves `it` invalid.
        const std::string id = it->id;
        const Json envelope = *it->envelope;
        // Noted before the send, since a failed write may still have reached the relay. An
        // existing value stays: first written on link 3 and again on link 5, it reads 3, and
        // may_be_queued sees 3 < 5.
        outbox_.first_written.try_emplace(id, outbox_.link_generation);
        outbox_.not_before.erase(id);
        try {
            co_await relay_->send_envelope(envelope);
            tracker.wrote_envelope(id);
            if (tracker.wants_probe()) {
                co_await relay_->list_contacts();
                tracker.wrote_round_trip(DeliveryTracker::RoundTrip::Probe);
            }
        } catch (const std::exception& e) {
            // The link is going down; what is out goes again on the next one.
            std::cout << "[session] could not write to the relay: " << e.what() << std::endl;
            co_return;
        }
    }
}

} // namespace vesparo
