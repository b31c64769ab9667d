#pragma once

#include <QHostAddress>
#include <QString>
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

// A web address where nothing listens, so a fetch from it fails at once: by default a
// version URL, so that a chat window's update check shows nothing.
inline QUrl closed_url(const QString& path = QStringLiteral("/version.json")) {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(QString::number(free_port()), path));
}

// A notification bus address where nothing answers, so a chat window under test never
// raises a real desktop notification.
inline QString dead_bus() {
    return QStringLiteral("unix:path=/nonexistent");
}

} // namespace nuvra::support
