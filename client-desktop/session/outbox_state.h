#pragma once
// The session's outbox while the program runs: the stored entries and what
// the session knows about them beyond the file (what is written on this
// connection, whose first message is being set up, when to write next).
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QTimer>

#include "delivery.h"
#include "delivery_tracker.h"
#include "messages.h"
#include "outbox_record.h"
#include "ratchet.h"

namespace vesparo {

// The relay allows a connection 50 requests a second with bursts of 100 by
// default (and closes one that keeps going over); the outbox keeps to half of
// that, so that a long outbox after a reconnect leaves room for the windows.
inline constexpr double OUTBOX_FRAMES_PER_SECOND = 25;
inline constexpr double OUTBOX_FRAME_BURST = 50;
// After the relay throttled us, the outbox waits this long before writing again.
inline constexpr std::chrono::milliseconds OUTBOX_THROTTLE_PAUSE{1'000};
// After an unnamed error that may have stood in for a list_contacts answer
// (base-protocol relays only), writing waits until no answer can be outstanding
// any more: far beyond a relay round trip.
inline constexpr std::chrono::milliseconds OUTBOX_RESYNC_DELAY{5'000};
// Removals and state changes are stored with the next write, at the latest
// after this; losing one costs only a repeated "duplicate envelope_id".
inline constexpr std::chrono::milliseconds OUTBOX_SETTLE_DELAY{1'000};
// The journal is folded into the sessions file this long after its first line:
// a client that reads only the sessions file then finds every state current.
inline constexpr std::chrono::milliseconds OUTBOX_COMPACT_DELAY{5'000};
// While the link is up but the device is not registered yet, the outbox looks
// again this often.
inline constexpr std::chrono::milliseconds OUTBOX_REGISTRATION_POLL{500};
// An envelope written before (on an earlier link, or by an earlier run) that
// the relay now refuses for a full queue may be among the queued: it is not
// failed but written again after this, when the relay either has it or takes it.
inline constexpr std::chrono::milliseconds OUTBOX_FULL_QUEUE_RETRY{15'000};
// A bundle fetch that timed out is tried again after this.
inline constexpr std::chrono::milliseconds OUTBOX_FETCH_RETRY{3'000};

struct OutboxOptions {
    double frames_per_second = OUTBOX_FRAMES_PER_SECOND;
    double frame_burst = OUTBOX_FRAME_BURST;
    std::chrono::milliseconds resync_delay = OUTBOX_RESYNC_DELAY;
    std::chrono::milliseconds full_queue_retry = OUTBOX_FULL_QUEUE_RETRY;
};

// Token bucket over the frames the outbox writes.
class SendPacer {
public:
    void configure(double per_second, double burst);
    // Takes `n` tokens when there are that many.
    bool take(double n);
    // Time until `n` tokens are there.
    std::chrono::milliseconds wait_for(double n);

private:
    void refill();
    double rate_ = OUTBOX_FRAMES_PER_SECOND;
    double burst_ = OUTBOX_FRAME_BURST;
    double tokens_ = OUTBOX_FRAME_BURST;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// A sending session made from a fetched bundle, not yet used for a text.
struct PreparedFirst {
    RatchetState state;
    X3dhInit init;
};

struct OutboxRun {
    OutboxRecords entries;
    // The stored outbox has been read (or there is no store to read).
    bool loaded = false;
    // Entries were added or encrypted: nothing is written before a store write.
    bool must_save = false;
    // Entries were removed or changed state: stored within OUTBOX_SETTLE_DELAY.
    bool settle_due = false;
    // What changed since the store was last written (for a journal line).
    std::set<std::string> changed_peers;
    std::set<std::string> changed_entries;
    std::set<std::string> removed_entries;
    bool link_up = false;
    bool pumping = false;
    bool pump_again = false;
    DeliveryTracker tracker;
    SendPacer pacer;
    // Throttled by the relay: no writes before this.
    std::chrono::steady_clock::time_point hold_until{};
    // Per entry, the link generation of its first write (0: written by an
    // earlier run, as far as anyone knows), and when it may go again.
    std::map<std::string, uint64_t> first_written;
    std::map<std::string, std::chrono::steady_clock::time_point> not_before;
    // Counts connections; timers of an older one do nothing.
    uint64_t link_generation = 0;
    // The peer whose bundle is being fetched (one at a time: a relay "error"
    // fails every bundle wait, and would otherwise fail texts to other peers).
    std::optional<std::string> fetching;
    std::map<std::string, PreparedFirst> prepared;
    // Delivery changes not yet handed to on_delivery.
    std::vector<DeliveryUpdate> reports;
    bool resync_pending = false;
    std::unique_ptr<QTimer> pump_timer;
    std::unique_ptr<QTimer> settle_timer;
    std::unique_ptr<QTimer> compact_timer;
};

} // namespace vesparo
