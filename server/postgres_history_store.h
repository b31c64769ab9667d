#pragma once

#include "server/database.h"
#include "server/history_store.h"

#include <QDateTime>
#include <QLatin1String>
#include <QObject>
#include <QPointer>
#include <QSqlError>
#include <QTimer>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace nuvra::server {

// History in PostgreSQL, shared by every node that uses the database, on the owning thread.
//
// A line's id is given inside the transaction that stores it, after a lock that every
// node's storing transaction takes, so ids are committed in the order they were given:
// once a line is seen, every line with a lower id is committed too. Each stored line is
// announced by its id on kLineChannel when it commits; a node that listens there reads the
// line back with since().
//
// While the connection is down every call answers nothing at once; it is reopened by
// itself (PgConnection), and the store works again from then on.
class PostgresHistoryStore : public QObject, public HistoryStore {
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>; // UTC

    // The channel of the notifications; the payload is the line's id in decimal.
    static constexpr QLatin1String kLineChannel{"nuvra_line"};

    PostgresHistoryStore(const Retention& retention, DatabaseAddress address,
                         QObject* parent = nullptr);
    ~PostgresHistoryStore() override;

    // Connects, and creates or migrates the tables; the failure's description.
    std::optional<QString> open();

    std::optional<StoredLine> append(const QString& sender, const QString& to,
                                     const QString& content, const QString& timestamp,
                                     bool delivered) override;
    void after_commit(QObject* context, std::function<void(bool committed)> then) override;
    std::optional<qint64> last_id() override;
    std::optional<std::vector<StoredLine>> lines(const QString& user, qint64 after, qint64 before,
                                                 int limit) override;
    std::optional<qint64> count(const QString& user, qint64 after, qint64 before) override;
    std::optional<std::vector<StoredLine>> take_undelivered(const QString& user,
                                                            int limit) override;
    std::optional<std::vector<StoredLine>> since(qint64 after, int limit) override;

    // One pruning step: the number of lines it removed (at most kPruneBatch).
    int prune_step();
    static constexpr int kPruneBatch = 200;

    // For tests: the time new lines get and ages are reckoned from.
    void set_clock(Clock clock) { _clock = std::move(clock); }

    // The connection, for its lost() and reopened() signals.
    PgConnection& connection() { return *_pg; }

private:
    struct Queries;
    using Waiter = std::pair<QPointer<QObject>, std::function<void(bool)>>;

    QDateTime _now() const;
    std::optional<QSqlError> _prepare();
    bool _ready();
    // Commits the turn's transaction, if one is open, and tells its waiters.
    bool _commit();
    void _end_turn(bool committed);
    // A query failed: a lost connection ends the turn's transaction with it.
    void _failed(const QSqlError& error);
    void _prune_later(bool more);

    Retention _retention;
    std::unique_ptr<PgConnection> _pg;
    std::unique_ptr<Queries> _queries;
    bool _in_transaction = false;
    std::vector<Waiter> _waiters;
    QTimer _commit_timer;
    QTimer _prune_timer;
    Clock _clock;
};

} // namespace nuvra::server
