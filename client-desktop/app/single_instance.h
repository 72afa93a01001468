#pragma once
// One running client per user: the first one listens on a local socket in the
// user's runtime folder; a later start with links hands them over there and
// ends. The socket is the user's alone (folder 0700, socket owner-only), and
// what arrives on it is bounded: line length, lines per connection, open
// connections, and the time a connection may stay.
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>

class QLocalServer;
class QLocalSocket;

namespace vesparo {

// One line is one link; invite links are far shorter.
inline constexpr qint64 MAX_INSTANCE_LINE_BYTES = 2048;
// Links one hand-over may carry (a desktop passes one at a time).
inline constexpr int MAX_INSTANCE_LINES = 8;
// Hand-overs served at once; more wait for the listener's backlog.
inline constexpr int MAX_INSTANCE_CONNECTIONS = 4;
// A connection that has not finished by then is closed.
inline constexpr std::chrono::milliseconds INSTANCE_CONNECTION_TIMEOUT{3000};
// How long a later start waits for the running client to take its links.
inline constexpr std::chrono::milliseconds HAND_OVER_TIMEOUT{3000};

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `socket_path` empty: "vesparo-instance" in the user's runtime folder.
    explicit SingleInstance(QString socket_path = QString(), QObject* parent = nullptr);
    ~SingleInstance() override;

    static QString default_socket_path();
    const QString& socket_path() const { return path_; }

    // Sends the links to the running client; true once it confirmed taking
    // them, false when none runs (or it did not answer in time).
    bool hand_over(const QStringList& links,
                   std::chrono::milliseconds timeout = HAND_OVER_TIMEOUT) const;
    // Becomes the running client. A socket file left by one that ended is
    // replaced; false when another one is listening or the folder is unsafe.
    bool listen();
    bool listening() const;

signals:
    // A link from a later start, as sent (the receiver checks what it is).
    void link_received(const QString& link);

private:
    void on_new_connection();
    void on_ready_read(QLocalSocket* socket);

    QString path_;
    QLocalServer* server_ = nullptr;
    int open_ = 0;
};

} // namespace vesparo
