#pragma once

#include "room.h"

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

namespace nuvra::server {

class AccountStore;

// The chat server on one thread: a QTcpServer feeding every accepted socket's bytes to
// a Room, and each socket's idle timer.
class ChatServer : public QObject {
    Q_OBJECT

public:
    // Clients ping every 5 s, so a minute of silence means the peer is gone.
    static constexpr std::chrono::milliseconds kIdleTimeout{60'000};

    explicit ChatServer(AccountStore& accounts,
                        std::chrono::milliseconds idle_timeout = kIdleTimeout,
                        QObject* parent = nullptr);
    ~ChatServer() override;

    // Returns the failure's description. Port 0 lets the system choose; see port().
    std::optional<QString> listen(const QHostAddress& address, quint16 port);
    QHostAddress address() const { return _listener.serverAddress(); }
    quint16 port() const { return _listener.serverPort(); }

    // Stops listening and closes every connection, without goodbyes.
    void close();

    const Room& room() const { return _room; }
    qsizetype connections() const { return qsizetype(_connections.size()); }

private:
    class Connection;

    void accept_pending();
    void forget(Room::SessionId id);

    std::chrono::milliseconds _idle_timeout;
    QTcpServer _listener;
    Room _room;
    std::map<Room::SessionId, std::unique_ptr<Connection>> _connections;
};

} // namespace nuvra::server
