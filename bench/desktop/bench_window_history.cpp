// vesparo-bench-window-history: the main window on a stored history.
//
// Prints the time from clicking a contact whose conversation holds 10 000
// stored texts until its newest texts are painted, and until its whole newest
// page is shown (the page becomes widgets a slice per pass of the event loop),
// median and worst of a few opens; and the process's resident memory (VmRSS)
// after start-up, with the main window, and with a 1 000-text conversation open. Runs on the
// offscreen platform unless QT_QPA_PLATFORM says otherwise. Usage: vesparo-bench-window-history
// [folder]
#include "conversation_view.h"
#include "history_store.h"
#include "main_window.h"
#include "session.h"
#include "sodium_wrapper.h"
#include "theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QListWidget>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace vesparo;
namespace fs = std::filesystem;

namespace {

constexpr int LONG_CONVERSATION = 10'000;
constexpr int SHORT_CONVERSATION = 1'000;
constexpr int OPENS = 9;
constexpr int BATCH = 500;
constexpr int PAINT_WAIT_MS = 5000;

void fill(HistoryStore& store, const std::string& peer, int count) {
    for (int start = 0; start < count; start += BATCH) {
        std::vector<HistoryEntry> batch;
        for (int i = start; i < std::min(count, start + BATCH); ++i) {
            HistoryEntry e;
            e.peer = peer;
            e.text = "text " + std::to_string(i) + " of a conversation that goes on for a while";
            e.time_ms = 1'700'000'000'000 + i * 1000LL;
            e.message_id = peer + "-" + std::to_string(i);
            if (i % 2) {
                e.direction = Direction::Out;
                e.state = StoredState::Sent;
            }
            batch.push_back(std::move(e));
        }
        store.append_all(batch);
    }
}

void click(MainWindow& window, const QString& peer) {
    for (int i = 0; i < window.friends_list->count(); ++i) {
        if (window.friends_list->item(i)->data(Qt::UserRole).toString() == peer) {
            emit window.friends_list->itemClicked(window.friends_list->item(i));
        }
    }
}

struct OpenTimes {
    double first_paint = 0; // ms until the newest texts are painted
    double whole_page = 0;  // ms until the whole newest page is widgets
};

// Opens `peer`, paints the conversation at once (as the next paint would), then
// runs the loop until the rest of the page is shown.
OpenTimes open_timed(MainWindow& window, const QString& peer) {
    QElapsedTimer clock;
    clock.start();
    click(window, peer);
    // No loop runs around this program's waits: the widgets of the last open
    // would otherwise stay until exec().
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    window.conversation_view->viewport()->repaint();
    OpenTimes times;
    times.first_paint = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    while (window.showing_history() && clock.elapsed() < PAINT_WAIT_MS) {
        QTimer tick;
        tick.start(1);
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    times.whole_page = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    return times;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long vm_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    app.setStyleSheet(theme::STYLESHEET);

    const fs::path dir = argc > 1 ? fs::path(argv[1])
                                  : fs::temp_directory_path() /
                                        ("vesparo-bench-window-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::printf("resident memory after start-up (libraries, no window): %.1f MB\n",
                static_cast<double>(vm_rss_kib()) / 1024.0);
    {
        HistoryStore store(dir / "history.db", random_bytes(32));
        fill(store, "long", LONG_CONVERSATION);
        fill(store, "short", SHORT_CONVERSATION);
        GuiSessionOptions options;
        options.data_dir = dir;
        options.relay_url = "wss://127.0.0.1:9";
        GuiSession session("me", false, options);
        MainWindow window(session, QStringLiteral("invite.test"));
        window.set_history(&store);
        window.resize(1000, 640);
        window.show();
        std::printf("resident memory with the window open, no conversation: %.1f MB\n",
                    static_cast<double>(vm_rss_kib()) / 1024.0);
        std::vector<double> first;
        std::vector<double> whole;
        for (int i = 0; i < OPENS; ++i) {
            open_timed(window, QStringLiteral("short"));
            const OpenTimes t = open_timed(window, QStringLiteral("long"));
            first.push_back(t.first_paint);
            whole.push_back(t.whole_page);
        }
        std::printf("open a conversation of %d stored texts: newest texts painted after "
                    "%.1f ms median, %.1f ms worst (target <= 100 ms); whole page of %zu "
                    "shown after %.1f ms median\n",
                    LONG_CONVERSATION, median(first), *std::max_element(first.begin(), first.end()),
                    MainWindow::HISTORY_PAGE, median(whole));

        open_timed(window, QStringLiteral("short"));
        std::printf("resident memory with the window and a %d-text conversation open: "
                    "%.1f MB (target <= 80 MB), %d bubbles held\n",
                    SHORT_CONVERSATION, static_cast<double>(vm_rss_kib()) / 1024.0,
                    window.conversation_view->count());
    }
    std::error_code ec;
    if (argc <= 1) {
        fs::remove_all(dir, ec);
    }
    return 0;
}
