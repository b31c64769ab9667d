#pragma once

// One transfer connection as a client opens it: the first message, the server's answer
// line, then raw bytes either way.

#include "connection/protocol.h"
#include "connection/wire.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTest>
#include <optional>

namespace nuvra::support {

class TransferPeer {
public:
    static constexpr int kWaitMs = 20'000;

    bool open(quint16 port, const QString& token, std::optional<qint64> offset = std::nullopt) {
        QObject::connect(&_socket, &QTcpSocket::readyRead, &_socket,
                         [this] { _got += _socket.readAll(); });
        _socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        if (!_socket.waitForConnected(kWaitMs))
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
    void send(const QByteArray& bytes) { _socket.write(bytes); }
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

private:
    QTcpSocket _socket;
    QByteArray _got;
};

} // namespace nuvra::support
