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

class ScriptServer {
public:
    using Script = std::function<void(QTcpSocket& peer, ScriptServer& server)>;

    explicit ScriptServer(Script script)
        : script_(std::move(script)) {
        thread_ = std::thread([this] { run(); });
        port_ = ready_.get_future().get();
    }

    ~ScriptServer() {
        stop_ = true;
        thread_.join();
    }

    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    quint16 port() const { return port_; }
    int connections() const { return connections_; }
    bool stopping() const { return stop_; }

    // What the scripts chose to keep of what they read, across connections.
    QByteArray received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    void keep(const QByteArray& bytes) {
        std::lock_guard lock(mutex_);
        received_ += bytes;
    }

    // Reads until `done` holds for what has arrived, the peer closes, or the timeout.
    QByteArray read_until(QTcpSocket& peer, const std::function<bool(const QByteArray&)>& done,
                          int timeout_ms = 3000) {
        QByteArray got;
        QElapsedTimer t;
        t.start();
        while (!done(got) && !stop_ && t.elapsed() < timeout_ms &&
               peer.state() == QAbstractSocket::ConnectedState) {
            if (peer.bytesAvailable() == 0)
                peer.waitForReadyRead(50);
            got += peer.readAll();
        }
        return got;
    }

    static void write(QTcpSocket& peer, const QByteArray& bytes) {
        peer.write(bytes);
        while (peer.bytesToWrite() > 0 && peer.waitForBytesWritten(2000)) {
        }
    }

    // Waits until the peer closes its side or the server stops.
    void wait_for_close(QTcpSocket& peer) {
        while (!stop_ && peer.state() == QAbstractSocket::ConnectedState) {
            peer.waitForReadyRead(50);
            peer.readAll();
        }
    }

    // A port on which nothing listens (it did a moment ago, for the system to pick it).
    static quint16 unused_port() {
        QTcpServer probe;
        probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
        return probe.serverPort();
    }

private:
    void run() {
        QTcpServer server;
        server.listen(QHostAddress(QHostAddress::LocalHost), 0);
        ready_.set_value(server.serverPort());
        while (!stop_) {
            if (!server.waitForNewConnection(20))
                continue;
            std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
            ++connections_;
            script_(*peer, *this);
            peer->disconnectFromHost();
            if (peer->state() != QAbstractSocket::UnconnectedState)
                peer->waitForDisconnected(1000);
        }
    }

    Script script_;
    std::promise<quint16> ready_;
    quint16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    QByteArray received_;
    std::thread thread_;
};
