#pragma once
// Minimal RAII wrapper over libpq: one connection, statements prepared once per
// SQL text, text parameters and results. Every failure raises PgError.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.h"

struct pg_conn;
struct pg_result;

namespace vesparo {

class PgError : public Error {
public:
    using Error::Error;
};

class PgResult {
public:
    explicit PgResult(pg_result* r) : r_(r) {}
    ~PgResult();
    PgResult(PgResult&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;
    PgResult& operator=(PgResult&&) = delete;

    bool ok() const;
    int rows() const;
    std::string text(int row, int column) const;
    int64_t integer(int row, int column) const;
    // Rows an INSERT, UPDATE or DELETE touched.
    int64_t affected() const;

private:
    pg_result* r_;
};

// A NOTIFY that arrived on the connection.
struct PgNotification {
    std::string channel;
    std::string payload;
    int sender_pid = 0;
};

class PgDb {
public:
    explicit PgDb(const std::string& uri);
    ~PgDb();
    PgDb(const PgDb&) = delete;
    PgDb& operator=(const PgDb&) = delete;

    // Runs SQL text without parameters (several statements allowed).
    void exec(const std::string& sql);
    // Runs one statement with text parameters ($1, $2, ...), prepared on first use.
    PgResult run(const std::string& sql, const std::vector<std::string>& params = {});
    // The connection's socket, readable when notifications may have arrived.
    int socket() const;
    int backend_pid() const;
    // Reads what the server sent and returns the notifications among it.
    std::vector<PgNotification> take_notifications();
    // Microseconds spent waiting for the server, summed since the start.
    uint64_t busy_micros() const { return busy_micros_; }

private:
    [[noreturn]] void fail(const std::string& what) const;
    void collect_notifications();

    pg_conn* conn_ = nullptr;
    std::unordered_map<std::string, std::string> prepared_; // SQL text -> statement name
    std::vector<PgNotification> pending_;
    uint64_t busy_micros_ = 0;
};

} // namespace vesparo
