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
        : server_(server)
        , socket_(std::move(socket))
        , where_(QStringLiteral("%1:%2")
                     .arg(socket_->peerAddress().toString())
                     .arg(socket_->peerPort())) {
        idle_.setSingleShot(true);
        idle_.setInterval(server_.idle_timeout_);
        flush_deadline_.setSingleShot(true);
        flush_deadline_.setInterval(kFlushTimeout);
    }

    ~Connection() override {
        // The socket's destructor may still emit; nothing here may hear it.
        socket_->disconnect();
    }

    void start(Room::SessionId id) {
        id_ = id;
        QObject::connect(socket_.get(), &QTcpSocket::readyRead, socket_.get(), [this] { read(); });
        QObject::connect(socket_.get(), &QTcpSocket::disconnected, socket_.get(), [this] {
            if (!closed_)
                server_.room_.remove(id_);
            closed_ = true;
            server_.forget(id_);
        });
        QObject::connect(&idle_, &QTimer::timeout, socket_.get(), [this] {
            server_.room_.expire(
                id_, QStringLiteral("silent for %1 s").arg(server_.idle_timeout_.count() / 1000.0));
        });
        QObject::connect(&flush_deadline_, &QTimer::timeout, socket_.get(),
                         [this] { socket_->abort(); });
        idle_.start();
        if (socket_->bytesAvailable() > 0)
            read();
    }

    void send(const QByteArray& bytes) override { socket_->write(bytes); }
    // Handed to the kernel first, so that only what the peer has not taken counts, not
    // what this turn of the event loop has written so far.
    qint64 backlog() const override {
        socket_->flush();
        return socket_->bytesToWrite();
    }
    QString describe() const override { return where_; }

    void close(bool flush) override {
        closed_ = true;
        idle_.stop();
        if (flush && socket_->state() == QAbstractSocket::ConnectedState) {
            flush_deadline_.start();
            socket_->disconnectFromHost();
        } else {
            socket_->abort();
        }
        if (socket_->state() == QAbstractSocket::UnconnectedState)
            server_.forget(id_);
    }

    // Shutdown: whatever fits in the kernel's buffer goes out, then the socket closes.
    void shut() {
        closed_ = true;
        idle_.stop();
        socket_->flush();
        socket_->disconnect();
        socket_->abort();
    }

private:
    // A bounded slice per turn of the event loop, so a peer that has sent a lot cannot
    // keep the others waiting, and what its messages make is flushed between slices.
    void read() {
        const QByteArray bytes = socket_->read(kReadSlice);
        if (closed_ || bytes.isEmpty())
            return;
        idle_.start();
        server_.room_.receive(id_, bytes);
        if (!closed_ && socket_->bytesAvailable() > 0)
            QMetaObject::invokeMethod(
                socket_.get(), [this] { read(); }, Qt::QueuedConnection);
    }

    ChatServer& server_;
    std::unique_ptr<QTcpSocket> socket_;
    QString where_;
    Room::SessionId id_ = 0;
    QTimer idle_;
    QTimer flush_deadline_;
    bool closed_ = false;
};

ChatServer::ChatServer(AccountStore& accounts, std::chrono::milliseconds idle_timeout,
                       QObject* parent)
    : QObject(parent)
    , idle_timeout_(idle_timeout)
    , room_(accounts) {
    listener_.setListenBacklogSize(kListenBacklog);
    connect(&listener_, &QTcpServer::newConnection, this, [this] { accept_pending(); });
}

ChatServer::~ChatServer() {
    close();
}

std::optional<QString> ChatServer::listen(const QHostAddress& address, quint16 port) {
    if (!listener_.listen(address, port))
        return listener_.errorString();
    return std::nullopt;
}

void ChatServer::close() {
    listener_.close();
    room_.clear();
    for (auto& [id, connection] : connections_)
        connection->shut();
    connections_.clear();
}

void ChatServer::accept_pending() {
    while (QTcpSocket* raw = listener_.nextPendingConnection()) {
        std::unique_ptr<QTcpSocket> socket(raw);
        socket->setParent(nullptr);
        auto connection = std::make_unique<Connection>(*this, std::move(socket));
        Connection& c = *connection;
        const Room::SessionId id = room_.add(c);
        connections_.emplace(id, std::move(connection));
        c.start(id);
    }
}

void ChatServer::forget(Room::SessionId id) {
    // Called from the socket's own signals, so the socket is deleted a turn later.
    QMetaObject::invokeMethod(
        this, [this, id] { connections_.erase(id); }, Qt::QueuedConnection);
}

} // namespace nuvra::server
