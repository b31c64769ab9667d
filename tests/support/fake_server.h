#pragma once

// A scripted chat server for tests: listens on 127.0.0.1 on a port the system chooses,
// hands out the accepted sockets, and lets a test write exact bytes and read what the
// client wrote. Runs on the test's own thread and event loop.

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace nuvra::support {

class FakeServer : public QObject {
public:
    FakeServer() { _server.listen(QHostAddress(QHostAddress::LocalHost), 0); }

    quint16 port() const { return _server.serverPort(); }
    QTcpServer& listener() { return _server; }

    // The next accepted connection, or nullptr after timeout_ms. The socket is owned by
    // the server object.
    QTcpSocket* next_peer(int timeout_ms = 5000) {
        if (!_server.hasPendingConnections() && !_server.waitForNewConnection(timeout_ms))
            return nullptr;
        QTcpSocket* peer = _server.nextPendingConnection();
        peer->setParent(this);
        return peer;
    }

    // Reads from peer until at least `size` bytes have arrived in total, or the timeout.
    static QByteArray read_at_least(QTcpSocket* peer, qsizetype size, int timeout_ms = 5000) {
        QByteArray got;
        QElapsedTimer t;
        t.start();
        while (got.size() < size && t.elapsed() < timeout_ms) {
            if (peer->bytesAvailable() == 0)
                peer->waitForReadyRead(int(qMax<qint64>(1, timeout_ms - t.elapsed())));
            got += peer->readAll();
        }
        return got;
    }

    // Reads whatever arrives within the given time.
    static QByteArray read_for(QTcpSocket* peer, int ms) {
        QByteArray got;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            peer->waitForReadyRead(int(qMax<qint64>(1, ms - t.elapsed())));
            got += peer->readAll();
        }
        return got;
    }

    static void write(QTcpSocket* peer, const QByteArray& bytes) {
        peer->write(bytes);
        peer->flush();
        while (peer->bytesToWrite() > 0 && peer->waitForBytesWritten(2000)) {
        }
    }

private:
    QTcpServer _server;
};

} // namespace nuvra::support
