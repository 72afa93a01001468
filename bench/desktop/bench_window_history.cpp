// vesparo-bench-window-history: the main window on a stored history.
//
// Prints the time from clicking a contact whose conversation holds 10 000
// stored texts until its newest texts are painted, and until its whole newest
// page is shown (the page becomes widgets a slice per pass of the event loop),
// median and worst of a few opens; and the process's resident memory after
// start-up, after logging in (the vault's Argon2id with the program's own limits),
// with the main window, and with a 1 000-text conversation open, with the
// mappings that hold the most of it; then with a call window, which loads the
// call engine. Runs on the offscreen platform unless
// QT_QPA_PLATFORM says otherwise. Usage: vesparo-bench-window-history [folder]
#include "call_dialog.h"
#include "conversation_view.h"
#include "history_store.h"
#include "main_window.h"
#include "process_maps.h"
#include "session.h"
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
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace vesparo;
using vesparo::test::maps_file;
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

// One field of /proc/self/smaps_rollup ("Rss:", "Anonymous:"), in MB.
double rollup_mb(const std::string& field) {
    std::ifstream rollup("/proc/self/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
        if (line.rfind(field, 0) == 0) {
            return static_cast<double>(std::stol(line.substr(field.size()))) / 1024.0;
        }
    }
    return -1;
}

void print_memory(const char* when) {
    const double rss = rollup_mb("Rss:");
    const double anonymous = rollup_mb("Anonymous:");
    std::printf("resident memory %s: %.1f MB (%.1f MB heap and other anonymous, %.1f MB "
                "mapped files)\n",
                when, rss, anonymous, rss - anonymous);
}

// The mapped files holding the most resident memory, summed per file.
void print_largest_mappings(size_t count) {
    std::ifstream smaps("/proc/self/smaps");
    std::map<std::string, long> kib_by_file;
    std::string line;
    std::string file;
    while (std::getline(smaps, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first.find('-') != std::string::npos && first.back() != ':') {
            std::string skip;
            file.clear();
            for (int i = 0; i < 4; ++i) {
                words >> skip;
            }
            words >> file;
        } else if (first == "Rss:" && !file.empty() && file.front() == '/') {
            long kib = 0;
            words >> kib;
            kib_by_file[fs::path(file).filename().string()] += kib;
        }
    }
    std::vector<std::pair<long, std::string>> sorted;
    long total = 0;
    for (const auto& [name, kib] : kib_by_file) {
        sorted.emplace_back(kib, name);
        total += kib;
    }
    std::sort(sorted.rbegin(), sorted.rend());
    std::printf("  %zu mapped files, %.1f MB resident; largest:", sorted.size(),
                static_cast<double>(total) / 1024.0);
    for (size_t i = 0; i < std::min(count, sorted.size()); ++i) {
        std::printf(" %s %.1f MB;", sorted[i].second.c_str(),
                    static_cast<double>(sorted[i].first) / 1024.0);
    }
    std::printf("\n");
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
    print_memory("after start-up (libraries, no window)");
    print_largest_mappings(6);
    GuiSessionOptions options;
    options.data_dir = dir;
    options.relay_url = "wss://127.0.0.1:9";
    const std::string passphrase = "bench passphrase";
    {
        GuiSession first("me", false, options);
        first.setup_new_identity(passphrase);
        fill(*first.history(), "long", LONG_CONVERSATION);
        fill(*first.history(), "short", SHORT_CONVERSATION);
    }
    {
        // The log-in of a later start: the vault opens with Argon2id.
        GuiSession session("me", false, options);
        session.unlock_existing_identity(passphrase);
        print_memory("after logging in");
        MainWindow window(session, QStringLiteral("invite.test"));
        window.resize(1000, 640);
        window.show();
        QCoreApplication::processEvents();
        print_memory("with the window open, no conversation");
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
        const std::string when = "with the window and a " + std::to_string(SHORT_CONVERSATION) +
                                 "-text conversation open (target <= 80 MB), " +
                                 std::to_string(window.conversation_view->count()) +
                                 " bubbles held";
        print_memory(when.c_str());
        print_largest_mappings(10);

        // The first call window loads the call engine and its media libraries.
        const bool gstreamer_before = maps_file("libgstreamer-1.0");
        CallDialog call(session, QStringLiteral("short"));
        print_memory("with a call window open too (call engine loaded)");
        std::printf("  GStreamer mapped before the call window: %s; after: %s\n",
                    gstreamer_before ? "yes" : "no", maps_file("libgstreamer-1.0") ? "yes" : "no");
    }
    std::error_code ec;
    if (argc <= 1) {
        fs::remove_all(dir, ec);
    }
    return 0;
}
