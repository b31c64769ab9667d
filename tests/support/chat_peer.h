#pragma once

// One client of the chat server under test, on the test's own thread: the server runs
// on the same event loop (or in a process of its own), so every wait here spins that
// loop instead of blocking.

#include "connection/stream_decoder.h"
#include "connection/wire.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QTcpSocket>
#include <QTest>
#include <algorithm>
#include <optional>

namespace nuvra::support {

class ChatPeer : public QObject {
public:
    static constexpr int kOpenTimeoutMs = 20000;
    static constexpr int kWaitTimeoutMs = 20000;
    // In a flood, a content longer than this stands as its start and its length.
    static constexpr qsizetype kSummaryOver = 64;

    ChatPeer() {
        connect(&_socket, &QTcpSocket::readyRead, this, [this] { _take(_socket.readAll()); });
        connect(&_socket, &QTcpSocket::disconnected, this, [this] { _closed = true; });
    }

    // Connects from `from` (any loopback address; left to the system when null).
    bool open(quint16 port, const QHostAddress& from = QHostAddress()) {
        if (!from.isNull())
            _socket.bind(from, 0);
        _socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        return QTest::qWaitFor(
            [this] { return _socket.state() == QAbstractSocket::ConnectedState; }, kOpenTimeoutMs);
    }

    // Opens, sends the login and waits for the answer: whether it was a success.
    bool log_in(quint16 port, const connection::Message& login,
                const QHostAddress& from = QHostAddress()) {
        if (!open(port, from))
            return false;
        send(login);
        if (!QTest::qWaitFor([this] { return !_inbox.isEmpty(); }, kWaitTimeoutMs))
            return false;
        return _inbox.first().value("status").toString() == QStringLiteral("success");
    }

    void write(const QByteArray& bytes) {
        _socket.write(bytes);
        _socket.flush();
    }
    void send(const connection::Message& msg, connection::Form form = connection::Form::Utf8) {
        write(connection::write(msg, form));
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

    // What has arrived and was not taken by next() or collect().
    const QList<QJsonObject>& inbox() const { return _inbox; }

    // Index in the inbox of the first message with this type and content, or -1.
    qsizetype find(const QString& type, const QString& content) const {
        for (qsizetype i = 0; i < _inbox.size(); ++i) {
            if (_inbox[i].value("type").toString() == type &&
                _inbox[i].value("content").toString() == content)
                return i;
        }
        return -1;
    }
    bool wait_for(const QString& type, const QString& content) {
        return QTest::qWaitFor([&] { return find(type, content) >= 0; }, kWaitTimeoutMs);
    }
    // Sends a public message and waits for it to come back: the server is responsive.
    bool round_trip(const QString& content) {
        send({{"type", "message"}, {"content", content}});
        return wait_for("message", content);
    }
    // The contents of the public messages in the inbox from sender, in order of arrival.
    QStringList said_by(const QString& sender) const {
        QStringList out;
        for (const QJsonObject& m : _inbox) {
            if (m.value("type").toString() == QStringLiteral("message") &&
                m.value("sender").toString() == sender)
                out << m.value("content").toString();
        }
        return out;
    }
    qsizetype count_of(const QString& type) const {
        return std::count_if(_inbox.begin(), _inbox.end(), [&](const QJsonObject& m) {
            return m.value("type").toString() == type;
        });
    }

    // For a flood: from now on long contents are kept as summary() gives them, and the
    // raw bytes are not kept.
    void keep_summaries() { _summaries = true; }
    static QString summary(const QString& content) {
        return content.left(16) + QStringLiteral("…(%1)").arg(content.size());
    }

    bool wait_closed(int timeout_ms = 10000) {
        return QTest::qWaitFor([this] { return _closed; }, timeout_ms);
    }

    void close() { _socket.abort(); }
    bool closed() const { return _closed; }
    const QByteArray& raw() const { return _raw; }
    qsizetype pending() const { return _inbox.size(); }

private:
    void _take(const QByteArray& bytes) {
        if (!_summaries)
            _raw += bytes;
        for (const QJsonValue& v : _decoder.feed(bytes)) {
            QJsonObject m = v.toObject();
            if (_summaries) {
                const QString content = m.value("content").toString();
                if (content.size() > kSummaryOver)
                    m.insert("content", summary(content));
            }
            _inbox.append(m);
        }
    }

    QTcpSocket _socket;
    connection::StreamDecoder _decoder;
    QList<QJsonObject> _inbox;
    QByteArray _raw;
    bool _closed = false;
    bool _summaries = false;
};

} // namespace nuvra::support
