#pragma once
#include <QObject>
#include <QString>

#include <memory>

namespace vesparo {

// Desktop notifications about incoming texts. `key` names what a click should
// open (a conversation's peer).
class Notifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void show(const QString& key, const QString& summary, const QString& body) = 0;

signals:
    // The user clicked the notification for `key`.
    void activated(const QString& key);
};

// The freedesktop notification service on the session bus when it has one,
// otherwise a balloon of the system tray icon (nothing at all without a tray).
std::unique_ptr<Notifier> make_desktop_notifier();

} // namespace vesparo
