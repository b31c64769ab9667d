#pragma once

// A TcpClient under test beside the scripted server it talks to.

#include "connection/tcp_client.h"
#include "support/fake_server.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>

namespace nuvra::support {

// Everything a client reports, in order, and whether any of it ran off the UI thread. The
// handlers have the client as their context, so they run on this thread, as a window's
// would. events: "connected", "msg:" and the message in compact JSON, "disc:" and the text.
struct ClientLog {
    QStringList events;
    QList<QJsonObject> messages;
    QStringList ends;
    bool off_thread = false;

    explicit ClientLog(connection::TcpClient& client) {
        using connection::TcpClient;
        QObject::connect(
            &client, &TcpClient::message_received, &client, [this](const QJsonObject& m) {
                messages << m;
                _note("msg:" + QString::fromUtf8(QJsonDocument(m).toJson(QJsonDocument::Compact)));
            });
        QObject::connect(&client, &TcpClient::connected, &client, [this] { _note("connected"); });
        QObject::connect(&client, &TcpClient::disconnected, &client, [this](const QString& text) {
            ends << text;
            _note("disc:" + text);
        });
    }

    // The "msg:" events alone.
    QStringList message_events() const { return events.filter(QRegularExpression("^msg:")); }

private:
    void _note(const QString& event) {
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            off_thread = true;
        events << event;
    }
};

// A client connected to a fake server, with what it reported and the server's end of the
// connection.
struct ConnectedClient {
    FakeServer server;
    connection::TcpClient client;
    ClientLog log{client};
    QTcpSocket* peer = nullptr;
    QString error; // why open() failed

    bool open() {
        if (const auto failed = client.connect_to("127.0.0.1", server.port())) {
            error = *failed;
            return false;
        }
        peer = server.next_peer();
        if (!peer)
            error = QStringLiteral("the server saw no connection");
        return peer != nullptr;
    }
};

} // namespace nuvra::support
