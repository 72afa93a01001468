/*
 * Runs SQL over one blocking libpq connection and turns failures into PgError. exec() sends plain
 * text, while run() prepares a statement the first time it sees its SQL and afterwards executes it
 * by name. Both gather notifications that came in with the reply into pending_, and
 * take_notifications() hands those out together with newly read ones. Both also add their elapsed
 * time to busy_micros_.
 */
#include "pg_db.h"

#include <libpq-fe.h>

#include <chrono>

namespace vesparo {

namespace {

// Adds the time a scope spent to a counter.
class BusyClock {
public:
    explicit BusyClock(uint64_t& sum) : sum_(sum), start_(std::chrono::steady_clock::now()) {}
    // Adding in the destructor counts calls that end in an exception too.
    ~BusyClock() {
        sum_ += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - start_)
                                          .count());
    }

private:
    uint64_t& sum_;
    std::chrono::steady_clock::time_point start_;
};

} // namespace

PgResult::~PgResult() {
    if (r_)
        PQclear(r_);
}

// A SELECT without matches is still PGRES_TUPLES_OK. A null result, as libpq gives when out of
// memory, reports a fatal error and so is not ok.
bool PgResult::ok() const {
    const ExecStatusType s = PQresultStatus(r_);
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

int PgResult::rows() const {
    return PQntuples(r_);
}

// SQL NULL comes back as an empty string.
std::string PgResult::text(int row, int column) const {
    return std::string(PQgetvalue(r_, row, column),
                       static_cast<size_t>(PQgetlength(r_, row, column)));
}

// The column must hold a non-null integer: std::stoll throws on the empty text of a NULL.
int64_t PgResult::integer(int row, int column) const {
    return std::stoll(PQgetvalue(r_, row, column));
}

int64_t PgResult::affected() const {
    const char* n = PQcmdTuples(r_);
    // libpq gives an empty string for commands that have no row count, which becomes 0.
    return n && *n ? std::stoll(n) : 0;
}

PgDb::PgDb(const std::string& uri) {
    conn_ = PQconnectdb(uri.c_str());
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        // A failed connection still returns an object that holds the reason and must be freed, so
        // the text is copied first.
        const std::string why = conn_ ? PQerrorMessage(conn_) : "out of memory";
        if (conn_)
            PQfinish(conn_);
        conn_ = nullptr;
        // The URI may carry a password: it is not repeated here.
        throw PgError("cannot connect to PostgreSQL: " + why);
    }
    // Without this libpq prints notices to stderr, such as those of CREATE TABLE IF NOT EXISTS for
    // a table that exists.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
}

PgDb::~PgDb() {
    if (conn_)
        PQfinish(conn_);
}

void PgDb::fail(const std::string& what) const {
    std::string msg = what + ": " + PQerrorMessage(conn_);
    // libpq ends its messages with a newline.
    while (!msg.empty() && msg.back() == '\n')
        msg.pop_back();
    throw PgError(msg);
}

void PgDb::exec(const std::string& sql) {
    BusyClock clock(busy_micros_);
    PgResult r(PQexec(conn_, sql.c_str()));
    collect_notifications();
    if (!r.ok())
        fail("PostgreSQL statement failed");
}

PgResult PgDb::run(const std::string& sql, const std::vector<std::string>& params) {
    BusyClock clock(busy_micros_);
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
        // Names follow the map's size: s0, s1, s2. A failed prepare adds no entry, so its name is
        // used for the next attempt.
        const std::string name = "s" + std::to_string(prepared_.size());
        PgResult made(PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr));
        if (!made.ok())
            fail("cannot prepare a PostgreSQL statement");
        it = prepared_.emplace(sql, name).first;
    }
    // These point into params, which outlives the call.
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params)
        values.push_back(p.c_str());
    PgResult r(PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()),
                              values.data(), nullptr, nullptr, 0));
    collect_notifications();
    if (!r.ok())
        fail("PostgreSQL statement failed");
    return r;
}

int PgDb::socket() const {
    return PQsocket(conn_);
}

int PgDb::backend_pid() const {
    return PQbackendPID(conn_);
}

// Notifications can arrive with the reply to any statement; keeping them in pending_ holds them
// until someone asks.
void PgDb::collect_notifications() {
    while (PGnotify* n = PQnotifies(conn_)) {
        pending_.push_back({n->relname, n->extra ? n->extra : "", n->be_pid});
        PQfreemem(n);
    }
}

std::vector<PgNotification> PgDb::take_notifications() {
    // Reads what has already arrived without waiting for more.
    if (PQconsumeInput(conn_) == 0)
        fail("lost the PostgreSQL connection");
    collect_notifications();
    std::vector<PgNotification> out;
    out.swap(pending_);
    return out;
}

} // namespace vesparo
