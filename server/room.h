#pragma once

#include "connection/protocol.h"
#include "connection/stream_decoder.h"
#include "connection/wire.h"
#include "server/account_store.h"
#include "server/history_feed.h"
#include "server/history_store.h"
#include "server/login_budget.h"
#include "server/rate_limit.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nuvra::server {

// The transport end of one connection, as the room sees it.
class Peer {
public:
    virtual ~Peer() = default;
    // Queues the bytes; what one turn of the event loop queues may go out in one write.
    virtual void send(const QByteArray& bytes) = 0;
    // Bytes accepted by send() and not yet handed to the network. Cheap, and forces
    // nothing out, so it may include what this turn has queued.
    virtual qint64 backlog() const = 0;
    // Hands the network what it takes now and returns what is left: the part the peer
    // has not taken. The room asks only once backlog() is past its bound.
    virtual qint64 push() { return backlog(); }
    // Ends the connection; the room has already forgotten the session. Must not call
    // back into the room.
    virtual void close(bool flush) = 0;
    // For log lines, e.g. "127.0.0.1:50312".
    virtual QString describe() const = 0;
    // Where the peer comes from, without the port: password checks are shared out and
    // failed logins counted per source.
    virtual QString source() const { return describe(); }
    // The session has logged in. Must not call back into the room.
    virtual void logged_in() {}
};

// What a room shares with the other nodes serving it (see Cluster): the users online on
// any node, and the order in which stored lines reach their sessions. Called on the
// room's thread; none of them calls back into the room before returning, except
// stored(), which may deliver at once.
class RoomLink {
public:
    virtual ~RoomLink() = default;
    // The room's users, on every node, in login order.
    virtual QStringList users() const = 0;
    // The name as logged in, when the user is online on another node.
    virtual std::optional<QString> online_elsewhere(const QString& name) const = 0;
    // A user logged in here: a new one, or one taken over from another node.
    virtual void joined(const QString& name) = 0;
    virtual void left(const QString& name) = 0;
    // A line is committed; the link hands it to Room::deliver() in the room's order.
    virtual void stored(const StoredLine& line) = 0;
};

// The chat itself, without sockets: sessions fed with raw bytes, the users online in
// login order, and every rule of the protocol. ChatServer drives it from QTcpSockets; a
// test or fuzz target can drive it directly with its own Peer.
class Room : public QObject {
    Q_OBJECT

public:
    using SessionId = quint64;
    using Clock = std::chrono::steady_clock;

    static constexpr qsizetype kMaxInput = 1024 * 1024;    // undecoded bytes per peer
    static constexpr qint64 kMaxBacklog = 4 * 1024 * 1024; // unsent bytes per peer
    // A session that can fetch lines by id is not queued chat lines past kSkipAbove unsent
    // bytes: it is told what it missed once it is below kResumeBelow again.
    static constexpr qint64 kSkipAbove = 1024 * 1024;
    static constexpr qint64 kResumeBelow = 256 * 1024;
    static constexpr qsizetype kMaxContent = 4000; // characters in a message

    struct Limits {
        // A refused login is answered this late, and the connection waits meanwhile, so
        // one connection guesses at most once per delay. No hashing thread waits for it.
        std::chrono::milliseconds refusal_delay{1000};
        // More failed logins than this for one name from one source within the window
        // are refused without a password check until the window ends.
        int max_failures = 5;
        std::chrono::milliseconds failure_window{60'000};
        // The user list after a join or leave goes out at most once per period, which
        // grows with the room so that list traffic does not grow with its square.
        std::chrono::milliseconds list_period{250};
        std::chrono::milliseconds list_period_per_user{10};

        // What one session may say: chat lines counted as lines and as UTF-8 bytes of
        // their text, commands as commands and as bytes of their answers. Past either, a
        // line or command is refused with a notice to its sender alone.
        Rate lines{5, 20};
        Rate line_bytes{16 * 1024, 64 * 1024};
        Rate commands{5, 20};
        Rate command_bytes{64 * 1024, 256 * 1024};
        // Password checks per account and address prefix, whatever their outcome; and per
        // account from the whole room, where a prefix it logged in from lately is not
        // counted. A check the pool was too busy to make costs nothing.
        Rate logins_per_account_prefix{10.0 / 60, 10};
        Rate logins_per_account{120.0 / 60, 300};
        // Registrations per address prefix, whatever their outcome ("name taken" too).
        Rate registrations_per_prefix{10.0 / 60, 10};
        // A session whose lines are being skipped and whose peer has taken no byte for
        // this long is not reading at all, and is ended.
        std::chrono::milliseconds stalled_reader{30'000};
    };

    explicit Room(AccountStore& accounts, QObject* parent = nullptr);
    Room(AccountStore& accounts, const Limits& limits, QObject* parent = nullptr);
    ~Room() override;

    // From then on every chat line is stored before it is delivered, carries its id and
    // time, and can be asked for again. The store must outlive the room.
    void keep_history(HistoryStore& store);
    bool keeps_history() const { return _history_store != nullptr; }

    // From then on the room is one node of several: the user list, presence and the
    // order of lines come through the link, which must outlive the link or call
    // unlink(). Needs keep_history(): the nodes carry lines through the store.
    void link(RoomLink& link) { _link = &link; }
    void unlink() { _link = nullptr; }

    // From the link: a stored line reaches the sessions here that may see it.
    void deliver(const StoredLine& line);
    // Users on other nodes came or went, or the room's list changed otherwise.
    void joined_elsewhere(const QString& name);
    void left_elsewhere(const QString& name);
    void users_changed();
    // The user logged in on another node: the session here gets the error and ends.
    void taken_elsewhere(const QString& name);
    // Users logged in on this node, in login order.
    QStringList local_users() const { return _online; }

    // The peer must stay alive until the session ends: until remove(), or until the room
    // calls peer.close().
    SessionId add(Peer& peer);
    void receive(SessionId id, QByteArrayView bytes);
    // The transport is gone (peer closed, reset): the peer is not called again.
    void remove(SessionId id);
    // The peer has handed bytes to the network: a session whose lines were skipped hears
    // what it missed once its backlog is low again. Peers that never call it lose nothing.
    void drained(SessionId id);
    // Ends a session from outside (an idle timeout), with a reason for the log.
    void expire(SessionId id, const QString& reason);
    // Forgets every session without telling anyone, for shutdown.
    void clear();

    // The room's users, on every node, in login order.
    QStringList online() const { return _link ? _link->users() : _online; }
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
    struct Failures {
        int count = 0;
        Clock::time_point since;
    };
    using FailureKey = std::pair<QString, QString>; // source, folded name

    Session* _find(SessionId id) const;
    Session* _answered(SessionId id);
    void _drain(Session& s);
    void _handle(Session& s, const QJsonValue& value);
    void _handle_login(Session& s, const QString& name, const QString& password);
    void _handle_register(Session& s, const QString& name, const QString& password);
    void _handle_message(Session& s, const QJsonValue& content);
    void _handle_get_users(Session& s);
    bool _within_rate(Session& s, TokenBucket& count, TokenBucket& bytes, qsizetype size);
    void _handle_command(Session& s, QStringView command);
    void _handle_private(Session& s, QStringView rest);
    void _handle_history(Session& s, const connection::protocol::HistoryRequest& request);
    void _store_line(Session& s, const QString& to, const QString& content,
                     const QString& timestamp, bool online);
    Session* _local(const QString& name) const;
    void _deliver(const StoredLine& line, bool to_recipient);
    connection::Message _login_accepted() const;
    void _on_login(SessionId id, const QString& name, const AccountStore::Result& r);
    void _refuse_later(SessionId id, const QString& name, const QString& reason);
    void _take_over(Session& s, Session* old);
    void _join(Session& s);
    void _on_register(SessionId id, const QString& name, const AccountStore::Result& r);
    bool _locked_out(const FailureKey& key);
    void _count_failure(const FailureKey& key);

    void _send(Session& s, const connection::Message& msg);
    // `line_id`: the stored line the bytes carry, which a session that can fetch it may
    // be spared while it lags.
    void _send_bytes(Session& s, const QByteArray& bytes, qint64 line_id = 0);
    bool _skipped(Session& s, qint64 line_id);
    void _broadcast(const connection::Message& msg, qint64 line_id = 0);
    void _send_user_list(Session* to);
    void _list_changed();
    void _send_lists();
    void _end(Session& s, const QString& reason, bool flush);
    void _reap();

    AccountStore& _accounts;
    Limits _limits;
    SessionId _next_id = 0;
    // Looked up once per receiver of every line.
    std::unordered_map<SessionId, std::unique_ptr<Session>> _sessions;
    QStringList _online;                   // login order
    std::vector<SessionId> _online_ids;    // the same order, for broadcasts
    std::map<QString, SessionId> _by_name; // users online, by folded name
    std::deque<SessionId> _ending;         // sessions to take down in _reap()
    std::map<FailureKey, Failures> _failures;
    LoginBudget _logins;         // by folded name and prefix
    KeyedLimiter _registrations; // by address prefix
    QTimer _list_timer;
    Clock::time_point _list_sent;
    int _depth = 0;
    bool _reaping = false;
    HistoryStore* _history_store = nullptr;
    std::unique_ptr<HistoryFeed> _history;
    RoomLink* _link = nullptr;
};

} // namespace nuvra::server
