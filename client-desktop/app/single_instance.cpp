#include "single_instance.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <unistd.h>

#include <iostream>

namespace vesparo {
namespace {

const QByteArray OK_REPLY = QByteArrayLiteral("ok\n");
const QByteArray REFUSED_REPLY = QByteArrayLiteral("refused\n");
// Lines read so far, kept on the socket while it is open.
const char* const LINES_PROPERTY = "vesparo_lines";

// Only the user may reach what lies in the folder.
bool private_folder(const QString& folder) {
    const QFileInfo info(folder);
    const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    return info.isDir() && info.ownerId() == ::getuid() && !(info.permissions() & others);
}

void finish(QLocalSocket* socket, const QByteArray& reply) {
    socket->write(reply);
    socket->flush();
    socket->disconnectFromServer();
}

} // namespace

SingleInstance::SingleInstance(QString socket_path, QObject* parent)
    : QObject(parent), path_(socket_path.isEmpty() ? default_socket_path() : socket_path) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::default_socket_path() {
    // Qt makes the runtime folder owner-only (and says so) when it is not.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return QDir(folder).filePath(QStringLiteral("vesparo-instance"));
}

bool SingleInstance::hand_over(const QStringList& links, std::chrono::milliseconds timeout) const {
    QLocalSocket socket;
    socket.connectToServer(path_);
    if (!socket.waitForConnected(int(timeout.count()))) {
        return false;
    }
    QByteArray message;
    for (const QString& link : links) {
        QByteArray line = link.toUtf8();
        line.replace('\n', ' ');
        message += line + '\n';
    }
    message += '\n'; // the end of the hand-over
    socket.write(message);
    if (!socket.waitForBytesWritten(int(timeout.count()))) {
        return false;
    }
    QByteArray reply;
    while (!reply.contains('\n') && socket.waitForReadyRead(int(timeout.count()))) {
        reply += socket.read(OK_REPLY.size() + 16);
    }
    return reply == OK_REPLY;
}

bool SingleInstance::listening() const {
    return server_ && server_->isListening();
}

bool SingleInstance::listen() {
    if (listening()) {
        return true;
    }
    if (!private_folder(QFileInfo(path_).absolutePath())) {
        std::cerr << "Invite links: the runtime folder is not private; not listening." << std::endl;
        return false;
    }
    if (QFileInfo::exists(path_)) {
        // Listening with socket options renames a new socket over the path, so a
        // live one is looked for first. A socket file with nobody behind it (the
        // connection refused) is what a client that ended left.
        QLocalSocket probe;
        probe.connectToServer(path_);
        const bool connected = probe.waitForConnected(500);
        const auto error = probe.error();
        if (connected || (error != QLocalSocket::ConnectionRefusedError &&
                          error != QLocalSocket::ServerNotFoundError)) {
            return false;
        }
        QLocalServer::removeServer(path_);
    }
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    server_->setMaxPendingConnections(MAX_INSTANCE_CONNECTIONS);
    if (!server_->listen(path_)) {
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::on_new_connection);
    return true;
}

void SingleInstance::on_new_connection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        if (open_ >= MAX_INSTANCE_CONNECTIONS) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++open_;
        socket->setReadBufferSize(MAX_INSTANCE_LINE_BYTES + 1);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QObject::destroyed, this, [this] { --open_; });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { on_ready_read(socket); });
        QTimer::singleShot(INSTANCE_CONNECTION_TIMEOUT, socket, [socket] { socket->abort(); });
        on_ready_read(socket);
    }
}

void SingleInstance::on_ready_read(QLocalSocket* socket) {
    while (socket->state() == QLocalSocket::ConnectedState) {
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > MAX_INSTANCE_LINE_BYTES) {
                finish(socket, REFUSED_REPLY);
            }
            return;
        }
        QByteArray line = socket->readLine(MAX_INSTANCE_LINE_BYTES + 1);
        line.chop(1);
        if (line.isEmpty()) {
            finish(socket, OK_REPLY);
            return;
        }
        const int lines = socket->property(LINES_PROPERTY).toInt() + 1;
        socket->setProperty(LINES_PROPERTY, lines);
        if (lines > MAX_INSTANCE_LINES) {
            finish(socket, REFUSED_REPLY);
            return;
        }
        emit link_received(QString::fromUtf8(line));
    }
}

} // namespace vesparo
