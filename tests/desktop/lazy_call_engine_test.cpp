// The desktop client maps the call engine and its media libraries only when a
// call window opens. This program links the windows but not the engine, as the
// client does; it runs its own QApplication (gui_test_main links the engine).
#include "call_dialog.h"
#include "main_window.h"
#include "process_maps.h"
#include "session.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace vesparo::test {
namespace {

TEST(LazyCallEngine, MediaLibrariesLoadWithTheFirstCallWindow) {
    GuiSessionOptions options;
    options.relay_url = "wss://127.0.0.1:9"; // never connected
    GuiSession session("lazy", true, options);
    MainWindow window(session, QStringLiteral("invite.test"));
    window.show();
    for (const char* library : {"libvesparo_calling", "libgstreamer-1.0", "libavcodec",
                                "libvesparo_camera_scan", "libopencv_core"}) {
        EXPECT_FALSE(maps_file(library)) << library;
    }

    window._select_peer(QStringLiteral("bob"));
    window._open_call();
    ASSERT_EQ(window._open_call_dialogs.size(), 1u);
    EXPECT_EQ(window._open_call_dialogs[0]->peer_id, QStringLiteral("bob"));
    for (const char* library : {"libvesparo_calling", "libgstreamer-1.0", "libavcodec"}) {
        EXPECT_TRUE(maps_file(library)) << library;
    }
    window._open_call_dialogs[0]->close();
}

} // namespace
} // namespace vesparo::test

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
