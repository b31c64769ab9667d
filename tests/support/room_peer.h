#pragma once

#include "connection/stream_decoder.h"
#include "server/session_flow.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace nuvra::support {

// A transport end for driving a Room without sockets: it keeps every byte it is sent and
// every message in them, decoded, in order. It takes everything at once unless a suite's
// own peer says otherwise through backlog() and push().
struct RoomPeer : server::Peer {
    QByteArray out;
    QList<QJsonObject> got;
    bool closed = false;
    bool flushed = false;
    QString from = QStringLiteral("fake");

    void send(const QByteArray& bytes) override {
        out += bytes;
        for (const QJsonValue& v : _decoder.feed(bytes)) {
            got << v.toObject();
            received(got.last());
        }
    }
    qint64 backlog() const override { return 0; }
    void close(bool flush) override {
        closed = true;
        flushed = flush;
    }
    QString describe() const override { return from + QStringLiteral(":1"); }
    QString source() const override { return from; }

    QList<QJsonObject> of(const QString& type) const {
        QList<QJsonObject> found;
        for (const QJsonObject& m : got) {
            if (m.value("type").toString() == type)
                found << m;
        }
        return found;
    }

protected:
    virtual void received(const QJsonObject&) {}

private:
    connection::StreamDecoder _decoder;
};

} // namespace nuvra::support
