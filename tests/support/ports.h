#pragma once

#include <QHostAddress>
#include <QTcpServer>
#include <QUrl>

namespace nuvra::support {

// A port on 127.0.0.1 where nothing listens just now: the system picks it, and it is given
// back at once, so connecting to it is refused.
inline quint16 free_port() {
    QTcpServer probe;
    probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// A version URL where nothing listens, so a chat window's update check fails at once and
// shows nothing.
inline QUrl closed_url() {
    return QUrl(QStringLiteral("http://127.0.0.1:%1/version.json").arg(free_port()));
}

// A notification bus address where nothing answers, so a chat window under test never
// raises a real desktop notification.
inline QString dead_bus() {
    return QStringLiteral("unix:path=/nonexistent");
}

} // namespace nuvra::support
