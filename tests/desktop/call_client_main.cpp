// One desktop client of the two-process call test: the real main window, session
// and call window, driven by their buttons. It signs in anonymously on the relay
// given, then as the caller selects the peer, presses the voice-call button and
// "Start Call"; as the callee it waits for the incoming call window and presses
// "Accept". Lines on standard output starting with "@@" report what the windows
// show; lines on standard input are commands ("hangup", "camera-off", "camera-on",
// "screenshot PATH", "quit").
//
//   vesparo-test-call-client caller|callee USER PEER RELAY_URL PATTERN
//
// PATTERN is the lavfi video source this client sends as its camera, or a device
// path ("/dev/...") opened as a V4L2 camera. "@@ longest stall N ms" reports the
// event loop's longest stall from pressing the button to the call's end.
#include "anonymous_connect.h"
#include "call_dialog.h"
#include "call_manager.h"
#include "connect_sequence.h"
#include "main_window.h"
#include "session.h"
#include "stall_probe.h"
#include "stall_trace.h"
#include "theme.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QToolButton>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <set>
#include <string>

using namespace vesparo;

namespace {

const char* const TONE = "sine=frequency=440:sample_rate=48000";

void report(const std::string& line) {
    std::cout << "@@ " << line << std::endl;
}

QPushButton* button_with_text(QWidget* root, const QString& text) {
    for (auto* button : root->findChildren<QPushButton*>()) {
        if (button->text() == text) {
            return button;
        }
    }
    return nullptr;
}

// Whether a frame is (nearly) black: its mean brightness on a small copy.
bool dark(const QPixmap& pixmap) {
    const QImage small = pixmap.toImage().scaled(16, 16).convertToFormat(QImage::Format_RGB888);
    long sum = 0;
    for (int y = 0; y < small.height(); ++y) {
        for (int x = 0; x < small.width(); ++x) {
            sum += qGray(small.pixel(x, y));
        }
    }
    return sum / (small.width() * small.height()) < 24;
}

// Watches one call window and reports status changes, the video label and frames.
struct DialogWatch {
    CallDialog* dialog = nullptr;
    QString last_status;
    bool was_visible = true;
    test::StallProbe stalls;
    bool was_busy = false;
    std::set<qint64> frames;
    int reported_frames = 0;
    // "video dark" / "video lit" when the peer's picture turns black or back.
    std::optional<bool> was_dark;

    void poll() {
        if (!dialog) {
            return;
        }
        if (dialog->status_label->text() != last_status) {
            last_status = dialog->status_label->text();
            report("status " + last_status.toStdString());
        }
        // From the button to the end of the call's teardown.
        const bool busy = dialog->call_manager->busy();
        was_busy = was_busy || busy;
        if (stalls.running() && was_busy && !busy) {
            stalls.stop();
            test::StallTrace::mark("stop");
            report("longest stall " + std::to_string(stalls.longest_ms()) + " ms");
        }
        const QPixmap pixmap = dialog->video_label->pixmap();
        if (!pixmap.isNull() && frames.count(pixmap.cacheKey()) == 0) {
            const bool now_dark = dark(pixmap);
            if (was_dark != now_dark) {
                was_dark = now_dark;
                report(now_dark ? "video dark" : "video lit");
            }
        }
        if (!pixmap.isNull() && frames.insert(pixmap.cacheKey()).second &&
            int(frames.size()) >= reported_frames + 10) {
            reported_frames = int(frames.size());
            report("frames " + std::to_string(reported_frames) + " " +
                   std::to_string(pixmap.width()) + "x" + std::to_string(pixmap.height()) +
                   (dialog->video_label->isVisible() ? " visible" : " hidden"));
        }
        if (was_visible && !dialog->isVisible()) {
            report("closed");
        }
        was_visible = dialog->isVisible();
    }
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    app.setStyleSheet(theme::STYLESHEET);
    app.setQuitOnLastWindowClosed(false);
    test::StallTrace::start_if_asked();
    if (argc != 6) {
        std::cerr << "usage: vesparo-test-call-client caller|callee USER PEER RELAY_URL PATTERN"
                  << std::endl;
        return 2;
    }
    const std::string role = argv[1];
    const std::string user = argv[2];
    const QString peer = QString::fromLocal8Bit(argv[3]);
    const std::string relay_url = argv[4];
    const std::string pattern = argv[5];

    // libnice leaves loopback out; the test network has nothing else.
    PeerConnection::set_extra_local_address_for_testing("127.0.0.1");
    const bool camera_device = pattern.rfind("/dev/", 0) == 0;
    CallDialog::set_capture_override_for_testing(CallDialog::CaptureOverride{
        "lavfi", std::vector<std::string>{TONE}, std::vector<std::string>{pattern},
        camera_device ? std::optional<std::string>("v4l2") : std::nullopt});

    ConnectOutcome outcome = vesparo::test::connect_anonymously(user, relay_url);
    if (!outcome.session) {
        report("connect-failed");
        return 1;
    }
    auto window = std::make_unique<MainWindow>(*outcome.session);
    window->show();
    report("ready");

    DialogWatch watch;
    bool pressed = false;
    QTimer poll;
    poll.setInterval(30);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!watch.dialog && !window->_open_call_dialogs.empty()) {
            watch.dialog = window->_open_call_dialogs.front();
            report("window " + watch.dialog->windowTitle().toStdString());
        }
        if (watch.dialog && !pressed && watch.dialog->devices_ready()) {
            pressed = true;
            watch.dialog->camera_combo->setCurrentIndex(1);
            const QString action =
                role == "caller" ? QStringLiteral("Start Call") : QStringLiteral("Accept");
            if (QPushButton* button = button_with_text(watch.dialog, action)) {
                watch.poll();
                watch.stalls.start();
                test::StallTrace::mark("start");
                button->click();
            } else {
                report("no-button " + action.toStdString());
            }
        }
        watch.poll();
    });
    poll.start();

    if (role == "caller") {
        window->_select_peer(peer);
        if (QPushButton* call = button_with_text(window.get(), QStringLiteral("\U0001F4DE"))) {
            call->click();
        } else {
            report("no-call-button");
        }
    }

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[512];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            QCoreApplication::exit(0);
            return;
        }
        pending.append(buffer, std::size_t(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const std::string command = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if ((command == "camera-off" || command == "camera-on") && watch.dialog) {
                watch.dialog->camera_off_button->setChecked(command == "camera-off");
                report(command);
            } else if (command == "hangup" && watch.dialog) {
                button_with_text(watch.dialog, QStringLiteral("Hang Up / Close"))->click();
            } else if (command.rfind("screenshot ", 0) == 0 && watch.dialog) {
                const bool ok =
                    watch.dialog->grab().save(QString::fromStdString(command.substr(11)));
                report(ok ? "saved" : "save-failed");
            } else if (command == "quit") {
                QCoreApplication::exit(0);
            }
        }
    });
    // Bounded: a client nobody tells to quit still ends.
    QTimer::singleShot(120000, &app, [] { QCoreApplication::exit(3); });
    const int rc = app.exec();
    poll.stop();
    window.reset();
    outcome.session.reset();
    return rc;
}
