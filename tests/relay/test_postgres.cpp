/*
 * Gives each relay test its store, either an SQLite file or a database on a private PostgreSQL
 * server. Under PostgreSQL, the first location asked for starts the server, and each distinct path
 * then gets a database of its own that is remembered for later calls. Starting up follows a fixed
 * order: find the tools, hand over the folder, run initdb, start the server, then poll until it
 * accepts a connection; a failing step throws. The server is held in one static pointer until
 * stop_test_postgres() clears it.
 */
#include "test_postgres.h"

#include <QDir>
#include <QHostAddress>
#include <QTcpServer>

#include <csignal>
#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <unistd.h>

#include "pg_db.h"
#include "relay_harness.h"

namespace vesparo::test {

namespace {

constexpr const char* ROLE = "vesparo";
constexpr int START_MS = 30000;

// The newest Debian PostgreSQL's tools.
QString postgres_bin() {
    // The names are sorted and walked from the end, so 17 is tried before 16. A version folder
    // without initdb, as a client-only install leaves, is passed over.
    QDir lib("/usr/lib/postgresql");
    const auto versions = lib.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (auto it = versions.rbegin(); it != versions.rend(); ++it)
        if (QFile::exists(lib.filePath(*it + "/bin/initdb")))
            return lib.filePath(*it + "/bin");
    throw std::runtime_error("no PostgreSQL server found under /usr/lib/postgresql "
                             "(Debian package postgresql)");
}

uint16_t free_port() {
    // Port 0 lets the system choose. The probe closes on return, which frees the number for
    // postgres to bind.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("no free port on 127.0.0.1");
    return probe.serverPort();
}

// PostgreSQL refuses to run as root: then it runs as "postgres", or else "nobody".
QString unprivileged_user() {
    // An empty name means "run as the current user"; prepare() and the constructor test for that.
    if (::geteuid() != 0)
        return {};
    return ::getpwnam("postgres") ? QStringLiteral("postgres") : QStringLiteral("nobody");
}

} // namespace

TestBackend test_backend() {
    const QByteArray v = qgetenv("VESPARO_TEST_DB");
    if (v.isEmpty() || v == "sqlite")
        return TestBackend::Sqlite;
    if (v == "postgresql")
        return TestBackend::Postgres;
    throw std::runtime_error("VESPARO_TEST_DB must be sqlite or postgresql");
}

std::string db_location(const std::string& sqlite_path) {
    if (test_backend() == TestBackend::Sqlite)
        return sqlite_path;
    // Keyed by the path's text. The first call for a path might give ".../relay1", and later calls
    // return the same URI; a new path gets ".../relay2". create_database() runs just for a new
    // path, so a known one costs no connection.
    static std::map<std::string, std::string> made;
    auto it = made.find(sqlite_path);
    if (it == made.end())
        it = made.emplace(sqlite_path, TestPostgres::instance().create_database()).first;
    return it->second;
}

void lose_store(const std::string& sqlite_path) {
    if (test_backend() == TestBackend::Sqlite) {
        // SQLite keeps recent changes in the side files, so these must go with the main file. They
        // may not exist, hence the ignored results.
        for (const char* suffix : {"", "-wal", "-shm"})
            std::remove((sqlite_path + suffix).c_str());
        return;
    }
    TestPostgres::instance().recreate_database(db_location(sqlite_path));
}

QString db_location(const QString& sqlite_path) {
    return QString::fromStdString(db_location(sqlite_path.toStdString()));
}

namespace {
std::unique_ptr<TestPostgres> g_server;
}

TestPostgres& TestPostgres::instance() {
    // The constructor is private, so std::make_unique can't be used. If it throws, g_server stays
    // null and the next call tries again.
    if (!g_server)
        g_server.reset(new TestPostgres());
    return *g_server;
}

void stop_test_postgres() {
    g_server.reset();
}

// In the child before exec: drops root for the owner, and dies with this program, so a
// test that crashes leaves no server behind.
void TestPostgres::prepare(QProcess& p) const {
    // The ids are looked up here, in the parent, because the modifier runs between fork and exec,
    // where getpwnam() could deadlock on a lock held by another thread. The lambda captures plain
    // values for the same reason.
    uid_t uid = 0;
    gid_t gid = 0;
    if (!owner_.isEmpty()) {
        const passwd* pw = ::getpwnam(owner_.toLocal8Bit().constData());
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    const bool drop = !owner_.isEmpty();
    // The order matters. Groups and gid go first, since after setuid() the process may no longer
    // change them. The death signal is set last because Linux clears it when the credentials
    // change.
    p.setChildProcessModifier([drop, uid, gid] {
        if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(127);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
}

void TestPostgres::run_as_owner(const QString& program, const QStringList& args) {
    QProcess p;
    prepare(p);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    // waitForFinished() is also false when the program couldn't be started. The merged channels
    // put the tool's error output into the exception text.
    if (!p.waitForFinished(START_MS) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error(program.toStdString() + " failed: " + p.readAll().toStdString());
}

TestPostgres::TestPostgres() : bin_(postgres_bin()), owner_(unprivileged_user()) {
    if (!dir_.isValid())
        throw std::runtime_error("cannot make a temporary folder");
    // QTemporaryDir makes the folder accessible to its owner alone, here root. Without the change
    // of owner, initdb could not create the data folder as the other user.
    if (!owner_.isEmpty()) {
        const passwd* pw = ::getpwnam(owner_.toLocal8Bit().constData());
        if (::chown(dir_.path().toLocal8Bit().constData(), pw->pw_uid, pw->pw_gid) != 0)
            throw std::runtime_error("cannot hand the temporary folder to " + owner_.toStdString());
    }
    // initdb makes ROLE a superuser, so it may create and drop databases, and "trust" lets the
    // URIs go without a password. The fixed encoding and locale keep the machine's settings out of
    // the results.
    const QString data = dir_.path() + "/data";
    // No fsync: the tests kill relays, never the database server or the machine.
    run_as_owner(bin_ + "/initdb",
                 {"-D", data, "-A", "trust", "-U", ROLE, "-E", "UTF8", "--locale=C", "-N"});
    port_ = free_port();
    server_ = std::make_unique<QProcess>();
    prepare(*server_);
    server_->setStandardOutputFile(dir_.path() + "/server.log");
    server_->setStandardErrorFile(dir_.path() + "/server.log");
    server_->start(bin_ + "/postgres",
                   {"-D", data, "-p", QString::number(port_), "-k", dir_.path(), "-c",
                    "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "max_connections=200"});
    // This shows just that the program was launched; wait_ready() finds out whether it accepts
    // connections.
    if (!server_->waitForStarted(START_MS))
        throw std::runtime_error("cannot start postgres");
    wait_ready();
}

void TestPostgres::wait_ready() {
    const std::string uri =
        "postgresql://" + std::string(ROLE) + "@127.0.0.1:" + std::to_string(port_) + "/postgres";
    // A server that has exited also ends the wait, to avoid sitting out the full 30 seconds. A
    // true result therefore doesn't prove readiness, and the state is tested again below.
    const bool up = spin_until(
        [&] {
            if (server_->state() == QProcess::NotRunning)
                return true;
            try {
                PgDb probe(uri);
                return true;
            } catch (const PgError&) {
                return false;
            }
        },
        START_MS);
    if (!up || server_->state() == QProcess::NotRunning) {
        QFile log(dir_.path() + "/server.log");
        log.open(QIODevice::ReadOnly);
        throw std::runtime_error("postgres did not start: " + log.readAll().toStdString());
    }
}

TestPostgres::~TestPostgres() {
    if (!server_ || server_->state() == QProcess::NotRunning)
        return;
    // Fast shutdown: ends the sessions of relays still running, then exits.
    ::kill(static_cast<pid_t>(server_->processId()), SIGINT);
    // The wait matters: dir_ is removed after this body, and the server must have let go of its
    // files by then.
    if (!server_->waitForFinished(10000)) {
        ::kill(static_cast<pid_t>(server_->processId()), SIGKILL);
        server_->waitForFinished(5000);
    }
}

std::string TestPostgres::base_uri() const {
    return "postgresql://" + std::string(ROLE) + "@127.0.0.1:" + std::to_string(port_) + "/";
}

std::string TestPostgres::create_database() {
    const std::string name = "relay" + std::to_string(++databases_);
    PgDb admin(base_uri() + "postgres");
    admin.exec("CREATE DATABASE " + name);
    return base_uri() + name;
}

void TestPostgres::recreate_database(const std::string& uri) {
    const std::string name = uri.substr(base_uri().size());
    // Connects to "postgres" because a session can't drop the database it is using. FORCE ends the
    // sessions of relays still connected, which would otherwise make the drop fail.
    PgDb admin(base_uri() + "postgres");
    admin.exec("DROP DATABASE " + name + " WITH (FORCE)");
    admin.exec("CREATE DATABASE " + name);
}

} // namespace vesparo::test
