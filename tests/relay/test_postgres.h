#pragma once
// The relay tests run against SQLite or, with VESPARO_TEST_DB=postgresql, against a
// real PostgreSQL server this test program starts in a temporary folder (initdb,
// a free port on 127.0.0.1, its socket in that folder) and stops by its PID.
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <map>
#include <memory>
#include <string>

namespace vesparo::test {

enum class TestBackend { Sqlite, Postgres };

// From VESPARO_TEST_DB ("sqlite", the default, or "postgresql").
TestBackend test_backend();

// Where the store named by an SQLite file path lives under the backend of this run:
// the path itself, or the URI of a database made for that path (the same one each
// time, so a restarted relay finds its data).
std::string db_location(const std::string& sqlite_path);
QString db_location(const QString& sqlite_path);
// Loses everything in that store, as a deleted database file does.
void lose_store(const std::string& sqlite_path);

class TestPostgres {
public:
    // One server per test program, started on first use.
    static TestPostgres& instance();
    ~TestPostgres();

    // A new empty database's URI.
    std::string create_database();
    // Drops the database and makes it again, empty, under the same URI.
    void recreate_database(const std::string& uri);

private:
    TestPostgres();
    void prepare(QProcess& p) const;
    void run_as_owner(const QString& program, const QStringList& args);
    void wait_ready();
    std::string base_uri() const;

    QTemporaryDir dir_;
    QString bin_;
    QString owner_; // the unprivileged user running the server when we are root
    uint16_t port_ = 0;
    std::unique_ptr<QProcess> server_;
    int databases_ = 0;
};

// Stops the server if this program started one (before the application object goes).
void stop_test_postgres();

} // namespace vesparo::test
