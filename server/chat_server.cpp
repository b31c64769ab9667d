#include "server/chat_server.h"

#include "connection/protocol.h"
#include "server/log.h"

#include <QJsonDocument>
#include <QSslSocket>
#include <QTcpSocket>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nuvra::server {
namespace {

// A peer that stops reading while we say goodbye is cut off after this.
constexpr std::chrono::milliseconds kFlushTimeout{5'000};
// Out of descriptors, accept() fails at once for as long as that lasts; wait this long
// before the next try instead of spinning.
constexpr std::chrono::milliseconds kAcceptRetry{250};
constexpr int kListenBacklog = 256; // a crowd connecting at once is not turned away
constexpr int kAcceptRound = 64;
constexpr qint64 kReadSlice = 64 * 1024; // input handled per connection and turn
// What Qt reads ahead of the room. Beyond it bytes stay in the kernel, whose window then
// slows the sender down.
constexpr qint64 kReadBuffer = kReadSlice;

// The first message of a transfer connection is short; a chat connection's first bytes
// are looked at only until this many.
constexpr qsizetype kTransferSniff = 4096;

// The end of the JSON object the bytes begin with (white space before it allowed): its
// end, 0 while it is not whole yet, -1 when the bytes cannot begin a transfer request.
qsizetype first_object_end(const QByteArray& bytes) {
    qsizetype i = 0;
    while (i < bytes.size() &&
           (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r'))
        ++i;
    if (i == bytes.size())
        return bytes.size() > kTransferSniff ? -1 : 0;
    if (bytes[i] != '{')
        return -1;
    int depth = 0;
    bool in_string = false;
    bool escape = false;
    for (; i < bytes.size() && i < kTransferSniff; ++i) {
        const char c = bytes[i];
        if (in_string) {
            if (escape)
                escape = false;
            else if (c == '\\')
                escape = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return i >= kTransferSniff ? -1 : 0;
}

const QString kTooManyFromAddress = QStringLiteral("来自同一地址的连接过多，请稍后再试");
const QString kServerFull = QStringLiteral("服务器连接已满，请稍后再试");

// "a.b.c.d" for an IPv4 client on a dual-stack socket, as on an IPv4 one.
QHostAddress plain(const QHostAddress& address) {
    bool v4 = false;
    const quint32 four = address.toIPv4Address(&v4);
    return v4 && address.protocol() == QAbstractSocket::IPv6Protocol ? QHostAddress(four) : address;
}

QString where_of(const QHostAddress& address, quint16 port) {
    return QStringLiteral("%1:%2").arg(address.toString()).arg(port);
}

int descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return ChatServer::kMaxConnections + ChatServer::kReservedDescriptors;
    return int(std::min<rlim_t>(limit.rlim_cur, 1 << 30));
}

} // namespace

class ChatServer::Connection final : public Peer {
public:
    Connection(ChatServer& server, std::unique_ptr<QTcpSocket> socket, QString source,
               QString where)
        : _server(server)
        , _socket(std::move(socket))
        , _source(std::move(source))
        , _where(std::move(where)) {
        _socket->setReadBufferSize(kReadBuffer);
        // Writes are gathered per turn already; Nagle would hold a turn's lines back
        // until the peer acknowledges the previous turn's.
        _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        _idle.setSingleShot(true);
        _idle.setInterval(_server._limits.idle_timeout);
        _deadline.setSingleShot(true);
        _deadline.setInterval(_server._limits.login_deadline);
        _flush_deadline.setSingleShot(true);
        _flush_deadline.setInterval(kFlushTimeout);
    }

    ~Connection() override {
        // The socket's destructor may still emit; nothing here may hear it.
        if (_socket)
            _socket->disconnect();
    }

    // A transfer connection: the socket goes to the file desk, and nothing here hears of
    // it again.
    std::unique_ptr<QTcpSocket> hand_over() {
        _closed = true;
        _handed = true;
        for (QTimer* timer : {&_idle, &_deadline, &_flush_deadline}) {
            timer->stop();
            timer->disconnect();
        }
        _socket->disconnect();
        return std::move(_socket);
    }
    bool handed_over() const { return _handed; }

    void start(Room::SessionId id) {
        _id = id;
        QObject::connect(_socket.get(), &QTcpSocket::readyRead, _socket.get(), [this] { _read(); });
        QObject::connect(_socket.get(), &QTcpSocket::disconnected, _socket.get(), [this] {
            if (!_closed)
                _server._room.remove(_id);
            _closed = true;
            _server._forget(_id);
        });
        // A lagging session must hear of its catch-up even if no further line comes.
        QObject::connect(_socket.get(), &QTcpSocket::bytesWritten, _socket.get(), [this] {
            if (!_closed)
                _server._room.drained(_id);
        });
        QObject::connect(&_idle, &QTimer::timeout, _socket.get(), [this] {
            _server._room.expire(_id, QStringLiteral("silent for %1 s")
                                          .arg(_server._limits.idle_timeout.count() / 1000.0));
        });
        // Whatever arrives meanwhile: a ping before the login does not keep it.
        QObject::connect(&_deadline, &QTimer::timeout, _socket.get(), [this] {
            _server._room.expire(_id, QStringLiteral("not logged in within %1 s")
                                          .arg(_server._limits.login_deadline.count() / 1000.0));
        });
        QObject::connect(&_flush_deadline, &QTimer::timeout, _socket.get(),
                         [this] { _socket->abort(); });
        // Qt reports a TLS peer's close_notify as this error and leaves the socket
        // connected; for this server it is the peer's end like any other.
        if (auto* tls = qobject_cast<QSslSocket*>(_socket.get())) {
            QObject::connect(tls, &QSslSocket::errorOccurred, tls,
                             [this](QAbstractSocket::SocketError error) {
                                 if (error == QAbstractSocket::RemoteHostClosedError &&
                                     _socket->state() != QAbstractSocket::UnconnectedState)
                                     _socket->abort();
                             });
        }
        _idle.start();
        _deadline.start();
        if (_socket->bytesAvailable() > 0)
            _read();
    }

    // Qt's write buffer gathers what a turn writes and hands it over when the socket is
    // next writable, so a peer gets one write per turn however many lines it is sent.
    void send(const QByteArray& bytes) override {
        if (_socket)
            _socket->write(bytes);
    }
    qint64 backlog() const override { return _socket ? _socket->bytesToWrite() : 0; }
    qint64 push() override {
        if (!_socket)
            return 0;
        _socket->flush();
        return _socket->bytesToWrite();
    }
    QString describe() const override { return _where; }
    QString source() const override { return _source; }
    void logged_in() override { _deadline.stop(); }

    void close(bool flush) override {
        _closed = true;
        if (!_socket)
            return;
        _idle.stop();
        _deadline.stop();
        if (flush && _socket->state() == QAbstractSocket::ConnectedState) {
            _flush_deadline.start();
            _socket->disconnectFromHost();
        } else {
            _socket->abort();
        }
        if (_socket->state() == QAbstractSocket::UnconnectedState)
            _server._forget(_id);
    }

    // Shutdown: whatever fits in the kernel's buffer goes out, then the socket closes.
    void shut() {
        _closed = true;
        if (!_socket)
            return;
        _idle.stop();
        _deadline.stop();
        _socket->flush();
        _socket->disconnect();
        _socket->abort();
    }

private:
    // A bounded slice per turn of the event loop, so a peer that has sent a lot cannot
    // keep the others waiting, and what its messages make is flushed between slices.
    void _read() {
        QByteArray bytes = _socket->read(kReadSlice);
        if (_closed || bytes.isEmpty())
            return;
        _idle.start();
        if (_sniffing) {
            _first += bytes;
            const qsizetype end = first_object_end(_first);
            if (end == 0)
                return;
            _sniffing = false;
            bytes = std::exchange(_first, {});
            if (end > 0) {
                const QJsonDocument doc = QJsonDocument::fromJson(bytes.left(end));
                const auto request = connection::protocol::parse_request(doc.object());
                if (const auto* transfer =
                        std::get_if<connection::protocol::TransferRequest>(&request);
                    transfer && doc.isObject())
                    return _server._hand_over(_id, *transfer, bytes.mid(end));
            }
        }
        _server._room.receive(_id, bytes);
        if (!_closed && _socket->bytesAvailable() > 0)
            QMetaObject::invokeMethod(
                _socket.get(), [this] { _read(); }, Qt::QueuedConnection);
    }

    ChatServer& _server;
    std::unique_ptr<QTcpSocket> _socket;
    QString _source;
    QString _where;
    Room::SessionId _id = 0;
    QTimer _idle;
    QTimer _deadline;
    QTimer _flush_deadline;
    bool _closed = false;
    // Only a server that takes files looks at the first message before the room does.
    bool _sniffing = _server._files != nullptr;
    QByteArray _first;
    bool _handed = false;
};

ChatServer::ChatServer(AccountStore& accounts, QObject* parent)
    : ChatServer(accounts, Limits{}, parent) {}

ChatServer::ChatServer(AccountStore& accounts, const Limits& limits, QObject* parent)
    : QObject(parent)
    , _limits(limits)
    , _max_connections(
          std::max(1, std::min(limits.max_connections, descriptor_limit() - kReservedDescriptors)))
    , _room(accounts, limits.room) {
    _listener.setListenBacklogSize(kListenBacklog);
    _resume_accepting.setSingleShot(true);
    _resume_accepting.setInterval(kAcceptRetry);
    connect(&_resume_accepting, &QTimer::timeout, this, [this] {
        if (_accepting)
            _accepting->setEnabled(true);
    });
}

ChatServer::~ChatServer() {
    close();
}

std::optional<QString> ChatServer::listen(const QHostAddress& address, quint16 port) {
    if (!_listener.listen(address, port))
        return _listener.errorString();
    // QTcpServer keeps the first error of its socket for good, and the first is the
    // harmless "try again" that ends every round of accepting; running out of descriptors
    // later then looks the same, and it retries at once, for ever. So accept here.
    _listener.pauseAccepting();
    _accepting =
        std::make_unique<QSocketNotifier>(_listener.socketDescriptor(), QSocketNotifier::Read);
    connect(_accepting.get(), &QSocketNotifier::activated, this, [this] { _accept_pending(); });
    return std::nullopt;
}

void ChatServer::set_limits(const Limits& limits) {
    _limits = limits;
    _max_connections =
        std::max(1, std::min(limits.max_connections, descriptor_limit() - kReservedDescriptors));
    _room.set_limits(limits.room);
}

qint64 ChatServer::queued_bytes() const {
    qint64 total = 0;
    for (const auto& [id, connection] : _connections)
        total += connection->backlog();
    return total;
}

void ChatServer::use_tls(const QSslConfiguration& config) {
    _tls = config;
}

void ChatServer::close() {
    for (auto& [raw, handshake] : _handshaking) {
        handshake.socket->disconnect();
        handshake.socket->abort();
    }
    _handshaking.clear();
    for (auto& [fd, wait] : _proxying) {
        wait.notifier.reset(); // before its descriptor
        ::close(fd);
    }
    _proxying.clear();
    _accepting.reset();
    _listener.close();
    _resume_accepting.stop();
    _room.clear();
    if (_files)
        _files->close();
    for (auto& [id, connection] : _connections)
        connection->shut();
    _connections.clear();
    _per_address.clear();
}

void ChatServer::drain(const QString& notice) {
    _draining = true;
    for (auto& [raw, handshake] : _handshaking) {
        handshake.socket->disconnect();
        handshake.socket->abort();
    }
    _handshaking.clear();
    // Refused from now on, so a client tries another node at once.
    _accepting.reset();
    _listener.close();
    _resume_accepting.stop();
    _room.close_all(notice);
    if (_connections.empty())
        QMetaObject::invokeMethod(this, &ChatServer::drained, Qt::QueuedConnection);
}

void ChatServer::_accept_pending() {
    // A bounded round, so that a crowd connecting does not hold up the connections open.
    for (int round = 0; round < kAcceptRound; ++round) {
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        const int fd =
            ::accept4(int(_listener.socketDescriptor()), reinterpret_cast<sockaddr*>(&peer),
                      &peer_length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // Out of descriptors (or memory): nothing changes by trying again at once.
            const int error = errno;
            _accepting->setEnabled(false);
            _resume_accepting.start();
            if (!_starved) {
                qCInfo(lc_server).noquote()
                    << "cannot accept:" << std::strerror(error) << "- trying again every"
                    << kAcceptRetry.count() << "ms";
            }
            _starved = true;
            return;
        }
        _starved = false;
        const QHostAddress from = plain(QHostAddress(reinterpret_cast<const sockaddr*>(&peer)));
        const quint16 from_port =
            peer.ss_family == AF_INET6
                ? ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port)
                : ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
        if (!_limits.trusted_proxies.isEmpty() && in_subnets(from, _limits.trusted_proxies)) {
            _await_proxy_header(fd, from, from_port);
            continue;
        }
        std::unique_ptr<QTcpSocket> socket =
            _tls ? std::make_unique<QSslSocket>() : std::make_unique<QTcpSocket>();
        if (!socket->setSocketDescriptor(fd)) {
            ::close(fd);
            continue;
        }
        _welcome(std::move(socket), from.toString(), where_of(from, from_port));
    }
}

void ChatServer::_await_proxy_header(int fd, const QHostAddress& from, quint16 port) {
    const QString where = where_of(from, port);
    if (int(_open_count()) >= _max_connections) {
        QTcpSocket socket;
        if (socket.setSocketDescriptor(fd))
            _turn_away(socket, where, kServerFull,
                       QStringLiteral("%1 connections open").arg(_max_connections));
        else
            ::close(fd);
        return;
    }
    ProxyWait wait;
    wait.where = where;
    wait.notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(wait.notifier.get(), &QSocketNotifier::activated, this,
            [this, fd] { _read_proxy_header(fd); });
    wait.timer = std::make_unique<QTimer>();
    wait.timer->setSingleShot(true);
    connect(wait.timer.get(), &QTimer::timeout, this,
            [this, fd] { _drop_proxied(fd, QStringLiteral("no PROXY header in time")); });
    wait.timer->start(kProxyHeaderTimeout);
    _proxying.emplace(fd, std::move(wait));
}

void ChatServer::_read_proxy_header(int fd) {
    auto it = _proxying.find(fd);
    if (it == _proxying.end())
        return;
    ProxyWait& wait = it->second;
    // Peeked, so that the client's bytes after the header stay for its socket; what is
    // taken is header only.
    QByteArray seen = wait.taken;
    seen.resize(kMaxProxyHeader);
    const qsizetype room = kMaxProxyHeader - wait.taken.size();
    const ssize_t n = ::recv(fd, seen.data() + wait.taken.size(), size_t(room), MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0)
        return _drop_proxied(fd, QStringLiteral("closed before a whole PROXY header"));
    seen.resize(wait.taken.size() + n);
    const auto parsed = parse_proxy_header(seen);
    if (const QString* error = std::get_if<QString>(&parsed))
        return _drop_proxied(fd, *error);
    const qsizetype take = std::holds_alternative<ProxyHeaderIncomplete>(parsed)
                               ? n
                               : std::get<ProxyHeader>(parsed).length - wait.taken.size();
    QByteArray chunk(take, Qt::Uninitialized);
    if (::recv(fd, chunk.data(), size_t(take), 0) != ssize_t(take))
        return _drop_proxied(fd, QStringLiteral("PROXY header lost in the reading"));
    wait.taken += chunk;
    const auto* header = std::get_if<ProxyHeader>(&parsed);
    if (!header)
        return;
    const QString balancer = wait.where;
    _end_proxy_wait(it);
    std::unique_ptr<QTcpSocket> socket =
        _tls ? std::make_unique<QSslSocket>() : std::make_unique<QTcpSocket>();
    if (!socket->setSocketDescriptor(fd)) {
        ::close(fd);
        return;
    }
    if (!header->address) { // the balancer's own, e.g. a health check
        const QString source = plain(socket->peerAddress()).toString();
        return _welcome(std::move(socket), source, balancer);
    }
    const QHostAddress client = plain(*header->address);
    _welcome(std::move(socket), client.toString(),
             QStringLiteral("%1 via %2").arg(where_of(client, header->port), balancer));
}

void ChatServer::_drop_proxied(int fd, const QString& why) {
    auto it = _proxying.find(fd);
    if (it == _proxying.end())
        return;
    if (connection_log().allow())
        qCInfo(lc_server).noquote()
            << QStringLiteral("%1 cut: %2 from a trusted balancer").arg(it->second.where, why);
    ++_room.metrics().connections_turned_away;
    _end_proxy_wait(it);
    ::close(fd);
}

// The notifier or the timer may be what called: both go a turn later, the notifier
// disabled before its descriptor is closed or handed on.
void ChatServer::_end_proxy_wait(std::map<int, ProxyWait>::iterator it) {
    it->second.notifier->setEnabled(false);
    it->second.notifier.release()->deleteLater();
    it->second.timer->stop();
    it->second.timer.release()->deleteLater();
    _proxying.erase(it);
}

void ChatServer::_welcome(std::unique_ptr<QTcpSocket> socket, const QString& source,
                          const QString& where) {
    // Handshakes hold descriptors and memory as much as connections do.
    if (int(_open_count()) >= _max_connections) {
        _turn_away(*socket, where, kServerFull,
                   QStringLiteral("%1 connections open").arg(_max_connections));
        return;
    }
    int& from_here = _per_address[source];
    if (from_here >= _limits.max_per_address) {
        _turn_away(*socket, where, kTooManyFromAddress,
                   QStringLiteral("%1 connections from this address").arg(from_here));
        return;
    }
    ++from_here;
    if (_tls) {
        _start_handshake(std::unique_ptr<QSslSocket>(static_cast<QSslSocket*>(socket.release())),
                         source, where);
        return;
    }
    _open(std::move(socket), source, where);
}

void ChatServer::_open(std::unique_ptr<QTcpSocket> socket, const QString& source,
                       const QString& where) {
    auto connection = std::make_unique<Connection>(*this, std::move(socket), source, where);
    Connection& c = *connection;
    ++_room.metrics().connections_accepted;
    const Room::SessionId id = _room.add(c);
    _connections.emplace(id, std::move(connection));
    c.start(id);
}

void ChatServer::_start_handshake(std::unique_ptr<QSslSocket> socket, const QString& source,
                                  const QString& where) {
    QSslSocket* raw = socket.get();
    auto* timer = new QTimer(raw);
    timer->setSingleShot(true);
    _handshaking.emplace(raw, Handshake{std::move(socket), timer, where, source});
    raw->setSslConfiguration(*_tls);
    connect(timer, &QTimer::timeout, this,
            [this, raw] { _handshake_ended(raw, QStringLiteral("handshake timed out")); });
    connect(raw, &QSslSocket::encrypted, this,
            [this, raw] { _handshake_ended(raw, std::nullopt); });
    // Also where a plain client's first bytes, read as a TLS record, end up.
    connect(raw, &QSslSocket::errorOccurred, this,
            [this, raw] { _handshake_ended(raw, raw->errorString()); });
    timer->start(kHandshakeTimeout);
    raw->startServerEncryption();
}

void ChatServer::_handshake_ended(QSslSocket* raw, const std::optional<QString>& failure) {
    auto it = _handshaking.find(raw);
    if (it == _handshaking.end())
        return; // ended already: each handshake is reported once
    Handshake handshake = std::move(it->second);
    _handshaking.erase(it);
    disconnect(raw, nullptr, this, nullptr);
    handshake.timer->stop(); // it may be the sender: it goes with a later turn
    handshake.timer->deleteLater();
    if (!failure) {
        _open(std::move(handshake.socket), handshake.source, handshake.where);
        return;
    }
    if (connection_log().allow())
        qCInfo(lc_server).noquote()
            << QStringLiteral("%1 TLS handshake failed: %2").arg(handshake.where, *failure);
    _release_address(handshake.source);
    // Called from the socket's own signals, so it is deleted a turn later.
    QSslSocket* dropped = handshake.socket.release();
    dropped->abort();
    dropped->deleteLater();
}

void ChatServer::_release_address(const QString& source) {
    auto at = _per_address.find(source);
    if (at != _per_address.end() && --at->second <= 0)
        _per_address.erase(at);
}

void ChatServer::_turn_away(QTcpSocket& socket, const QString& where, const QString& why,
                            const QString& log_reason) {
    ++_room.metrics().connections_turned_away;
    // Into the kernel's buffer at once; the socket is not kept for it. A TLS client could
    // not read it before a handshake, which is not spent on a client that is turned away.
    if (!_tls) {
        socket.write(connection::write(connection::protocol::error(why)) + '\n');
        socket.flush();
    }
    if (connection_log().allow())
        qCInfo(lc_server).noquote() << QStringLiteral("%1 turned away: %2").arg(where, log_reason);
    socket.abort();
}

void ChatServer::_forget(Room::SessionId id) {
    // Called from the socket's own signals, so the socket is deleted a turn later.
    QMetaObject::invokeMethod(
        this,
        [this, id] {
            auto it = _connections.find(id);
            if (it == _connections.end())
                return;
            // A transfer's address is released when the transfer ends.
            if (!it->second->handed_over())
                _release_address(it->second->source());
            _connections.erase(it);
            if (_draining && _connections.empty())
                emit drained();
        },
        Qt::QueuedConnection);
}

qsizetype ChatServer::_open_count() const {
    return qsizetype(_connections.size()) + handshakes() + transfers();
}

void ChatServer::keep_files(FileStore& store, const Room::FileLimits& limits) {
    _room.keep_files(store, limits);
    _files = std::make_unique<FileDesk>(store, _room);
    _files->set_idle_timeout(std::min(FileDesk::kIdleTimeout, _limits.idle_timeout));
}

void ChatServer::_hand_over(Room::SessionId id,
                            const connection::protocol::TransferRequest& request,
                            const QByteArray& rest) {
    auto it = _connections.find(id);
    if (it == _connections.end())
        return;
    Connection& c = *it->second;
    const QString source = c.source();
    const QString where = c.describe();
    std::unique_ptr<QTcpSocket> socket = c.hand_over();
    _room.remove(id, QStringLiteral("a transfer connection"));
    _forget(id);
    _files->take(std::move(socket), request, rest, where,
                 [this, source] { _release_address(source); });
}

} // namespace nuvra::server
