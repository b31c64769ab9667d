#pragma once

#include "connection/protocol.h"
#include "server/account_store.h"
#include "server/file_store.h"
#include "server/history_feed.h"
#include "server/history_store.h"
#include "server/list_throttle.h"
#include "server/login_desk.h"
#include "server/metrics.h"
#include "server/moderation.h"
#include "server/no_history.h"
#include "server/offline_box.h"
#include "server/prefix_rates.h"
#include "server/rate_limit.h"
#include "server/read_mark.h"
#include "server/room_clock.h"
#include "server/roster.h"
#include "server/session_flow.h"
#include "server/session_table.h"

#include <QByteArrayView>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

namespace nuvra::server {

struct RoomSession;

// What a room shares with the other nodes serving it (see Cluster): the users online on
// any node, and the order in which stored lines reach their sessions. A room alone is
// linked to itself. Called on the room's thread; none of them calls back into the room
// before returning, except stored(), which may deliver at once.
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
    // The newest line the link has handed to Room::deliver() or taken as delivered here:
    // a history answer ends there. Nothing when that cannot be told now.
    virtual std::optional<qint64> delivered() const = 0;
};

// The chat's rules, without sockets or bytes: logins and registrations, commands, "/msg",
// lines stored before they are delivered, the user lists. Each session's bytes pass
// through its SessionFlow; ChatServer drives the room from QTcpSockets, and a test or
// fuzz target can drive it directly with its own Peer.
class Room : public QObject {
    Q_OBJECT

public:
    using SessionId = quint64;
    using Clock = RoomClock::Steady;

    static constexpr qsizetype kMaxInput = SessionFlow::kMaxInput;
    static constexpr qint64 kMaxBacklog = SessionFlow::kMaxBacklog;
    static constexpr qint64 kSkipAbove = SessionFlow::kSkipAbove;
    static constexpr qint64 kResumeBelow = SessionFlow::kResumeBelow;
    static constexpr qint64 kAnswerBelow = SessionFlow::kAnswerBelow;
    static constexpr qsizetype kMaxContent = connection::protocol::kMaxLineLength;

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
        // The same, summed over every session from one address prefix (/24, /64): three
        // sessions' worth, however many accounts share the prefix.
        Rate prefix_lines{15, 60};
        Rate prefix_line_bytes{48 * 1024, 192 * 1024};
        Rate prefix_commands{15, 60};
        Rate prefix_command_bytes{192 * 1024, 768 * 1024};
        // Private lines kept for a user who is away.
        OfflineBox offline;
        // UTF-8 bytes of private lines one user may have stored, a day's worth at most at
        // once: private lines are kept for days, public ones only up to their count.
        qint64 private_bytes_per_day = 4 * 1024 * 1024;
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
        // A user whose session ends leaves the lists at once, but their leave is told only
        // this much later, and neither it nor their return is told if they are back by
        // then (a network drop, a node that stopped). On a room without other nodes, the
        // returns in the first this-long after it starts (a restart) are not told either.
        // 0: every join and leave is told at once.
        std::chrono::milliseconds presence_grace{0};
        // Users who may moderate, besides those granted in the account store.
        QStringList moderators;

        LoginDesk::Limits login() const {
            return {refusal_delay,      max_failures,
                    failure_window,     logins_per_account_prefix,
                    logins_per_account, registrations_per_prefix};
        }
        ListThrottle::Period lists() const { return {list_period, list_period_per_user}; }
        PrefixRates::Rates per_account() const {
            return {lines, line_bytes, commands, command_bytes};
        }
        // A prefix may always say what one session may: a room that raises the rates of
        // a session raises those of its prefix with them.
        PrefixRates::Rates per_prefix() const {
            const auto at_least = [](Rate r, Rate floor) {
                return Rate{std::max(r.per_second, floor.per_second),
                            std::max(r.burst, floor.burst)};
            };
            return {at_least(prefix_lines, lines), at_least(prefix_line_bytes, line_bytes),
                    at_least(prefix_commands, commands),
                    at_least(prefix_command_bytes, command_bytes)};
        }
    };

    // What files the room takes: the largest, what one sender may keep, and what all may.
    struct FileLimits {
        qint64 max_file_bytes = 20 * 1024 * 1024;
        qint64 quota = qint64(1) << 30;
        qint64 total = qint64(10) << 30;
    };

    explicit Room(AccountStore& accounts, QObject* parent = nullptr);
    Room(AccountStore& accounts, const Limits& limits, QObject* parent = nullptr);
    Room(AccountStore& accounts, const Limits& limits, RoomClock clock, QObject* parent = nullptr);
    ~Room() override;

    // For connections and requests from then on; the buckets of accounts and prefixes
    // start afresh only where their rate changed.
    void set_limits(const Limits& limits);
    Metrics& metrics() { return _metrics; }
    const Metrics& metrics() const { return _metrics; }

    // From then on every chat line is stored before it is delivered, carries its id and
    // time, and can be asked for again. The store must outlive the room.
    void keep_history(HistoryStore& store);
    bool keeps_history() const { return _store->keeps(); }

    // From then on the room takes files into the store, which must outlive the room; its
    // login answer says so. A file lives as long as its line, so this needs a history
    // that keeps lines: without one it takes none.
    void keep_files(FileStore& store, const FileLimits& limits);
    FileStore* files() const { return _takes_files() ? _files : nullptr; }
    const FileLimits& file_limits() const { return _file_limits; }
    // From the transfer connections: the upload of `ticket` is whole, checked and its
    // content committed. Its entries are made and its line said as its sender's; false
    // when its entry could not be kept.
    bool file_arrived(const FileTicket& ticket);

    // From then on the room is one node of several: the user list, presence and the
    // order of lines come through the link, which must outlive the link or call
    // unlink(). Needs keep_history(): the nodes carry lines through the store.
    void link(RoomLink& link) { _link = &link; }
    void unlink() { _link = _alone.get(); }

    // From the link: a stored line reaches the sessions here that may see it; a private
    // line its recipient if `to_recipient`, its sender anyway.
    void deliver(const StoredLine& line, bool to_recipient);
    // The same, to its recipient unless it is one they have not had (StoredLine::delivered).
    void deliver(const StoredLine& line) { deliver(line, line.delivered); }
    // A private line its sender here said is kept for the recipient's next login.
    void kept_for_later(const StoredLine& line);
    // Users on other nodes came or went, or the room's list changed otherwise.
    void joined_elsewhere(const QString& name);
    // `at_once`: the user's grace is spent already (their node was gone that long).
    void left_elsewhere(const QString& name, bool at_once = false);
    void users_changed();
    // The user logged in on another node: the session here gets the error and ends.
    void taken_elsewhere(const QString& name);
    // Users logged in on this node, in login order.
    QStringList local_users() const { return _roster.names(); }

    // The peer must stay alive until the session ends: until remove(), or until the room
    // calls peer.close().
    SessionId add(Peer& peer);
    void receive(SessionId id, QByteArrayView bytes);
    // The transport is gone (peer closed, reset): the peer is not called again.
    void remove(SessionId id,
                const QString& reason = QStringLiteral("connection closed by the peer"));
    // The peer has handed bytes to the network: a session whose lines were skipped hears
    // what it missed once its backlog is low again. Peers that never call it lose nothing.
    // Noted when called from within a write, and looked at once the room's call returns.
    void drained(SessionId id);
    // Ends a session from outside (an idle timeout), with a reason for the log.
    void expire(SessionId id, const QString& reason);
    // Forgets every session without telling anyone, for shutdown.
    void clear();
    // Shutdown with a goodbye: every session is told `notice` (once logged in) and ended,
    // what it was sent flushed first. Their leaves are told as any other.
    void close_all(const QString& notice);

    // The room's users, on every node, in login order.
    QStringList online() const { return _link->users(); }
    qsizetype sessions() const { return _sessions.size(); }
    // Bytes of history answers read from the store and not yet written, for tests.
    qint64 history_held() const { return _history->held_bytes(); }

signals:
    // Its sender gave the upload up: a transfer of it still running ends.
    void upload_cancelled(const nuvra::server::UploadKey& key);

private:
    using Session = RoomSession;
    using Hold = SessionTable<Session>::Hold;

    void _drain(Session& s);
    void _handle(Session& s, const connection::protocol::Request& request);
    void _handle_unknown(Session& s, const connection::protocol::Request& request);
    void _handle_message(Session& s, const QJsonValue& content);
    void _handle_private(Session& s, const QString& name, const QString& text);
    void _handle_get_users(Session& s);
    void _handle_read_up_to(Session& s, const QJsonValue& id);
    bool _keeps_last_read() const;
    qint64 _read_horizon();
    qint64 _last_read(const QString& user);
    std::optional<ReadStart> _read_start(Session& s,
                                         const connection::protocol::HistoryRequest& request);
    bool _passes(Session& s, SpeakingRates::Verdict verdict);
    void _store_line(Session& s, const QString& to, const QString& content, bool online,
                     const QString& asked = QString());
    bool _may_answer_about(Session& s, const QString& name);
    Session* _local(const QString& name) const;
    void _deliver(const StoredLine& line, bool to_recipient);
    connection::Message _login_accepted(const QString& user) const;
    void _must_change(SessionId id, const QString& user, const QString& reason);
    void _handle_change_password(Session& s, const QJsonValue& password);
    void _moderate(Session& s, const connection::ModerationAction& action);
    void _logged_in(SessionId id, const QString& user);
    void _answered(SessionId id, const connection::Message& reply);
    void _take_over(Session& s, Session* old);
    void _join(Session& s);
    bool _write_history(SessionId id, const QList<connection::Message>& messages);
    bool _takes_files() const { return _files && keeps_history(); }
    // The file requests, in room_files.cpp.
    bool _handle_file(Session& s, const connection::protocol::Request& request);
    void _handle_file_offer(Session& s, const connection::protocol::FileOfferRequest& request);
    void _handle_file_fetch(Session& s, const connection::protocol::FileFetchRequest& request);
    void _handle_file_cancel(Session& s, const connection::protocol::FileCancelRequest& request);
    std::optional<QString> _file_recipient(Session& s, const QString& name, QString& refusal);
    void _store_file_line(const FileEntry& entry, const FileEntry& preview);

    // Behind the lines the session said before, as it said them, also while they wait
    // for their commit.
    void _reply(Session& s, const connection::Message& msg);
    // At once, ahead of anything waiting for a commit.
    void _write(Session& s, const Reply& reply);
    void _broadcast(const Reply& reply, const Session* except = nullptr);
    void _send_user_list(Session* to);
    void _end(Session& s, const QString& reason, bool flush);
    void _take_down(std::unique_ptr<Session> s);
    void _tell_joined(const QString& name, const Session* except = nullptr);
    void _tell_left(const QString& name, bool at_once);
    void _tell_held_leaves();

    AccountStore& _accounts;
    Limits _limits;
    RoomClock _clock;
    Metrics _metrics;
    SessionTable<Session> _sessions;
    Roster _roster;
    LoginDesk _desk;
    ListThrottle _lists;
    PrefixRates _rates;
    KeyedLimiter _name_answers;  // by prefix: what "/msg" tells of a name
    KeyedLimiter _private_bytes; // by user
    mutable Moderation _moderation;
    NoHistory _no_history;
    HistoryStore* _store = &_no_history;
    std::unique_ptr<HistoryFeed> _history;
    std::unique_ptr<RoomLink> _alone;
    RoomLink* _link = nullptr;
    // Leaves not told yet, by folded name: the name and when it is told.
    std::map<QString, std::pair<QString, Clock::time_point>> _held_leaves;
    QTimer _held_timer;
    Clock::time_point _started;
    FileStore* _files = nullptr;
    FileLimits _file_limits;
};

} // namespace nuvra::server
