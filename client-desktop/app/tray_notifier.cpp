// The fallback for a bus without a notification service: the tray icon's balloon.
#include "dbus_notifier.h"
#include "notifier.h"

#include <QApplication>
#include <QSystemTrayIcon>

#include <iostream>

namespace vesparo {
namespace {

class TrayNotifier : public Notifier {
public:
    TrayNotifier() {
        tray_.setIcon(QApplication::windowIcon());
        tray_.setToolTip(QStringLiteral("Vesparo"));
        connect(&tray_, &QSystemTrayIcon::messageClicked, this,
                [this] { emit activated(last_key_); });
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            tray_.show();
        }
    }

    void show(const QString& key, const QString& summary, const QString& body) override {
        if (!tray_.isVisible()) {
            return;
        }
        // The balloon has no ID of its own: a click opens the latest one shown.
        last_key_ = key;
        tray_.showMessage(summary, body);
    }

private:
    QSystemTrayIcon tray_;
    QString last_key_;
};

} // namespace

std::unique_ptr<Notifier> make_desktop_notifier() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (DbusNotifier::service_on(bus)) {
        return std::make_unique<DbusNotifier>(bus);
    }
    std::cout << "[notify] no notification service on the session bus; using the tray" << std::endl;
    return std::make_unique<TrayNotifier>();
}

} // namespace vesparo
