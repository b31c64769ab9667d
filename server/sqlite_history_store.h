#pragma once

#include "server/history_store.h"
#include "server/store_turn.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace nuvra::server {

// History in an SQLite file, the accounts' one by default, on the owning thread. The file
// is switched to write-ahead logging without a sync per commit: a stored line is in the
// operating system's hands before anyone sees it, so it outlives a killed server (not a
// power cut), and a line costs no disk flush. The lines of one turn of the event loop
// share one transaction, so a busy turn costs one commit. Lines past their retention are
// pruned a few at a time by a timer.
class SqliteHistoryStore : public QObject, public HistoryStore {
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>; // UTC

    explicit SqliteHistoryStore(const Retention& retention, QObject* parent = nullptr);
    ~SqliteHistoryStore() override;

    // Opens (creating if needed) the history table; the failure's description.
    std::optional<QString> open(const QString& path);

    std::optional<QString> epoch() const override { return _epoch; }
    std::optional<StoredLine> append(const QString& sender, const QString& to,
                                     const QString& content, const QString& timestamp,
                                     bool delivered, const QString& file = QString()) override;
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

    // One pruning step: the number of lines it removed (at most kPruneBatch).
    int prune_step();
    static constexpr int kPruneBatch = Pruner::kBatch;

    // For tests: the time new lines get and ages are reckoned from.
    void set_clock(Clock clock) { _clock = std::move(clock); }

private:
    struct Queries;

    QDateTime _now() const;
    bool _begin();
    bool _commit();
    bool _load_public();
    void _trim_public();

    Retention _retention;
    QString _connection;
    std::unique_ptr<Queries> _queries;
    StoreTurn _turn;
    qint64 _turn_first = 0; // the first line of the open turn; 0 when it has none
    // The ids of the public lines, oldest first: a count of them is two lookups here, not
    // a walk over the history for each request that leaves older lines out.
    std::deque<qint64> _public;
    std::optional<QString> _epoch;
    Pruner _pruner;
    Clock _clock;
};

} // namespace nuvra::server
