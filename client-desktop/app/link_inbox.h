#pragma once
// Where invite links wait until there is a main window: those of the command
// line and those later starts hand over while the user signs in.
#include <QObject>
#include <QPointer>
#include <QStringList>

namespace vesparo {

class MainWindow;
class SingleInstance;

class LinkInbox : public QObject {
public:
    // Links the instance receives from now on come here too.
    LinkInbox(SingleInstance& instance, QStringList links);

    // Hands over what waits, then every later link as it comes.
    void attach(MainWindow& window);
    int waiting() const { return int(waiting_.size()); }

private:
    void take(const QString& link);

    QPointer<MainWindow> window_;
    QStringList waiting_;
};

} // namespace vesparo
