#pragma once

// A scripted TCP server on its own thread, for code under test that blocks the UI thread
// while it talks to the network. Listens on 127.0.0.1 on a port the system chooses and
// runs the script once per accepted connection, one connection at a time.

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace nuvra::support {

class ScriptServer {
public:
    using Script = std::function<void(QTcpSocket& peer, ScriptServer& server)>;

    static constexpr int kAcceptPollMs = 20;
    static constexpr int kReadPollMs = 50;
    static constexpr int kWriteWaitMs = 2000;
    static constexpr int kCloseWaitMs = 1000;

    explicit ScriptServer(Script script)
        : _script(std::move(script)) {
        _thread = std::thread([this] { _run(); });
        _port = _ready.get_future().get();
    }

    ~ScriptServer() {
        _stop = true;
        _thread.join();
    }

    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    quint16 port() const { return _port; }
    int connections() const { return _connections; }
    bool stopping() const { return _stop; }

    // What the scripts chose to keep of what they read, across connections.
    QByteArray received() const {
        std::lock_guard lock(_mutex);
        return _received;
    }
    void keep(const QByteArray& bytes) {
        std::lock_guard lock(_mutex);
        _received += bytes;
    }

    // Reads until `done` holds for what has arrived, the peer closes, or the timeout.
    QByteArray read_until(QTcpSocket& peer, const std::function<bool(const QByteArray&)>& done,
                          int timeout_ms = 3000) {
        QByteArray got;
        QElapsedTimer t;
        t.start();
        while (!done(got) && !_stop && t.elapsed() < timeout_ms &&
               peer.state() == QAbstractSocket::ConnectedState) {
            if (peer.bytesAvailable() == 0)
                peer.waitForReadyRead(kReadPollMs);
            got += peer.readAll();
        }
        return got;
    }

    static void write(QTcpSocket& peer, const QByteArray& bytes) {
        peer.write(bytes);
        while (peer.bytesToWrite() > 0 && peer.waitForBytesWritten(kWriteWaitMs)) {
        }
    }

    // Whether the peer is still there and the server not stopping, after waiting up to
    // ms for the peer to say something (or to close).
    bool still_there(QTcpSocket& peer, int ms) {
        if (_stop || peer.state() != QAbstractSocket::ConnectedState)
            return false;
        peer.waitForReadyRead(ms);
        peer.readAll();
        return !_stop && peer.state() == QAbstractSocket::ConnectedState;
    }

    // Waits until the peer closes its side or the server stops.
    void wait_for_close(QTcpSocket& peer) {
        while (still_there(peer, kReadPollMs)) {
        }
    }

private:
    void _run() {
        QTcpServer server;
        server.listen(QHostAddress(QHostAddress::LocalHost), 0);
        _ready.set_value(server.serverPort());
        while (!_stop) {
            if (!server.waitForNewConnection(kAcceptPollMs))
                continue;
            std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
            ++_connections;
            _script(*peer, *this);
            peer->disconnectFromHost();
            if (peer->state() != QAbstractSocket::UnconnectedState)
                peer->waitForDisconnected(kCloseWaitMs);
        }
    }

    Script _script;
    std::promise<quint16> _ready;
    quint16 _port = 0;
    std::atomic<bool> _stop{false};
    std::atomic<int> _connections{0};
    mutable std::mutex _mutex;
    QByteArray _received;
    std::thread _thread;
};

} // namespace nuvra::support
