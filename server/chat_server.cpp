#include "chat_server.h"

#include "log.h"

#include <QTcpSocket>
#include <QTimer>

namespace nuvra::server {
namespace {

// A peer that stops reading while we say goodbye is cut off after this.
constexpr std::chrono::milliseconds kFlushTimeout{5'000};
constexpr int kListenBacklog = 256;      // a crowd connecting at once is not turned away
constexpr qint64 kReadSlice = 64 * 1024; // input handled per connection and turn

} // namespace

class ChatServer::Connection final : public Peer {
public:
    Connection(ChatServer& server, std::unique_ptr<QTcpSocket> socket)
        : _server(server)
        , _socket(std::move(socket))
        , _where(QStringLiteral("%1:%2")
                     .arg(_socket->peerAddress().toString())
                     .arg(_socket->peerPort())) {
        _idle.setSingleShot(true);
        _idle.setInterval(_server._idle_timeout);
        _flush_deadline.setSingleShot(true);
        _flush_deadline.setInterval(kFlushTimeout);
    }

    ~Connection() override {
        // The socket's destructor may still emit; nothing here may hear it.
        _socket->disconnect();
    }

    void start(Room::SessionId id) {
        _id = id;
        QObject::connect(_socket.get(), &QTcpSocket::readyRead, _socket.get(), [this] { read(); });
        QObject::connect(_socket.get(), &QTcpSocket::disconnected, _socket.get(), [this] {
            if (!_closed)
                _server._room.remove(_id);
            _closed = true;
            _server.forget(_id);
        });
        QObject::connect(&_idle, &QTimer::timeout, _socket.get(), [this] {
            _server._room.expire(
                _id, QStringLiteral("silent for %1 s").arg(_server._idle_timeout.count() / 1000.0));
        });
        QObject::connect(&_flush_deadline, &QTimer::timeout, _socket.get(),
                         [this] { _socket->abort(); });
        _idle.start();
        if (_socket->bytesAvailable() > 0)
            read();
    }

    void send(const QByteArray& bytes) override { _socket->write(bytes); }
    // Handed to the kernel first, so that only what the peer has not taken counts, not
    // what this turn of the event loop has written so far.
    qint64 backlog() const override {
        _socket->flush();
        return _socket->bytesToWrite();
    }
    QString describe() const override { return _where; }

    void close(bool flush) override {
        _closed = true;
        _idle.stop();
        if (flush && _socket->state() == QAbstractSocket::ConnectedState) {
            _flush_deadline.start();
            _socket->disconnectFromHost();
        } else {
            _socket->abort();
        }
        if (_socket->state() == QAbstractSocket::UnconnectedState)
            _server.forget(_id);
    }

    // Shutdown: whatever fits in the kernel's buffer goes out, then the socket closes.
    void shut() {
        _closed = true;
        _idle.stop();
        _socket->flush();
        _socket->disconnect();
        _socket->abort();
    }

private:
    // A bounded slice per turn of the event loop, so a peer that has sent a lot cannot
    // keep the others waiting, and what its messages make is flushed between slices.
    void read() {
        const QByteArray bytes = _socket->read(kReadSlice);
        if (_closed || bytes.isEmpty())
            return;
        _idle.start();
        _server._room.receive(_id, bytes);
        if (!_closed && _socket->bytesAvailable() > 0)
            QMetaObject::invokeMethod(
                _socket.get(), [this] { read(); }, Qt::QueuedConnection);
    }

    ChatServer& _server;
    std::unique_ptr<QTcpSocket> _socket;
    QString _where;
    Room::SessionId _id = 0;
    QTimer _idle;
    QTimer _flush_deadline;
    bool _closed = false;
};

ChatServer::ChatServer(AccountStore& accounts, std::chrono::milliseconds idle_timeout,
                       QObject* parent)
    : QObject(parent)
    , _idle_timeout(idle_timeout)
    , _room(accounts) {
    _listener.setListenBacklogSize(kListenBacklog);
    connect(&_listener, &QTcpServer::newConnection, this, [this] { accept_pending(); });
}

ChatServer::~ChatServer() {
    close();
}

std::optional<QString> ChatServer::listen(const QHostAddress& address, quint16 port) {
    if (!_listener.listen(address, port))
        return _listener.errorString();
    return std::nullopt;
}

void ChatServer::close() {
    _listener.close();
    _room.clear();
    for (auto& [id, connection] : _connections)
        connection->shut();
    _connections.clear();
}

void ChatServer::accept_pending() {
    while (QTcpSocket* raw = _listener.nextPendingConnection()) {
        std::unique_ptr<QTcpSocket> socket(raw);
        socket->setParent(nullptr);
        auto connection = std::make_unique<Connection>(*this, std::move(socket));
        Connection& c = *connection;
        const Room::SessionId id = _room.add(c);
        _connections.emplace(id, std::move(connection));
        c.start(id);
    }
}

void ChatServer::forget(Room::SessionId id) {
    // Called from the socket's own signals, so the socket is deleted a turn later.
    QMetaObject::invokeMethod(
        this, [this, id] { _connections.erase(id); }, Qt::QueuedConnection);
}

} // namespace nuvra::server
