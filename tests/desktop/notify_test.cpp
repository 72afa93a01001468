// Desktop notifications of the main window through a real session bus and a
// real notification daemon (dunst on its own Xvfb display), all started here
// and stopped by PID; what the daemon showed is read back with dunstctl.
#include "desktop_harness.h"
#include "history_window_support.h"
#include "notifier.h"

#include "call_dialog.h"
#include "call_manager.h"
#include "devices.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

namespace vesparo::test {
namespace {

// One entry of the daemon's history. A default-made one has two empty strings; newest_shown
// returns that when the history is empty, so the comparisons in a test fail instead of reading a
// missing element.
struct Shown {
    QString summary;
    QString body;
};

// The display, the bus and the daemon, for the whole suite.
class NotificationServices {
public:
    // Empty when every service runs; otherwise what is missing or failed.
    QString start() {
        // The tools are looked up before anything starts, so a machine without one of them never
        // launches a process. The words "not installed" in the message matter: SetUp searches for
        // them to skip the tests rather than fail them.
        for (const char* tool : {"Xvfb", "dbus-daemon", "dunst", "dunstctl"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
                missing_ = QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
                return missing_;
            }
        }
        home_ = make_temp_dir("vesparo-notify");
        // The display comes first because dunst is started on it. An early return from here on can
        // leave processes running; TearDownTestSuite calls stop() in that case too.
        if (QString failed = start_display(); !failed.isEmpty()) {
            return failed;
        }
        bus_.setProgram(QStringLiteral("dbus-daemon"));
        // With --nofork the bus stays the direct child of this QProcess, so stop() can end it by
        // PID. The address goes to descriptor 1, the standard output read below.
        bus_.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
                           QStringLiteral("--print-address=1")});
        bus_.start();
        if (!wait_until([&] { return bus_.canReadLine(); }, 10s)) {
            return QStringLiteral("dbus-daemon printed no address");
        }
        // The trimming takes off the line end, which would otherwise become part of the
        // environment variable.
        address_ = QString::fromUtf8(bus_.readLine()).trimmed();
        // Before the first use of the session bus in this process; children inherit it.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());

        // Copied after the bus address was set, so dunst gets it as well. DISPLAY changes for
        // dunst alone; this process keeps its own. HOME and XDG_CONFIG_HOME point to the temporary
        // folder, so the user's own dunst settings do not alter what the tests see.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display_);
        env.insert(QStringLiteral("HOME"), QString::fromStdString(home_.string()));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(home_.string()));
        daemon_.setProcessEnvironment(env);
        daemon_.setProgram(QStringLiteral("dunst"));
        daemon_.start();
        QDBusConnection bus = QDBusConnection::sessionBus();
        // A started process is not yet a reachable service: dunst is ready once it owns the
        // notification name on the bus. The connection is tested first, because the interface is
        // of use only on a connected bus.
        const bool up = wait_until(
            [&] {
                return bus.isConnected() &&
                       bus.interface()
                           ->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications"))
                           .value();
            },
            10s);
        return up ? QString() : QStringLiteral("dunst did not take the notification service");
    }

    void stop() {
        // Ends the processes in the reverse order of their start, so the daemon goes before the
        // bus and the display it uses. Each gets 3 seconds to leave after terminate() before it is
        // killed; one that never started is passed over.
        for (QProcess* p : {&daemon_, &bus_, &display_server_}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(3000)) {
                    p->kill();
                    p->waitForFinished(3000);
                }
            }
        }
        // The error code form does not throw when a file cannot be deleted. If start() returned
        // because a tool is missing, home_ is still empty and nothing is removed.
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

    // dunstctl with the test's bus; its standard output.
    static QByteArray ctl(const QStringList& args) {
        // Blocks for up to 5 seconds. A failed or late dunstctl is not reported here: it gives
        // empty or partial output, which displayed() turns into 0 when it is no number and
        // history() into an empty list when it is no JSON.
        QProcess p;
        p.start(QStringLiteral("dunstctl"), args);
        p.waitForFinished(5000);
        return p.readAllStandardOutput();
    }
    static int displayed() {
        return ctl({QStringLiteral("count"), QStringLiteral("displayed")}).trimmed().toInt();
    }

    // Everything the daemon showed so far (it keeps closed ones), newest first.
    static std::vector<Shown> history() {
        // dunst moves a notification into its history when it closes, so those on screen are
        // closed first. This changes what displayed() returns: take a count before calling
        // history(), not after.
        ctl({QStringLiteral("close-all")});
        const QJsonObject doc = QJsonDocument::fromJson(ctl({QStringLiteral("history")})).object();
        std::vector<Shown> out;
        // "data" holds an array whose first element is the list of notifications, and each
        // property is an object with its value under another "data". A missing level yields an
        // undefined value, so bad output ends as an empty list.
        for (const auto& item : doc[QStringLiteral("data")].toArray().at(0).toArray()) {
            const QJsonObject n = item.toObject();
            out.push_back({n[QStringLiteral("summary")][QStringLiteral("data")].toString(),
                           n[QStringLiteral("body")][QStringLiteral("data")].toString()});
        }
        return out;
    }

private:
    QString start_display() {
        // A display number no other X server here holds.
        for (int n = 140 + ::getpid() % 200, tries = 0; tries < 50; ++n, ++tries) {
            // The first number depends on the PID, so that runs side by side seldom meet: PID 1234
            // gives 140 + 34 = 174. A number with a lock file still uses up one of the 50 tries.
            if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) {
                continue;
            }
            display_ = QStringLiteral(":%1").arg(n);
            display_server_.start(QStringLiteral("Xvfb"),
                                  {display_, QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                   QStringLiteral("-screen"), QStringLiteral("0"),
                                   QStringLiteral("1280x800x24")});
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(n);
            // The socket file shows that the server has come up, which the start of the process
            // alone does not.
            if (wait_until([&] { return QFile::exists(socket); }, 10s)) {
                return {};
            }
            // The same QProcess is started again for the next number, so the server that did not
            // come up must have ended first.
            display_server_.kill();
            display_server_.waitForFinished(3000);
        }
        return QStringLiteral("Xvfb did not start");
    }

    std::filesystem::path home_;
    QString missing_;
    QString display_;
    QString address_;
    QProcess display_server_;
    QProcess bus_;
    QProcess daemon_;
};

// The services are started once and shared by the tests through static members, while each test
// gets a window of its own. Notifications left on screen therefore carry over to the next test,
// which is why tests compare with a count taken beforehand or close everything.
class NotifyTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        services_ = new NotificationServices;
        // The result is kept instead of asserted, so that SetUp can choose for each test between a
        // skip and a failure.
        failure_ = services_->start();
    }
    static void TearDownTestSuite() {
        services_->stop();
        delete services_;
        services_ = nullptr;
    }
    void SetUp() override {
        if (failure_.contains(QStringLiteral("not installed"))) {
            GTEST_SKIP() << failure_.toStdString();
        }
        ASSERT_TRUE(failure_.isEmpty()) << failure_.toStdString();
        h_ = std::make_unique<HistoryWindow>();
        h_->fill("carol", 3);
        h_->attach();
        // SetUp runs after start() has set the bus address, so the notifier is made when the
        // session bus is already the test's own.
        h_->window->set_notifier(make_desktop_notifier());
    }
    void TearDown() override { h_.reset(); }

    // Waits for one more notification on screen, then reads what it showed.
    static Shown newest_shown(int before) {
        // The count must be taken before the event that notifies, or the new notification is
        // already in it and the wait runs out. This is an EXPECT because an ASSERT cannot be used
        // in a function that returns a value. Reading the history afterwards closes what is on
        // screen.
        EXPECT_TRUE(wait_until([&] { return NotificationServices::displayed() > before; }, 10s));
        const auto all = NotificationServices::history();
        return all.empty() ? Shown{} : all.front();
    }

    static NotificationServices* services_;
    static QString failure_;
    std::unique_ptr<HistoryWindow> h_;
};

NotificationServices* NotifyTest::services_ = nullptr;
QString NotifyTest::failure_;

TEST_F(NotifyTest, IncomingTextShowsTheSenderAndTheTextOnlyWithPreviews) {
    // The body is what the notification must show: the text itself with previews on, a fixed
    // phrase with previews off.
    struct Case {
        bool previews;
        const char* text;
        QString body;
    };
    for (const Case& c : {Case{true, "lunch at noon?", QStringLiteral("lunch at noon?")},
                          Case{false, "the code is 4711", QStringLiteral("New message")}}) {
        SCOPED_TRACE(c.text);
        h_->window->set_show_previews(c.previews);
        const int before = NotificationServices::displayed();
        h_->arrive("bob", c.text);
        const Shown shown = newest_shown(before);
        EXPECT_EQ(shown.summary, QStringLiteral("bob"));
        EXPECT_EQ(shown.body, c.body);
        // Follows from the body check above, but states the rule by itself: with previews off, no
        // part of the body may be the message, here "the code is 4711".
        EXPECT_FALSE(shown.body.contains(QString::fromUtf8(c.text)) && !c.previews);
    }
}

TEST_F(NotifyTest, AnotherOpenConversationStillNotifies) {
    h_->open(QStringLiteral("carol"));
    const int before = NotificationServices::displayed();
    h_->arrive("bob", "while carol is open");
    EXPECT_EQ(newest_shown(before).body, QStringLiteral("while carol is open"));
}

TEST_F(NotifyTest, TextInTheConversationOnScreenIsNotNotified) {
    h_->open(QStringLiteral("carol"));
    h_->window->activateWindow();
    // The case is a conversation the user is looking at, so the window has to be active and not
    // merely open.
    ASSERT_TRUE(wait_until([&] { return h_->window->isActiveWindow(); }, 5s));
    // Reading the history also closes what earlier tests left on screen, so the count of 0
    // expected below can only be broken by a new notification.
    const size_t shown_before = NotificationServices::history().size();
    h_->arrive("carol", "read as it comes");
    // There is no event to wait for when nothing should happen, so a fixed time is given. The two
    // checks after it complement each other: one finds a notification still on screen, the other
    // one that has already closed.
    settle(300ms);
    EXPECT_EQ(NotificationServices::displayed(), 0);
    EXPECT_EQ(NotificationServices::history().size(), shown_before);
    // Silence must not mean a lost message: the text is counted as read and stands last in the
    // view.
    EXPECT_EQ(h_->store->unread_count("carol"), 0);
    EXPECT_EQ(h_->shown().back(), QStringLiteral("read as it comes"));
}

TEST_F(NotifyTest, ClickingTheNotificationOpensTheConversation) {
    h_->open(QStringLiteral("carol"));
    const int before = NotificationServices::displayed();
    h_->arrive("bob", "click me");
    // Waits on the count directly instead of through newest_shown, which would close the
    // notification before it can be clicked.
    ASSERT_TRUE(wait_until([&] { return NotificationServices::displayed() > before; }, 10s));
    // The daemon's default action: ActionInvoked(id, "default") on the bus.
    NotificationServices::ctl({QStringLiteral("action"), QStringLiteral("0")});
    // The click travels from dunstctl through the daemon and the bus back to this process, so its
    // effect comes later.
    ASSERT_TRUE(wait_until([&] { return h_->window->active_peer == QStringLiteral("bob"); }, 10s));
    EXPECT_EQ(h_->shown().back(), QStringLiteral("click me"));
    EXPECT_EQ(h_->window->unread_of(QStringLiteral("bob")), 0);
    NotificationServices::ctl({QStringLiteral("close-all")});
}

// An offer opens a ringing call window and raises a notification naming the caller.
TEST_F(NotifyTest, IncomingCallNotifies) {
    set_portaudio_enabled_for_testing(false); // no sound system here: the ring is only logged
    const int before = NotificationServices::displayed();
    // The offer is given straight to the window's handler, so no relay or second client takes
    // part. In the raw string \r\n stays as JSON escapes, which the JSON parser turns into the
    // line end of the SDP.
    h_->window->_handle_rtc_signal(QStringLiteral("offer"), QStringLiteral("bob"),
                                   QStringLiteral(R"({"sdp":"v=0\r\n","type":"offer"})"));
    const Shown shown = newest_shown(before);
    EXPECT_EQ(shown.summary, QStringLiteral("bob"));
    EXPECT_EQ(shown.body, QStringLiteral("Incoming call"));
    ASSERT_EQ(h_->window->_open_call_dialogs.size(), 1u);
    // The pointer is used again after close(), so the test relies on closing not deleting the
    // dialog at once.
    CallDialog* dialog = h_->window->_open_call_dialogs[0];
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->call_manager->ringing());
    dialog->close();
    // Closing the window of an unanswered call must also end the ringing.
    EXPECT_FALSE(dialog->call_manager->ringing());
    NotificationServices::ctl({QStringLiteral("close-all")});
    // The switch is not tied to this window, so it is set back for the tests that follow.
    set_portaudio_enabled_for_testing(true);
}

} // namespace
} // namespace vesparo::test
