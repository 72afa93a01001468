#pragma once
#include <QWidget>

class QLabel;
class QProgressBar;

namespace vesparo {

// A small frameless note ("Unlocking your vault…") shown while the memory-hard
// key derivations run and no other window is visible.
class BusyWindow : public QWidget {
    Q_OBJECT
public:
    explicit BusyWindow(const QString& text);

    // Shows the window and paints it at once.
    void show_now();
    // "1 of 2 keys ready" under the text, with a moving bar until all are.
    void set_progress(size_t finished, size_t total);

private:
    QLabel* progress_label_;
    QProgressBar* bar_;
};

// Shows a BusyWindow for the lifetime of the guard.
class BusyGuard {
public:
    explicit BusyGuard(const QString& text);
    ~BusyGuard();
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

    BusyWindow& window() { return *window_; }

private:
    BusyWindow* window_;
};

} // namespace vesparo
