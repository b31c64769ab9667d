#include "server/postgres_history_store.h"

#include "server/history_rows.h"
#include "server/log.h"
#include "server/text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>

namespace nuvra::server {
namespace {

constexpr std::chrono::milliseconds kPruneEvery{1000};
// While a step finds a full batch to remove, the next one follows on the next turn.
constexpr std::chrono::milliseconds kPruneAgain{0};
// A storing transaction waits this long at most for another node's to commit: a node
// whose turn is stuck holds the others' lines back no longer than that.
const QString kLockWait = QStringLiteral("SET lock_timeout = '2s'");

// Names compare with only A to Z folded, under the "C" collation whatever the database's
// locale: the same rule as SQLite's NOCASE, so both stores agree on who sees a line.
// Ids come from the sequence inside the storing transaction, after a lock that every
// storing transaction takes and holds until it ends: ids are committed in their order.
// A row that comes with its id (the turn's later lines, numbered by the node that holds
// the lock) moves the sequence on instead.
const std::vector<QStringList> kSteps = {
    {
        QStringLiteral("CREATE SEQUENCE history_id_seq"),
        QStringLiteral("CREATE TABLE history ("
                       " id bigint PRIMARY KEY,"
                       " at_ms bigint NOT NULL," // UTC, milliseconds since 1970
                       " sender text NOT NULL,"
                       " recipient text," // NULL: a public line
                       " content text NOT NULL,"
                       " stamp text NOT NULL," // the clock text it was first sent with
                       " delivered boolean NOT NULL DEFAULT true)"),
        QStringLiteral("ALTER SEQUENCE history_id_seq OWNED BY history.id"),
        QStringLiteral("CREATE INDEX history_public ON history (id) WHERE recipient IS NULL"),
        QStringLiteral("CREATE INDEX history_sent ON history (lower(sender COLLATE \"C\"), id)"
                       " WHERE recipient IS NOT NULL"),
        QStringLiteral("CREATE INDEX history_received ON history"
                       " (lower(recipient COLLATE \"C\"), id) WHERE recipient IS NOT NULL"),
        QStringLiteral("CREATE INDEX history_private_age ON history (at_ms)"
                       " WHERE recipient IS NOT NULL"),
        QStringLiteral("CREATE INDEX history_undelivered ON history"
                       " (lower(recipient COLLATE \"C\"), id) WHERE NOT delivered"),
        QStringLiteral("CREATE FUNCTION history_number() RETURNS trigger LANGUAGE plpgsql AS $$"
                       " BEGIN"
                       "  PERFORM pg_advisory_xact_lock(%1);"
                       "  IF NEW.id IS NULL THEN"
                       "   NEW.id := nextval('history_id_seq');"
                       "  ELSE"
                       "   PERFORM setval('history_id_seq', NEW.id);"
                       "  END IF;"
                       "  RETURN NEW;"
                       " END $$")
            .arg(0x6e7576726c), // "nuvrl"
        QStringLiteral("CREATE TRIGGER history_number BEFORE INSERT ON history"
                       " FOR EACH ROW EXECUTE FUNCTION history_number()"),
        QStringLiteral("CREATE FUNCTION history_announce() RETURNS trigger LANGUAGE plpgsql AS $$"
                       " BEGIN"
                       "  PERFORM pg_notify('%1', NEW.id::text);"
                       "  RETURN NULL;"
                       " END $$")
            .arg(PostgresHistoryStore::kLineChannel),
        QStringLiteral("CREATE TRIGGER history_announce AFTER INSERT ON history"
                       " FOR EACH ROW EXECUTE FUNCTION history_announce()"),
    },
};

const QString kColumns = QStringLiteral("id, at_ms, sender, recipient, content, stamp");
const QString kSender = QStringLiteral("lower(sender COLLATE \"C\")");
const QString kRecipient = QStringLiteral("lower(recipient COLLATE \"C\")");

// PostgreSQL text holds no U+0000; it becomes the replacement character, as a lone
// surrogate does on its way to UTF-8, rather than spoiling the turn's transaction.
QString storable(const QString& text) {
    if (!text.contains(QChar::Null))
        return text;
    QString out = text;
    out.replace(QChar::Null, QChar::ReplacementCharacter);
    return out;
}

// The newest ids a user may see in a range of ids: each kind of line from its own index,
// so no other pair's private lines are walked.
QString visible_ids() {
    const QString part = QStringLiteral(
        "(SELECT id FROM history WHERE %1 AND id > ? AND id < ? ORDER BY id DESC LIMIT ?)");
    return part.arg(QStringLiteral("recipient IS NULL")) + QStringLiteral(" UNION ALL ") +
           part.arg(QStringLiteral("recipient IS NOT NULL AND %1 = ?").arg(kSender)) +
           QStringLiteral(" UNION ALL ") +
           part.arg(QStringLiteral("recipient IS NOT NULL AND %1 = ?").arg(kRecipient));
}

} // namespace

// Prepared once per connection: a line is stored for every line said.
struct PostgresHistoryStore::Queries {
    explicit Queries(const QSqlDatabase& db)
        : insert(db)
        , insert_held(db)
        , last(db)
        , count(db)
        , slice(db)
        , take(db)
        , since(db)
        , public_cutoff(db)
        , prune_public(db)
        , prune_private(db) {}

    // The error of the first statement that does not prepare; none when all do.
    QSqlError prepare() {
        const std::pair<QSqlQuery*, QString> statements[] = {
            {&insert,
             QStringLiteral(
                 "INSERT INTO history (at_ms, sender, recipient, content, stamp, delivered)"
                 " VALUES (?, ?, ?, ?, ?, ?) RETURNING id")},
            // The turn's later lines, in one statement: one round trip, not one each.
            {&insert_held,
             QStringLiteral(
                 "INSERT INTO history (id, at_ms, sender, recipient, content, stamp, delivered)"
                 " SELECT id, at_ms, sender, recipient, content, stamp, delivered"
                 " FROM json_to_recordset(CAST(? AS json)) AS r(id bigint, at_ms bigint,"
                 " sender text, recipient text, content text, stamp text, delivered boolean)"
                 " ORDER BY id")},
            {&last, QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM history")},
            {&count,
             QStringLiteral("SELECT (SELECT COUNT(*) FROM history"
                            "  WHERE recipient IS NULL AND id > ? AND id < ?)"
                            " + (SELECT COUNT(*) FROM history"
                            "  WHERE recipient IS NOT NULL AND %1 = ? AND id > ? AND id < ?)"
                            " + (SELECT COUNT(*) FROM history"
                            "  WHERE recipient IS NOT NULL AND %2 = ? AND %1 <> ?"
                            "  AND id > ? AND id < ?)")
                 .arg(kSender, kRecipient)},
            {&slice,
             QStringLiteral("SELECT %1 FROM history WHERE id IN (%2) ORDER BY id DESC LIMIT ?")
                 .arg(kColumns, visible_ids())},
            // Rows another node is taking at the same moment are skipped: each line is
            // handed out once, whichever node the user is on.
            {&take, QStringLiteral("UPDATE history SET delivered = true WHERE id IN"
                                   " (SELECT id FROM history WHERE NOT delivered"
                                   " AND %1 = ? ORDER BY id LIMIT ?"
                                   " FOR UPDATE SKIP LOCKED) RETURNING %2")
                        .arg(kRecipient, kColumns)},
            {&since, QStringLiteral("SELECT %1 FROM history WHERE id > ? ORDER BY id LIMIT ?")
                         .arg(kColumns)},
            {&public_cutoff, QStringLiteral("SELECT id FROM history WHERE recipient IS NULL"
                                            " ORDER BY id DESC LIMIT 1 OFFSET ?")},
            {&prune_public,
             QStringLiteral("DELETE FROM history WHERE id IN (SELECT id FROM history"
                            " WHERE recipient IS NULL AND id <= ? ORDER BY id LIMIT ?"
                            " FOR UPDATE SKIP LOCKED)")},
            {&prune_private,
             QStringLiteral("DELETE FROM history WHERE id IN (SELECT id FROM history"
                            " WHERE recipient IS NOT NULL AND at_ms < ? ORDER BY at_ms LIMIT ?"
                            " FOR UPDATE SKIP LOCKED)")},
        };
        for (const auto& [query, text] : statements) {
            if (!query->prepare(text))
                return query->lastError();
        }
        return {};
    }

    QSqlQuery insert, insert_held, last, count, slice, take, since, public_cutoff, prune_public,
        prune_private;
};

PostgresHistoryStore::PostgresHistoryStore(const Retention& retention, DatabaseAddress address,
                                           QObject* parent)
    : QObject(parent)
    , _retention(retention)
    , _pg(std::make_unique<PgConnection>(std::move(address), QStringLiteral("history"))) {
    _commit_timer.setSingleShot(true);
    _commit_timer.setInterval(0);
    connect(&_commit_timer, &QTimer::timeout, this, [this] { _commit(); });
    _prune_timer.setSingleShot(true);
    connect(&_prune_timer, &QTimer::timeout, this,
            [this] { _prune_later(prune_step() == kPruneBatch); });
    connect(_pg.get(), &PgConnection::lost, this, [this] {
        _queries.reset();
        if (_in_transaction)
            _end_turn(false);
    });
    connect(_pg.get(), &PgConnection::reopened, this, [this] {
        const auto error = _prepare();
        if (!error)
            return;
        qCWarning(lc_server).noquote()
            << "cannot prepare the history queries:" << error->text().trimmed();
        // Lost again already, most likely: the next reopening prepares them.
        _failed(*error);
    });
}

PostgresHistoryStore::~PostgresHistoryStore() {
    // What was appended is kept, though nobody is left to be told.
    if (_in_transaction && _pg->usable() && _flush())
        _pg->db().commit();
    _queries.reset();
}

std::optional<QString> PostgresHistoryStore::open() {
    if (auto why = _pg->open())
        return why;
    if (auto why = _pg->migrate(QStringLiteral("history"), kSteps))
        return why;
    if (const auto error = _prepare())
        return error->text().trimmed();
    _prune_later(true);
    return std::nullopt;
}

std::optional<QSqlError> PostgresHistoryStore::_prepare() {
    _queries.reset();
    QSqlQuery setting(_pg->db());
    if (!setting.exec(kLockWait))
        return setting.lastError();
    auto queries = std::make_unique<Queries>(_pg->db());
    if (const QSqlError error = queries->prepare(); error.isValid())
        return error;
    _queries = std::move(queries);
    return std::nullopt;
}

bool PostgresHistoryStore::_ready() {
    return _queries && _pg->usable();
}

QDateTime PostgresHistoryStore::_now() const {
    return _clock ? _clock() : QDateTime::currentDateTimeUtc();
}

void PostgresHistoryStore::_failed(const QSqlError& error) {
    // A lost connection ends the turn through lost().
    _pg->failed(error);
}

std::optional<StoredLine> PostgresHistoryStore::append(const QString& sender, const QString& to,
                                                       const QString& content,
                                                       const QString& timestamp, bool delivered) {
    if (!_ready())
        return std::nullopt;
    QSqlDatabase db = _pg->db();
    if (!_in_transaction) {
        if (!db.transaction()) {
            _failed(db.lastError());
            return std::nullopt;
        }
        _in_transaction = true;
        _commit_timer.start();
    }
    StoredLine line{
        0, _now(), storable(sender), storable(to), storable(content), storable(timestamp)};
    if (_next_id > 0) {
        line.id = _next_id++;
        _held.push_back({line, delivered});
        return line;
    }
    QSqlQuery& q = _queries->insert;
    q.addBindValue(line.time.toMSecsSinceEpoch());
    q.addBindValue(line.sender);
    q.addBindValue(to.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(line.to));
    q.addBindValue(line.content);
    q.addBindValue(line.timestamp);
    q.addBindValue(delivered);
    if (!q.exec() || !q.next()) {
        const QSqlError error = q.lastError();
        qCWarning(lc_server).noquote() << "cannot store a line:" << error.text().trimmed();
        q.finish();
        _failed(error);
        // The failed statement spoiled the transaction: the turn's lines are lost with it.
        if (_in_transaction) {
            db.rollback();
            _end_turn(false);
        }
        return std::nullopt;
    }
    line.id = q.value(0).toLongLong();
    q.finish();
    _next_id = line.id + 1;
    return line;
}

// The lines held back this turn go in, still inside its transaction.
bool PostgresHistoryStore::_flush() {
    if (_held.empty())
        return true;
    QJsonArray rows;
    for (const Held& h : _held) {
        rows.append(QJsonObject{
            {QStringLiteral("id"), h.line.id},
            {QStringLiteral("at_ms"), h.line.time.toMSecsSinceEpoch()},
            {QStringLiteral("sender"), h.line.sender},
            {QStringLiteral("recipient"),
             h.line.to.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(h.line.to)},
            {QStringLiteral("content"), h.line.content},
            {QStringLiteral("stamp"), h.line.timestamp},
            {QStringLiteral("delivered"), h.delivered},
        });
    }
    _held.clear();
    QSqlQuery& q = _queries->insert_held;
    q.addBindValue(QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact)));
    if (q.exec()) {
        q.finish();
        return true;
    }
    const QSqlError error = q.lastError();
    qCWarning(lc_server).noquote() << "cannot store lines:" << error.text().trimmed();
    q.finish();
    _failed(error);
    if (_in_transaction) {
        _pg->db().rollback();
        _end_turn(false);
    }
    return false;
}

void PostgresHistoryStore::after_commit(QObject* context,
                                        std::function<void(bool committed)> then) {
    if (_in_transaction)
        _waiters.emplace_back(QPointer<QObject>(context), std::move(then));
    else if (context)
        then(true); // nothing appended is waiting
}

bool PostgresHistoryStore::_commit() {
    if (!_in_transaction)
        return true;
    if (!_flush())
        return false;
    QSqlDatabase db = _pg->db();
    const bool ok = db.commit();
    if (!ok) {
        const QSqlError error = db.lastError();
        qCWarning(lc_server).noquote() << "cannot commit lines:" << error.text().trimmed();
        _failed(error);
    }
    if (_in_transaction)
        _end_turn(ok);
    return ok;
}

void PostgresHistoryStore::_end_turn(bool committed) {
    _in_transaction = false;
    _next_id = 0;
    _held.clear();
    _commit_timer.stop();
    std::vector<Waiter> waiters;
    waiters.swap(_waiters);
    for (auto& [context, then] : waiters) {
        if (context)
            then(committed);
    }
}

std::optional<qint64> PostgresHistoryStore::last_id() {
    _commit();
    if (!_ready())
        return std::nullopt;
    QSqlQuery& q = _queries->last;
    if (!q.exec() || !q.next()) {
        _failed(q.lastError());
        return std::nullopt;
    }
    const qint64 id = q.value(0).toLongLong();
    q.finish();
    return id;
}

std::optional<std::vector<StoredLine>>
PostgresHistoryStore::lines(const QString& user, qint64 after, qint64 before, int limit) {
    _commit();
    if (!_ready() || limit < 1)
        return std::nullopt;
    const QString name = fold_name(user);
    QSqlQuery& q = _queries->slice;
    bind_visible(q, name, after, before, limit);
    if (!q.exec()) {
        _failed(q.lastError());
        return std::nullopt;
    }
    return read_rows(q);
}

std::optional<qint64> PostgresHistoryStore::count(const QString& user, qint64 after,
                                                  qint64 before) {
    _commit();
    if (!_ready())
        return std::nullopt;
    const QString name = fold_name(user);
    QSqlQuery& c = _queries->count;
    for (const QVariant& v :
         {QVariant(after), QVariant(before), QVariant(name), QVariant(after), QVariant(before),
          QVariant(name), QVariant(name), QVariant(after), QVariant(before)})
        c.addBindValue(v);
    if (!c.exec() || !c.next()) {
        _failed(c.lastError());
        return std::nullopt;
    }
    const qint64 n = c.value(0).toLongLong();
    c.finish();
    return n;
}

std::optional<std::vector<StoredLine>> PostgresHistoryStore::take_undelivered(const QString& user,
                                                                              int limit) {
    _commit();
    if (!_ready())
        return std::nullopt;
    QSqlQuery& q = _queries->take;
    q.addBindValue(fold_name(user));
    q.addBindValue(limit);
    if (!q.exec()) {
        _failed(q.lastError());
        return std::nullopt;
    }
    std::vector<StoredLine> out = read_rows(q);
    std::sort(out.begin(), out.end(),
              [](const StoredLine& a, const StoredLine& b) { return a.id < b.id; });
    return out;
}

std::optional<std::vector<StoredLine>> PostgresHistoryStore::since(qint64 after, int limit) {
    _commit();
    if (!_ready() || limit < 1)
        return std::nullopt;
    QSqlQuery& q = _queries->since;
    q.addBindValue(after);
    q.addBindValue(limit);
    if (!q.exec()) {
        _failed(q.lastError());
        return std::nullopt;
    }
    return read_rows(q);
}

int PostgresHistoryStore::prune_step() {
    _commit();
    if (!_ready())
        return 0;
    int removed = 0;
    QSqlQuery& cutoff = _queries->public_cutoff;
    cutoff.addBindValue(_retention.public_lines);
    if (!cutoff.exec()) {
        _failed(cutoff.lastError());
        return 0;
    }
    if (cutoff.next()) {
        const qint64 newest_dropped = cutoff.value(0).toLongLong();
        cutoff.finish();
        QSqlQuery& del = _queries->prune_public;
        del.addBindValue(newest_dropped);
        del.addBindValue(kPruneBatch);
        if (!del.exec()) {
            _failed(del.lastError());
            return 0;
        }
        removed += del.numRowsAffected();
    } else {
        cutoff.finish();
    }
    if (removed < kPruneBatch) {
        QSqlQuery& del = _queries->prune_private;
        del.addBindValue(_now().addDays(-_retention.private_days).toMSecsSinceEpoch());
        del.addBindValue(kPruneBatch - removed);
        if (!del.exec()) {
            _failed(del.lastError());
            return removed;
        }
        removed += del.numRowsAffected();
    }
    return removed;
}

void PostgresHistoryStore::_prune_later(bool more) {
    _prune_timer.start(more ? kPruneAgain : kPruneEvery);
}

} // namespace nuvra::server
