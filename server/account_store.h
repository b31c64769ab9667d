#pragma once

#include "server/database.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace nuvra::server {

struct AccountDialect;

// Accounts in an SQLite file or in PostgreSQL: names and argon2id password hashes.
//
// The database is touched only on the owning thread. Hashing or verifying a password
// takes tens of milliseconds at the interactive limits, so in Background mode that part
// runs on a small thread pool and the answer comes back through the event loop; Inline
// mode does everything before returning (for fuzzing and single-step tests).
//
// The pool is shared fairly: requests carry a source (the peer's address prefix), and the
// source that has waited longest since its last check goes first, so a newcomer waits
// about one hash time however many sources keep the pool busy. IPv6 /64 sources are first
// grouped by their /48, which one party holds as easily as one /64, and the group that
// waited longest goes first. Logins go before registrations, and a source may have only a
// few requests waiting; more are refused at once as Busy, and so is a request that would
// wait longer than its peer waits for an answer. With the queue full, the request that
// would be served last is refused as Busy to make room for one that would go before it.
class AccountStore : public QObject {
    Q_OBJECT

public:
    struct HashCost {
        unsigned long long ops;
        std::size_t mem;
        static HashCost interactive();
        static HashCost minimal(); // for fixtures that need many accounts fast
    };
    enum class Mode { Background, Inline };
    // The hashing threads and the requests that may wait for them, across all sources.
    struct Pool {
        int threads = 2;
        int queue = 128;
        // Half the cores, no more than a quarter of the memory can hash at once at `cost`,
        // and 64 waiting per thread.
        static Pool for_machine(const HashCost& cost);
    };
    enum class Refusal { None, Rule, BadCredentials, Busy, Fault, Disabled, PasswordReset };

    struct Result {
        bool ok = false;
        QString reason; // shown to the peer when !ok
        QString name;   // the account's name on success
        Refusal refusal = Refusal::None;
    };
    using Done = std::function<void(const Result&)>;
    // Names a request that waits for a hashing thread; 0 when it was answered at once.
    using Ticket = quint64;

    static constexpr int kMaxWaitingPerSource = 2;

    explicit AccountStore(HashCost cost = HashCost::interactive(), Mode mode = Mode::Background,
                          QObject* parent = nullptr);
    AccountStore(HashCost cost, Mode mode, Pool pool, QObject* parent = nullptr);
    ~AccountStore() override;

    // Opens (creating if needed) the database; ":memory:" for a throwaway one. Returns
    // the failure's description.
    std::optional<QString> open(const QString& path);
    // Opens the accounts shared by the nodes, creating or migrating their table. While the
    // connection is down, requests are refused as faults; it comes back by itself.
    std::optional<QString> open(const DatabaseAddress& address);

    static bool valid_name(const QString& name);
    static bool valid_password(const QString& password);

    // Both call `done` exactly once, on this object's thread, unless `context` is
    // destroyed first or the ticket is cancelled. In Inline mode, before returning. Names
    // are unique regardless of letter case, but a login must spell the name as it was
    // registered. An empty source (a local caller) is never refused as Busy.
    Ticket create(const QString& name, const QString& password, QObject* context, Done done,
                  const QString& source = {});
    Ticket verify(const QString& name, const QString& password, QObject* context, Done done,
                  const QString& source = {});
    // Forgets a request: if no thread has started on it, none will (and the answer is
    // true); `done` is not called.
    bool cancel(Ticket ticket);

    // A login that would wait longer than this for a hashing thread is refused at once as
    // Busy; the server sets it to its login deadline.
    void set_max_login_wait(std::chrono::milliseconds wait);
    static constexpr std::chrono::milliseconds kMaxLoginWait{30'000};

    // Requests waiting for a hashing thread, for tests and the metrics.
    int waiting() const;
    // The running mean of one password check's time on a hashing thread, in ms.
    double check_ms() const;

    // Whether the database answers: the SQLite file is open, or the connection to
    // PostgreSQL is up.
    bool database_usable() const;

    // The operator's commands, on the owning thread. A disabled account's logins are
    // refused; an account whose password was reset must change it at its next login, and
    // a client that cannot is refused with a text that says so.
    struct Account {
        QString name;
        QString created_at;
        bool disabled = false;
        bool must_change = false;
    };
    std::optional<QString> list_accounts(std::vector<Account>* out) const;
    // The failure's description, "no such account" included.
    std::optional<QString> set_disabled(const QString& name, bool disabled);
    // Gives the account a new random password, returned in `password`, that must be
    // changed at its next login.
    std::optional<QString> reset_password(const QString& name, QString* password);

    // The new password of an account that must change it, `name` as registered; answered
    // as create() is. An account that no longer waits for a change is refused.
    Ticket change_password(const QString& name, const QString& password, QObject* context,
                           Done done, const QString& source = {});

    // Moderators granted by the operator, and lines a moderator deleted: kept beside the
    // accounts, on the owning thread. The failure's description.
    std::optional<QString> set_moderator(const QString& name, bool moderator);
    bool granted_moderator(const QString& name) const;
    std::optional<QString> granted_moderators(QStringList* out) const;
    std::optional<QString> remember_deleted(qint64 line_id);
    std::optional<QString> deleted_lines(std::vector<qint64>* out) const;

    // The stored hash string of an account.
    std::optional<QString> stored_hash(const QString& name) const;
    // The account's name as registered, for a name in any letter case; nothing when no
    // such account exists (or the database fails).
    std::optional<QString> registered_name(const QString& name) const;

private:
    using Then = std::function<void(const QByteArray&)>;
    using Work = std::function<QByteArray()>;
    struct Job {
        QPointer<QObject> context;
        Then then;
    };
    enum Lane { kLogins, kRegistrations, kLanes };
    struct Queued {
        quint64 id;
        Work work;
    };
    struct SourceQueue {
        QString group; // what the source shares its turns with
        std::deque<Queued> jobs;
    };
    // One lane's waiting work: each source's own queue.
    struct Queue {
        std::map<QString, SourceQueue> by_source;
    };

    Ticket _offload(Lane lane, const QString& source, QObject* context, Work work, Then then);
    struct Taken {
        quint64 id = 0;
        QString source;
        Work work;
    };
    bool _take(Taken* job);                                    // under _mutex
    bool _unqueue(quint64 ticket);                             // under _mutex
    quint64 _give_way(Lane lane, const QString& source) const; // under _mutex
    void _work_loop();
    Q_INVOKABLE void _drain_results();
    void _finish(quint64 id, const QByteArray& out);
    // The refusal for a name that is taken, or reads like one that is.
    std::optional<Result> _name_taken(const QString& name) const;
    Result _insert(const QString& name, const QByteArray& hash);
    std::optional<QString> _add_skeletons(QSqlDatabase& db);
    std::optional<QString> _add_account_flags(QSqlDatabase& db);
    std::optional<QString> _refresh_skeletons(QSqlDatabase& db, bool all_or_none);
    QSqlDatabase _db() const;
    void _query_failed(const QSqlError& error) const;
    std::chrono::milliseconds _expected_wait(Lane lane, const QString& source) const; // _mutex
    // When the source, or a group, last had a check started: a count of checks, 0 never.
    quint64 _last_check(const QString& source) const;           // under _mutex
    quint64 _group_last_check(const QString& group) const;      // under _mutex
    void _started(const QString& source, const QString& group); // under _mutex

    HashCost _cost;
    Mode _mode;
    Pool _pool;
    QByteArray _dummy_hash;
    QString _connection;
    const AccountDialect* _dialect;
    std::unique_ptr<PgConnection> _pg; // when the accounts are in PostgreSQL
    quint64 _next_job = 0;
    std::map<quint64, Job> _jobs;

    // The hashing threads and what passes between them and this thread. Plain standard
    // threads and locks, so every hand-over is one that ThreadSanitizer can follow.
    mutable std::mutex _mutex;
    std::condition_variable _work_ready;
    Queue _queues[kLanes];                                     // guarded by _mutex
    std::map<quint64, std::pair<Lane, QString>> _queued;       // guarded by _mutex
    std::map<QString, int> _waiting;                           // guarded by _mutex
    std::map<QString, int> _running;                           // guarded by _mutex
    std::map<QString, quint64> _source_checks;                 // guarded by _mutex
    std::map<QString, quint64> _group_checks;                  // guarded by _mutex
    quint64 _checks_started = 0;                               // guarded by _mutex
    std::deque<std::pair<quint64, QByteArray>> _results;       // guarded by _mutex
    bool _stopping = false;                                    // guarded by _mutex
    double _hash_ms = 0;                                       // guarded by _mutex; running mean
    std::chrono::milliseconds _max_login_wait = kMaxLoginWait; // guarded by _mutex
    std::vector<std::thread> _workers;
};

} // namespace nuvra::server
