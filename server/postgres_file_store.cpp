/*
 * Keeps uploaded files, their entries, unfinished uploads and one-use tickets in a shared
 * PostgreSQL database, so that any node can serve any of them. open() connects, runs the schema
 * steps in kSteps and then prepares every statement into a Queries object; that object is dropped
 * when the connection is lost and prepared again when it reopens. Bytes are stored as chunks keyed
 * by blob and start offset. An upload begins at offset 0 and grows only at the offset it already
 * holds; at commit its blob becomes a content's, or goes dead when that content is already kept.
 * sweep() then clears expired tickets, stale partials and unreferenced contents, and removes dead
 * chunks in bounded batches.
 */
#include "server/postgres_file_store.h"

#include "server/file_rows.h"
#include "server/log.h"
#include "server/text.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>

namespace nuvra::server {
namespace {

// Content is named by its SHA-256 and owns a blob of chunks; so does a partial while it
// grows. refs counts the entries that name a content (kept by a trigger, which also
// refuses an entry whose content is not there), so that the sweep finds loose content
// from an index alone; file_totals is the one row total() reads, kept by triggers too.
const std::vector<QStringList> kSteps = {
    {
        QStringLiteral("CREATE SEQUENCE file_blob_seq"),
        QStringLiteral("CREATE TABLE file_chunks ("
                       " blob bigint NOT NULL,"
                       " start bigint NOT NULL," // the offset of its first byte
                       " bytes bytea NOT NULL,"
                       " PRIMARY KEY (blob, start))"),
        // Files are mostly compressed already: no attempt at it, and slices read directly.
        QStringLiteral("ALTER TABLE file_chunks ALTER COLUMN bytes SET STORAGE EXTERNAL"),
        QStringLiteral("CREATE TABLE file_contents ("
                       " sha256 text PRIMARY KEY,"
                       " blob bigint NOT NULL,"
                       " size bigint NOT NULL,"
                       " stored_ms bigint NOT NULL," // UTC, milliseconds since 1970
                       " refs integer NOT NULL DEFAULT 0)"),
        QStringLiteral("CREATE INDEX file_contents_loose ON file_contents (stored_ms)"
                       " WHERE refs = 0"),
        QStringLiteral("CREATE TABLE file_partials ("
                       " sender text NOT NULL,"
                       " sha256 text NOT NULL,"
                       " size bigint NOT NULL,"
                       " blob bigint NOT NULL,"
                       " held bigint NOT NULL DEFAULT 0,"
                       " touched_ms bigint NOT NULL,"
                       " PRIMARY KEY (sender, sha256, size))"),
        QStringLiteral("CREATE INDEX file_partials_sender ON file_partials"
                       " (lower(sender COLLATE \"C\"))"),
        QStringLiteral("CREATE INDEX file_partials_touched ON file_partials (touched_ms)"),
        // Blobs nobody owns: their chunks go a batch at a time.
        QStringLiteral("CREATE TABLE file_dead (blob bigint PRIMARY KEY)"),
        QStringLiteral("CREATE TABLE file_entries ("
                       " id text PRIMARY KEY,"
                       " sha256 text NOT NULL,"
                       " size bigint NOT NULL,"
                       " name text NOT NULL,"
                       " mime text NOT NULL,"
                       " sender text NOT NULL,"
                       " recipient text NOT NULL," // empty: a public file
                       " width integer NOT NULL,"
                       " height integer NOT NULL,"
                       " preview text NOT NULL,"
                       " line bigint NOT NULL,"
                       " created_ms bigint NOT NULL)"),
        QStringLiteral("CREATE INDEX file_entries_sender ON file_entries"
                       " (lower(sender COLLATE \"C\"), size)"),
        QStringLiteral("CREATE TABLE file_tickets ("
                       " token text PRIMARY KEY,"
                       " expires_ms bigint NOT NULL,"
                       " body text NOT NULL)"),
        QStringLiteral("CREATE INDEX file_tickets_expires ON file_tickets (expires_ms)"),
        QStringLiteral("CREATE TABLE file_totals ("
                       " one boolean PRIMARY KEY DEFAULT true CHECK (one),"
                       " bytes bigint NOT NULL)"),
        QStringLiteral("INSERT INTO file_totals (bytes) VALUES (0)"),
        QStringLiteral("CREATE FUNCTION file_refs() RETURNS trigger LANGUAGE plpgsql AS $$"
                       " BEGIN"
                       "  IF TG_OP = 'INSERT' THEN"
                       "   UPDATE file_contents SET refs = refs + 1 WHERE sha256 = NEW.sha256;"
                       "   IF NOT FOUND THEN"
                       "    RAISE EXCEPTION 'no content % for file %', NEW.sha256, NEW.id;"
                       "   END IF;"
                       "  ELSE"
                       "   UPDATE file_contents SET refs = refs - 1 WHERE sha256 = OLD.sha256;"
                       "  END IF;"
                       "  RETURN NULL;"
                       " END $$"),
        QStringLiteral("CREATE TRIGGER file_refs AFTER INSERT OR DELETE ON file_entries"
                       " FOR EACH ROW EXECUTE FUNCTION file_refs()"),
        QStringLiteral("CREATE FUNCTION file_count() RETURNS trigger LANGUAGE plpgsql AS $$"
                       " BEGIN"
                       "  IF TG_OP = 'INSERT' THEN"
                       "   UPDATE file_totals SET bytes = bytes + NEW.size;"
                       "  ELSE"
                       "   UPDATE file_totals SET bytes = bytes - OLD.size;"
                       "  END IF;"
                       "  RETURN NULL;"
                       " END $$"),
        QStringLiteral("CREATE TRIGGER file_count AFTER INSERT OR DELETE ON file_contents"
                       " FOR EACH ROW EXECUTE FUNCTION file_count()"),
        QStringLiteral("CREATE TRIGGER file_count AFTER INSERT OR DELETE ON file_partials"
                       " FOR EACH ROW EXECUTE FUNCTION file_count()"),
    },
};

// Chunks of dead blobs removed by one sweep at most, whatever its limit: up to this many
// MiB of deletion in one statement.
constexpr int kDeadChunks = 32;

// The same expression the sender indexes are built on, so that usage() can find a sender's rows
// through those indexes rather than by scanning each row.
const QString kSender = QStringLiteral("lower(sender COLLATE \"C\")");
// Three placeholders, bound in the order key_values() gives them: sender, then sha256, then size.
const QString kPartialKey =
    QStringLiteral("sender = CAST(? AS text) AND sha256 = CAST(? AS text) AND size = CAST(? AS "
                   "bigint)");

// PostgreSQL text holds no U+0000; and an empty text is no NULL.
QString storable(const QString& text) {
    // Binds an empty text where the string is null, so the NOT NULL columns are given a value.
    if (text.isNull())
        return QStringLiteral("");
    // Text without U+0000 is returned as it is; only text that holds it is copied.
    if (!text.contains(QChar::Null))
        return text;
    QString out = text;
    out.replace(QChar::Null, QChar::ReplacementCharacter);
    return out;
}

// Milliseconds since 1970 in UTC, whatever the time's zone.
qint64 ms(const QDateTime& time) {
    return time.toMSecsSinceEpoch();
}
// Always gives back a UTC time.
QDateTime from_ms(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// The values of kPartialKey's three placeholders, in its order.
QVariantList key_values(const UploadKey& key) {
    return {storable(key.sender), storable(key.sha256), key.size};
}

// An entry as JSON for a ticket's body. An invalid creation time becomes JSON null, and
// entry_from_json() reads that null back as an invalid time.
QJsonObject entry_json(const FileEntry& e) {
    return {
        {QStringLiteral("id"), e.id},
        {QStringLiteral("sha256"), e.sha256},
        {QStringLiteral("size"), e.size},
        {QStringLiteral("name"), e.name},
        {QStringLiteral("mime"), e.mime},
        {QStringLiteral("sender"), e.sender},
        {QStringLiteral("to"), e.to},
        {QStringLiteral("width"), e.width},
        {QStringLiteral("height"), e.height},
        {QStringLiteral("preview"), e.preview},
        {QStringLiteral("line"), e.line},
        {QStringLiteral("created"), e.created.isValid() ? ms(e.created) : QJsonValue()},
    };
}

// Reads what entry_json() wrote. A key that is absent or of the wrong kind yields that field's
// empty or zero value, so a malformed object still gives an entry.
FileEntry entry_from_json(const QJsonObject& o) {
    FileEntry e;
    e.id = o.value(QStringLiteral("id")).toString();
    e.sha256 = o.value(QStringLiteral("sha256")).toString();
    e.size = o.value(QStringLiteral("size")).toInteger();
    e.name = o.value(QStringLiteral("name")).toString();
    e.mime = o.value(QStringLiteral("mime")).toString();
    e.sender = o.value(QStringLiteral("sender")).toString();
    e.to = o.value(QStringLiteral("to")).toString();
    e.width = o.value(QStringLiteral("width")).toInt();
    e.height = o.value(QStringLiteral("height")).toInt();
    e.preview = o.value(QStringLiteral("preview")).toString();
    e.line = o.value(QStringLiteral("line")).toInteger();
    // Only a number sets the time; null or a missing key leaves `created` invalid.
    if (const QJsonValue created = o.value(QStringLiteral("created")); created.isDouble())
        e.created = from_ms(created.toInteger());
    return e;
}

// The columns of an entry, in the order read_entry() takes them.
const QString kEntryColumns = QStringLiteral(
    "id, sha256, size, name, mime, sender, recipient, width, height, preview, line, created_ms");

// A slice of a blob: the chunks that overlap [off, end), each cut to that range, with the
// bytes the content or partial holds (`limit`). One row with no chunk when it holds no
// bytes there; none when there is no such content or partial.
QString slice(const QString& from, const QString& where, const QString& limit) {
    // Binds pos and upto first, then the WHERE clause's placeholders. Every row repeats the limit
    // column. No chunk is longer than kMaxChunk, so `start > pos - kMaxChunk` bounds the scan on
    // the (blob, start) key without losing the chunk that overlaps pos. Example: a 512-byte chunk
    // at 512, with pos 900 and upto 1412. The substring starts at 900-512+1 = 389 and runs for
    // min(1412, 1024) - 900 = 124 bytes, which are bytes 900 to 1023. The LEFT JOIN still yields
    // one row with a null start when no chunk overlaps.
    return QStringLiteral(
               "WITH v AS (SELECT CAST(? AS bigint) AS pos, CAST(? AS bigint) AS upto)"
               " SELECT f.%3, c.start,"
               "  encode(substring(c.bytes FROM CAST(greatest(v.pos - c.start, 0) + 1 AS integer)"
               "   FOR CAST(least(v.upto, c.start + octet_length(c.bytes))"
               "    - greatest(c.start, v.pos) AS integer)), 'base64')"
               " FROM v CROSS JOIN %1 f LEFT JOIN file_chunks c ON c.blob = f.blob"
               "  AND c.start < v.upto AND c.start > v.pos - %4"
               "  AND c.start + octet_length(c.bytes) > v.pos"
               " WHERE %2 ORDER BY c.start")
        .arg(from, where, limit)
        .arg(FileStore::kMaxChunk);
}

} // namespace

// Prepared once per connection.
struct PostgresFileStore::Queries {
    // Binds each query to this connection. prepare() must succeed before any of them is run.
    explicit Queries(const QSqlDatabase& db)
        : add_entry(db)
        , entry(db)
        , set_line(db)
        , entries_after(db)
        , drop_entry(db)
        , has_content(db)
        , read_content(db)
        , held(db)
        , begin(db)
        , append(db)
        , read_partial(db)
        , commit(db)
        , drop_partial(db)
        , usage(db)
        , total(db)
        , put_ticket(db)
        , take_ticket(db)
        , sweep_tickets(db)
        , sweep_partials(db)
        , sweep_contents(db)
        , sweep_chunks(db)
        , sweep_dead(db) {}

    // Prepares the statements in turn and returns the first one's error, or an invalid error when
    // all of them succeed.
    QSqlError prepare() {
        // The bytes of an append, its offset, length and time, bound once each. Bytes go
        // both ways as base64 text: the driver's escaped bytea text is far slower.
        const QString values =
            QStringLiteral("v AS (SELECT decode(CAST(? AS text), 'base64') AS bytes,"
                           " CAST(? AS bigint) AS pos,"
                           " CAST(? AS bigint) AS len, CAST(? AS bigint) AS now)");
        // Where p holds the partial's blob when the append is taken: a short last chunk
        // that ends at the offset grows, or a new chunk is added.
        const QString chunk =
            QStringLiteral(
                " grow AS (UPDATE file_chunks c SET bytes = c.bytes || v.bytes FROM p, v"
                "  WHERE v.len > 0 AND c.blob = p.blob AND c.start > v.pos - %1"
                "  AND c.start + octet_length(c.bytes) = v.pos AND octet_length(c.bytes) < %1"
                "  AND octet_length(c.bytes) + v.len <= %2 RETURNING 1),"
                " fresh AS (INSERT INTO file_chunks (blob, start, bytes) SELECT p.blob, v.pos, "
                "v.bytes"
                "  FROM p, v WHERE v.len > 0 AND NOT EXISTS (SELECT 1 FROM grow) RETURNING 1)"
                " SELECT count(*) FROM p")
                .arg(kChunk)
                .arg(kMaxChunk);
        // Every statement's placeholders are bound by position. Where values is used, the bytes,
        // offset, length and time come first and the key comes after. add_entry's ON CONFLICT
        // turns a duplicate id into zero affected rows rather than an error. begin takes over an
        // existing partial only while it holds 0 bytes, so offset-0 bytes for a partial that
        // already holds data are refused, with count 0. commit moves a partial only once held
        // equals size. The file_count triggers then keep the total: a 100-byte commit subtracts
        // 100 for the partial and adds 100 for the content, or ends 100 lower when the content was
        // kept already. The sweeps take rows FOR UPDATE SKIP LOCKED, so nodes sweeping at once
        // pass over each other's rows instead of waiting. sweep_contents checks refs = 0 again on
        // the delete itself. sweep_dead removes a dead blob only once no chunk of it is left.
        const std::pair<QSqlQuery*, QString> statements[] = {
            {&add_entry,
             QStringLiteral("INSERT INTO file_entries (%1) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
                            " ?, ?) ON CONFLICT (id) DO NOTHING")
                 .arg(kEntryColumns)},
            {&entry, QStringLiteral("SELECT %1 FROM file_entries WHERE id = ?").arg(kEntryColumns)},
            {&set_line, QStringLiteral("UPDATE file_entries SET line = ? WHERE id = ?")},
            {&entries_after,
             QStringLiteral("SELECT %1 FROM file_entries WHERE id > ? ORDER BY id LIMIT ?")
                 .arg(kEntryColumns)},
            {&drop_entry, QStringLiteral("DELETE FROM file_entries WHERE id = ?")},
            {&has_content, QStringLiteral("SELECT 1 FROM file_contents WHERE sha256 = ?")},
            {&read_content,
             slice(QStringLiteral("file_contents"), QStringLiteral("f.sha256 = CAST(? AS text)"),
                   QStringLiteral("size"))},
            {&held, QStringLiteral("SELECT held FROM file_partials WHERE %1").arg(kPartialKey)},
            // At offset 0 a partial is begun, or one that holds nothing yet is touched.
            {&begin,
             QStringLiteral("WITH %1, p AS (INSERT INTO file_partials AS fp"
                            "  (sender, sha256, size, blob, held, touched_ms)"
                            "  SELECT CAST(? AS text), CAST(? AS text), CAST(? AS bigint),"
                            "  nextval('file_blob_seq'), v.len, v.now FROM v"
                            "  ON CONFLICT (sender, sha256, size) DO UPDATE"
                            "  SET held = fp.held + EXCLUDED.held, touched_ms = EXCLUDED.touched_ms"
                            "  WHERE fp.held = 0 RETURNING fp.blob),")
                     .arg(values) +
                 chunk},
            // Taken only at the offset held: of two nodes given the same bytes, one wins.
            {&append, QStringLiteral("WITH %1, p AS (UPDATE file_partials SET held = held + v.len,"
                                     "  touched_ms = v.now FROM v WHERE %2 AND held = v.pos"
                                     "  RETURNING blob),")
                              .arg(values, kPartialKey) +
                          chunk},
            {&read_partial,
             slice(QStringLiteral("file_partials"),
                   QStringLiteral("f.sender = CAST(? AS text) AND f.sha256 = CAST(? AS text)"
                                  " AND f.size = CAST(? AS bigint)"),
                   QStringLiteral("held"))},
            // The partial's blob becomes the content's; when that content is kept already,
            // the blob is dead.
            {&commit,
             QStringLiteral("WITH p AS (DELETE FROM file_partials WHERE %1 AND held = size"
                            "  RETURNING blob, size),"
                            " c AS (INSERT INTO file_contents (sha256, blob, size, stored_ms)"
                            "  SELECT CAST(? AS text), blob, size, CAST(? AS bigint) FROM p"
                            "  ON CONFLICT (sha256) DO NOTHING RETURNING blob),"
                            " d AS (INSERT INTO file_dead (blob) SELECT blob FROM p"
                            "  WHERE NOT EXISTS (SELECT 1 FROM c) RETURNING 1)"
                            " SELECT count(*) FROM p")
                 .arg(kPartialKey)},
            {&drop_partial,
             QStringLiteral("WITH p AS (DELETE FROM file_partials WHERE %1 RETURNING blob)"
                            " INSERT INTO file_dead (blob) SELECT blob FROM p")
                 .arg(kPartialKey)},
            {&usage, QStringLiteral("SELECT CAST((SELECT COALESCE(SUM(size), 0) FROM file_entries"
                                    "  WHERE %1 = CAST(? AS text))"
                                    " + (SELECT COALESCE(SUM(size), 0) FROM file_partials"
                                    "  WHERE %1 = CAST(? AS text)) AS bigint)")
                         .arg(kSender)},
            {&total, QStringLiteral("SELECT bytes FROM file_totals")},
            {&put_ticket,
             QStringLiteral("INSERT INTO file_tickets (token, expires_ms, body) VALUES (?, ?, ?)")},
            // Once, whichever node asks first.
            {&take_ticket, QStringLiteral("DELETE FROM file_tickets WHERE token = ?"
                                          " RETURNING expires_ms, body")},
            {&sweep_tickets,
             QStringLiteral("DELETE FROM file_tickets WHERE token IN (SELECT token FROM"
                            " file_tickets WHERE expires_ms <= ? ORDER BY expires_ms LIMIT ?"
                            " FOR UPDATE SKIP LOCKED)")},
            {&sweep_partials,
             QStringLiteral("WITH p AS (DELETE FROM file_partials WHERE (sender, sha256, size) IN"
                            "  (SELECT sender, sha256, size FROM file_partials WHERE touched_ms < ?"
                            "  ORDER BY touched_ms LIMIT ? FOR UPDATE SKIP LOCKED) RETURNING blob)"
                            " INSERT INTO file_dead (blob) SELECT blob FROM p")},
            // An entry made meanwhile holds its content's row: that content is skipped.
            {&sweep_contents,
             QStringLiteral("WITH c AS (DELETE FROM file_contents WHERE sha256 IN"
                            "  (SELECT sha256 FROM file_contents WHERE refs = 0 AND stored_ms < ?"
                            "  ORDER BY stored_ms LIMIT ? FOR UPDATE SKIP LOCKED) AND refs = 0"
                            "  RETURNING blob)"
                            " INSERT INTO file_dead (blob) SELECT blob FROM c")},
            {&sweep_chunks,
             QStringLiteral("DELETE FROM file_chunks WHERE (blob, start) IN (SELECT c.blob,"
                            " c.start FROM file_dead d JOIN file_chunks c ON c.blob = d.blob"
                            " LIMIT ? FOR UPDATE OF c SKIP LOCKED)")},
            {&sweep_dead,
             QStringLiteral("DELETE FROM file_dead WHERE blob IN (SELECT d.blob FROM file_dead d"
                            " WHERE NOT EXISTS (SELECT 1 FROM file_chunks c WHERE c.blob ="
                            " d.blob) LIMIT ?)")},
        };
        // Stops at the first statement that fails. _prepare() then discards the whole object, so
        // no partly prepared set is ever used.
        for (const auto& [query, text] : statements) {
            if (!query->prepare(text))
                return query->lastError();
        }
        return {};
    }

    // The prepared statements, each run only on the connection they were made with.
    QSqlQuery add_entry, entry, set_line, entries_after, drop_entry, has_content, read_content,
        held, begin, append, read_partial, commit, drop_partial, usage, total, put_ticket,
        take_ticket, sweep_tickets, sweep_partials, sweep_contents, sweep_chunks, sweep_dead;
};

// The connection carries the name "files", the same name open() migrates under.
PostgresFileStore::PostgresFileStore(DatabaseAddress address, QObject* parent)
    : QObject(parent)
    , _pg(std::make_unique<PgConnection>(std::move(address), QStringLiteral("files"))) {
    // Without prepared queries, _ready() reports false, so every call fails at once until the
    // connection is back.
    connect(_pg.get(), &PgConnection::lost, this, [this] { _queries.reset(); });
    // Statements prepared on the old connection are gone, so each reopen prepares them again; a
    // failure is logged and passed on like any query error.
    connect(_pg.get(), &PgConnection::reopened, this, [this] {
        const auto error = _prepare();
        if (!error)
            return;
        qCWarning(lc_server).noquote()
            << "cannot prepare the file queries:" << error->text().trimmed();
        _failed(*error);
    });
}

// Destroys the prepared queries explicitly, before the member destructors run, so they go before
// the connection they were made on.
PostgresFileStore::~PostgresFileStore() {
    _queries.reset();
}

// The order matters: the statements name the tables, so they can only be prepared after the
// migration has made them. Returns why it failed, or nullopt.
std::optional<QString> PostgresFileStore::open() {
    if (auto why = _pg->open())
        return why;
    if (auto why = _pg->migrate(QStringLiteral("files"), kSteps))
        return why;
    if (const auto error = _prepare())
        return error->text().trimmed();
    return std::nullopt;
}

// Drops the old queries first, so a failed preparation leaves none and _ready() stays false.
std::optional<QSqlError> PostgresFileStore::_prepare() {
    _queries.reset();
    auto queries = std::make_unique<Queries>(_pg->db());
    if (const QSqlError error = queries->prepare(); error.isValid())
        return error;
    _queries = std::move(queries);
    return std::nullopt;
}

// Ready needs both prepared queries and a usable connection. usable() is asked again after db()
// rather than trusting the first answer.
bool PostgresFileStore::_ready() {
    if (_pg->usable())
        _pg->db();
    return _queries && _pg->usable();
}

// Logs the error under "files:" and hands it to the connection's own failure handling.
void PostgresFileStore::_failed(const QSqlError& error) {
    qCWarning(lc_server).noquote() << "files:" << error.text().trimmed();
    _pg->failed(error);
}

namespace {

// Runs a prepared query with these values; false when it failed.
bool run(QSqlQuery& q, const QVariantList& values) {
    // Binds values by position in list order, so each caller's list must follow its statement's
    // placeholders.
    for (const QVariant& v : values)
        q.addBindValue(v);
    return q.exec();
}

} // namespace

// A missing creation time is stamped with the current UTC time. Returns true only when a new row
// was inserted; a duplicate id gives false without calling _failed.
bool PostgresFileStore::add_entry(const FileEntry& e) {
    if (!_ready())
        return false;
    QSqlQuery& q = _queries->add_entry;
    if (!run(q, {storable(e.id), storable(e.sha256), e.size, storable(e.name), storable(e.mime),
                 storable(e.sender), storable(e.to), e.width, e.height, storable(e.preview), e.line,
                 ms(e.created.isValid() ? e.created : QDateTime::currentDateTimeUtc())})) {
        // A missing content is refused by the database, like a lost connection.
        _failed(q.lastError());
        return false;
    }
    // ON CONFLICT DO NOTHING affects 0 rows for an id already kept.
    const bool added = q.numRowsAffected() == 1;
    q.finish();
    return added;
}

// The outer optional is empty when the database could not be asked; the inner one is empty when no
// entry has this id.
std::optional<std::optional<FileEntry>> PostgresFileStore::entry(const QString& id) {
    if (!_ready())
        return std::nullopt;
    QSqlQuery& q = _queries->entry;
    if (!run(q, {storable(id)})) {
        _failed(q.lastError());
        return std::nullopt;
    }
    std::optional<FileEntry> out;
    if (q.next())
        out = read_entry(q);
    q.finish();
    return out;
}

// False without an error when no entry has this id.
bool PostgresFileStore::set_line(const QString& id, qint64 line) {
    if (!_ready())
        return false;
    QSqlQuery& q = _queries->set_line;
    if (!run(q, {line, storable(id)})) {
        _failed(q.lastError());
        return false;
    }
    const bool set = q.numRowsAffected() == 1;
    q.finish();
    return set;
}

// Pages by id order: pass the last id of the previous page to get the next one. Since every id
// sorts after the empty text, "" starts from the first. A limit below 1 gives nullopt without
// running the query.
std::optional<std::vector<FileEntry>> PostgresFileStore::entries_after(const QString& after,
                                                                       int limit) {
    if (!_ready() || limit < 1)
        return std::nullopt;
    QSqlQuery& q = _queries->entries_after;
    if (!run(q, {storable(after), limit})) {
        _failed(q.lastError());
        return std::nullopt;
    }
    std::vector<FileEntry> out;
    while (q.next())
        out.push_back(read_entry(q));
    q.finish();
    return out;
}

// True even when no entry had this id. Removing an entry makes the trigger lower its content's
// refs; the content itself goes at a later sweep.
bool PostgresFileStore::drop_entry(const QString& id) {
    if (!_ready())
        return false;
    QSqlQuery& q = _queries->drop_entry;
    if (!run(q, {storable(id)})) {
        _failed(q.lastError());
        return false;
    }
    q.finish();
    return true;
}

// Whether a content with this hash is kept. Partials are not counted.
std::optional<bool> PostgresFileStore::has_content(const QString& sha256) {
    if (!_ready())
        return std::nullopt;
    QSqlQuery& q = _queries->has_content;
    if (!run(q, {storable(sha256)})) {
        _failed(q.lastError());
        return std::nullopt;
    }
    const bool has = q.next();
    q.finish();
    return has;
}

// Reads up to `max` bytes from `offset`. When no row comes back, or when offset lies past what the
// content or partial holds, the result is nullopt. An offset equal to what it holds gives an empty
// array.
std::optional<QByteArray> PostgresFileStore::_read(bool partial, const QVariantList& key,
                                                   qint64 offset, qsizetype max) {
    if (!_ready() || offset < 0 || max < 0 || max > kMaxChunk)
        return std::nullopt;
    QSqlQuery& q = partial ? _queries->read_partial : _queries->read_content;
    // pos and upto come before the key, as slice() binds them.
    if (!run(q, QVariantList{offset, offset + max} + key)) {
        _failed(q.lastError());
        return std::nullopt;
    }
    std::optional<QByteArray> out;
    qint64 at = offset;
    qint64 stop = offset;
    while (q.next()) {
        if (!out) {
            // Every row repeats the held or size value. It is read once and caps the end: with
            // holds 1024, offset 900 and max 512, stop is min(1412, 1024) = 1024.
            const qint64 holds = q.value(0).toLongLong();
            if (offset > holds)
                break;
            stop = std::min(offset + qint64(max), holds);
            out.emplace();
            out->reserve(qsizetype(stop - offset));
        }
        // The LEFT JOIN's row with no chunk adds nothing, which leaves an empty result when no
        // bytes lie in the range.
        if (q.value(1).isNull())
            continue;
        const qint64 start = q.value(1).toLongLong();
        const QByteArray piece = QByteArray::fromBase64(q.value(2).toString().toLatin1());
        // The first chunk may start before offset, hence the max. Each later chunk must begin
        // exactly where the bytes so far end.
        if (std::max(start, offset) != at)
            break; // a gap: checked below
        out->append(piece);
        at += piece.size();
    }
    q.finish();
    // A gap or a short read is caught here: the bytes gathered must reach stop exactly, or the
    // whole read fails.
    if (out && at != stop) {
        // The sha256 is the first value of a content's key and the second of a partial's.
        qCWarning(lc_server).noquote()
            << "files: the chunks of" << key.value(partial ? 1 : 0).toString() << "hold"
            << at - offset << "bytes from" << offset << "where" << stop - offset << "were due";
        return std::nullopt;
    }
    return out;
}

std::optional<QByteArray> PostgresFileStore::read_content(const QString& sha256, qint64 offset,
                                                          qsizetype max) {
    return _read(false, {storable(sha256)}, offset, max);
}

// No partial and a partial that holds nothing both read as 0.
std::optional<qint64> PostgresFileStore::held(const UploadKey& key) {
    if (!_ready())
        return std::nullopt;
    QSqlQuery& q = _queries->held;
    if (!run(q, key_values(key))) {
        _failed(q.lastError());
        return std::nullopt;
    }
    const qint64 n = q.next() ? q.value(0).toLongLong() : 0;
    q.finish();
    return n;
}

bool PostgresFileStore::append(const UploadKey& key, qint64 offset, const QByteArray& bytes,
                               const QDateTime& now) {
    // Written as offset > size - length to keep offset + length <= key.size without adding. Chunks
    // larger than kMaxChunk are refused before any query runs.
    if (offset < 0 || bytes.size() > kMaxChunk || key.size < 0 ||
        offset > key.size - bytes.size() || !_ready())
        return false;
    // Offset 0 may create the partial; any other offset only extends an existing one, and only at
    // the offset it holds.
    QSqlQuery& q = offset == 0 ? _queries->begin : _queries->append;
    QVariantList values{QString::fromLatin1(bytes.toBase64()), offset, qint64(bytes.size()),
                        ms(now)};
    values += key_values(key);
    // The statement always returns one count row, so a missing row means the query itself failed.
    if (!run(q, values) || !q.next()) {
        _failed(q.lastError());
        return false;
    }
    // 1 when the bytes were taken. 0 when the partial is missing or holds a different amount:
    // appending at 200 to a partial that holds 300 is refused without an error.
    const bool taken = q.value(0).toInt() == 1;
    q.finish();
    return taken;
}

std::optional<QByteArray> PostgresFileStore::read_partial(const UploadKey& key, qint64 offset,
                                                          qsizetype max) {
    return _read(true, key_values(key), offset, max);
}

// True only when the partial held all `size` bytes and was moved. An unfinished partial stays as
// it was, and false is returned.
bool PostgresFileStore::commit(const UploadKey& key, const QDateTime& now) {
    if (!_ready())
        return false;
    QSqlQuery& q = _queries->commit;
    // The key fills kPartialKey; the hash and time then go to the content row.
    if (!run(q, key_values(key) + QVariantList{storable(key.sha256), ms(now)}) || !q.next()) {
        _failed(q.lastError());
        return false;
    }
    const bool committed = q.value(0).toInt() == 1;
    q.finish();
    return committed;
}

// The partial's blob joins the dead ones, whose chunks later sweeps remove. True even when no such
// partial existed.
bool PostgresFileStore::drop_partial(const UploadKey& key) {
    if (!_ready())
        return false;
    QSqlQuery& q = _queries->drop_partial;
    if (!run(q, key_values(key))) {
        _failed(q.lastError());
        return false;
    }
    q.finish();
    return true;
}

// The bytes charged to a sender: the sizes of their entries, one per entry even where two share a
// content, plus the full declared sizes of their partials.
std::optional<qint64> PostgresFileStore::usage(const QString& sender) {
    if (!_ready())
        return std::nullopt;
    QSqlQuery& q = _queries->usage;
    // Folded here and compared against each row's lower(sender COLLATE "C"), so fold_name() and
    // that expression must fold names alike.
    const QString name = fold_name(storable(sender));
    // The folded name is bound twice, once for each subquery.
    if (!run(q, {name, name}) || !q.next()) {
        _failed(q.lastError());
        return std::nullopt;
    }
    const qint64 n = q.value(0).toLongLong();
    q.finish();
    return n;
}

// The single row the triggers keep: each content's size and each partial's declared size, whatever
// it holds. Entries that share a content do not add to it.
std::optional<qint64> PostgresFileStore::total() {
    if (!_ready())
        return std::nullopt;
    QSqlQuery& q = _queries->total;
    if (!q.exec() || !q.next()) {
        _failed(q.lastError());
        return std::nullopt;
    }
    const qint64 n = q.value(0).toLongLong();
    q.finish();
    return n;
}

// The ticket's kind, user, entry and preview are stored as compact JSON text. A token already in
// use breaks the primary key and is reported as a failure.
bool PostgresFileStore::put_ticket(const FileTicket& t) {
    if (!_ready())
        return false;
    const QJsonObject body{
        {QStringLiteral("kind"), t.kind == FileTicket::Kind::Upload ? QStringLiteral("upload")
                                                                    : QStringLiteral("download")},
        {QStringLiteral("user"), t.user},
        {QStringLiteral("entry"), entry_json(t.entry)},
        {QStringLiteral("preview"), entry_json(t.preview)},
    };
    QSqlQuery& q = _queries->put_ticket;
    if (!run(q, {storable(t.token), ms(t.expires),
                 QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact))})) {
        _failed(q.lastError());
        return false;
    }
    q.finish();
    return true;
}

// Deleting with RETURNING makes a ticket usable once across all nodes. An expired or malformed
// ticket is still removed, yet it yields no ticket.
std::optional<std::optional<FileTicket>> PostgresFileStore::take_ticket(const QString& token,
                                                                        const QDateTime& now) {
    if (!_ready())
        return std::nullopt;
    QSqlQuery& q = _queries->take_ticket;
    if (!run(q, {storable(token)})) {
        _failed(q.lastError());
        return std::nullopt;
    }
    if (!q.next()) {
        q.finish();
        return std::optional<FileTicket>();
    }
    FileTicket t;
    t.token = token;
    t.expires = from_ms(q.value(0).toLongLong());
    const QJsonDocument doc = QJsonDocument::fromJson(q.value(1).toString().toUtf8());
    // Reading is finished before parsing, because the rest needs only the row's copied values.
    q.finish();
    const QJsonObject body = doc.object();
    const QString kind = body.value(QStringLiteral("kind")).toString();
    // A row that does not read as a ticket opens nothing.
    if (t.expires <= now || !doc.isObject() ||
        (kind != QLatin1String("upload") && kind != QLatin1String("download")))
        return std::optional<FileTicket>();
    t.kind =
        kind == QLatin1String("upload") ? FileTicket::Kind::Upload : FileTicket::Kind::Download;
    t.user = body.value(QStringLiteral("user")).toString();
    t.entry = entry_from_json(body.value(QStringLiteral("entry")).toObject());
    t.preview = entry_from_json(body.value(QStringLiteral("preview")).toObject());
    return std::optional<FileTicket>(std::move(t));
}

// Tickets, partials and contents share one budget of `limit` items, each step getting what is
// left. With limit 100 and 30 expired tickets, up to 70 partials may go next, and any remainder
// goes to contents. Partials untouched, and contents unreferenced, for longer than kPartialKeep
// count as stale. The dead chunks and dead rows removed afterwards are not counted.
std::optional<int> PostgresFileStore::sweep(const QDateTime& now, int limit) {
    if (!_ready() || limit < 1)
        return std::nullopt;
    const qint64 keep_ms = std::chrono::milliseconds(kPartialKeep).count();
    const qint64 stale = ms(now) - keep_ms;
    int removed = 0;
    const auto step = [&](QSqlQuery& q, qint64 before) {
        if (removed >= limit)
            return true;
        if (!run(q, {before, limit - removed})) {
            _failed(q.lastError());
            return false;
        }
        // numRowsAffected() can report -1 when the count is unknown, which would otherwise raise
        // the remaining budget.
        removed += std::max(0, q.numRowsAffected());
        q.finish();
        return true;
    };
    if (!step(_queries->sweep_tickets, ms(now)) || !step(_queries->sweep_partials, stale) ||
        !step(_queries->sweep_contents, stale))
        return std::nullopt;
    // What the dead blobs hold goes too, though it is no item of its own.
    for (QSqlQuery* q : {&_queries->sweep_chunks, &_queries->sweep_dead}) {
        // Chunks come first, so a blob whose last chunks go now also loses its dead row in this
        // same sweep. A blob with more than kDeadChunks chunks needs several sweeps.
        if (!run(*q, {kDeadChunks})) {
            _failed(q->lastError());
            return std::nullopt;
        }
        q->finish();
    }
    return removed;
}

} // namespace nuvra::server
