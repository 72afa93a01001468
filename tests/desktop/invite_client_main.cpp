// A desktop client started by the invite link tests: the real single-instance
// gate, link inbox and main window of the program, signed in anonymously on
// the relay given (the program's own sign-in needs a person at the dialog).
//
//   vesparo-test-invite-client USER RELAY_URL INVITE_HOST [LINK...]
//
// As the program does, it first hands its links to a running client and ends
// ("@@ handed-over"). Otherwise it listens, signs in and opens the window
// ("@@ ready"); "@@ group NAME" reports each group the window comes to list.
#include "anonymous_connect.h"
#include "connect_sequence.h"
#include "link_inbox.h"
#include "main_window.h"
#include "session.h"
#include "single_instance.h"
#include "theme.h"

#include <QApplication>
#include <QTimer>

#include <iostream>
#include <set>

using namespace vesparo;

namespace {

void report(const std::string& line) {
    std::cout << "@@ " << line << std::endl;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    app.setStyleSheet(theme::STYLESHEET);
    app.setQuitOnLastWindowClosed(false);
    if (argc < 4) {
        std::cerr << "usage: vesparo-test-invite-client USER RELAY_URL INVITE_HOST [LINK...]"
                  << std::endl;
        return 2;
    }
    const std::string user = argv[1];
    const std::string relay_url = argv[2];
    const QString invite_host = QString::fromLocal8Bit(argv[3]);
    QStringList links;
    for (int i = 4; i < argc; ++i) {
        links << QString::fromLocal8Bit(argv[i]);
    }

    SingleInstance instance;
    if (!links.isEmpty() && instance.hand_over(links)) {
        report("handed-over");
        return 0;
    }
    report(instance.listen() ? "listening" : "not-listening");
    LinkInbox inbox(instance, links);

    ConnectOutcome outcome = vesparo::test::connect_anonymously(user, relay_url);
    if (!outcome.session) {
        report("connect-failed");
        return 1;
    }
    MainWindow window(*outcome.session, invite_host);
    window.show();
    inbox.attach(window);
    report("ready");

    std::set<QString> seen;
    QTimer poll;
    poll.setInterval(30);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (const auto& [id, group] : window.groups) {
            if (seen.insert(id).second) {
                report("group " + group.name.toStdString());
            }
        }
    });
    poll.start();
    return app.exec();
}
