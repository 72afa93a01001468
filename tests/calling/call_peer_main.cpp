// The answering side of a two-process call test: reads one offer payload line
// on standard input, answers it with lavfi media, and reports on standard output
// in lines starting with "@@": the answer payload, states, video frames and the end.
#include "call_manager.h"

#include <QCoreApplication>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <cstdio>
#include <iostream>
#include <string>

using namespace vesparo;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    PeerConnection::set_extra_local_address_for_testing("127.0.0.1");
    std::string offer;
    if (!std::getline(std::cin, offer))
        return 2;
    int frames = 0;
    CallManager manager(
        [](std::string kind, std::string, std::string payload) -> QCoro::Task<> {
            std::printf("@@ %s %s\n", kind.c_str(), payload.c_str());
            std::fflush(stdout);
            co_return;
        },
        nullptr,
        [&] {
            std::printf("@@ ended\n");
            std::fflush(stdout);
            QCoreApplication::exit(0);
        },
        [](const std::string& state) {
            std::printf("@@ state %s\n", state.c_str());
            std::fflush(stdout);
        },
        [&](const RgbImage& image) {
            if (++frames % 10 == 0) {
                std::printf("@@ video %d %dx%d\n", frames, image.width, image.height);
                std::fflush(stdout);
            }
        });
    manager.set_capture_input_format("lavfi");
    spawn_call_task(manager.handle_offer("alice", offer, std::string("anullsrc=r=48000:cl=mono"),
                                         std::string("testsrc=size=160x120:rate=30"), std::nullopt),
                    "handle_offer");
    // Bounded: a peer that never connects or never ends still exits.
    QTimer::singleShot(60000, &app, [] { QCoreApplication::exit(3); });
    return app.exec();
}
