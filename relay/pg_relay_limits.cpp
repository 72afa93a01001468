// Abuse limits counted in the database, so that a client spreading its requests
// over several nodes gets no more than through one.
#include "pg_relay_store.h"

#include <string>

namespace vesparo {

// One statement counts and records, inside the batch's transaction; batches on other
// nodes see the event once this one commits.
std::optional<bool> PgRelayStore::take_shared(SharedLimit limit, const std::string& subject,
                                              const std::string& object, int64_t max_events,
                                              double window_seconds) {
    begin_write();
    const std::string kind = std::to_string(static_cast<int>(limit));
    const std::string window = std::to_string(window_seconds);
    db_.run("DELETE FROM relay_limit_events WHERE kind = $1 AND "
            "at < clock_timestamp() - make_interval(secs => $2::float8)",
            {kind, window});
    return db_.run("INSERT INTO relay_limit_events (kind, subject, object, at) "
                   "SELECT $1::smallint, $2::text, $3::text, clock_timestamp() WHERE (SELECT "
                   "COUNT(*) FROM relay_limit_events WHERE kind = $1::smallint AND subject = "
                   "$2::text AND object = $3::text AND at >= clock_timestamp() - "
                   "make_interval(secs => $5::float8)) < $4::bigint",
                   {kind, subject, object, std::to_string(max_events), window})
               .affected() == 1;
}

} // namespace vesparo
