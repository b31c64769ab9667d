#pragma once

#include "stream_decoder.h"
#include "wire.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <deque>
#include <map>
#include <memory>

namespace nuvra::server {

class AccountStore;

// The transport end of one connection, as the room sees it.
class Peer {
public:
    virtual ~Peer() = default;
    virtual void send(const QByteArray& bytes) = 0;
    // Bytes accepted by send() and not yet handed to the network.
    virtual qint64 backlog() const = 0;
    // Ends the connection; the room has already forgotten the session. Must not call
    // back into the room.
    virtual void close(bool flush) = 0;
    // For log lines, e.g. "127.0.0.1:50312".
    virtual QString describe() const = 0;
};

// The chat itself, without sockets: sessions fed with raw bytes, the users online in
// login order, and every rule of the protocol. ChatServer drives it from QTcpSockets; a
// test or fuzz target can drive it directly with its own Peer.
class Room : public QObject {
    Q_OBJECT

public:
    using SessionId = quint64;

    static constexpr qsizetype kMaxInput = 1024 * 1024;    // undecoded bytes per peer
    static constexpr qint64 kMaxBacklog = 4 * 1024 * 1024; // unsent bytes per peer
    static constexpr qsizetype kMaxContent = 4000;         // characters in a message

    explicit Room(AccountStore& accounts, QObject* parent = nullptr);
    ~Room() override;

    // The peer must stay alive until the session ends: until remove(), or until the room
    // calls peer.close().
    SessionId add(Peer& peer);
    void receive(SessionId id, QByteArrayView bytes);
    // The transport is gone (peer closed, reset): the peer is not called again.
    void remove(SessionId id);
    // Ends a session from outside (an idle timeout), with a reason for the log.
    void expire(SessionId id, const QString& reason);
    // Forgets every session without telling anyone, for shutdown.
    void clear();

    QStringList online() const { return _online; }
    qsizetype sessions() const { return qsizetype(_sessions.size()); }

private:
    struct Session;
    // Sessions are taken down only when the outermost entry point returns, so no
    // handler ever sees its session vanish under it.
    struct Entry {
        explicit Entry(Room& room);
        ~Entry();
        Room& room;
    };

    Session* find(SessionId id) const;
    void drain(Session& s);
    void handle(Session& s, const QJsonValue& value);
    void handle_login(Session& s, const QJsonObject& msg);
    void handle_register(Session& s, const QJsonObject& msg);
    void handle_message(Session& s, const QJsonObject& msg);
    void handle_private(Session& s, const QString& content);
    void on_login(SessionId id, const QString& name, bool ok, const QString& reason);
    void on_register(SessionId id, const QString& name, bool ok, const QString& reason);

    void send(Session& s, const wire::Message& msg);
    void send_bytes(Session& s, const QByteArray& bytes);
    void broadcast(const wire::Message& msg);
    void send_user_list(Session* to);
    void end(Session& s, const QString& reason, bool flush);
    void reap();

    AccountStore& _accounts;
    SessionId _next_id = 0;
    std::map<SessionId, std::unique_ptr<Session>> _sessions;
    QStringList _online;                   // login order
    std::map<QString, SessionId> _by_name; // users online
    std::deque<SessionId> _ending;         // sessions to take down in reap()
    int _depth = 0;
    bool _reaping = false;
};

} // namespace nuvra::server
