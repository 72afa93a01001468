// The group conversation screenshot: three windows on the test relay, one
// group, texts from each member, then a fourth who joins and leaves.
#include "screenshots_group.h"

#include "desktop_harness.h"
#include "detached.h"
#include "main_window.h"
#include "notice_banner.h"
#include "session.h"

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <iostream>

namespace vesparo::test {

namespace {

// The window is declared after the session it refers to, so it is destroyed first. Both sit behind
// unique_ptr, so moving a Member, as when the vector grows, leaves the referenced session at its
// address.
struct Member {
    std::string id;
    std::unique_ptr<GuiSession> session;
    std::unique_ptr<MainWindow> window;
};

// On a failed connection the window stays null, and that null is what callers test. The Connected
// state is reported by hand, after the window exists to show it.
Member open_member(const std::string& id) {
    Member m;
    m.id = id;
    m.session = connect_user(id);
    if (m.session) {
        m.window = std::make_unique<MainWindow>(*m.session);
        m.window->show();
        m.session->on_link_state(LinkStatus{LinkState::Connected, {}, {}});
    }
    return m;
}

// A group the window does not hold yet counts as zero lines, so this can be polled before the
// group has arrived.
size_t lines(const MainWindow& w, const QString& group) {
    const auto* held = w.group_lines(group);
    return held ? held->size() : 0;
}

} // namespace

bool group_conversation_shot(const QString& dir) {
    std::vector<Member> m;
    for (const char* prefix : {"maya", "jonas", "priya"}) {
        m.push_back(open_member(fresh_id(prefix)));
        if (!m.back().window) {
            return false;
        }
    }
    run_detached(m[0].session->create_group("Weekend Hike"), "create_group");
    // The group's id and invite token are read from window 0 below, so its entry has to be there
    // first.
    if (!wait_until([&] { return m[0].window->groups.size() == 1; })) {
        return false;
    }
    const QString group = m[0].window->groups[0].first;
    const std::string token = m[0].window->groups[0].second.invite_token.toStdString();
    m[0].window->_select_group(group);
    // Members join one at a time, and each join adds one line to window 0: it must show 1 line
    // after the first join and 2 after the second. The group is selected only after that wait.
    for (size_t i : {1u, 2u}) {
        run_detached(m[i].session->join_group(token), "join_group");
        wait_until([&] { return lines(*m[0].window, group) == i; });
        m[i].window->_select_group(group);
    }
    // Each pair's one-to-one session is started by one side.
    const std::pair<size_t, const char*> texts[] = {
        {0, "Trail is open again \U0001F389 Saturday 8:00 at the car park?"},
        {1, "Count me in. I'll bring the map and some snacks."},
        {2, "Same! Is the upper loop too long for a first-timer?"},
        {0, "It's 14 km, we can take the short cut at the lake."},
        {2, "Perfect \U0001F44D"},
    };
    // Counting starts from what window 0 really holds. With both joins noted that is 2, so the
    // five texts should bring it to 7.
    size_t expected = lines(*m[0].window, group);
    for (const auto& [from, text] : texts) {
        m[from].window->composer_input->setText(QString::fromUtf8(text));
        m[from].window->send_button->click();
        ++expected;
        // Waiting after each text keeps the senders in the listed order. Window 0 must match
        // exactly while window 1 may be two lines behind: after the first text, with 3 expected,
        // window 1 needs at least 1.
        if (!wait_until([&] {
                return lines(*m[0].window, group) == expected &&
                       lines(*m[1].window, group) + 2 >= expected;
            })) {
            std::cout << "FAILED: the group texts did not arrive" << std::endl;
            return false;
        }
    }
    Member late = open_member(fresh_id("sam"));
    if (!late.window) {
        return false;
    }
    // The join and the leave each add a line, 8 and then 9 if counting began at 2. Waiting between
    // them puts the join note above the leave note.
    run_detached(late.session->join_group(token), "join_group");
    wait_until([&] { return lines(*m[0].window, group) == expected + 1; });
    run_detached(late.session->leave_group(group.toStdString()), "leave_group");
    wait_until([&] { return lines(*m[0].window, group) == expected + 2; });
    for (auto* banner : m[0].window->notices->banners()) {
        banner->close_button()->click();
    }
    m[0].window->composer_input->setText(QStringLiteral("See you all on Saturday!"));
    // The condition never holds, so this is simply a 300 ms wait before the picture is taken.
    wait_until([] { return false; }, std::chrono::milliseconds(300));
    QApplication::processEvents();
    const QString path = dir + QStringLiteral("/group-conversation.png");
    const bool ok = m[0].window->grab().save(path);
    std::cout << (ok ? "wrote " : "FAILED to write ") << path.toStdString() << std::endl;
    return ok;
}

} // namespace vesparo::test
