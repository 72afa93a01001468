// Remember-me through a real Secret Service: gnome-keyring-daemon on a
// private session bus (dbus-daemon with no service files, so nothing starts
// by activation), both started here and stopped by PID.
#include <QFile>
#include <QProcess>

#include "secret_service_keystore.h"
#include "session_test_support.h"

namespace vesparo::test {
namespace {

constexpr auto SERVICE_WAIT = 10s;
const char* const KEYRING_PASSWORD = "test-password";

// A session bus that offers no service of its own.
std::string bus_config(const fs::path& socket) {
    // The open policy lets the key ring daemon claim its name on the bus and lets the test's
    // clients call it.
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path=" +
           socket.string() +
           "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
}

void stop(QProcess& p) {
    // The state check is needed: processId() is 0 for a process that is not running, and kill with
    // PID 0 would signal this test's whole process group. A process that ignores SIGTERM for 5
    // seconds is killed.
    if (p.state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished(5000);
        }
    }
}

class KeyringTest : public TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        const fs::path socket = home / "bus";
        {
            // The inner block closes the file, which writes it out before dbus-daemon reads it.
            QFile conf(QString::fromStdString((home / "bus.conf").string()));
            ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
            conf.write(QByteArray::fromStdString(bus_config(socket)));
        }
        // With --nofork the bus stays the process that QProcess started, so stop() signals the
        // right PID.
        bus_.start(
            "dbus-daemon",
            {"--config-file=" + QString::fromStdString((home / "bus.conf").string()), "--nofork"});
        ASSERT_TRUE(bus_.waitForStarted(5000));
        // A started daemon is not yet a listening one; clients can connect only once the socket
        // exists.
        ASSERT_TRUE(wait_until([&] { return fs::exists(socket); }, SERVICE_WAIT));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
        fs::create_directories(home / "run");
        // The runtime directory must be open to its owner alone, as the XDG rules ask.
        fs::permissions(home / "run", fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    }
    void TearDown() override {
        // The key ring goes before the bus it is connected to. If a test has stopped it already,
        // this call does nothing.
        stop(keyring_);
        stop(bus_); // this process keeps going without its bus (see the key store)
        TempHomeTest::TearDown();
    }

    // gnome-keyring-daemon with its login collection made and unlocked.
    void start_keyring() {
        keyring_.start("gnome-keyring-daemon",
                       {"--unlock", "--components=secrets", "--foreground"});
        ASSERT_TRUE(keyring_.waitForStarted(5000));
        keyring_.write(KEYRING_PASSWORD);
        // The daemon reads the password from standard input up to its end, so the channel must be
        // closed for the unlock to go on.
        keyring_.closeWriteChannel();
        // The process being up is not enough: the service has to be on the bus with its collection
        // unlocked before a test can store anything.
        ASSERT_TRUE(wait_until([] { return secret_service_status().ready(); }, SERVICE_WAIT))
            << secret_service_status().reason;
    }

    // Locks the default collection, as a screen lock would.
    void lock_keyring() {
        QProcess gdbus;
        gdbus.start("gdbus",
                    {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                     "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                     "['/org/freedesktop/secrets/aliases/default']"});
        ASSERT_TRUE(gdbus.waitForFinished(10000));
        ASSERT_EQ(gdbus.exitCode(), 0) << gdbus.readAllStandardError().toStdString();
    }

    QProcess bus_;
    QProcess keyring_;
};

// One test walks through the states in order: no service, open, locked, gone. Each step builds a
// new GuiSession, as a program start would, so what it knows comes from disk and the key ring.
TEST_F(KeyringTest, RememberMeUnlocksWithoutThePassphraseWhileTheKeyRingIsOpen) {
    ASSERT_EQ(current_platform(), PLATFORM_LINUX);
    std::string identity;
    {
        GuiSession first("alice");
        first.setup_new_identity(std::string("pw-alice"));
        identity = first.my_identity_ed25519_pub_b64();
    }

    // No key ring on the bus: a clear reason, and remember-me refused.
    const KeyringStatus absent = install_secret_service_keystore();
    EXPECT_EQ(absent.state, KeyringState::NoService);
    std::cout << "without a key ring: " << absent.reason << std::endl;
    EXPECT_NE(absent.reason.find("No key ring"), std::string::npos);
    {
        GuiSession s("alice");
        // Asking to be remembered must fail loudly without a key ring, and must leave no half-made
        // remembered login behind.
        EXPECT_THROW(s.unlock_existing_identity("pw-alice", true), VaultError);
        EXPECT_FALSE(s.has_remembered_login());
    }

    start_keyring();
    {
        GuiSession s("alice");
        s.unlock_existing_identity("pw-alice", true);
        EXPECT_TRUE(s.has_remembered_login());
    }
    {
        GuiSession later("alice"); // the next start: no passphrase
        ASSERT_TRUE(later.try_auto_login());
        EXPECT_EQ(later.my_identity_ed25519_pub_b64(), identity);
        EXPECT_TRUE(later.private_keys);
    }

    lock_keyring();
    const KeyringStatus locked = secret_service_status();
    EXPECT_EQ(locked.state, KeyringState::Locked);
    std::cout << "with the key ring locked: " << locked.reason << std::endl;
    {
        // A locked key ring makes auto-login return false and leaves no private keys loaded;
        // unlocking by passphrase does not need the key ring.
        GuiSession later("alice");
        EXPECT_FALSE(later.try_auto_login());
        EXPECT_FALSE(later.private_keys);
        later.unlock_existing_identity("pw-alice"); // the passphrase still works
        EXPECT_EQ(later.my_identity_ed25519_pub_b64(), identity);
    }

    stop(keyring_);
    // The status is polled, since the bus may notice the daemon's exit a little later than stop()
    // does.
    EXPECT_TRUE(wait_until([] { return !secret_service_status().ready(); }, SERVICE_WAIT));
    GuiSession gone("alice");
    EXPECT_FALSE(gone.try_auto_login());
}

} // namespace
} // namespace vesparo::test
