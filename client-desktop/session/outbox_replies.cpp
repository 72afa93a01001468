// The relay's answers about the outbox's envelopes: "sent", named and unnamed
// refusals, and round trips that prove what a relay without "sent" has taken.
#include <algorithm>
#include <iostream>

#include <QCoreApplication>
#include <QTimer>

#include "session.h"
#include "ws_client.h"

namespace vesparo {

void GuiSession::install_outbox_handlers() {
    // A new relay client is a new connection: nothing of ours is on it yet.
    outbox_.tracker.reset();
    ++outbox_.link_generation;
    outbox_.resync_pending = false;
    outbox_.pacer.configure(options_.outbox.frames_per_second, options_.outbox.frame_burst);
    RelayClient& r = *relay_;

    r.on("sent")([this](const Json& m) -> QCoro::Task<> {
        apply_verdicts(outbox_.tracker.on_sent(read_sent(m)));
        co_return;
    });
}

bool GuiSession::outbox_claims_error(const Json& message) {
    const std::optional<std::string> id = read_error_envelope_id(message);
    const std::string reason = read_error_reason(message);
    // An envelope the outbox never held (send_message called directly) is
    // left to the caller's error hook.
    const bool ours = !id || std::any_of(outbox_.entries.begin(), outbox_.entries.end(),
                                         [&](const OutboxRecord& r) { return r.id == *id; });
    bool claimed = false;
    const std::vector<Verdict> verdicts = outbox_.tracker.on_error(id, reason, claimed);
    if (outbox_.tracker.out_of_step()) {
        start_resync();
    }
    apply_verdicts(verdicts);
    return claimed && ours;
}

void GuiSession::note_contacts_request() {
    outbox_.tracker.wrote_round_trip(DeliveryTracker::RoundTrip::Window);
}

void GuiSession::apply_verdicts(const std::vector<Verdict>& verdicts) {
    for (const Verdict& v : verdicts) {
        auto it = std::find_if(outbox_.entries.begin(), outbox_.entries.end(),
                               [&](const OutboxRecord& r) { return r.id == v.id; });
        if (it == outbox_.entries.end() || !it->envelope) {
            continue;
        }
        switch (v.kind) {
        case Verdict::Kind::Taken:
            take_entry(it);
            break;
        case Verdict::Kind::Refused:
            if (may_be_queued(v)) {
                outbox_.not_before[v.id] =
                    std::chrono::steady_clock::now() + options_.outbox.full_queue_retry;
                break;
            }
            outbox_.first_written.erase(v.id); // refused, so not held: a retry starts afresh
            if (it->state != OutboxState::Failed) {
                it->state = OutboxState::Failed;
                it->reason = clip_reason(v.reason);
                outbox_.changed_entries.insert(it->id);
                report_delivery(*it, DeliveryState::Failed);
                schedule_settle();
            }
            break;
        case Verdict::Kind::Resend:
            // Dropped unread or in doubt: goes again after a pause.
            outbox_.hold_until = std::chrono::steady_clock::now() + OUTBOX_THROTTLE_PAUSE;
            break;
        }
    }
    flush_reports();
    if (!outbox_.entries.empty()) {
        schedule_pump(); // whatever the relay answered may let more go out
    }
}

bool GuiSession::may_be_queued(const Verdict& refusal) const {
    const auto w = outbox_.first_written.find(refusal.id);
    return w != outbox_.first_written.end() && w->second < outbox_.link_generation &&
           refusal_hides_duplicate(refusal.reason);
}

void GuiSession::take_entry(OutboxRecords::iterator it) {
    record_unrecorded(); // before its text is wiped
    if (it->new_session) {
        // The relay has the first message: from now on this is the session
        // (unless the peer's first message crossed it and the choice takes
        // the peer's), stored together with the entry's removal.
        place_own_session(user_id, it->peer, sessions, previous_sessions_,
                          std::move(*it->new_session));
        outbox_.changed_peers.insert(it->peer);
        outbox_.must_save = true;
    } else {
        schedule_settle();
    }
    outbox_.changed_entries.erase(it->id);
    outbox_.removed_entries.insert(it->id);
    report_delivery(*it, DeliveryState::Sent);
    outbox_.first_written.erase(it->id);
    outbox_.not_before.erase(it->id);
    it->wipe();
    outbox_.entries.erase(it);
}

std::optional<Bytes> GuiSession::open_with_first_sent(const std::string& peer,
                                                      const EnvelopeHeader& header,
                                                      const Bytes& ciphertext, Bytes* binding) {
    auto it = std::find_if(outbox_.entries.begin(), outbox_.entries.end(),
                           [&](const OutboxRecord& r) { return r.peer == peer && r.new_session; });
    if (it == outbox_.entries.end()) {
        return std::nullopt;
    }
    RatchetState trial = *it->new_session;
    Bytes plaintext;
    try {
        plaintext = decrypt_message(trial, header.ratchet_header, ciphertext, binding);
    } catch (const Error&) {
        return std::nullopt;
    }
    *it->new_session = std::move(trial);
    outbox_.tracker.settled(it->id);
    take_entry(it);
    flush_reports();
    schedule_pump();
    return plaintext;
}

void GuiSession::report_delivery(const OutboxRecord& entry, DeliveryState state) {
    outbox_.reports.push_back(DeliveryUpdate{entry.id, entry.peer, state,
                                             state == DeliveryState::Failed ? entry.reason : "",
                                             entry.group_id});
}

void GuiSession::flush_reports() {
    std::vector<DeliveryUpdate> reports;
    reports.swap(outbox_.reports);
    for (const DeliveryUpdate& u : reports) {
        record_delivery(u);
        if (!on_delivery) {
            continue;
        }
        try {
            on_delivery(u);
        } catch (const std::exception& e) {
            std::cout << "[session] delivery update could not be shown: " << e.what() << std::endl;
        }
    }
}

void GuiSession::start_resync() {
    if (outbox_.resync_pending) {
        return;
    }
    outbox_.resync_pending = true;
    const uint64_t generation = outbox_.link_generation;
    QTimer::singleShot(options_.outbox.resync_delay, QCoreApplication::instance(),
                       [this, alive = alive_, generation] {
                           if (!*alive || generation != outbox_.link_generation) {
                               return;
                           }
                           outbox_.resync_pending = false;
                           outbox_.tracker.resync();
                           schedule_pump();
                       });
}

} // namespace vesparo
