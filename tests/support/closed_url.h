#pragma once

#include <QHostAddress>
#include <QTcpServer>
#include <QUrl>

// A version URL where nothing listens, so a chat window's update check fails at once and
// shows nothing.
inline QUrl closed_url() {
    QTcpServer probe;
    probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1/version.json").arg(port));
}

// A notification bus address where nothing answers, so a chat window under test never
// raises a real desktop notification.
inline QString dead_bus() {
    return QStringLiteral("unix:path=/nonexistent");
}
