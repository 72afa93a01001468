#pragma once
// Waits until a server started by a test accepts TCP connections on 127.0.0.1.
#include "event_wait.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <chrono>
#include <cstdint>

namespace vesparo::test {

inline bool wait_for_port(uint16_t port,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_until(
        [port] {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, port);
            return s.waitForConnected(200);
        },
        limit);
}

} // namespace vesparo::test
