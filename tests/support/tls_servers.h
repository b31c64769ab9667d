#pragma once

// Servers for the TLS client tests, run on the test's own thread and event loop while
// the client under test runs on threads of its own (run_off_thread).

#include "support/sockets.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <atomic>
#include <thread>
#include <utility>

namespace nuvra::support {

// A Qt TLS server: greets each client once encrypted, then echoes what it reads (or,
// when silent, reads and says nothing).
class TlsEchoServer : public QObject {
public:
    TlsEchoServer(const QSslConfiguration& config, QByteArray greeting = {}, bool silent = false)
        : _greeting(std::move(greeting))
        , _silent(silent) {
        _server.setSslConfiguration(config);
        QObject::connect(&_server, &QSslServer::pendingConnectionAvailable, this,
                         [this] { accept(); });
        QObject::connect(
            &_server, &QSslServer::errorOccurred, this,
            [this](QSslSocket* s, QAbstractSocket::SocketError) { errors << s->errorString(); });
        _server.listen(QHostAddress(QHostAddress::LocalHost), 0);
    }

    quint16 port() const { return _server.serverPort(); }
    int encrypted() const { return _encrypted; }
    // Every error a socket reported, in the handshake or later.
    QStringList errors;

private:
    void accept() {
        while (auto* socket = qobject_cast<QSslSocket*>(_server.nextPendingConnection())) {
            socket->setParent(this);
            ++_encrypted;
            QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket] {
                const QByteArray bytes = socket->readAll();
                if (!_silent)
                    socket->write(bytes);
            });
            QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
            // Qt reports the peer's close_notify as this error and leaves the socket open.
            QObject::connect(socket, &QSslSocket::errorOccurred, socket,
                             [socket](QAbstractSocket::SocketError e) {
                                 if (e == QAbstractSocket::RemoteHostClosedError)
                                     socket->disconnectFromHost();
                             });
            if (!_greeting.isEmpty())
                socket->write(_greeting);
        }
    }

    QSslServer _server;
    QByteArray _greeting;
    bool _silent;
    int _encrypted = 0;
};

// A plain TCP server that answers the first bytes it reads with fixed bytes, then
// optionally closes; with no answer it only reads.
class ScriptedPeer : public QObject {
public:
    ScriptedPeer(QByteArray answer, bool close_after)
        : _answer(std::move(answer))
        , _close(close_after) {
        QObject::connect(&_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                socket->setParent(this);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    socket->readAll();
                    if (std::exchange(_answered[socket], true))
                        return;
                    if (!_answer.isEmpty())
                        socket->write(_answer);
                    if (_close)
                        socket->disconnectFromHost();
                });
            }
        });
        _server.listen(QHostAddress(QHostAddress::LocalHost), 0);
    }

    quint16 port() const { return _server.serverPort(); }

private:
    QTcpServer _server;
    QByteArray _answer;
    bool _close;
    QHash<QTcpSocket*, bool> _answered;
};

// Runs work on a thread of its own while this thread's event loop serves the servers
// above; returns once the work has ended, with the milliseconds it took.
template <class Work> qint64 run_off_thread(Work&& work) {
    QEventLoop loop;
    QElapsedTimer timer;
    timer.start();
    std::thread thread([&] {
        work();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    thread.join();
    return timer.elapsed();
}

} // namespace nuvra::support
