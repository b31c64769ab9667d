/*
 * Keeps the chat history in one SQLite table of public, private and undelivered lines, plus tables
 * for the file's epoch and for how far each user has read. open runs the schema, reads the epoch,
 * prepares every query once and loads the ids of the public lines into _public; until it succeeds,
 * each method returns nullopt, false or zero. Writes (append, drop_kept, set_last_read) first call
 * _turn.open, and _turn calls _begin and _commit around them, so one transaction covers a turn's
 * writes. _public stays sorted so count can find public lines by binary search, and it is trimmed
 * after pruning and reloaded when a commit fails.
 */
#include "server/sqlite_history_store.h"

#include "server/history_rows.h"
#include "server/log.h"
#include "server/private_files.h"

#include <QAtomicInteger>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>
#include <utility>

namespace nuvra::server {
namespace {

// AUTOINCREMENT: an id is never given twice, not even once the newest line is pruned.
// Names compare without letter case, as accounts do. The partial indexes serve the three
// kinds of line a user may see, the pruning by count and by age, and the lines waiting
// for an offline recipient.
const char* const kSchema[] = {
    "PRAGMA journal_mode = WAL",
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " at INTEGER NOT NULL," // UTC, milliseconds since 1970
    " sender TEXT NOT NULL COLLATE NOCASE,"
    " recipient TEXT COLLATE NOCASE," // NULL: a public line
    " content TEXT NOT NULL,"
    " timestamp TEXT NOT NULL,"
    " delivered INTEGER NOT NULL DEFAULT 1,"
    " file TEXT)", // a file's member as compact JSON; NULL for any other line
    "CREATE INDEX IF NOT EXISTS history_public ON history(id) WHERE recipient IS NULL",
    "CREATE INDEX IF NOT EXISTS history_sent ON history(sender, id) WHERE recipient IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS history_received ON history(recipient, id)"
    " WHERE recipient IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS history_private_age ON history(at) WHERE recipient IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS history_private ON history(id) WHERE recipient IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS history_undelivered ON history(recipient, id)"
    " WHERE delivered = 0",
    "CREATE TABLE IF NOT EXISTS history_epoch (epoch TEXT NOT NULL)",
    "INSERT INTO history_epoch (epoch) SELECT lower(hex(randomblob(16)))"
    " WHERE NOT EXISTS (SELECT 1 FROM history_epoch)",
    // Where each user has read up to; a file from before it gets the table on opening.
    "CREATE TABLE IF NOT EXISTS history_read ("
    " name TEXT PRIMARY KEY COLLATE NOCASE,"
    " line_id INTEGER NOT NULL)",
};

// The newest ids a user may see in a range of ids: each kind of line from its own index,
// so no other pair's private lines are walked.
QString visible_ids() {
    // %1 is the index and %2 the filter. The placeholders run: after, before and limit for public
    // lines; then user, after, before and limit for sent lines; the same four for received lines;
    // then the outer limit. Each part keeps only its own newest, so the union is at most three
    // times the limit before the outer cut. With limit 2, public 9 and 7, sent 8 and received 5,
    // the union is 9, 8, 7, 5 and the result is 9 and 8.
    const QString part =
        QStringLiteral("SELECT id FROM (SELECT id FROM history INDEXED BY %1 WHERE %2 AND id > ?"
                       " AND id < ? ORDER BY id DESC LIMIT ?)");
    return part.arg(QStringLiteral("history_public"), QStringLiteral("recipient IS NULL")) +
           QStringLiteral(" UNION ") +
           part.arg(QStringLiteral("history_sent"),
                    QStringLiteral("recipient IS NOT NULL AND sender = ?")) +
           QStringLiteral(" UNION ") +
           part.arg(QStringLiteral("history_received"),
                    QStringLiteral("recipient IS NOT NULL AND recipient = ?")) +
           QStringLiteral(" ORDER BY id DESC LIMIT ?");
}

// slice, undelivered and since all select these columns, so read_lines reads the same shape from
// each.
const QString kColumns = QStringLiteral("id, at, sender, recipient, content, timestamp, file");
// Added to the lines' table after its first version.
const QString kFileColumn = QStringLiteral("ALTER TABLE history ADD COLUMN file TEXT");

QString next_connection_name() {
    // The counter is atomic, so stores made on different threads still get distinct connection
    // names such as nuvra-history-0 and nuvra-history-1.
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("nuvra-history-%1").arg(counter.fetchAndAddRelaxed(1));
}

// Runs a query of whole lines and reads them out.
std::optional<std::vector<StoredLine>> read_lines(QSqlQuery& q) {
    // A failed query gives nullopt, which callers can tell apart from an empty vector when no line
    // matches.
    if (!q.exec())
        return std::nullopt;
    return read_rows(q);
}

} // namespace

// Prepared once: a line is stored for every line said.
struct SqliteHistoryStore::Queries {
    // Every query is bound to this store's own connection, so the object must be gone before that
    // connection is removed.
    explicit Queries(const QSqlDatabase& db)
        : insert(db)
        , last(db)
        , count(db)
        , public_ids(db)
        , oldest_public(db)
        , slice(db)
        , sizes(db)
        , undelivered(db)
        , since(db)
        , mark_delivered(db)
        , public_cutoff(db)
        , prune_public(db)
        , prune_private(db)
        , kept_count(db)
        , kept_heaviest(db)
        , drop_kept(db)
        , private_cutoff(db)
        , prune_private_lines(db)
        , read(db)
        , mark_read(db) {}

    // The && stops at the first query that fails to prepare; open then reports the database's last
    // error. In kept_count, COALESCE gives 0 rather than NULL when the recipient has no waiting
    // lines. kept_heaviest picks the sender with the most waiting lines, with ties going to the
    // sender of the oldest line. mark_read only moves a user's mark forward, so a lower id leaves
    // the row unchanged.
    bool prepare() {
        // In count, the received part skips lines the user sent, so a line from a user to themself
        // matches both indexes but is counted once, as sent.
        return insert.prepare(QStringLiteral(
                   "INSERT INTO history (at, sender, recipient, content, timestamp, delivered,"
                   " file) VALUES (?, ?, ?, ?, ?, ?, ?)")) &&
               last.prepare(QStringLiteral("SELECT MAX(id) FROM history")) &&
               count.prepare(QStringLiteral(
                   "SELECT (SELECT COUNT(*) FROM history INDEXED BY history_sent"
                   "  WHERE recipient IS NOT NULL AND sender = ? AND id > ? AND id < ?)"
                   " + (SELECT COUNT(*) FROM history INDEXED BY history_received"
                   "  WHERE recipient IS NOT NULL AND recipient = ? AND sender <> ?"
                   "  AND id > ? AND id < ?)")) &&
               public_ids.prepare(QStringLiteral("SELECT id FROM history INDEXED BY history_public"
                                                 " WHERE recipient IS NULL ORDER BY id")) &&
               oldest_public.prepare(
                   QStringLiteral("SELECT MIN(id) FROM history INDEXED BY history_public"
                                  " WHERE recipient IS NULL")) &&
               slice.prepare(
                   QStringLiteral("SELECT %1 FROM history WHERE id IN (%2) ORDER BY id DESC")
                       .arg(kColumns, visible_ids())) &&
               sizes.prepare(
                   QStringLiteral(
                       "SELECT id, length(CAST(sender AS BLOB))"
                       " + length(CAST(content AS BLOB)) + length(CAST(timestamp AS BLOB))"
                       " FROM history WHERE id IN (%1) ORDER BY id DESC")
                       .arg(visible_ids())) &&
               undelivered.prepare(
                   QStringLiteral("SELECT %1 FROM history INDEXED BY history_undelivered"
                                  " WHERE delivered = 0 AND recipient = ? ORDER BY id LIMIT ?")
                       .arg(kColumns)) &&
               since.prepare(QStringLiteral("SELECT %1 FROM history WHERE id > ? ORDER BY id"
                                            " LIMIT ?")
                                 .arg(kColumns)) &&
               mark_delivered.prepare(
                   QStringLiteral("UPDATE history SET delivered = 1"
                                  " WHERE delivered = 0 AND recipient = ? AND id <= ?")) &&
               public_cutoff.prepare(
                   QStringLiteral("SELECT id FROM history INDEXED BY history_public"
                                  " WHERE recipient IS NULL ORDER BY id DESC LIMIT 1 OFFSET ?")) &&
               prune_public.prepare(QStringLiteral(
                   "DELETE FROM history WHERE id IN (SELECT id FROM history INDEXED BY"
                   " history_public WHERE recipient IS NULL AND id <= ? ORDER BY id LIMIT ?)")) &&
               prune_private.prepare(QStringLiteral(
                   "DELETE FROM history WHERE id IN (SELECT id FROM history INDEXED BY"
                   " history_private_age WHERE recipient IS NOT NULL AND at < ? ORDER BY at"
                   " LIMIT ?)")) &&
               kept_count.prepare(QStringLiteral(
                   "SELECT COUNT(*), COALESCE(SUM(sender = ?), 0) FROM history"
                   " INDEXED BY history_undelivered WHERE delivered = 0 AND recipient = ?")) &&
               kept_heaviest.prepare(
                   QStringLiteral("SELECT sender FROM history INDEXED BY history_undelivered"
                                  " WHERE delivered = 0 AND recipient = ? GROUP BY sender"
                                  " ORDER BY COUNT(*) DESC, MIN(id) LIMIT 1")) &&
               drop_kept.prepare(QStringLiteral(
                   "DELETE FROM history WHERE id = (SELECT id FROM history INDEXED BY"
                   " history_undelivered WHERE delivered = 0 AND recipient = ? AND sender = ?"
                   " ORDER BY id LIMIT 1)")) &&
               private_cutoff.prepare(QStringLiteral(
                   "SELECT id FROM history INDEXED BY history_private"
                   " WHERE recipient IS NOT NULL ORDER BY id DESC LIMIT 1 OFFSET ?")) &&
               prune_private_lines.prepare(QStringLiteral(
                   "DELETE FROM history WHERE id IN (SELECT id FROM history INDEXED BY"
                   " history_private WHERE recipient IS NOT NULL AND id <= ? ORDER BY id"
                   " LIMIT ?)")) &&
               read.prepare(QStringLiteral("SELECT line_id FROM history_read WHERE name = ?")) &&
               mark_read.prepare(
                   QStringLiteral("INSERT INTO history_read (name, line_id) VALUES (?, ?)"
                                  " ON CONFLICT (name) DO UPDATE SET line_id = excluded.line_id"
                                  " WHERE excluded.line_id > history_read.line_id"));
    }

    // Each query is reused for every call; a caller binds, runs it and finishes it before the next
    // use.
    QSqlQuery insert, last, count, public_ids, oldest_public, slice, sizes, undelivered, since,
        mark_delivered, public_cutoff, prune_public, prune_private, kept_count, kept_heaviest,
        drop_kept, private_cutoff, prune_private_lines, read, mark_read;
};

// Nothing is opened here; _turn uses _begin and _commit as its hooks, and _pruner repeats
// prune_step.
SqliteHistoryStore::SqliteHistoryStore(const Retention& retention, QObject* parent)
    : QObject(parent)
    , _retention(retention)
    , _connection(next_connection_name())
    , _turn({[this] { return _begin(); }, [this] { return _commit(); }})
    , _pruner([this] { return prune_step(); }) {}

SqliteHistoryStore::~SqliteHistoryStore() {
    // What was stored is kept; whoever waited for it is gone with the room.
    _turn.end();
    // The prepared queries go before the connection is closed and removed, so none of them still
    // refers to it.
    _queries.reset();
    if (QSqlDatabase::contains(_connection)) {
        QSqlDatabase::database(_connection, false).close();
        QSqlDatabase::removeDatabase(_connection);
    }
}

std::optional<QString> SqliteHistoryStore::open(const QString& path) {
    // Opening again first drops the old queries. Each failure below closes the database and leaves
    // _queries empty, so the store stays unusable.
    _queries.reset();
    if (auto why = open_private_sqlite(_connection, path, kSchema))
        return why;
    QSqlDatabase db = QSqlDatabase::database(_connection, false);
    QSqlQuery q(db);
    // The schema gives each new file a random epoch once, so a file with no epoch row is refused.
    if (!q.exec(QStringLiteral("SELECT epoch FROM history_epoch LIMIT 1")) || !q.next()) {
        const QString why = q.lastError().text();
        db.close();
        return why.isEmpty() ? QStringLiteral("the history has no epoch") : why;
    }
    _epoch = q.value(0).toString();
    q.finish();
    bool has_file = false;
    // Column 1 of table_info is the column's name; a file made before the file column existed gets
    // it added here.
    if (q.exec(QStringLiteral("PRAGMA table_info(history)"))) {
        while (q.next())
            has_file = has_file || q.value(1).toString() == QLatin1String("file");
    }
    q.finish();
    if (!has_file && !q.exec(kFileColumn)) {
        const QString why = q.lastError().text();
        db.close();
        return why;
    }
    // Per connection: a commit is written to the log, not synced; see the class comment.
    q.exec(QStringLiteral("PRAGMA synchronous = NORMAL"));
    auto queries = std::make_unique<Queries>(db);
    if (!queries->prepare()) {
        const QString why = db.lastError().text();
        db.close();
        return why.isEmpty() ? QStringLiteral("cannot prepare the history queries") : why;
    }
    _queries = std::move(queries);
    // This needs the prepared public_ids query, so it can only come after _queries is set.
    if (!_load_public()) {
        _queries.reset();
        db.close();
        return QStringLiteral("cannot read the public lines' ids");
    }
    // The pruner starts only once the store is open, because prune_step does nothing without
    // queries.
    _pruner.start();
    return std::nullopt;
}

QDateTime SqliteHistoryStore::_now() const {
    // _clock, when set, takes the place of the current UTC time, so times and age pruning can be
    // driven by a caller.
    return _clock ? _clock() : QDateTime::currentDateTimeUtc();
}

std::optional<StoredLine> SqliteHistoryStore::append(const QString& sender, const QString& to,
                                                     const QString& content,
                                                     const QString& timestamp, bool delivered,
                                                     const QString& file) {
    // The insert joins the current turn's transaction; if the turn cannot open, nothing is stored.
    if (!_queries || !_turn.open())
        return std::nullopt;
    StoredLine line{0, _now(), sender, to, content, timestamp, delivered, file};
    QSqlQuery& q = _queries->insert;
    q.addBindValue(line.time.toMSecsSinceEpoch());
    q.addBindValue(sender);
    // An empty recipient is stored as a typed NULL, so the line matches the partial indexes for
    // public lines; an empty file is stored as NULL in the same way.
    q.addBindValue(to.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(to));
    q.addBindValue(content);
    q.addBindValue(timestamp);
    q.addBindValue(delivered ? 1 : 0);
    q.addBindValue(file.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(file));
    if (!q.exec()) {
        qCWarning(lc_server).noquote() << "cannot store a line:" << q.lastError().text();
        return std::nullopt;
    }
    // The id comes from the database and is never given twice, because the table uses
    // AUTOINCREMENT.
    line.id = q.lastInsertId().toLongLong();
    q.finish();
    // Only the turn's first line is recorded, for last_committed.
    if (_turn_first == 0)
        _turn_first = line.id;
    // New ids only grow, so appending keeps _public sorted for count's binary searches.
    if (to.isEmpty())
        _public.push_back(line.id);
    return line;
}

bool SqliteHistoryStore::_begin() {
    // Cleared at both ends of a turn, so a stale first id never survives into the next turn.
    _turn_first = 0;
    QSqlDatabase db = QSqlDatabase::database(_connection, false);
    if (db.transaction())
        return true;
    qCWarning(lc_server).noquote() << "cannot begin storing lines:" << db.lastError().text();
    return false;
}

bool SqliteHistoryStore::_commit() {
    _turn_first = 0;
    QSqlDatabase db = QSqlDatabase::database(_connection, false);
    if (db.commit())
        return true;
    qCWarning(lc_server).noquote()
        << "cannot store the lines of this turn:" << db.lastError().text();
    // After the rollback, the table no longer has the turn's new public ids but may again have
    // lines the turn pruned, so _public is read again from the table.
    db.rollback();
    // What the turn added or pruned is as it was before.
    if (!_load_public())
        _public.clear();
    return false;
}

bool SqliteHistoryStore::_load_public() {
    QSqlQuery& q = _queries->public_ids;
    if (!q.exec())
        return false;
    // The list is cleared only after the query runs, so a failed read leaves the old ids in place.
    _public.clear();
    while (q.next())
        _public.push_back(q.value(0).toLongLong());
    q.finish();
    return true;
}

// Pruning takes the oldest public lines: what is below the oldest left is gone.
void SqliteHistoryStore::_trim_public() {
    QSqlQuery& q = _queries->oldest_public;
    if (!q.exec() || !q.next())
        return;
    const QVariant oldest = q.value(0);
    q.finish();
    // MIN over no rows is NULL: no public line is left at all.
    if (oldest.isNull()) {
        _public.clear();
        return;
    }
    const qint64 id = oldest.toLongLong();
    // Pruning removes the oldest public lines first, so popping from the front drops exactly the
    // ids that are gone.
    while (!_public.empty() && _public.front() < id)
        _public.pop_front();
}

void SqliteHistoryStore::after_commit(QObject* context, std::function<void(bool committed)> then) {
    _turn.after_commit(context, std::move(then));
}

std::optional<qint64> SqliteHistoryStore::last_id() {
    if (!_queries)
        return std::nullopt;
    QSqlQuery& q = _queries->last;
    if (!q.exec() || !q.next())
        return std::nullopt;
    const qint64 id = q.value(0).toLongLong(); // NULL, so 0, when there is none
    q.finish();
    return id;
}

// While a turn has stored lines, the newest committed id is taken as one below the turn's first
// id: if the first is 41, this gives 40.
std::optional<qint64> SqliteHistoryStore::last_committed() {
    if (_turn.is_open() && _turn_first > 0)
        return _turn_first - 1;
    return last_id();
}

std::optional<std::vector<StoredLine>> SqliteHistoryStore::lines(const QString& user, qint64 after,
                                                                 qint64 before, int limit) {
    // A limit below 1 is treated as a failure rather than as an empty result.
    if (!_queries || limit < 1)
        return std::nullopt;
    QSqlQuery& q = _queries->slice;
    bind_visible(q, user, after, before, limit);
    return read_lines(q);
}

std::optional<std::vector<LineSize>> SqliteHistoryStore::sizes(const QString& user, qint64 after,
                                                               qint64 before, int limit) {
    if (!_queries || limit < 1)
        return std::nullopt;
    QSqlQuery& q = _queries->sizes;
    bind_visible(q, user, after, before, limit);
    if (!q.exec())
        return std::nullopt;
    return read_sizes(q);
}

std::optional<qint64> SqliteHistoryStore::count(const QString& user, qint64 after, qint64 before) {
    if (!_queries)
        return std::nullopt;
    QSqlQuery& c = _queries->count;
    // These follow count's placeholders: user, after and before for sent lines; then user twice
    // (recipient and the sender to skip), after and before for received lines.
    for (const QVariant& v : {QVariant(user), QVariant(after), QVariant(before), QVariant(user),
                              QVariant(user), QVariant(after), QVariant(before)})
        c.addBindValue(v);
    if (!c.exec() || !c.next())
        return std::nullopt;
    const qint64 own = c.value(0).toLongLong();
    c.finish();
    // An empty range holds no public line, so the search is skipped.
    if (before <= after)
        return own;
    // Both ends are open: with _public 3, 5, 8, after 3 and before 8, from points at 5 and to at
    // 8, which adds one public line.
    const auto from = std::upper_bound(_public.begin(), _public.end(), after);
    const auto to = std::lower_bound(from, _public.end(), before);
    return own + qint64(to - from);
}

std::optional<std::vector<StoredLine>> SqliteHistoryStore::take_undelivered(const QString& user,
                                                                            int limit) {
    if (!_queries)
        return std::nullopt;
    QSqlQuery& q = _queries->undelivered;
    q.addBindValue(user);
    q.addBindValue(limit);
    auto out = read_lines(q);
    // When nothing waits, the result is returned as it is and nothing is marked.
    if (!out || out->empty())
        return out;
    QSqlQuery& mark = _queries->mark_delivered;
    mark.addBindValue(user);
    // The lines come oldest first, so the last id is the highest; every waiting line for the user
    // up to it, and only up to it, is marked delivered.
    mark.addBindValue(out->back().id);
    if (!mark.exec())
        return std::nullopt;
    return out;
}

std::optional<std::vector<StoredLine>> SqliteHistoryStore::since(qint64 after, int limit) {
    if (!_queries || limit < 1)
        return std::nullopt;
    QSqlQuery& q = _queries->since;
    q.addBindValue(after);
    q.addBindValue(limit);
    return read_lines(q);
}

std::optional<HistoryStore::Kept> SqliteHistoryStore::kept(const QString& to,
                                                           const QString& sender) {
    if (!_queries)
        return std::nullopt;
    QSqlQuery& c = _queries->kept_count;
    c.addBindValue(sender);
    c.addBindValue(to);
    if (!c.exec() || !c.next())
        return std::nullopt;
    // The total of lines waiting for the recipient, and how many of them came from this sender.
    Kept out{c.value(0).toLongLong(), c.value(1).toLongLong(), QString()};
    c.finish();
    // With nothing waiting there is no heaviest sender, and the second query is skipped.
    if (out.total == 0)
        return out;
    QSqlQuery& h = _queries->kept_heaviest;
    h.addBindValue(to);
    if (!h.exec())
        return std::nullopt;
    // No row leaves heaviest empty.
    if (h.next())
        out.heaviest = h.value(0).toString();
    h.finish();
    return out;
}

std::optional<bool> SqliteHistoryStore::drop_kept(const QString& to, const QString& sender) {
    if (!_queries || !_turn.open())
        return std::nullopt;
    QSqlQuery& q = _queries->drop_kept;
    q.addBindValue(to);
    q.addBindValue(sender);
    if (!q.exec())
        return std::nullopt;
    // True when one line was removed; false when that sender had none waiting for this recipient.
    return q.numRowsAffected() > 0;
}

std::optional<qint64> SqliteHistoryStore::last_read(const QString& user) {
    if (!_queries)
        return std::nullopt;
    QSqlQuery& q = _queries->read;
    q.addBindValue(user);
    if (!q.exec())
        return std::nullopt;
    // A user with no row has read nothing, which reads as 0.
    const qint64 id = q.next() ? q.value(0).toLongLong() : 0;
    q.finish();
    return id;
}

bool SqliteHistoryStore::set_last_read(const QString& user, qint64 id) {
    // With the turn's lines: one commit for both.
    if (!_queries || !_turn.open())
        return false;
    QSqlQuery& q = _queries->mark_read;
    q.addBindValue(user);
    q.addBindValue(id);
    if (!q.exec()) {
        qCWarning(lc_server).noquote()
            << "cannot keep where a user read up to:" << q.lastError().text();
        return false;
    }
    q.finish();
    return true;
}

int SqliteHistoryStore::prune_step() {
    if (!_queries)
        return 0;
    // The callback passed for errors does nothing with them, so a failed step only shows as fewer
    // lines removed.
    const int removed =
        prune_lines({&_queries->public_cutoff, &_queries->prune_public, &_queries->prune_private,
                     &_queries->private_cutoff, &_queries->prune_private_lines},
                    _retention, _now(), kPruneBatch, [](const QSqlError&) {});
    // Only a step that removed lines can have taken public ones, so _public is trimmed just then.
    if (removed > 0)
        _trim_public();
    return removed;
}

} // namespace nuvra::server
