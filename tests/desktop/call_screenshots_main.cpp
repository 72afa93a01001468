// Screenshots of both call windows during a call between two desktop client
// processes on a throwaway relay. Needs a display and the call test network:
// scripts/screenshots.sh runs it through scripts/call-test-env.sh under Xvfb.
#include "call_pair.h"
#include "desktop_harness.h"

#include <QApplication>
#include <QDir>

#include <iostream>

using namespace vesparo::test;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString dir =
        QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots"))
            .absolutePath();
    QDir().mkpath(dir);
    int rc = 1;
    try {
        const CallPairResult r = run_call_pair(desktop_env().proxy->url(), "alice", "bob", dir);
        if (r.failed_step.empty()) {
            for (const char* name : {"call-caller.png", "call-callee.png"}) {
                std::cout << "wrote " << (dir + "/" + name).toStdString() << std::endl;
            }
            rc = 0;
        } else {
            std::cerr << "call screenshots failed at: " << r.failed_step << "\n"
                      << r.caller_console << r.callee_console << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "call screenshots failed: " << e.what() << std::endl;
    }
    delete_desktop_env();
    return rc;
}
