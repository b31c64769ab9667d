/*
 * Stores chat lines for a room in PostgreSQL shared by several nodes, through one connection on
 * the owning thread and a second connection on a pruning thread. open() connects, migrates through
 * kSteps, prepares the Queries, agrees the retention with history_settings, then starts background
 * pruning unless _by_hand is set. store() queues a turn's lines, and _finish writes them in one
 * insert_turn statement, with callbacks told after commit. The other public calls first call
 * _turn.end(), so they follow the turn's lines. A lost connection drops the prepared queries and
 * queued lines; reopened() prepares the queries again, and until then calls answer nullopt, false
 * or 0.
 */
#include "server/postgres_history_store.h"

#include "server/history_rows.h"
#include "server/log.h"
#include "server/text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>
#include <algorithm>

namespace nuvra::server {
namespace {

// Names compare with only A to Z folded, under the "C" collation whatever the database's
// locale: the same rule as SQLite's NOCASE, so both stores agree on who sees a line.
// Ids come from the sequence inside the storing transaction, after a lock that every
// storing transaction takes and holds until it ends: ids are committed in their order.
// A row that comes with its id moves the sequence on instead (no server of this version
// sends one). Version 2 announces the line itself where it fits in a notification (at
// most 8000 bytes), so that the other nodes need not read it back.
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
    {
        QStringLiteral(
            "CREATE OR REPLACE FUNCTION history_announce() RETURNS trigger LANGUAGE plpgsql AS $$"
            " DECLARE line text := json_build_array(NEW.id, NEW.at_ms, NEW.sender,"
            "  NEW.recipient, NEW.content, NEW.stamp)::text;"
            " BEGIN"
            "  IF octet_length(line) > %2 THEN line := NEW.id::text; END IF;"
            "  PERFORM pg_notify('%1', line);"
            "  RETURN NULL;"
            " END $$")
            .arg(PostgresHistoryStore::kLineChannel)
            .arg(7900),
    },
    {
        // What is kept is the room's, set by its first node: one row.
        QStringLiteral("CREATE TABLE history_settings ("
                       " one boolean PRIMARY KEY DEFAULT true CHECK (one),"
                       " public_lines integer NOT NULL,"
                       " private_days integer NOT NULL)"),
    },
    {
        // Whether a private line still waits for its recipient, so that the node they are
        // on takes it as delivered, or leaves it for their next login.
        QStringLiteral(
            "CREATE OR REPLACE FUNCTION history_announce() RETURNS trigger LANGUAGE plpgsql AS $$"
            " DECLARE line text := json_build_array(NEW.id, NEW.at_ms, NEW.sender,"
            "  NEW.recipient, NEW.content, NEW.stamp, NEW.delivered)::text;"
            " BEGIN"
            "  IF octet_length(line) > %2 THEN line := NEW.id::text; END IF;"
            "  PERFORM pg_notify('%1', line);"
            "  RETURN NULL;"
            " END $$")
            .arg(PostgresHistoryStore::kLineChannel)
            .arg(7900),
    },
    {
        // Where each user has read up to, by the name folded as the indexes fold it.
        QStringLiteral("CREATE TABLE history_read ("
                       " name text PRIMARY KEY,"
                       " line_id bigint NOT NULL)"),
    },
    {
        // A file's line keeps its member, as compact JSON (NULL for any other line), and
        // the other nodes are told it with the line.
        QStringLiteral("ALTER TABLE history ADD COLUMN file text"),
        QStringLiteral(
            "CREATE OR REPLACE FUNCTION history_announce() RETURNS trigger LANGUAGE plpgsql AS $$"
            " DECLARE line text := json_build_array(NEW.id, NEW.at_ms, NEW.sender,"
            "  NEW.recipient, NEW.content, NEW.stamp, NEW.delivered, NEW.file)::text;"
            " BEGIN"
            "  IF octet_length(line) > %2 THEN line := NEW.id::text; END IF;"
            "  PERFORM pg_notify('%1', line);"
            "  RETURN NULL;"
            " END $$")
            .arg(PostgresHistoryStore::kLineChannel)
            .arg(7900),
    },
};

// Any number, the same on every node: the session lock of the one node that prunes.
constexpr qint64 kPruneLock = 0x6e75767270; // "nuvrp"

// The id just past the newest N public lines, where N is the bound offset: over public ids 1 to 5
// with an offset of 3, the ids run 5, 4, 3, 2, 1 and the answer is 2. There is no row when no more
// public lines exist than the offset.
const QString kPublicCutoff = QStringLiteral(
    "SELECT id FROM history WHERE recipient IS NULL ORDER BY id DESC LIMIT 1 OFFSET ?");
// Removes public lines at or below a cutoff id, oldest first and at most the bound limit per
// statement; SKIP LOCKED passes over rows another transaction holds instead of waiting for them.
const QString kPrunePublic = QStringLiteral(
    "DELETE FROM history WHERE id IN (SELECT id FROM history"
    " WHERE recipient IS NULL AND id <= ? ORDER BY id LIMIT ? FOR UPDATE SKIP LOCKED)");
// Removes private lines older than a time in UTC milliseconds, oldest first and limited per
// statement; it walks the partial index history_private_age.
const QString kPrunePrivate = QStringLiteral(
    "DELETE FROM history WHERE id IN (SELECT id FROM history"
    " WHERE recipient IS NOT NULL AND at_ms < ? ORDER BY at_ms LIMIT ? FOR UPDATE SKIP LOCKED)");
// The same cutoff as kPublicCutoff, counted over private lines only.
const QString kPrivateCutoff = QStringLiteral(
    "SELECT id FROM history WHERE recipient IS NOT NULL ORDER BY id DESC LIMIT 1 OFFSET ?");
// Removes private lines at or below the id found by kPrivateCutoff, oldest first and limited per
// statement.
const QString kPrunePrivateLines = QStringLiteral(
    "DELETE FROM history WHERE id IN (SELECT id FROM history WHERE recipient IS NOT NULL"
    " AND id <= ? ORDER BY id LIMIT ? FOR UPDATE SKIP LOCKED)");
// Gives at most one row, since the table's key column can only be true.
const QString kReadSettings =
    QStringLiteral("SELECT public_lines, private_days FROM history_settings");

// The leading columns of every line read, in this order; since adds delivered after them and the
// reads of whole lines end with kFile.
const QString kColumns = QStringLiteral("id, at_ms, sender, recipient, content, stamp");
// Read by its name (history_rows.h), after whether a line was delivered where that is read.
const QString kFile = QStringLiteral("file");
// These expressions must match the text of the index expressions exactly, or PostgreSQL cannot use
// the expression indexes for them.
const QString kSender = QStringLiteral("lower(sender COLLATE \"C\")");
// Folded just as kSender is, to match history_received and history_undelivered.
const QString kRecipient = QStringLiteral("lower(recipient COLLATE \"C\")");

// PostgreSQL text holds no U+0000; it becomes the replacement character, as a lone
// surrogate does on its way to UTF-8, rather than spoiling the turn's transaction.
QString storable(const QString& text) {
    // Most text has no NUL, and it is returned as it came, without a copy.
    if (!text.contains(QChar::Null))
        return text;
    QString out = text;
    out.replace(QChar::Null, QChar::ReplacementCharacter);
    return out;
}

// The newest ids a user may see in a range of ids: each kind of line from its own index,
// so no other pair's private lines are walked.
QString visible_ids() {
    // Each part walks one index, newest first, between two ids that are both excluded, and takes
    // at most the limit. Its placeholders are bound as after, before, limit, with the folded name
    // in front for the private parts.
    const QString part = QStringLiteral(
        "(SELECT id FROM history WHERE %1 AND id > ? AND id < ? ORDER BY id DESC LIMIT ?)");
    // A line users send to themselves comes from both private parts; slice and sizes wrap this in
    // id IN, which counts it once, and their outer LIMIT keeps the newest of the union.
    return part.arg(QStringLiteral("recipient IS NULL")) + QStringLiteral(" UNION ALL ") +
           part.arg(QStringLiteral("recipient IS NOT NULL AND %1 = ?").arg(kSender)) +
           QStringLiteral(" UNION ALL ") +
           part.arg(QStringLiteral("recipient IS NOT NULL AND %1 = ?").arg(kRecipient));
}

} // namespace

// Prunes for the room on a thread of its own, with a connection of its own, while it
// holds the room's pruning lock: one node prunes at a time, and no node's event loop
// waits for it. The others try for the lock now and then, and one takes over when the
// pruning node goes (its session, and the lock with it).
class PostgresHistoryStore::Pruning : public QObject {
public:
    // The wait before the next round when the last batch was not full, or after the queries failed
    // to prepare.
    static constexpr std::chrono::milliseconds kEvery{1000};
    // How often a node that does not hold the pruning lock tries for it again.
    static constexpr std::chrono::milliseconds kTryEvery{5000};
    // Batches in one round at most: a large backlog goes in rounds, not at once.
    static constexpr int kRoundBatches = 50;

    // Only copies its settings here; the connection is made in start(), on the pruning thread,
    // because a Qt database connection is used only from the thread that made it.
    Pruning(DatabaseAddress address, Retention retention)
        : _address(std::move(address))
        , _retention(retention) {}

    // On the thread.
    void start() {
        _pg = std::make_unique<PgConnection>(_address, QStringLiteral("pruning"));
        _timer = std::make_unique<QTimer>();
        _timer->setSingleShot(true);
        // Single-shot, and each round starts the next itself, so two rounds never overlap.
        connect(_timer.get(), &QTimer::timeout, this, [this] { _round(); });
        // The advisory lock ended with the lost session, so it must be taken again; the prepared
        // queries belonged to the old connection.
        connect(_pg.get(), &PgConnection::lost, this, [this] {
            _holder = false;
            _queries.reset();
        });
        // While the connection is down _round returns at once without starting the timer, so this
        // is what resumes pruning.
        connect(_pg.get(), &PgConnection::reopened, this, [this] { _timer->start(0); });
        // A failed opening is only logged: the round started next returns early, and reopened()
        // resumes it later.
        if (const auto why = _pg->open())
            qCWarning(lc_server).noquote() << "history: the pruning connection failed:" << *why;
        _timer->start(0);
    }
    // Runs on the thread as it finishes: the timer goes first so no round fires, and the queries
    // before the connection they were made on.
    void stop() {
        _timer.reset();
        _queries.reset();
        _pg.reset();
    }

private:
    struct Queries {
        explicit Queries(const QSqlDatabase& db)
            : settings(db)
            , cutoff(db)
            , prune_public(db)
            , prune_private(db)
            , private_cutoff(db)
            , prune_private_lines(db) {}
        QSqlQuery settings, cutoff, prune_public, prune_private, private_cutoff,
            prune_private_lines;
    };

    void _round() {
        if (!_pg->usable())
            return; // reopened() starts the next round
        // A holder keeps the lock for its session; any other node tries once per kTryEvery.
        if (!_holder && !_take_lock()) {
            _timer->start(kTryEvery);
            return;
        }
        // Prepared once per connection; lost() clears them so the next round prepares them on the
        // new one.
        if (!_queries) {
            auto q = std::make_unique<Queries>(_pg->db());
            if (!q->settings.prepare(kReadSettings) || !q->cutoff.prepare(kPublicCutoff) ||
                !q->prune_public.prepare(kPrunePublic) ||
                !q->prune_private.prepare(kPrunePrivate) ||
                !q->private_cutoff.prepare(kPrivateCutoff) ||
                !q->prune_private_lines.prepare(kPrunePrivateLines)) {
                // Reported to the connection, which may count it as lost; otherwise the round is
                // tried again after kEvery.
                _pg->failed(_pg->db().lastError());
                _timer->start(kEvery);
                return;
            }
            _queries = std::move(q);
        }
        // The room's values, which an operator may change in the table.
        if (_queries->settings.exec() && _queries->settings.next()) {
            _retention.public_lines = _queries->settings.value(0).toInt();
            _retention.private_days = _queries->settings.value(1).toInt();
        }
        _queries->settings.finish();
        bool failed = false;
        // Starting at kBatch makes the loop run at least once. It goes on while each batch comes
        // back full, at most kRoundBatches times, so a batch smaller than kBatch ends the round.
        int removed = kBatch;
        for (int i = 0; i < kRoundBatches && removed == kBatch && !failed; ++i) {
            removed = prune_lines(
                {&_queries->cutoff, &_queries->prune_public, &_queries->prune_private,
                 &_queries->private_cutoff, &_queries->prune_private_lines},
                _retention, QDateTime::currentDateTimeUtc(), kBatch, [&](const QSqlError& error) {
                    failed = true;
                    _pg->failed(error);
                });
        }
        // A full last batch means more is due, so the next round starts at once; otherwise it
        // waits kEvery. An unusable connection leaves the restart to reopened().
        if (_pg && _pg->usable())
            _timer->start(removed == kBatch ? std::chrono::milliseconds(0) : kEvery);
    }

    // pg_try_advisory_lock answers at once instead of waiting, and a lock it grants is held by
    // this session until the session ends.
    bool _take_lock() {
        QSqlQuery q(_pg->db());
        if (!q.exec(QStringLiteral("SELECT pg_try_advisory_lock(%1)").arg(kPruneLock))) {
            _pg->failed(q.lastError());
            return false;
        }
        // False when another node's session holds the lock, and also when no row comes back.
        _holder = q.next() && q.value(0).toBool();
        if (_holder)
            qCInfo(lc_server).noquote() << "history: this node prunes for the room";
        return _holder;
    }

    static constexpr int kBatch = Pruner::kBatch;
    DatabaseAddress _address;
    Retention _retention;
    std::unique_ptr<PgConnection> _pg;
    std::unique_ptr<Queries> _queries;
    std::unique_ptr<QTimer> _timer;
    // True from a granted lock until the connection is lost.
    bool _holder = false;
};

// Prepared once per connection: a line is stored for every line said.
struct PostgresHistoryStore::Queries {
    // Each query is tied to the database of the connection it was made with, so a reopened
    // connection needs a new Queries.
    explicit Queries(const QSqlDatabase& db)
        : insert(db)
        , insert_turn(db)
        , last(db)
        , count(db)
        , slice(db)
        , sizes(db)
        , take(db)
        , since(db)
        , claim(db)
        , is_delivered(db)
        , read(db)
        , mark_read(db)
        , public_cutoff(db)
        , prune_public(db)
        , prune_private(db)
        , kept_count(db)
        , kept_heaviest(db)
        , drop_kept(db)
        , private_cutoff(db)
        , prune_private_lines(db) {}

    // The error of the first statement that does not prepare; none when all do.
    QSqlError prepare() {
        // Statements are prepared in this order, and the first that fails returns its error and
        // leaves the rest unprepared.
        const std::pair<QSqlQuery*, QString> statements[] = {
            {&insert,
             QStringLiteral(
                 "INSERT INTO history (at_ms, sender, recipient, content, stamp, delivered,"
                 " file) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id")},
            // A turn's lines, in one statement: one round trip, and the numbering lock held
            // for that statement only. Rows are numbered in the order they go in.
            {&insert_turn,
             QStringLiteral(
                 "INSERT INTO history (at_ms, sender, recipient, content, stamp, delivered,"
                 " file) SELECT at_ms, sender, recipient, content, stamp, delivered, file"
                 " FROM json_to_recordset(CAST(? AS json)) AS r(n integer, at_ms bigint,"
                 " sender text, recipient text, content text, stamp text, delivered boolean,"
                 " file text) ORDER BY n RETURNING id")},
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
             QStringLiteral("SELECT %1, %3 FROM history WHERE id IN (%2) ORDER BY id DESC LIMIT ?")
                 .arg(kColumns, visible_ids(), kFile)},
            {&sizes, QStringLiteral("SELECT id, octet_length(sender) + octet_length(content)"
                                    " + octet_length(stamp) FROM history WHERE id IN (%1)"
                                    " ORDER BY id DESC LIMIT ?")
                         .arg(visible_ids())},
            // Rows another node is taking at the same moment are skipped: each line is
            // handed out once, whichever node the user is on.
            {&take, QStringLiteral("UPDATE history SET delivered = true WHERE id IN"
                                   " (SELECT id FROM history WHERE NOT delivered"
                                   " AND %1 = ? ORDER BY id LIMIT ?"
                                   " FOR UPDATE SKIP LOCKED) RETURNING %2, %3")
                        .arg(kRecipient, kColumns, kFile)},
            {&since, QStringLiteral("SELECT %1, delivered, %2 FROM history WHERE id > ? ORDER BY id"
                                    " LIMIT ?")
                         .arg(kColumns, kFile)},
            {&claim, QStringLiteral("UPDATE history SET delivered = true"
                                    " WHERE id = ? AND NOT delivered")},
            {&is_delivered, QStringLiteral("SELECT delivered FROM history WHERE id = ?")},
            {&read, QStringLiteral("SELECT line_id FROM history_read WHERE name = ?")},
            {&mark_read, QStringLiteral("INSERT INTO history_read (name, line_id) VALUES (?, ?)"
                                        " ON CONFLICT (name) DO UPDATE SET line_id ="
                                        " excluded.line_id"
                                        " WHERE excluded.line_id > history_read.line_id")},
            {&public_cutoff, kPublicCutoff},
            {&prune_public, kPrunePublic},
            {&prune_private, kPrunePrivate},
            {&kept_count, QStringLiteral("SELECT COUNT(*), COUNT(*) FILTER (WHERE %1 = ?)"
                                         " FROM history WHERE NOT delivered AND %2 = ?")
                              .arg(kSender, kRecipient)},
            {&kept_heaviest, QStringLiteral("SELECT %1 FROM history WHERE NOT delivered"
                                            " AND %2 = ? GROUP BY 1 ORDER BY COUNT(*) DESC,"
                                            " MIN(id) LIMIT 1")
                                 .arg(kSender, kRecipient)},
            // A line another node is handing out at the same moment is left to it.
            {&drop_kept, QStringLiteral("DELETE FROM history WHERE id = (SELECT id FROM history"
                                        " WHERE NOT delivered AND %2 = ? AND %1 = ?"
                                        " ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED)")
                             .arg(kSender, kRecipient)},
            {&private_cutoff, kPrivateCutoff},
            {&prune_private_lines, kPrunePrivateLines},
        };
        for (const auto& [query, text] : statements) {
            if (!query->prepare(text))
                return query->lastError();
        }
        // A default QSqlError is not valid, and that tells the caller that every statement
        // prepared.
        return {};
    }

    QSqlQuery insert, insert_turn, last, count, slice, sizes, take, since, claim, is_delivered,
        read, mark_read, public_cutoff, prune_public, prune_private, kept_count, kept_heaviest,
        drop_kept, private_cutoff, prune_private_lines;
};

// The address is kept for the pruning connection. The turn is handed _ready and _finish, and
// _finish is what writes the lines store() queued.
PostgresHistoryStore::PostgresHistoryStore(const Retention& retention, DatabaseAddress address,
                                           QObject* parent)
    : QObject(parent)
    , _retention(retention)
    , _address(address)
    , _pg(std::make_unique<PgConnection>(std::move(address), QStringLiteral("history")))
    , _turn({[this] { return _ready(); }, [this] { return _finish(); }}) {
    // The prepared queries belonged to the lost connection, and the lines queued for the turn go
    // with it.
    connect(_pg.get(), &PgConnection::lost, this, [this] {
        _queries.reset();
        _pending.clear();
        _turn.lost();
    });
    // Only the queries are made again; lines dropped with the lost connection are not queued
    // again.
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

// Any open turn is ended first, so its queued lines are written while the connection still works.
PostgresHistoryStore::~PostgresHistoryStore() {
    // What was stored is kept, though nobody is left to be told.
    if (_turn.is_open() && _pg->usable())
        _turn.end();
    _queries.reset();
    // quit() ends the thread's event loop; finished then runs stop() on that thread, and wait()
    // blocks until it has.
    if (_pruning_thread) {
        _pruning_thread->quit();
        _pruning_thread->wait();
        [[maybe_unused]] const bool stopped = _pruning_stopped.load(std::memory_order_acquire);
    }
}

// The steps run in this order: the migration needs a connection, and the pruning thread takes the
// retention only after _agree_settings may have replaced it with the room's.
std::optional<QString> PostgresHistoryStore::open() {
    if (auto why = _pg->open())
        return why;
    if (auto why = _pg->migrate(QStringLiteral("history"), kSteps))
        return why;
    if (const auto error = _prepare())
        return error->text().trimmed();
    if (auto why = _agree_settings())
        return why;
    // With _by_hand set, nothing prunes unless prune_step() is called.
    if (!_by_hand)
        _prune_in_background();
    return std::nullopt;
}

void PostgresHistoryStore::_prune_in_background() {
    // Pruning starts only once, however often this is called.
    if (_pruning_thread)
        return;
    _pruning = std::make_unique<Pruning>(_address, _retention);
    _pruning_thread = std::make_unique<QThread>();
    _pruning_thread->setObjectName(QStringLiteral("history pruning"));
    // Pruning has no parent, so it can move; its timer and connection are made in start() and
    // belong to that thread.
    _pruning->moveToThread(_pruning_thread.get());
    // Started and stopped by the thread's own signals, on that thread: a functor posted
    // across threads goes through a lock ThreadSanitizer cannot see.
    Pruning* pruning = _pruning.get();
    connect(_pruning_thread.get(), &QThread::started, pruning, [pruning] { pruning->start(); });
    connect(
        _pruning_thread.get(), &QThread::finished, pruning,
        [pruning, stopped = &_pruning_stopped] {
            pruning->stop();
            stopped->store(true, std::memory_order_release);
        },
        Qt::DirectConnection);
    _pruning_thread->start();
}

// The first node sets what the room keeps; a node started with other values says so and
// keeps the room's.
std::optional<QString> PostgresHistoryStore::_agree_settings() {
    QSqlQuery q(_pg->db());
    q.prepare(QStringLiteral("INSERT INTO history_settings (public_lines, private_days)"
                             " VALUES (?, ?) ON CONFLICT (one) DO NOTHING"));
    q.addBindValue(_retention.public_lines);
    q.addBindValue(_retention.private_days);
    // The same QSqlQuery runs the read after the insert; exec with a text replaces the prepared
    // statement.
    if (!q.exec() || !q.exec(kReadSettings) || !q.next())
        return QStringLiteral("cannot read what the room keeps: %1")
            .arg(q.lastError().text().trimmed());
    const Retention room{q.value(0).toInt(), q.value(1).toInt()};
    if (room.public_lines != _retention.public_lines ||
        room.private_days != _retention.private_days) {
        qCWarning(lc_server).noquote()
            << QStringLiteral("history: the room keeps the newest %1 public lines and private lines"
                              " for %2 days, as its first node set; this node's %3 lines and %4"
                              " days are not used (change them in the table history_settings)")
                   .arg(room.public_lines)
                   .arg(room.private_days)
                   .arg(_retention.public_lines)
                   .arg(_retention.private_days);
        _retention = room;
    }
    return std::nullopt;
}

// The old queries are dropped first, so a failure leaves none and _ready() stays false until every
// statement prepares.
std::optional<QSqlError> PostgresHistoryStore::_prepare() {
    _queries.reset();
    auto queries = std::make_unique<Queries>(_pg->db());
    if (const QSqlError error = queries->prepare(); error.isValid())
        return error;
    _queries = std::move(queries);
    return std::nullopt;
}

bool PostgresHistoryStore::_ready() {
    // After a loss anywhere, or a pause, the connection is checked first (and may be
    // opened again, the queries with it).
    if (_pg->usable())
        _pg->db();
    // True only with prepared queries on a usable connection.
    return _queries && _pg->usable();
}

QDateTime PostgresHistoryStore::_now() const {
    // Uses _clock when one is set, and otherwise the current UTC time.
    return _clock ? _clock() : QDateTime::currentDateTimeUtc();
}

void PostgresHistoryStore::_failed(const QSqlError& error) {
    // A lost connection ends the turn through lost().
    _pg->failed(error);
}

StoredLine PostgresHistoryStore::_line(const QString& sender, const QString& to,
                                       const QString& content, const QString& timestamp) const {
    // The id is 0 until the database numbers the line; store()'s callback tests for that.
    return {0, _now(), storable(sender), storable(to), storable(content), storable(timestamp)};
}

// Ending the turn first stores this line after the turn's lines, with a greater id, in a
// transaction of its own.
std::optional<StoredLine> PostgresHistoryStore::append(const QString& sender, const QString& to,
                                                       const QString& content,
                                                       const QString& timestamp, bool delivered,
                                                       const QString& file) {
    // Behind the lines of the turn, in its own transaction.
    _turn.end();
    if (!_ready())
        return std::nullopt;
    StoredLine line = _line(sender, to, content, timestamp);
    line.delivered = delivered;
    line.file = storable(file);
    QSqlQuery& q = _queries->insert;
    q.addBindValue(line.time.toMSecsSinceEpoch());
    q.addBindValue(line.sender);
    // An empty recipient is stored as a typed SQL NULL, which marks a public line for the partial
    // indexes.
    q.addBindValue(to.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(line.to));
    q.addBindValue(line.content);
    q.addBindValue(line.timestamp);
    q.addBindValue(delivered);
    // An empty file is stored as NULL, as any line that is not a file's keeps it.
    q.addBindValue(line.file.isEmpty() ? QVariant(QMetaType(QMetaType::QString))
                                       : QVariant(line.file));
    // Fails both when the statement fails and when RETURNING gives no row.
    if (!q.exec() || !q.next()) {
        const QSqlError error = q.lastError();
        qCWarning(lc_server).noquote() << "cannot store a line:" << error.text().trimmed();
        // finish() releases the result, so the prepared query can be bound again on the next call.
        q.finish();
        _failed(error);
        return std::nullopt;
    }
    line.id = q.value(0).toLongLong();
    q.finish();
    return line;
}

// Returns false when no turn can be opened. Otherwise the line is queued, and then gets it with
// its id only after the turn commits.
bool PostgresHistoryStore::store(const QString& sender, const QString& to, const QString& content,
                                 const QString& timestamp, bool delivered, QObject* context,
                                 std::function<void(std::optional<StoredLine>)> then,
                                 const QString& file) {
    if (!_turn.open())
        return false;
    auto line = std::make_shared<StoredLine>(_line(sender, to, content, timestamp));
    line->delivered = delivered;
    line->file = storable(file);
    _pending.push_back({line, delivered});
    _turn.after_commit(context, [line, then = std::move(then)](bool committed) {
        // The id stays 0 when _finish never numbered the line, and then the callback gets nothing
        // even after a commit.
        then(committed && line->id > 0 ? std::optional<StoredLine>(*line) : std::nullopt);
    });
    return true;
}

bool PostgresHistoryStore::_finish() {
    // The queue is taken whole, so a failed write is not sent again; an empty turn commits without
    // any statement.
    const std::vector<Pending> pending = std::exchange(_pending, {});
    if (pending.empty())
        return true;
    if (!_ready())
        return false;
    QJsonArray rows;
    // Each row carries its place n, and insert_turn inserts ORDER BY n, so the database numbers
    // the lines in the order they were said.
    for (std::size_t n = 0; n < pending.size(); ++n) {
        const StoredLine& line = *pending[n].line;
        rows.append(QJsonObject{
            {QStringLiteral("n"), qint64(n)},
            {QStringLiteral("at_ms"), line.time.toMSecsSinceEpoch()},
            {QStringLiteral("sender"), line.sender},
            {QStringLiteral("recipient"),
             line.to.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(line.to)},
            {QStringLiteral("content"), line.content},
            {QStringLiteral("stamp"), line.timestamp},
            {QStringLiteral("delivered"), pending[n].delivered},
            {QStringLiteral("file"),
             line.file.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(line.file)},
        });
    }
    QSqlQuery& q = _queries->insert_turn;
    // The rows go as one compact JSON text, which the statement casts to json; a turn costs one
    // round trip whatever its length.
    q.addBindValue(QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact)));
    if (!q.exec()) {
        const QSqlError error = q.lastError();
        qCWarning(lc_server).noquote() << "cannot store lines:" << error.text().trimmed();
        q.finish();
        _failed(error);
        return false;
    }
    std::vector<qint64> ids;
    ids.reserve(pending.size());
    while (q.next())
        ids.push_back(q.value(0).toLongLong());
    q.finish();
    // Without one id per line the lines cannot be matched to their ids, so the turn fails.
    if (ids.size() != pending.size()) {
        qCWarning(lc_server).noquote()
            << "storing lines gave" << ids.size() << "ids for" << pending.size() << "lines";
        return false;
    }
    std::sort(ids.begin(), ids.end());
    for (std::size_t n = 0; n < pending.size(); ++n)
        pending[n].line->id = ids[n];
    return true;
}

void PostgresHistoryStore::after_commit(QObject* context,
                                        std::function<void(bool committed)> then) {
    _turn.after_commit(context, std::move(then));
}

// Ending the turn first makes its lines part of the answer; last_committed leaves them out.
std::optional<qint64> PostgresHistoryStore::last_id() {
    _turn.end();
    return last_committed();
}

// The turn's lines are not in the database before it ends.
std::optional<qint64> PostgresHistoryStore::last_committed() {
    if (!_ready())
        return std::nullopt;
    // COALESCE makes an empty history answer 0.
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
    _turn.end();
    // A limit below 1 answers nothing, like a failure. The name is folded as the indexes fold it.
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

std::optional<std::vector<LineSize>> PostgresHistoryStore::sizes(const QString& user, qint64 after,
                                                                 qint64 before, int limit) {
    _turn.end();
    if (!_ready() || limit < 1)
        return std::nullopt;
    QSqlQuery& q = _queries->sizes;
    // Each size is the UTF-8 bytes of sender, content and stamp, for the same lines lines() would
    // give.
    bind_visible(q, fold_name(user), after, before, limit);
    if (!q.exec()) {
        _failed(q.lastError());
        return std::nullopt;
    }
    return read_sizes(q);
}

std::optional<qint64> PostgresHistoryStore::count(const QString& user, qint64 after,
                                                  qint64 before) {
    _turn.end();
    if (!_ready())
        return std::nullopt;
    const QString name = fold_name(user);
    QSqlQuery& c = _queries->count;
    // Nine values, bound in placeholder order: after and before for public lines, then the name
    // with after and before for sent lines, then the name twice with after and before for received
    // lines. The received part leaves out lines the user sent, so a line to oneself is counted
    // once.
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
    _turn.end();
    if (!_ready())
        return std::nullopt;
    // Marks the waiting lines delivered and returns them in one statement; RETURNING keeps no
    // order, so they are sorted by id below.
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

// Every user's lines after an id, oldest first, with whether each was delivered.
std::optional<std::vector<StoredLine>> PostgresHistoryStore::since(qint64 after, int limit) {
    _turn.end();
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

// One row changes only when the line was still waiting, so of two nodes claiming the same id only
// one gets true.
std::optional<bool> PostgresHistoryStore::claim(qint64 id) {
    _turn.end();
    if (!_ready())
        return std::nullopt;
    QSqlQuery& q = _queries->claim;
    q.addBindValue(id);
    if (!q.exec()) {
        _failed(q.lastError());
        return std::nullopt;
    }
    const bool claimed = q.numRowsAffected() == 1;
    q.finish();
    return claimed;
}

std::optional<bool> PostgresHistoryStore::is_delivered(qint64 id) {
    _turn.end();
    if (!_ready())
        return std::nullopt;
    QSqlQuery& q = _queries->is_delivered;
    q.addBindValue(id);
    if (!q.exec()) {
        _failed(q.lastError());
        return std::nullopt;
    }
    // A line pruned meanwhile waits for nobody.
    const bool delivered = !q.next() || q.value(0).toBool();
    q.finish();
    return delivered;
}

// Counts the lines waiting for to, and how many of them come from sender. When any wait, it names
// the sender with most waiting, and the earliest first line breaks ties: with three lines each
// from a and from c, a wins when a's first line has the smaller id.
std::optional<HistoryStore::Kept> PostgresHistoryStore::kept(const QString& to,
                                                             const QString& sender) {
    _turn.end();
    if (!_ready())
        return std::nullopt;
    QSqlQuery& c = _queries->kept_count;
    c.addBindValue(fold_name(sender));
    c.addBindValue(fold_name(to));
    if (!c.exec() || !c.next()) {
        _failed(c.lastError());
        return std::nullopt;
    }
    Kept out{c.value(0).toLongLong(), c.value(1).toLongLong(), QString()};
    c.finish();
    if (out.total == 0)
        return out;
    QSqlQuery& h = _queries->kept_heaviest;
    h.addBindValue(fold_name(to));
    if (!h.exec()) {
        _failed(h.lastError());
        return std::nullopt;
    }
    if (h.next())
        out.heaviest = h.value(0).toString();
    h.finish();
    return out;
}

// Deletes the oldest line from sender still waiting for to. False when none waits, or when the
// only waiting ones are locked by another node.
std::optional<bool> PostgresHistoryStore::drop_kept(const QString& to, const QString& sender) {
    _turn.end();
    if (!_ready())
        return std::nullopt;
    QSqlQuery& q = _queries->drop_kept;
    q.addBindValue(fold_name(to));
    q.addBindValue(fold_name(sender));
    if (!q.exec()) {
        _failed(q.lastError());
        return std::nullopt;
    }
    const bool dropped = q.numRowsAffected() > 0;
    q.finish();
    return dropped;
}

std::optional<qint64> PostgresHistoryStore::last_read(const QString& user) {
    _turn.end();
    if (!_ready())
        return std::nullopt;
    QSqlQuery& q = _queries->read;
    q.addBindValue(fold_name(user));
    if (!q.exec()) {
        _failed(q.lastError());
        return std::nullopt;
    }
    // A user with no row has read up to 0.
    const qint64 id = q.next() ? q.value(0).toLongLong() : 0;
    q.finish();
    return id;
}

// The upsert only moves forward: with 40 stored, setting 35 leaves 40 and still answers true.
bool PostgresHistoryStore::set_last_read(const QString& user, qint64 id) {
    _turn.end();
    if (!_ready())
        return false;
    QSqlQuery& q = _queries->mark_read;
    q.addBindValue(fold_name(user));
    q.addBindValue(id);
    if (!q.exec()) {
        qCWarning(lc_server).noquote()
            << "cannot keep where a user read up to:" << q.lastError().text().trimmed();
        _failed(q.lastError());
        return false;
    }
    q.finish();
    return true;
}

// One step of pruning on this node's own connection at _now(), with kPruneBatch as its limit; 0
// when the store is not ready.
int PostgresHistoryStore::prune_step() {
    _turn.end();
    if (!_ready())
        return 0;
    return prune_lines({&_queries->public_cutoff, &_queries->prune_public, &_queries->prune_private,
                        &_queries->private_cutoff, &_queries->prune_private_lines},
                       _retention, _now(), kPruneBatch,
                       [this](const QSqlError& error) { _failed(error); });
}

} // namespace nuvra::server
