/*
 * Shows desktop notifications over D-Bus and turns a click on one into activated with the key
 * given to show. The Notify call does not block; when its reply brings the server's id, remember
 * pairs that id with the key, and on_action looks it up on a click. A pair goes when the
 * notification closes or newer ones push it out. Replies and signals need a running event loop.
 */
#include "dbus_notifier.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingReply>
#include <QVariantMap>

#include <algorithm>

namespace vesparo {
namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
const QString INTERFACE = QStringLiteral("org.freedesktop.Notifications");
const QString DEFAULT_ACTION = QStringLiteral("default");
// Notifications whose click still opens a conversation; older ones are forgotten.
constexpr size_t MAX_OPEN = 64;

} // namespace

DbusNotifier::DbusNotifier(QDBusConnection bus) : bus_(std::move(bus)) {
    // Slots are named by signature strings here, so renaming one or changing its parameters breaks
    // the connection at run time, not when compiling.
    bus_.connect(SERVICE, PATH, INTERFACE, QStringLiteral("ActionInvoked"), this,
                 SLOT(on_action(uint, QString)));
    bus_.connect(SERVICE, PATH, INTERFACE, QStringLiteral("NotificationClosed"), this,
                 SLOT(on_closed(uint, uint)));
}

bool DbusNotifier::service_on(const QDBusConnection& bus) {
    if (!bus.isConnected() || !bus.interface()) {
        return false;
    }
    const QDBusConnectionInterface* names = bus.interface();
    if (names->isServiceRegistered(SERVICE).value()) {
        return true;
    }
    const QDBusReply<QStringList> startable = names->activatableServiceNames();
    return startable.isValid() && startable.value().contains(SERVICE);
}

void DbusNotifier::show(const QString& key, const QString& summary, const QString& body) {
    // The arguments go by position and type, hence the explicit uint and int: 0 replaces no
    // earlier notification, -1 leaves the display time to the server, and the actions alternate
    // key and label.
    QDBusMessage call =
        QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, QStringLiteral("Notify"));
    // Servers may read the body as markup: names and texts are shown as typed.
    call << QStringLiteral("Vesparo") << uint(0) << QString() << summary.toHtmlEscaped()
         << body.toHtmlEscaped() << QStringList{DEFAULT_ACTION, QStringLiteral("Open")}
         << QVariantMap{} << int(-1);
    // Asynchronous: a slow notification server must not hold up the window.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, key](QDBusPendingCallWatcher* done) {
                const QDBusPendingReply<uint> reply = *done;
                // A failed call has no id to remember and is dropped without a message.
                if (reply.isValid()) {
                    remember(reply.value(), key);
                }
                done->deleteLater();
            });
}

void DbusNotifier::remember(uint id, const QString& key) {
    open_.emplace_back(id, key);
    // The 65th pair pushes out the oldest, whose later click then finds no key and is ignored.
    while (open_.size() > MAX_OPEN) {
        open_.pop_front();
    }
}

void DbusNotifier::on_action(uint id, const QString& action) {
    if (action != DEFAULT_ACTION) {
        return;
    }
    auto it =
        std::find_if(open_.begin(), open_.end(), [id](const auto& p) { return p.first == id; });
    if (it != open_.end()) {
        emit activated(it->second);
    }
}

void DbusNotifier::on_closed(uint id, uint /*reason*/) {
    std::erase_if(open_, [id](const auto& p) { return p.first == id; });
}

} // namespace vesparo
