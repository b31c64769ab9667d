#pragma once

// One client of the chat server under test, on the test's own thread: the server runs
// on the same event loop, so every wait here spins that loop instead of blocking.

#include "connection/stream_decoder.h"
#include "connection/wire.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QTcpSocket>
#include <QTest>
#include <optional>

class ChatPeer : public QObject {
public:
    ChatPeer() {
        connect(&_socket, &QTcpSocket::readyRead, this, [this] {
            const QByteArray bytes = _socket.readAll();
            _raw += bytes;
            for (const QJsonValue& v : _decoder.feed(bytes))
                _inbox.append(v.toObject());
        });
        connect(&_socket, &QTcpSocket::disconnected, this, [this] { _closed = true; });
    }

    bool open(quint16 port) {
        _socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        return QTest::qWaitFor(
            [this] { return _socket.state() == QAbstractSocket::ConnectedState; }, 5000);
    }

    void write(const QByteArray& bytes) {
        _socket.write(bytes);
        _socket.flush();
    }
    void send(const nuvra::connection::Message& msg, nuvra::connection::Form form = nuvra::connection::Form::Utf8) {
        write(nuvra::connection::write(msg, form));
    }

    // The next message, waiting up to timeout_ms for it.
    std::optional<QJsonObject> next(int timeout_ms = 10000) {
        if (!QTest::qWaitFor([this] { return !_inbox.isEmpty(); }, timeout_ms))
            return std::nullopt;
        return _inbox.takeFirst();
    }

    // Whatever arrives within ms.
    QList<QJsonObject> collect(int ms) {
        QTest::qWait(ms);
        QList<QJsonObject> all;
        all.swap(_inbox);
        return all;
    }

    bool wait_closed(int timeout_ms = 10000) {
        return QTest::qWaitFor([this] { return _closed; }, timeout_ms);
    }

    void close() { _socket.abort(); }
    bool closed() const { return _closed; }
    const QByteArray& raw() const { return _raw; }
    qsizetype pending() const { return _inbox.size(); }

private:
    QTcpSocket _socket;
    nuvra::connection::StreamDecoder _decoder;
    QList<QJsonObject> _inbox;
    QByteArray _raw;
    bool _closed = false;
};
