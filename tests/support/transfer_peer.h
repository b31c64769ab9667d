#pragma once

// One transfer connection as a client opens it: the first message, the server's answer
// line, then raw bytes either way. Plain, or over TLS trusting one CA file alone.

#include "connection/protocol.h"
#include "connection/wire.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTest>
#include <optional>

namespace nuvra::support {

// Connects to 127.0.0.1 plainly, or over TLS trusting `ca` alone.
inline bool connect_to(QSslSocket& socket, quint16 port, const QString& ca, int wait_ms = 20'000) {
    if (ca.isEmpty()) {
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; },
                               wait_ms);
    }
    QSslConfiguration config = socket.sslConfiguration();
    config.setCaCertificates(QSslCertificate::fromPath(ca));
    socket.setSslConfiguration(config);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    return QTest::qWaitFor([&] { return socket.isEncrypted(); }, wait_ms);
}

class TransferPeer {
public:
    static constexpr int kWaitMs = 20'000;

    bool open(quint16 port, const QString& token, std::optional<qint64> offset = std::nullopt,
              const QString& ca = {}) {
        QObject::connect(&_socket, &QTcpSocket::readyRead, &_socket,
                         [this] { _got += _socket.readAll(); });
        if (!connect_to(_socket, port, ca, kWaitMs))
            return false;
        _socket.write(connection::write(connection::protocol::transfer(token, offset)));
        return true;
    }
    // The server's answer: one JSON object and a line feed.
    QJsonObject answer() {
        if (!QTest::qWaitFor([this] { return _got.contains('\n'); }, kWaitMs))
            return {{"type", "(no answer)"}};
        const qsizetype end = _got.indexOf('\n');
        const QJsonObject o = QJsonDocument::fromJson(_got.left(end)).object();
        _got.remove(0, end + 1);
        return o;
    }
    void send(const QByteArray& bytes) {
        _socket.write(bytes);
        _socket.flush();
    }
    bool wait_closed() {
        return QTest::qWaitFor(
            [this] { return _socket.state() == QAbstractSocket::UnconnectedState; }, kWaitMs);
    }
    // What came after the answer, once the server closed.
    QByteArray rest() {
        wait_closed();
        _got += _socket.readAll();
        return _got;
    }
    void cut() { _socket.abort(); }

private:
    QSslSocket _socket;
    QByteArray _got;
};

} // namespace nuvra::support
