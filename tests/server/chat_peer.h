#pragma once

// One client of the chat server under test, on the test's own thread: the server runs
// on the same event loop, so every wait here spins that loop instead of blocking.

#include "stream_decoder.h"
#include "wire.h"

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
        connect(&socket_, &QTcpSocket::readyRead, this, [this] {
            const QByteArray bytes = socket_.readAll();
            raw_ += bytes;
            for (const QJsonValue& v : decoder_.feed(bytes))
                inbox_.append(v.toObject());
        });
        connect(&socket_, &QTcpSocket::disconnected, this, [this] { closed_ = true; });
    }

    bool open(quint16 port) {
        socket_.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        return QTest::qWaitFor(
            [this] { return socket_.state() == QAbstractSocket::ConnectedState; }, 5000);
    }

    void write(const QByteArray& bytes) {
        socket_.write(bytes);
        socket_.flush();
    }
    void send(const nuvra::wire::Message& msg, nuvra::wire::Form form = nuvra::wire::Form::Utf8) {
        write(nuvra::wire::write(msg, form));
    }

    // The next message, waiting up to timeout_ms for it.
    std::optional<QJsonObject> next(int timeout_ms = 10000) {
        if (!QTest::qWaitFor([this] { return !inbox_.isEmpty(); }, timeout_ms))
            return std::nullopt;
        return inbox_.takeFirst();
    }

    // Whatever arrives within ms.
    QList<QJsonObject> collect(int ms) {
        QTest::qWait(ms);
        QList<QJsonObject> all;
        all.swap(inbox_);
        return all;
    }

    bool wait_closed(int timeout_ms = 10000) {
        return QTest::qWaitFor([this] { return closed_; }, timeout_ms);
    }

    void close() { socket_.abort(); }
    bool closed() const { return closed_; }
    const QByteArray& raw() const { return raw_; }
    qsizetype pending() const { return inbox_.size(); }

private:
    QTcpSocket socket_;
    nuvra::wire::StreamDecoder decoder_;
    QList<QJsonObject> inbox_;
    QByteArray raw_;
    bool closed_ = false;
};
