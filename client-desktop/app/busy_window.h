#pragma once
#include <QWidget>

namespace vesparo {

// A small frameless note ("Unlocking your vault…") shown while the memory-hard
// key derivations hold the GUI thread and no other window is visible.
class BusyWindow : public QWidget {
    Q_OBJECT
public:
    explicit BusyWindow(const QString& text);

    // Shows the window and paints it before the caller blocks the thread.
    void show_now();
};

// Shows a BusyWindow for the lifetime of the guard.
class BusyGuard {
public:
    explicit BusyGuard(const QString& text);
    ~BusyGuard();
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

private:
    BusyWindow* window_;
};

} // namespace vesparo
