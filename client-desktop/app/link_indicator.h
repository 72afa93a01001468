#pragma once
#include <QFrame>
#include <QString>

#include "link_state.h"

class QLabel;
class QPushButton;

namespace vesparo {

// What the strip says for a link state: "Connected", "Connecting…",
// "Reconnecting in N s" (N rounded up) or "Offline: <reason>".
QString link_text(const LinkStatus& status);

// The always-visible strip at the top of the main window that shows the state
// of the link to the relay, with "Retry now" while a reconnect waits.
class LinkIndicator : public QFrame {
    Q_OBJECT
public:
    explicit LinkIndicator(QWidget* parent = nullptr);

    void set_status(const LinkStatus& status);
    const LinkStatus& status() const { return status_; }

    QLabel* text_label() const { return text_; }
    QPushButton* retry_button() const { return retry_; }

signals:
    void retry_requested();

private:
    LinkStatus status_;
    QLabel* dot_;
    QLabel* text_;
    QPushButton* retry_;
};

} // namespace vesparo
