/*
 * Picks the storage backend from the form of the location string and supplies the time in whole
 * Unix seconds.
 */
#include "relay_store.h"

#include <chrono>

#include "pg_relay_store.h"
#include "sqlite_relay_store.h"

namespace vesparo {

int64_t RelayStore::unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool is_postgres_uri(const std::string& location) {
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::unique_ptr<RelayStore> open_relay_store(const std::string& location, SyncMode sync) {
    if (is_postgres_uri(location))
        return std::make_unique<PgRelayStore>(location, sync);
    return std::make_unique<SqliteRelayStore>(location, sync);
}

} // namespace vesparo
