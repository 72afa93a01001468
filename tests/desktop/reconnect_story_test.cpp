// The whole reconnect story over the real relay process: a window and two
// headless clients in conversation, the relay killed (-9) and started again on
// the same port and database, texts typed and sent meanwhile.
#include "cli_process.h"
#include "conversation_view.h"
#include "devices.h"
#include "history_store.h"
#include "link_indicator.h"
#include "main_window.h"
#include "message_bubble.h"
#include "session_test_support.h"
#include "sign_in.h"
#include "without_device_probes.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <iostream>
#include <iterator>

namespace vesparo::test {
namespace {

// Every text the link strip showed, without repeats in a row.
class StripWatch {
public:
    // Starts with the text shown at that moment, so the front of the list is the state before the
    // outage. The strip is held by reference and must outlive the watch.
    explicit StripWatch(const LinkIndicator& strip) : seen{strip.text_label()->text()} {
        QObject::connect(&timer_, &QTimer::timeout, [this, &strip] {
            const QString text = strip.text_label()->text();
            if (seen.empty() || seen.back() != text) {
                seen.push_back(text);
            }
        });
        // Samples every 20 ms while the event loop runs; a text that is replaced sooner can be
        // missed.
        timer_.start(20);
    }
    // A prefix is compared because the countdown text goes on with a changing remainder.
    bool saw_prefix(const QString& prefix) const {
        return std::any_of(seen.begin(), seen.end(),
                           [&](const QString& t) { return t.startsWith(prefix); });
    }
    std::vector<QString> seen;

private:
    QTimer timer_;
};

// Runs a relay process, command line clients and one window on the same temporary home. Tests
// start clients as they need them, and TearDown ends whatever a failed test left running.
class ReconnectStoryTest : public TempHomeTest {
protected:
    static void SetUpTestSuite() { set_device_probes_enabled(false); }
    static void TearDownTestSuite() { set_device_probes_enabled(true); }
    void SetUp() override {
        TempHomeTest::SetUp();
        // The base class must have made the home folder before the relay puts its database there.
        relay_ = std::make_unique<RelayProcess>(home / "relay.db");
        ::setenv("SSL_CERT_FILE", relay_->ca_file().c_str(), 1);
    }
    void TearDown() override {
        // The window was built on a reference to the session, so it goes first. The clients
        // follow, and the relay goes last because all of them connect to it.
        window_.reset();
        session_.reset();
        for (auto& p : clis_) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
        clis_.clear();
        // The condition is never true, so this simply lets 50 ms pass.
        wait_until([] { return false; }, 50ms); // listeners of closed links finish
        relay_.reset();
        ::unsetenv("SSL_CERT_FILE");
        TempHomeTest::TearDown();
    }

    // The returned reference stays valid when more clients are started: a growing vector moves the
    // pointers, not the processes. The tests rely on this, keeping a listener while they start
    // others.
    QProcess& start(const std::string& user, const char* mode, const QStringList& command) {
        clis_.push_back(start_cli({home, relay_->url(), relay_->ca_file()}, user, mode, command));
        return *clis_.back();
    }

    // Signed up (or in) through the sign-in sequence, as the desktop client does.
    MainWindow& open_window(const std::string& user, SignInMode mode = SignInMode::SignUp) {
        // Before a second window is opened, the caller resets window_ and then session_, as the
        // restart test does. Otherwise the assignment to session_ would destroy a session the old
        // window still refers to.
        SignInRequest request;
        request.user_id = user;
        request.mode = mode;
        // Derived from the name alone, so a later log-in finds the passphrase of the sign-up:
        // "pw-wendy" both times.
        request.passphrase = "pw-" + user;
        SignInOptions options;
        options.session.relay_url = relay_->url();
        session_ = run_task(sign_in(std::move(request), std::move(options)));
        window_ = std::make_unique<MainWindow>(*session_, QStringLiteral("invite.test"));
        window_->show();
        return *window_;
    }

    // Key by key; a key that is not on the keyboard's ASCII part comes as its text.
    static void type(QLineEdit* field, const QString& text) {
        field->setFocus();
        for (const QChar c : text) {
            // The keyClick overload for a char takes ASCII only. A heart, U+2764, is therefore
            // sent as a key event that carries it as text.
            if (c.unicode() < 0x80) {
                QTest::keyClick(field, c.toLatin1());
            } else {
                QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(c),
                                    Qt::NoModifier);
            }
        }
    }

    // Searches for the user, clicks the result, opens the conversation.
    static void add_contact(MainWindow& w, const QString& id) {
        w.search_input->setText(id);
        ASSERT_TRUE(wait_until([&] { return w.search_results_list->count() > 0; }));
        // The signal is emitted directly, so no mouse position in the list is needed. The contact
        // appears some time later, and the conversation can be selected only after that.
        emit w.search_results_list->itemClicked(w.search_results_list->item(0));
        ASSERT_TRUE(wait_until([&] { return w.find_contact(id) != nullptr; }));
        w._select_peer(id);
    }

    static void say(MainWindow& w, const QString& text) {
        type(w.composer_input, text);
        QTest::keyClick(w.composer_input, Qt::Key_Return);
    }

    // Keeps the order of the conversation and picks one direction, so a test can compare the whole
    // list and find losses, repeats and swaps at once.
    static std::vector<QString> texts_of(const MainWindow& w, const QString& peer, bool mine) {
        std::vector<QString> out;
        for (const auto& entry : w.conversation_of(peer)) {
            if (entry.mine == mine) {
                out.push_back(entry.text);
            }
        }
        return out;
    }

    std::unique_ptr<RelayProcess> relay_;
    std::unique_ptr<GuiSession> session_;
    std::unique_ptr<MainWindow> window_;
    std::vector<std::unique_ptr<QProcess>> clis_;
};

// A line without "text", such as one about the link, counts as an empty text and so does not match
// the texts looked for here.
bool has_text(const Json& line, const std::string& text) {
    return line.value("text", "") == text;
}

TEST_F(ReconnectStoryTest, EveryoneComesBackAndEveryTextArrivesOnceInOrder) {
    const QString carol = QStringLiteral("carol"); // listens throughout
    const QString dave = QStringLiteral("dave");   // sends while the relay is away
    // The timeout has to cover the outage and the back-off waits after it, as this one process
    // must live through the whole story.
    QProcess& listener = start("carol", "--signup", {"listen", "--timeout", "180"});
    std::string log;
    ASSERT_TRUE(wait_for_log(listener, log, "listening as carol")) << log;
    // This short run only creates dave's account; his later processes log in to it.
    ASSERT_EQ(finish_cli(start("dave", "--signup", {"listen", "--timeout", "0.1"})).exit_code, 0);

    MainWindow& w = open_window("wendy");
    ASSERT_EQ(w.link_indicator->text_label()->text(), QStringLiteral("Connected"));
    add_contact(w, carol);
    say(w, QStringLiteral("before the outage"));
    std::string heard;
    // The same string is passed to each read, so it gathers the listener's whole output, which is
    // checked as one at the end.
    ASSERT_TRUE(read_until(listener, heard, [](const Json& l) {
        return has_text(l, "before the outage");
    })) << heard;
    ASSERT_TRUE(wait_until([&] { return w.presence_of(carol) == MainWindow::Presence::Online; }));

    // Set up before the kill, so that the first text it records is "Connected".
    StripWatch strip(*w.link_indicator);
    relay_->kill9();
    QElapsedTimer outage;
    outage.start();
    // Both ends must have noticed the loss before anything is typed; otherwise the texts below
    // might not count as written offline.
    ASSERT_TRUE(wait_until([&] { return strip.saw_prefix(QStringLiteral("Reconnecting in ")); }));
    ASSERT_TRUE(read_until(listener, heard, [](const Json& l) {
        return is_link(l, "reconnecting");
    })) << heard;
    const std::vector<QString> typed = {QStringLiteral("typed while down 1"),
                                        QStringLiteral("typed while down 2 \u2764"),
                                        QStringLiteral("typed while down 3")};
    for (const QString& text : typed) {
        say(w, text);
    }
    // The prefix leaves out "before the outage", which belongs to the same conversation but was
    // sent earlier.
    for (const auto& entry : w.conversation_of(carol)) {
        if (entry.text.startsWith(QStringLiteral("typed"))) {
            EXPECT_EQ(entry.delivery, DeliveryState::Pending) << entry.text.toStdString();
        }
    }
    EXPECT_TRUE(w.composer_input->text().isEmpty());
    // This process gives up after its short timeout with exit code 3, but its text is not lost: it
    // is expected to arrive later, ahead of the one from dave's next process.
    const CliResult queued = finish_cli(
        start("dave", "--login", {"send", "wendy", "dave while down 1", "--timeout", "1"}));
    EXPECT_EQ(queued.exit_code, 3) << queued.err;
    QProcess& waiting =
        start("dave", "--login", {"send", "wendy", "dave while down 2", "--timeout", "90"});
    std::string waiting_log;
    // Waiting for this log line makes sure that the second text was queued before the relay
    // returns.
    ASSERT_TRUE(wait_for_log(waiting, waiting_log, "the text waits in the outbox")) << waiting_log;

    relay_->restart();
    std::cout << "relay back after " << outage.elapsed() << " ms" << std::endl;
    // A second clock, since outage also contains the time the relay was down.
    QElapsedTimer back;
    back.start();
    // Within the back-off (at most 30 s between tries), with a margin.
    const auto back_off = RECONNECT_MAX_DELAY + 15s;
    ASSERT_TRUE(wait_until(
        [&] { return w.link_indicator->text_label()->text() == QStringLiteral("Connected"); },
        back_off));
    std::cout << "window connected " << back.elapsed() << " ms after the relay came back"
              << std::endl;
    // The listener has a back-off of its own, so it may return much later than the window and gets
    // the full time again.
    ASSERT_TRUE(read_until(
        listener, heard, [](const Json& l) { return is_link(l, "connected"); }, back_off))
        << heard;
    std::cout << "listener connected " << back.elapsed() << " ms after the relay came back"
              << std::endl;
    // The process that waited through the outage ends by itself with 0 once its text is sent,
    // unlike the first one.
    const CliResult sent = finish_cli(waiting, back_off);
    EXPECT_EQ(sent.exit_code, 0) << waiting_log << sent.err;

    ASSERT_TRUE(read_until(listener, heard, [](const Json& l) {
        return has_text(l, "typed while down 3");
    })) << heard;
    // At least two, not exactly two, so that a repeated text does not stall the wait; the
    // comparison of the full lists below would find it.
    ASSERT_TRUE(wait_until([&] { return texts_of(w, dave, false).size() >= 2; }));
    ASSERT_TRUE(wait_until([&] { return w.presence_of(carol) == MainWindow::Presence::Online; }));
    // One more text each way after everything: nothing of the outage comes again.
    say(w, QStringLiteral("after"));
    ASSERT_TRUE(read_until(listener, heard, [](const Json& l) { return has_text(l, "after"); }))
        << heard;
    ASSERT_EQ(finish_cli(start("dave", "--login", {"send", "wendy", "dave after"})).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return texts_of(w, dave, false).size() >= 3; }));

    // Five texts in all: one before, three during and one after the outage. Comparing the whole
    // list covers loss, repeats and order together.
    std::vector<std::string> expected = {"before the outage"};
    for (const QString& t : typed) {
        expected.push_back(t.toStdString());
    }
    expected.push_back("after");
    EXPECT_EQ(received_texts(heard), expected);
    EXPECT_EQ(texts_of(w, dave, false), (std::vector<QString>{QStringLiteral("dave while down 1"),
                                                              QStringLiteral("dave while down 2"),
                                                              QStringLiteral("dave after")}));
    // The listener can print a text before the window has learned that it was sent, so the
    // delivery states are waited for.
    ASSERT_TRUE(wait_until([&] {
        const auto history = w.conversation_of(carol);
        return std::all_of(history.begin(), history.end(), [](const auto& e) {
            return !e.mine || e.delivery == DeliveryState::Sent;
        });
    }));
    // The window's own side must hold the same five entries, so sending again after the outage
    // adds no second bubble entry.
    EXPECT_EQ(texts_of(w, carol, true).size(), expected.size());

    // The strip went through the back-off and came back; the listener said so too.
    std::cout << "strip:";
    for (const QString& text : strip.seen) {
        std::cout << " [" << text.toStdString() << "]";
    }
    std::cout << std::endl;
    EXPECT_EQ(strip.seen.front().toStdString(), "Connected");
    EXPECT_TRUE(strip.saw_prefix(QStringLiteral("Reconnecting in ")));
    EXPECT_EQ(strip.seen.back().toStdString(), "Connected");
    // The strip may count down between tries but must never show that it gave up.
    EXPECT_FALSE(strip.saw_prefix(QStringLiteral("Offline")));
    const std::vector<std::string> states = link_states(heard);
    ASSERT_GE(states.size(), 2u);
    // The loss is expected as the first link line, so the list starts with "reconnecting" and
    // needs at least one more state for the return. What lies between is left open, since the
    // number of tries can vary.
    EXPECT_EQ(states.front(), "reconnecting");
    EXPECT_EQ(states.back(), "connected");
    EXPECT_EQ(std::count(states.begin(), states.end(), "offline"), 0);
    EXPECT_EQ(w.presence_of(carol), MainWindow::Presence::Online);

    listener.terminate();
    EXPECT_EQ(finish_cli(listener).exit_code, 0);
}

// Every file of a user's history (the database and any journal beside it), as bytes.
std::string history_bytes(const fs::path& home, const std::string& user) {
    std::string bytes;
    const std::string stem = user + "_history.db";
    for (const auto& file : fs::directory_iterator(home / DATA_DIR_NAME)) {
        // Searching backwards from position 0 tests for a prefix, so "wendy_history.db-wal" is
        // taken along with "wendy_history.db".
        if (file.path().filename().string().rfind(stem, 0) == 0) {
            std::ifstream in(file.path(), std::ios::binary);
            bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return bytes;
}

// A time as the file could hold it in the clear: digits, or 8 bytes either way round.
std::vector<std::string> time_forms(int64_t ms) {
    // The value 258 gives the digits "258", the bytes 02 01 followed by six zeros, and the same
    // bytes reversed. The length is set up front because the bytes may be zero.
    std::string little(8, '\0');
    for (size_t i = 0; i < 8; ++i) {
        little[i] = static_cast<char>((static_cast<uint64_t>(ms) >> (8 * i)) & 0xff);
    }
    return {std::to_string(ms), little, std::string(little.rbegin(), little.rend())};
}

TEST_F(ReconnectStoryTest, TextsWithTheCliAreKeptByBothAcrossRestarts) {
    const QString carol = QStringLiteral("carol");
    // The first and third text are wendy's and the second is carol's; the checks by index further
    // down depend on this order.
    const std::vector<std::string> texts = {"wendy first \u2764", "carol answers",
                                            "wendy again, while carol is away"};
    QProcess& listener = start("carol", "--signup", {"listen", "--timeout", "60"});
    std::string log;
    ASSERT_TRUE(wait_for_log(listener, log, "listening as carol")) << log;

    MainWindow& w = open_window("wendy");
    add_contact(w, carol);
    say(w, QString::fromStdString(texts[0]));
    std::string heard;
    ASSERT_TRUE(read_until(listener, heard, [&](const Json& l) { return has_text(l, texts[0]); }))
        << heard;
    // The listener has ended before carol's next process starts, so no two of her processes use
    // her data at the same time.
    listener.terminate();
    EXPECT_EQ(finish_cli(listener).exit_code, 0);

    ASSERT_EQ(finish_cli(start("carol", "--login", {"send", "wendy", texts[1].c_str()})).exit_code,
              0);
    ASSERT_TRUE(wait_until([&] { return texts_of(w, carol, false).size() == 1; }));
    say(w, QString::fromStdString(texts[2]));
    // Also true for an empty conversation, but by now it holds entries. Carol is not running here,
    // so "Sent" cannot mean that she has read the text.
    auto all_sent = [&] {
        const auto history = w.conversation_of(carol);
        return std::all_of(history.begin(), history.end(), [](const auto& e) {
            return !e.mine || e.delivery == DeliveryState::Sent;
        });
    };
    ASSERT_TRUE(wait_until(all_sent));
    QProcess& again = start("carol", "--login", {"listen", "--timeout", "60"});
    // Output of the first listener is dropped, so that only the new process can satisfy the wait.
    heard.clear();
    ASSERT_TRUE(read_until(again, heard, [&](const Json& l) { return has_text(l, texts[2]); }))
        << heard;
    again.terminate();
    EXPECT_EQ(finish_cli(again).exit_code, 0);

    // The window comes back from a new session on the same data folder.
    window_.reset();
    // Both old objects are gone before the log-in, so what the new window shows must come from the
    // stored history.
    session_.reset();
    MainWindow& back = open_window("wendy", SignInMode::LogIn);
    const auto kept = back.conversation_of(carol);
    ASSERT_EQ(kept.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kept[i].text.toStdString(), texts[i]);
        // Only index 1 came from carol. The states of wendy's own texts must have survived the
        // restart as well.
        EXPECT_EQ(kept[i].mine, i != 1);
        if (kept[i].mine) {
            EXPECT_EQ(kept[i].delivery, DeliveryState::Sent);
        }
    }
    ASSERT_NE(back.find_contact(carol), nullptr);
    back._select_peer(carol);
    // The view is read only after the window reports that it no longer shows history as in
    // progress.
    ASSERT_TRUE(wait_until([&] { return !back.showing_history(); }));
    std::vector<QString> shown;
    for (int i = 0; i < back.conversation_view->count(); ++i) {
        // The view can hold other widgets than bubbles; the cast gives null for those and they are
        // skipped.
        if (auto* bubble = qobject_cast<MessageBubble*>(back.conversation_view->widget_at(i))) {
            shown.push_back(bubble->text());
            if (bubble->mine()) {
                EXPECT_EQ(bubble->delivery(), DeliveryState::Sent);
            }
        }
    }
    EXPECT_EQ(shown, (std::vector<QString>{QString::fromStdString(texts[0]),
                                           QString::fromStdString(texts[1]),
                                           QString::fromStdString(texts[2])}));
    ASSERT_NE(back.history(), nullptr);
    std::vector<int64_t> times; // wendy's, then carol's
    // Asks for up to 10 entries although three are expected, so an extra one would not be cut off.
    for (const auto& entry : back.history()->latest("carol", 10).entries) {
        times.push_back(entry.time_ms);
    }
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));

    // The command line client reads its own history in a new process.
    const CliResult stored = finish_cli(start("carol", "--login", {"history", "wendy"}));
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
    // Cuts off the last line end, so that the split does not have to deal with an empty rest after
    // it.
    const std::vector<Json> lines = json_lines(stored.out.substr(0, stored.out.rfind('\n')));
    ASSERT_EQ(lines.size(), texts.size()) << stored.out;
    // The same conversation from carol's side, so the directions are the reverse of wendy's.
    const char* dirs[] = {"in", "out", "in"};
    const char* states[] = {"received", "sent", "received"};
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].at("text").get<std::string>(), texts[i]);
        EXPECT_EQ(lines[i].at("peer").get<std::string>(), "wendy");
        EXPECT_EQ(lines[i].at("dir").get<std::string>(), dirs[i]);
        EXPECT_EQ(lines[i].at("state").get<std::string>(), states[i]);
        times.push_back(lines[i].at("time").get<int64_t>());
    }
    // Checks only carol's part, the last three of six times. The two clients keep their own times,
    // so the joined list need not be in order.
    EXPECT_TRUE(
        std::is_sorted(times.end() - static_cast<std::ptrdiff_t>(lines.size()), times.end()));

    // Neither history file shows a text, a peer ID or a time in the clear.
    window_.reset();
    // The history is closed before its files are read, and carol's processes have ended already,
    // so nothing writes to them during the search.
    session_.reset();
    for (const char* user : {"wendy", "carol"}) {
        SCOPED_TRACE(user);
        const std::string bytes = history_bytes(home, user);
        // With no file found, the searches below would all succeed without having looked at
        // anything.
        ASSERT_FALSE(bytes.empty());
        std::vector<std::string> secrets(texts.begin(), texts.end());
        // Each file is searched for the other user's ID, the peer of its conversation.
        secrets.push_back(user == std::string("wendy") ? "carol" : "wendy");
        for (const int64_t t : times) {
            // The times of both users are looked for in both files. With three entries on each
            // side that makes 6 × 3 = 18 forms, beside the three texts and the peer ID.
            for (const std::string& form : time_forms(t)) {
                secrets.push_back(form);
            }
        }
        for (const std::string& secret : secrets) {
            EXPECT_EQ(bytes.find(secret), std::string::npos) << "found: " << secret;
        }
    }
}

} // namespace
} // namespace vesparo::test
