#pragma once

#include "server/database.h"
#include "server/history_store.h"
#include "server/store_turn.h"

#include <QDateTime>
#include <QLatin1String>
#include <QObject>
#include <QSqlError>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace nuvra::server {

// History in PostgreSQL, shared by every node that uses the database, on the owning thread.
//
// The lines of a turn go in at its end in one statement that is its own transaction:
// their ids are given there, after a lock that every node's storing statement takes, so
// ids are committed in the order they were given (once a line is seen, every line with a
// lower id is committed too), and the lock is never held across a round trip to a node,
// so no node, however stalled, holds the others' lines back. Each stored line is
// announced on kLineChannel when it commits, with the line itself where it fits in the
// announcement (kLinePayload) and otherwise its id; a node reads back with since() only
// what it was not told.
//
// While the connection is down every call answers nothing at once; it is reopened by
// itself (PgConnection), and the store works again from then on.
class PostgresHistoryStore : public QObject, public HistoryStore {
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>; // UTC

    // The channel of the notifications; the payload is the line as a JSON array (id, ms
    // since 1970, sender, recipient or null, content, clock text, delivered, file member's
    // JSON text or null), or its id in decimal when the line is too long for an
    // announcement.
    static constexpr QLatin1String kLineChannel{"nuvra_line"};

    PostgresHistoryStore(const Retention& retention, DatabaseAddress address,
                         QObject* parent = nullptr);
    ~PostgresHistoryStore() override;

    // Connects, and creates or migrates the tables; the failure's description.
    std::optional<QString> open();

    std::optional<StoredLine> append(const QString& sender, const QString& to,
                                     const QString& content, const QString& timestamp,
                                     bool delivered, const QString& file = QString()) override;
    bool store(const QString& sender, const QString& to, const QString& content,
               const QString& timestamp, bool delivered, QObject* context,
               std::function<void(std::optional<StoredLine>)> then,
               const QString& file = QString()) override;
    void after_commit(QObject* context, std::function<void(bool committed)> then) override;
    std::optional<qint64> last_id() override;
    std::optional<qint64> last_committed() override;
    std::optional<std::vector<StoredLine>> lines(const QString& user, qint64 after, qint64 before,
                                                 int limit) override;
    std::optional<std::vector<LineSize>> sizes(const QString& user, qint64 after, qint64 before,
                                               int limit) override;
    std::optional<qint64> count(const QString& user, qint64 after, qint64 before) override;
    std::optional<std::vector<StoredLine>> take_undelivered(const QString& user,
                                                            int limit) override;
    std::optional<std::vector<StoredLine>> since(qint64 after, int limit) override;
    std::optional<Kept> kept(const QString& to, const QString& sender) override;
    std::optional<bool> drop_kept(const QString& to, const QString& sender) override;
    bool keeps_last_read() const override { return true; }
    std::optional<qint64> last_read(const QString& user) override;
    bool set_last_read(const QString& user, qint64 id) override;
    std::optional<bool> claim(qint64 id) override;
    std::optional<bool> is_delivered(qint64 id) override;

    // Once open, it prunes for the whole room while this node holds the room's pruning
    // lock, on a thread and connection of its own. For tests, before open(): no pruning
    // but by prune_step().
    void prune_by_hand() { _by_hand = true; }
    // One pruning step, here and now: the number of lines it removed (at most kPruneBatch).
    int prune_step();
    // What this node keeps: the room's, once open.
    const Retention& retention() const { return _retention; }
    static constexpr int kPruneBatch = Pruner::kBatch;

    // For tests: the time new lines get and ages are reckoned from.
    void set_clock(Clock clock) { _clock = std::move(clock); }

    // The connection, for its lost() and reopened() signals.
    PgConnection& connection() { return *_pg; }

private:
    struct Queries;
    class Pruning;
    struct Pending {
        std::shared_ptr<StoredLine> line; // its id is given when the turn ends
        bool delivered;
    };

    QDateTime _now() const;
    std::optional<QSqlError> _prepare();
    bool _ready();
    StoredLine _line(const QString& sender, const QString& to, const QString& content,
                     const QString& timestamp) const;
    // The turn's lines go in; false when they are lost.
    bool _finish();
    // A query failed: a lost connection ends the turn with it.
    void _failed(const QSqlError& error);
    std::optional<QString> _agree_settings();
    void _prune_in_background();

    Retention _retention;
    DatabaseAddress _address;
    std::unique_ptr<PgConnection> _pg;
    std::unique_ptr<Queries> _queries;
    std::vector<Pending> _pending;
    StoreTurn _turn;
    std::unique_ptr<Pruning> _pruning;
    std::unique_ptr<QThread> _pruning_thread;
    // Set on the pruning thread as its last act. QThread::wait() on a thread that has already
    // finished returns without a synchronisation ThreadSanitizer can see; reading this after
    // it is one.
    std::atomic<bool> _pruning_stopped{false};
    bool _by_hand = false;
    Clock _clock;
};

} // namespace nuvra::server
