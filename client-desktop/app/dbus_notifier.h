#pragma once
#include "notifier.h"

#include <QDBusConnection>
#include <QDBusPendingCallWatcher>

#include <cstdint>
#include <deque>
#include <utility>

namespace vesparo {

// org.freedesktop.Notifications on a session bus: Notify with a "default"
// action, and ActionInvoked back as activated(key).
class DbusNotifier : public Notifier {
    Q_OBJECT
public:
    explicit DbusNotifier(QDBusConnection bus);

    // Whether the bus runs (or can start) a notification service.
    static bool service_on(const QDBusConnection& bus);

    void show(const QString& key, const QString& summary, const QString& body) override;

private slots:
    void on_action(uint id, const QString& action);
    void on_closed(uint id, uint reason);

private:
    void remember(uint id, const QString& key);

    QDBusConnection bus_;
    // Notifications still open, oldest first (bounded).
    std::deque<std::pair<uint, QString>> open_;
};

} // namespace vesparo
