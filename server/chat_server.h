#pragma once

#include "server/file_desk.h"
#include "server/proxy_header.h"
#include "server/room.h"

#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QString>
#include <QTcpServer>
#include <QTimer>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

namespace nuvra::server {

class AccountStore;

// The chat server on one thread: a QTcpServer feeding every accepted socket's bytes to
// a Room, and each socket's timers.
class ChatServer : public QObject {
    Q_OBJECT

public:
    // Clients ping every 5 s, so a minute of silence means the peer is gone.
    static constexpr std::chrono::milliseconds kIdleTimeout{60'000};
    // A client logs in right after connecting; a connection that has not, holds a
    // descriptor for nothing.
    static constexpr std::chrono::milliseconds kLoginDeadline{30'000};
    static constexpr int kMaxConnections = 10'000;
    static constexpr int kMaxPerAddress = 32;
    // Descriptors kept for everything but connections: the database, the listener, the
    // event loop's own, and one to accept and turn away a connection at the limit.
    static constexpr int kReservedDescriptors = 64;

    struct Limits {
        std::chrono::milliseconds idle_timeout = kIdleTimeout;
        std::chrono::milliseconds login_deadline = kLoginDeadline;
        // Lowered to what the descriptor limit allows, less the reserve.
        int max_connections = kMaxConnections;
        int max_per_address = kMaxPerAddress;
        // Balancers whose connections begin with a PROXY header, which says whose they
        // are: limits, fairness and the log go by the client's address it names. Any
        // other connection's first bytes are its own.
        Subnets trusted_proxies;
        Room::Limits room;
    };

    explicit ChatServer(AccountStore& accounts, QObject* parent = nullptr);
    ChatServer(AccountStore& accounts, const Limits& limits, QObject* parent = nullptr);
    ~ChatServer() override;

    // Every connection accepted from then on must begin with a TLS handshake, which ends
    // within kHandshakeTimeout; a client that fails it is logged once and dropped.
    // Clients in their handshake count toward the connection limits.
    void use_tls(const QSslConfiguration& config);
    bool uses_tls() const { return _tls.has_value(); }
    static constexpr std::chrono::milliseconds kHandshakeTimeout{5'000};
    // A trusted balancer's connection without a whole header by then is cut.
    static constexpr std::chrono::milliseconds kProxyHeaderTimeout{5'000};

    // Returns the failure's description. Port 0 lets the system choose; see port().
    std::optional<QString> listen(const QHostAddress& address, quint16 port);
    QHostAddress address() const { return _listener.serverAddress(); }
    quint16 port() const { return _listener.serverPort(); }

    // For connections from then on (the connection limit at once); see Room::set_limits().
    void set_limits(const Limits& limits);
    // Bytes written to the connections that their peers have not taken yet.
    qint64 queued_bytes() const;

    // Stops listening and closes every connection, without goodbyes.
    void close();
    // Stops listening and ends every session with `notice` said, what it was sent flushed
    // first (each within the flush timeout); drained() once no connection is left.
    void drain(const QString& notice);
    bool draining() const { return _draining; }

signals:
    void drained();

public:
    const Room& room() const { return _room; }
    Room& room() { return _room; }
    // See Room::keep_history().
    void keep_history(HistoryStore& store) { _room.keep_history(store); }
    // See Room::keep_files(). From then on a connection whose first message is a
    // "transfer" is handed to the file desk; it counts toward the limits as any other.
    void keep_files(FileStore& store, const Room::FileLimits& limits);
    // Transfer connections open.
    qsizetype transfers() const { return _files ? _files->transfers() : 0; }
    qsizetype connections() const { return qsizetype(_connections.size()); }
    // Clients accepted whose TLS handshake or PROXY header has not ended yet.
    qsizetype handshakes() const { return qsizetype(_handshaking.size() + _proxying.size()); }
    // The connection limit in force, after the descriptor limit.
    int max_connections() const { return _max_connections; }

private:
    class Connection;

    void _accept_pending();
    void _await_proxy_header(int fd, const QHostAddress& from, quint16 port);
    void _read_proxy_header(int fd);
    void _drop_proxied(int fd, const QString& why);
    struct ProxyWait;
    void _end_proxy_wait(std::map<int, ProxyWait>::iterator it);
    void _welcome(std::unique_ptr<QTcpSocket> socket, const QString& source, const QString& where);
    void _open(std::unique_ptr<QTcpSocket> socket, const QString& source, const QString& where);
    void _start_handshake(std::unique_ptr<QSslSocket> socket, const QString& source,
                          const QString& where);
    void _handshake_ended(QSslSocket* socket, const std::optional<QString>& failure);
    void _release_address(const QString& source);
    void _turn_away(QTcpSocket& socket, const QString& where, const QString& why,
                    const QString& log_reason);
    void _forget(Room::SessionId id);
    void _hand_over(Room::SessionId id, const connection::protocol::TransferRequest& request,
                    const QByteArray& rest);
    qsizetype _open_count() const;

    Limits _limits;
    int _max_connections;
    QTcpServer _listener; // listens only: accepting is done here, see _accept_pending()
    std::unique_ptr<QSocketNotifier> _accepting;
    QTimer _resume_accepting;
    bool _starved = false; // accept() failed for want of descriptors
    bool _draining = false;
    Room _room;
    std::map<Room::SessionId, std::unique_ptr<Connection>> _connections;
    std::map<QString, int> _per_address;
    std::optional<QSslConfiguration> _tls;
    struct Handshake {
        std::unique_ptr<QSslSocket> socket;
        QTimer* timer; // the socket's child
        QString where;
        QString source;
    };
    std::map<QSslSocket*, Handshake> _handshaking;
    // Trusted balancers' connections whose header has not come whole yet, by descriptor:
    // read below Qt, so the client's bytes after it stay in the kernel for the socket.
    struct ProxyWait {
        std::unique_ptr<QSocketNotifier> notifier;
        std::unique_ptr<QTimer> timer;
        QByteArray taken; // all of it header
        QString where;
    };
    std::map<int, ProxyWait> _proxying;
    std::unique_ptr<FileDesk> _files;
};

} // namespace nuvra::server
