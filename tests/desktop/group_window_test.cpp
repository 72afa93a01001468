// Group conversations in three main windows on the real relay: each member's
// texts reach the other two under the group and the sender, in order; joins
// and leaves show as notes; a member who left gets nothing after leaving.
#include "desktop_harness.h"
#include "detached.h"
#include "main_window.h"
#include "message_bubble.h"
#include "session.h"
#include "system_note.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <array>

namespace vesparo::test {
namespace {

// Each window is built with this host. The test itself joins with the bare token and follows no
// link.
const QString INVITE_HOST = QStringLiteral("https://invite.test");

// One user with a connected session and the window on it. The window is built on *session, so
// session is declared first: members are destroyed in reverse order and the window goes before
// what it uses. Both live on the heap, so their addresses stay the same when a Member is returned
// or moved into the array.
struct Member {
    std::string id;
    std::unique_ptr<GuiSession> session;
    std::unique_ptr<MainWindow> window;
    QString name() const { return QString::fromStdString(id); }
};

// When the connection fails, the Member comes back with a null window instead of ending the test,
// because a function that returns a value can't use ASSERT. The test checks each window before it
// uses any.
Member open_member(const std::string& prefix) {
    Member m;
    m.id = fresh_id(prefix);
    m.session = connect_user(m.id);
    if (m.session) {
        m.window = std::make_unique<MainWindow>(*m.session, INVITE_HOST);
        m.window->show();
        // connect_user finished before the window existed, so the window missed that change of
        // state and is told of it by hand.
        m.session->on_link_state(LinkStatus{LinkState::Connected, {}, {}});
    }
    return m;
}

// What a group line shows, as "sender: text" or "(note)".
QStringList lines_of(const MainWindow& w, const QString& group) {
    QStringList out;
    // A null pointer means the window holds no such group. It gives the same empty list as a group
    // without lines, so a test that must tell the two apart asks group_lines itself.
    if (const auto* lines = w.group_lines(group)) {
        for (const auto& line : *lines) {
            out << (line.note ? QStringLiteral("(") + line.text + QStringLiteral(")")
                              : line.sender + QStringLiteral(": ") + line.text);
        }
    }
    return out;
}

// The same, read from the widgets of the open conversation.
QStringList shown_lines(const MainWindow& w) {
    QStringList out;
    // The last layout item is left out. An item without a widget casts to neither type and adds
    // nothing.
    for (int i = 0; i + 1 < w.messages_layout->count(); ++i) {
        QWidget* widget = w.messages_layout->itemAt(i)->widget();
        if (auto* bubble = qobject_cast<MessageBubble*>(widget)) {
            out << bubble->sender() + QStringLiteral(": ") + bubble->text();
        } else if (auto* note = qobject_cast<SystemNote*>(widget)) {
            // A note without a label reads as "()", so it fails a comparison instead of crashing
            // the test.
            const auto labels = note->findChildren<QLabel*>();
            out << QStringLiteral("(") + (labels.isEmpty() ? QString() : labels[0]->text()) +
                       QStringLiteral(")");
        }
    }
    return out;
}

// Emits the list's own click signal, so the window's handler runs before this returns. A group
// that is not listed is passed over silently, which is why the first call is followed by a check
// of active_group.
void open_group(Member& m, const QString& group) {
    for (int i = 0; i < m.window->groups_list->count(); ++i) {
        QListWidgetItem* item = m.window->groups_list->item(i);
        if (item->data(Qt::UserRole).toString() == group) {
            emit m.window->groups_list->itemClicked(item);
        }
    }
}

TEST(GroupWindow, TextsJoinsAndLeavesReachEveryMemberInOrder) {
    std::array<Member, 3> m{open_member("gw-ann"), open_member("gw-ben"), open_member("gw-cy")};
    for (const Member& each : m) {
        ASSERT_TRUE(each.window);
    }
    run_detached(m[0].session->create_group("Trio"), "create_group");
    // create_group runs detached and the group arrives through the event loop. groups[0] may be
    // read only after this wait.
    ASSERT_TRUE(wait_until([&] { return m[0].window->groups.size() == 1; }));
    const QString group = m[0].window->groups[0].first;
    const std::string token = m[0].window->groups[0].second.invite_token.toStdString();
    open_group(m[0], group);
    ASSERT_EQ(m[0].window->active_group, group);
    EXPECT_EQ(m[0].window->peer_name_lbl->text(), QStringLiteral("# Trio"));
    EXPECT_EQ(m[0].window->peer_sub_lbl->text(), QStringLiteral("1 member"));

    QStringList expected;
    // Members join one at a time, and Ann's window must show each note before the next join
    // starts. That fixes the order: one note after the first round, Ben's and then Cy's after the
    // second.
    for (int joiner : {1, 2}) {
        run_detached(m[joiner].session->join_group(token), "join_group");
        ASSERT_TRUE(wait_until([&] { return m[joiner].window->find_group(group) != nullptr; }));
        expected << QStringLiteral("(") + m[joiner].name() + QStringLiteral(" joined the group)");
        ASSERT_TRUE(wait_until([&] { return lines_of(*m[0].window, group) == expected; }))
            << lines_of(*m[0].window, group).join(QStringLiteral(" | ")).toStdString();
    }
    // Ann has had the group open since it read "1 member", so the header follows the joins without
    // being opened again.
    EXPECT_EQ(m[0].window->peer_sub_lbl->text(), QStringLiteral("3 members"));
    // Ben saw Cy join; Cy joined last and sees no note.
    ASSERT_TRUE(wait_until([&] {
        return lines_of(*m[1].window, group) == QStringList{expected[1]};
    })) << lines_of(*m[1].window, group).join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(lines_of(*m[2].window, group).isEmpty());
    // shown_lines reads the conversation on screen, so each window must have the group open before
    // the first text.
    for (Member& each : m) {
        open_group(each, group);
    }

    // Each pair's one-to-one session is started by one side: Ann first, then Ben to Cy.
    struct Case {
        int from;
        const char* text;
    };
    // Each member sends twice. The fifth text is one emoji, four bytes in UTF-8 and two QChar
    // units, so a conversion that damages such characters shows up here.
    const Case cases[] = {
        {0, "Welcome, both of you"}, {1, "Thanks, Ann!"}, {2, "Hi from Cy"},
        {0, "Agenda at six"},        {1, "\U0001F44D"},   {2, "See you there"},
    };
    // The windows start from different histories: Ann has two join notes, Ben one and Cy none.
    // After the first text they hold three, two and one lines.
    std::array<QStringList, 3> seen{lines_of(*m[0].window, group), lines_of(*m[1].window, group),
                                    lines_of(*m[2].window, group)};
    for (const Case& c : cases) {
        const QString line = m[c.from].name() + QStringLiteral(": ") + QString::fromUtf8(c.text);
        m[c.from].window->composer_input->setText(QString::fromUtf8(c.text));
        m[c.from].window->send_button->click();
        EXPECT_TRUE(m[c.from].window->composer_input->text().isEmpty());
        // The sender's own window is checked too. Comparing whole lists catches a lost, doubled or
        // misplaced line, and waiting for all three windows before the next text keeps the
        // expected order fixed.
        for (size_t i = 0; i < m.size(); ++i) {
            seen[i] << line;
            ASSERT_TRUE(wait_until([&] { return lines_of(*m[i].window, group) == seen[i]; }))
                << m[i].id << " has " << lines_of(*m[i].window, group).join(" | ").toStdString();
            // The lines the window keeps and the widgets it draws are separate, so both are
            // compared.
            EXPECT_EQ(shown_lines(*m[i].window), seen[i]) << m[i].id;
        }
    }
    // Own texts stand on the right, the others' on the left behind an avatar.
    for (const Member& each : m) {
        for (int i = 0; i + 1 < each.window->messages_layout->count(); ++i) {
            auto* bubble =
                qobject_cast<MessageBubble*>(each.window->messages_layout->itemAt(i)->widget());
            if (bubble) {
                EXPECT_EQ(bubble->mine(), bubble->sender() == each.name());
                EXPECT_EQ(bubble->avatar_label() != nullptr, !bubble->mine());
                if (!bubble->mine()) {
                    ASSERT_NE(bubble->name_label(), nullptr);
                    EXPECT_EQ(bubble->name_label()->text(), bubble->sender());
                }
            }
        }
    }

    run_detached(m[2].session->leave_group(group.toStdString()), "leave_group");
    ASSERT_TRUE(wait_until([&] { return m[2].window->find_group(group) == nullptr; }));
    EXPECT_FALSE(m[2].window->active_group.has_value());
    const QString left = QStringLiteral("(") + m[2].name() + QStringLiteral(" left the group)");
    for (int i : {0, 1}) {
        seen[i] << left;
        ASSERT_TRUE(wait_until([&] { return lines_of(*m[i].window, group) == seen[i]; }))
            << lines_of(*m[i].window, group).join(" | ").toStdString();
    }
    EXPECT_EQ(m[0].window->peer_sub_lbl->text(), QStringLiteral("2 members"));
    // Counts the send_message frames from Ann that the proxy recorded with Cy as recipient. An
    // envelope without a recipient_id counts as no match.
    const auto copies_to_cy = [&] {
        size_t n = 0;
        for (const Json& frame : desktop_env().proxy->frames_of(m[0].id, "send_message")) {
            n += frame.at("envelope").value("recipient_id", std::string()) == m[2].id ? 1 : 0;
        }
        return n;
    };
    const size_t before = copies_to_cy();
    // Ann has sent two texts, so at least two copies went to Cy. Without this check, a counter
    // that matched nothing would make the later comparison hold as 0 == 0.
    EXPECT_GE(before, 2u);
    m[0].window->composer_input->setText(QStringLiteral("Just us now"));
    m[0].window->send_button->click();
    seen[1] << m[0].name() + QStringLiteral(": Just us now");
    ASSERT_TRUE(wait_until([&] { return lines_of(*m[1].window, group) == seen[1]; }));
    // No copy goes to the member who left.
    settle(300ms);
    EXPECT_EQ(copies_to_cy(), before);
    // Null, not an empty list: the window has dropped the group's lines together with the group.
    EXPECT_EQ(m[2].window->group_lines(group), nullptr);
    EXPECT_TRUE(m[2].window->groups_list->count() == 0);
    for (Member& each : m) {
        each.window.reset();
        each.session.reset();
    }
}

} // namespace
} // namespace vesparo::test
