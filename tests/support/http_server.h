#pragma once

// A web server that gives every request one canned reply, on its own thread, so that a
// fetch blocking the test's thread is still answered. Listens on 127.0.0.1 on a port the
// system chooses.

#include "support/script_server.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QTcpSocket>
#include <QUrl>

namespace nuvra::support {

class HttpServer {
public:
    enum class Reply {
        Sized,   // the status and body with a length, then the connection closes
        Unsized, // a 200 whose body is ended by closing the connection
        Silent,  // reads the request, never answers
        Trickle, // a 200 head promising more than ever comes, then a space now and then
        Drip,    // the body with its length, one byte at a time
    };

    static constexpr int kTrickleEveryMs = 50;
    static constexpr int kDripEveryMs = 20;
    // A trickle ends by itself long after any client's own limit, so a client that waits
    // for its end fails instead of hanging.
    static constexpr qint64 kTrickleForMs = 30000;

    // location: with Sized, a Location header (a redirect with a status of 3xx).
    explicit HttpServer(Reply reply, int status = 200, QByteArray body = {},
                        QByteArray location = {})
        : _server([reply, status, body, location](QTcpSocket& peer, ScriptServer& self) {
            _serve(reply, status, body, location, peer, self);
        }) {}

    quint16 port() const { return _server.port(); }
    QUrl url(const QString& path) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(QString::number(port()), path));
    }
    // Every request's bytes as read, across connections.
    QByteArray requests() const { return _server.received(); }
    int connections() const { return _server.connections(); }

private:
    static void _serve(Reply reply, int status, const QByteArray& body, const QByteArray& location,
                       QTcpSocket& peer, ScriptServer& self) {
        self.keep(
            self.read_until(peer, [](const QByteArray& got) { return got.contains("\r\n\r\n"); }));
        switch (reply) {
        case Reply::Sized:
            ScriptServer::write(
                peer, "HTTP/1.1 " + QByteArray::number(status) +
                          (status == 200 ? " OK" : " Failed") +
                          (location.isEmpty() ? QByteArray() : "\r\nLocation: " + location) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            break;
        case Reply::Unsized:
            ScriptServer::write(peer, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
            break;
        case Reply::Silent:
            self.wait_for_close(peer);
            break;
        case Reply::Trickle: {
            ScriptServer::write(peer, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{");
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < kTrickleForMs && self.still_there(peer, kTrickleEveryMs))
                ScriptServer::write(peer, " ");
            break;
        }
        case Reply::Drip:
            ScriptServer::write(peer, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                          QByteArray::number(body.size()) + "\r\n\r\n");
            for (qsizetype i = 0; i < body.size() && self.still_there(peer, kDripEveryMs); ++i)
                ScriptServer::write(peer, body.mid(i, 1));
            break;
        }
    }

    ScriptServer _server;
};

} // namespace nuvra::support
