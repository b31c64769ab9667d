#pragma once

// A TCP relay on 127.0.0.1 in front of a server, on the test's own thread and event loop:
// passes bytes both ways until told to cut every connection through it; while it refuses,
// a new connection is accepted and closed at once.

#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace nuvra::support {

class CuttingProxy : public QObject {
public:
    explicit CuttingProxy(quint16 target)
        : _target(target) {
        _server.listen(QHostAddress(QHostAddress::LocalHost), 0);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* in = _server.nextPendingConnection())
                _take(in);
        });
    }

    quint16 port() const { return _server.serverPort(); }
    int refused() const { return _refused; }

    // Ends every connection through it at once, and refuses new ones until let_through().
    void cut_and_refuse() {
        _refusing = true;
        for (const QPointer<QTcpSocket>& s : std::as_const(_sockets))
            if (s)
                s->abort();
        _sockets.clear();
    }
    void let_through() { _refusing = false; }
    // New connections go to another port from now on: the server behind it moved.
    void retarget(quint16 target) { _target = target; }

private:
    void _take(QTcpSocket* in) {
        in->setParent(this);
        if (_refusing) {
            ++_refused;
            in->abort();
            return;
        }
        auto* out = new QTcpSocket(this);
        // Written while it still connects, the bytes wait in its buffer.
        out->connectToHost(QHostAddress(QHostAddress::LocalHost), _target);
        connect(in, &QTcpSocket::readyRead, out, [in, out] { out->write(in->readAll()); });
        connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
        connect(in, &QTcpSocket::disconnected, out, &QTcpSocket::disconnectFromHost);
        connect(out, &QTcpSocket::disconnected, in, &QTcpSocket::disconnectFromHost);
        _sockets << in << out;
    }

    QTcpServer _server;
    quint16 _target;
    bool _refusing = false;
    int _refused = 0;
    QList<QPointer<QTcpSocket>> _sockets;
};

} // namespace nuvra::support
