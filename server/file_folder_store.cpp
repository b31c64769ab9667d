/*
 * Keeps uploaded files in one folder with an SQLite index. Finished contents are files named by
 * their SHA-256, shared by every entry with that hash; uploads in progress are files under
 * partial/ named by a hash of their key, each with a row whose time shows when it was last
 * written. An upload grows through append calls that must each start exactly at the partial's
 * current size; commit then moves the partial into place as content and drops its row, and sweep
 * later removes expired tickets, partials left untouched and contents no entry uses. Database or
 * file failures return nullopt or false, kept apart from a row not found by the nested optionals.
 */
#include "server/file_folder_store.h"

#include "server/file_rows.h"
#include "server/log.h"
#include "server/private_files.h"

#include <QAtomicInteger>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace nuvra::server {
namespace {

const QString kDatabase = QStringLiteral("files.sqlite");
const QString kPartials = QStringLiteral("partial");

// Run in order when the store opens; IF NOT EXISTS lets every open repeat them. Senders and
// recipients compare without case, and a partial is identified by sender, hash and size together.
const char* const kSchema[] = {
    "PRAGMA journal_mode = WAL",
    "CREATE TABLE IF NOT EXISTS files ("
    " id TEXT PRIMARY KEY,"
    " sha256 TEXT NOT NULL,"
    " size INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " mime TEXT NOT NULL,"
    " sender TEXT NOT NULL COLLATE NOCASE,"
    " recipient TEXT COLLATE NOCASE," // NULL: a public file
    " width INTEGER NOT NULL DEFAULT 0,"
    " height INTEGER NOT NULL DEFAULT 0,"
    " preview TEXT,"
    " line INTEGER NOT NULL DEFAULT 0,"
    " created INTEGER NOT NULL)", // UTC, milliseconds since 1970
    "CREATE INDEX IF NOT EXISTS files_sha256 ON files(sha256)",
    "CREATE INDEX IF NOT EXISTS files_sender ON files(sender)",
    "CREATE TABLE IF NOT EXISTS contents ("
    " sha256 TEXT PRIMARY KEY,"
    " size INTEGER NOT NULL,"
    " stored INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS contents_stored ON contents(stored)",
    "CREATE TABLE IF NOT EXISTS partials ("
    " sender TEXT NOT NULL COLLATE NOCASE,"
    " sha256 TEXT NOT NULL,"
    " size INTEGER NOT NULL,"
    " touched INTEGER NOT NULL,"
    " PRIMARY KEY (sender, sha256, size))",
    "CREATE TABLE IF NOT EXISTS tickets ("
    " token TEXT PRIMARY KEY,"
    " ticket TEXT NOT NULL," // the ticket as JSON
    " expires INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS tickets_expires ON tickets(expires)",
};

// The order add_entry binds its values in.
const QString kEntryColumns = QStringLiteral(
    "id, sha256, size, name, mime, sender, recipient, width, height, preview, line, created");

// A partial's row is touched at most this often (ms) while its chunks come; it is kept
// for minutes, so the row's time may lag that much behind.
constexpr qint64 kTouchEvery = 1'000;
// The touch cache is emptied when it reaches this many partials, which costs only an extra row
// write for the next chunk of each.
constexpr std::size_t kTouchedKept = 256;

QString next_connection_name() {
    // Each store gets a Qt connection name of its own; the atomic counter keeps names apart when
    // stores are made on different threads.
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("nuvra-files-%1").arg(counter.fetchAndAddRelaxed(1));
}

bool is_sha256(const QString& text) {
    // Only 64 lowercase hex digits are taken as a hash, and content paths are built only from such
    // names.
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return hex.match(text).hasMatch();
}

qint64 ms(const QDateTime& t) {
    return t.toMSecsSinceEpoch();
}

QVariant null_if_empty(const QString& text) {
    // An empty text is stored as SQL NULL; a NULL recipient marks a public file.
    return text.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(text);
}

QJsonObject entry_json(const FileEntry& e) {
    // Sizes, line numbers and times go into JSON as doubles, exact up to 2^53.
    return {{"id", e.id},           {"sha256", e.sha256},     {"size", double(e.size)},
            {"name", e.name},       {"mime", e.mime},         {"sender", e.sender},
            {"to", e.to},           {"width", e.width},       {"height", e.height},
            {"preview", e.preview}, {"line", double(e.line)}, {"created", double(ms(e.created))}};
}

// Keys missing from the object give empty texts and zeros.
FileEntry entry_of(const QJsonObject& o) {
    FileEntry e;
    e.id = o.value("id").toString();
    e.sha256 = o.value("sha256").toString();
    e.size = qint64(o.value("size").toDouble());
    e.name = o.value("name").toString();
    e.mime = o.value("mime").toString();
    e.sender = o.value("sender").toString();
    e.to = o.value("to").toString();
    e.width = o.value("width").toInt();
    e.height = o.value("height").toInt();
    e.preview = o.value("preview").toString();
    e.line = qint64(o.value("line").toDouble());
    e.created = QDateTime::fromMSecsSinceEpoch(qint64(o.value("created").toDouble()), Qt::UTC);
    return e;
}

} // namespace

FolderFileStore::FolderFileStore()
    : _connection(next_connection_name()) {}

FolderFileStore::~FolderFileStore() {
    // The connection is closed and removed so its name is free again; database(..., false) does
    // not open it.
    if (QSqlDatabase::contains(_connection)) {
        QSqlDatabase::database(_connection, false).close();
        QSqlDatabase::removeDatabase(_connection);
    }
}

std::optional<QString> FolderFileStore::open(const QString& folder) {
    if (folder.isEmpty())
        return QStringLiteral("no folder named");
    // The partial folder is made together with the store's folder, which is then limited to its
    // owner.
    if (!QDir().mkpath(folder + u'/' + kPartials))
        return QStringLiteral("cannot create %1").arg(folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    _folder = QDir(folder).absolutePath();
    const QString path = _folder + u'/' + kDatabase;
    if (auto why = open_private_sqlite(_connection, path, kSchema))
        return why;
    QSqlDatabase db = QSqlDatabase::database(_connection, false);
    QSqlQuery q(db);
    // Its result is not checked; the store works with the default setting as well.
    q.exec(QStringLiteral("PRAGMA synchronous = NORMAL"));
    return std::nullopt;
}

QString FolderFileStore::_content_path(const QString& sha256) const {
    // Any other name gives an empty path, which _read refuses.
    return is_sha256(sha256) ? _folder + u'/' + sha256 : QString();
}

// The key's own names are the user's: the file is named by a hash of them.
QString FolderFileStore::_partial_path(const UploadKey& key) const {
    // The sender is case-folded, as the table compares it, so one user writing in any case finds
    // the same file: a key (X, h, 10) is named by the hash of "x\nh\n10".
    const QByteArray id =
        (key.sender.toCaseFolded() + u'\n' + key.sha256 + u'\n' + QString::number(key.size))
            .toUtf8();
    return _folder + u'/' + kPartials + u'/' +
           QString::fromLatin1(QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex());
}

std::optional<QByteArray> FolderFileStore::_read(const QString& path, qint64 offset,
                                                 qsizetype max) const {
    // Reads are bounded to one kMaxChunk; an offset equal to the file's size gives an empty
    // result.
    if (path.isEmpty() || offset < 0 || max < 0 || max > kMaxChunk)
        return std::nullopt;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || offset > f.size() || !f.seek(offset))
        return std::nullopt;
    QByteArray bytes = f.read(max);
    // An empty read is a failure only when the file reports an error.
    if (bytes.isNull() && f.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

// The id is the table's primary key, so adding an id a second time fails.
bool FolderFileStore::add_entry(const FileEntry& e) {
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    q.prepare(QStringLiteral("INSERT INTO files (%1) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                  .arg(kEntryColumns));
    for (const QVariant& v :
         {QVariant(e.id), QVariant(e.sha256), QVariant(e.size), QVariant(e.name), QVariant(e.mime),
          QVariant(e.sender), null_if_empty(e.to), QVariant(e.width), QVariant(e.height),
          null_if_empty(e.preview), QVariant(e.line), QVariant(ms(e.created))})
        q.addBindValue(v);
    if (!q.exec()) {
        qCWarning(lc_server).noquote() << "cannot keep a file's entry:" << q.lastError().text();
        return false;
    }
    return true;
}

std::optional<std::optional<FileEntry>> FolderFileStore::entry(const QString& id) {
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    q.prepare(QStringLiteral("SELECT %1 FROM files WHERE id = ?").arg(kEntryColumns));
    q.addBindValue(id);
    if (!q.exec())
        return std::nullopt;
    // No such row: an empty inner optional, apart from a failed query.
    if (!q.next())
        return std::optional<FileEntry>();
    return std::optional<FileEntry>(read_entry(q));
}

bool FolderFileStore::set_line(const QString& id, qint64 line) {
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    q.prepare(QStringLiteral("UPDATE files SET line = ? WHERE id = ?"));
    q.addBindValue(line);
    q.addBindValue(id);
    // True only when exactly one row changed, so an unknown id gives false.
    return q.exec() && q.numRowsAffected() == 1;
}

std::optional<std::vector<FileEntry>> FolderFileStore::entries_after(const QString& after,
                                                                     int limit) {
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    // Pages through entries by id: a null `after` starts before the first id, and the last id of
    // one page starts the next.
    q.prepare(QStringLiteral("SELECT %1 FROM files WHERE id > COALESCE(?, '') ORDER BY id LIMIT ?")
                  .arg(kEntryColumns));
    q.addBindValue(after);
    q.addBindValue(limit);
    if (!q.exec())
        return std::nullopt;
    std::vector<FileEntry> out;
    while (q.next())
        out.push_back(read_entry(q));
    return out;
}

bool FolderFileStore::drop_entry(const QString& id) {
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    q.prepare(QStringLiteral("DELETE FROM files WHERE id = ?"));
    q.addBindValue(id);
    return q.exec();
}

std::optional<bool> FolderFileStore::has_content(const QString& sha256) {
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    q.prepare(QStringLiteral("SELECT 1 FROM contents WHERE sha256 = ?"));
    q.addBindValue(sha256);
    if (!q.exec())
        return std::nullopt;
    // True only when both the row and the file exist.
    return q.next() && QFile::exists(_content_path(sha256));
}

std::optional<QByteArray> FolderFileStore::read_content(const QString& sha256, qint64 offset,
                                                        qsizetype max) {
    return _read(_content_path(sha256), offset, max);
}

std::optional<qint64> FolderFileStore::held(const UploadKey& key) {
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    q.prepare(
        QStringLiteral("SELECT 1 FROM partials WHERE sender = ? AND sha256 = ? AND size = ?"));
    q.addBindValue(key.sender);
    q.addBindValue(key.sha256);
    q.addBindValue(key.size);
    if (!q.exec())
        return std::nullopt;
    if (!q.next())
        return 0;
    const QFileInfo file(_partial_path(key));
    return file.exists() ? file.size() : 0;
}

bool FolderFileStore::append(const UploadKey& key, qint64 offset, const QByteArray& bytes,
                             const QDateTime& now) {
    // With key size 100, an append of 30 bytes at offset 80 would reach 110 and is refused.
    if (!is_sha256(key.sha256) || bytes.size() > kMaxChunk || offset < 0 ||
        offset + bytes.size() > key.size)
        return false;
    const QString path = _partial_path(key);
    const auto known = _touched.find(path);
    // Within kTouchEvery of the last touch the file's size is trusted and the row is not written;
    // otherwise held() checks row and file, and the row's time is renewed below.
    const bool recent = known != _touched.end() && ms(now) - known->second < kTouchEvery;
    const auto at = recent ? std::optional<qint64>(QFileInfo(path).size()) : held(key);
    // Each append must continue exactly where the partial ends, so a resent or misplaced chunk is
    // refused instead of written at the wrong place.
    if (!at || *at != offset)
        return false;
    if (!recent) {
        QSqlQuery q(QSqlDatabase::database(_connection, false));
        q.prepare(QStringLiteral("INSERT INTO partials (sender, sha256, size, touched)"
                                 " VALUES (?, ?, ?, ?) ON CONFLICT (sender, sha256, size)"
                                 " DO UPDATE SET touched = excluded.touched"));
        q.addBindValue(key.sender);
        q.addBindValue(key.sha256);
        q.addBindValue(key.size);
        q.addBindValue(ms(now));
        if (!q.exec())
            return false;
        if (_touched.size() >= kTouchedKept)
            _touched.clear();
        _touched[path] = ms(now);
    }
    QFile f(path);
    // Offset 0 truncates, so a leftover file without a row (held as 0) is replaced.
    if (!f.open(offset == 0 ? QIODevice::WriteOnly | QIODevice::Truncate
                            : QIODevice::WriteOnly | QIODevice::Append))
        return false;
    if (f.write(bytes) != bytes.size() || !f.flush()) {
        // Back to what it held, so the next append finds the offset it was told.
        f.resize(offset);
        return false;
    }
    return true;
}

std::optional<QByteArray> FolderFileStore::read_partial(const UploadKey& key, qint64 offset,
                                                        qsizetype max) {
    return _read(_partial_path(key), offset, max);
}

bool FolderFileStore::commit(const UploadKey& key, const QDateTime& now) {
    const auto at = held(key);
    const QString target = _content_path(key.sha256);
    // Commits only a partial holding exactly the announced size, under a valid hash.
    if (!at || *at != key.size || target.isEmpty())
        return false;
    // Content made from an empty upload has no partial file to move.
    const QString partial = _partial_path(key);
    if (!QFile::exists(partial)) {
        QFile empty(partial);
        if (!empty.open(QIODevice::WriteOnly))
            return false;
    }
    QSqlDatabase db = QSqlDatabase::database(_connection, false);
    QSqlQuery q(db);
    // An existing content gets a new stored time, which keeps sweep from removing it while a new
    // entry is being made for it.
    q.prepare(QStringLiteral("INSERT INTO contents (sha256, size, stored) VALUES (?, ?, ?)"
                             " ON CONFLICT (sha256) DO UPDATE SET stored = excluded.stored"));
    q.addBindValue(key.sha256);
    q.addBindValue(key.size);
    q.addBindValue(ms(now));
    if (!q.exec())
        return false;
    // When the same content is already in place the partial is removed instead of replacing it.
    if (QFile::exists(target)) {
        QFile::remove(partial);
    } else if (!QFile::rename(partial, target)) {
        qCWarning(lc_server).noquote() << "cannot keep a file's content in" << _folder;
        return false;
    }
    return drop_partial(key);
}

bool FolderFileStore::drop_partial(const UploadKey& key) {
    // The cached touch is forgotten so the next append for this key reads the row again.
    _touched.erase(_partial_path(key));
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    q.prepare(QStringLiteral("DELETE FROM partials WHERE sender = ? AND sha256 = ? AND size = ?"));
    q.addBindValue(key.sender);
    q.addBindValue(key.sha256);
    q.addBindValue(key.size);
    if (!q.exec())
        return false;
    const QString path = _partial_path(key);
    // A file already gone counts as dropped.
    return !QFile::exists(path) || QFile::remove(path);
}

std::optional<qint64> FolderFileStore::usage(const QString& sender) {
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    // A sender's use counts both finished entries and partials, so uploads in progress count
    // against it too.
    q.prepare(QStringLiteral("SELECT (SELECT COALESCE(SUM(size), 0) FROM files WHERE sender = ?)"
                             " + (SELECT COALESCE(SUM(size), 0) FROM partials WHERE sender = ?)"));
    q.addBindValue(sender);
    q.addBindValue(sender);
    if (!q.exec() || !q.next())
        return std::nullopt;
    return q.value(0).toLongLong();
}

std::optional<qint64> FolderFileStore::total() {
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    // Counts each content once however many entries share it, plus every partial.
    if (!q.exec(QStringLiteral("SELECT (SELECT COALESCE(SUM(size), 0) FROM contents)"
                               " + (SELECT COALESCE(SUM(size), 0) FROM partials)")) ||
        !q.next())
        return std::nullopt;
    return q.value(0).toLongLong();
}

bool FolderFileStore::put_ticket(const FileTicket& t) {
    // The whole ticket is kept as one JSON text; the token is the primary key, so a repeated token
    // fails.
    QJsonObject o{{"kind", t.kind == FileTicket::Kind::Upload ? "upload" : "download"},
                  {"user", t.user},
                  {"entry", entry_json(t.entry)},
                  {"preview", entry_json(t.preview)}};
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    q.prepare(QStringLiteral("INSERT INTO tickets (token, ticket, expires) VALUES (?, ?, ?)"));
    q.addBindValue(t.token);
    q.addBindValue(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
    q.addBindValue(ms(t.expires));
    return q.exec();
}

std::optional<std::optional<FileTicket>> FolderFileStore::take_ticket(const QString& token,
                                                                      const QDateTime& now) {
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    // Taken and deleted in one statement, so a token can be used once, and an expired one is
    // deleted as well.
    q.prepare(QStringLiteral("DELETE FROM tickets WHERE token = ? RETURNING ticket, expires"));
    q.addBindValue(token);
    if (!q.exec())
        return std::nullopt;
    if (!q.next())
        return std::optional<FileTicket>();
    const QJsonObject o = QJsonDocument::fromJson(q.value(0).toString().toUtf8()).object();
    FileTicket t;
    t.token = token;
    t.kind = o.value("kind").toString() == QLatin1String("upload") ? FileTicket::Kind::Upload
                                                                   : FileTicket::Kind::Download;
    t.user = o.value("user").toString();
    t.entry = entry_of(o.value("entry").toObject());
    t.preview = entry_of(o.value("preview").toObject());
    t.expires = QDateTime::fromMSecsSinceEpoch(q.value(1).toLongLong(), Qt::UTC);
    // Done with the result before returning.
    q.finish();
    // An expired ticket reads like a missing one.
    if (t.expires <= now)
        return std::optional<FileTicket>();
    return std::optional<FileTicket>(std::move(t));
}

std::optional<int> FolderFileStore::sweep(const QDateTime& now, int limit) {
    QSqlDatabase db = QSqlDatabase::database(_connection, false);
    QSqlQuery q(db);
    // `limit` is shared by the three kinds in order: with 100 and 30 expired tickets, at most 70
    // partials, then what remains for contents.
    int removed = 0;
    q.prepare(QStringLiteral("DELETE FROM tickets WHERE token IN (SELECT token FROM tickets"
                             " WHERE expires <= ? LIMIT ?)"));
    q.addBindValue(ms(now));
    q.addBindValue(limit);
    if (!q.exec())
        return std::nullopt;
    removed += q.numRowsAffected();
    // Partials untouched, and contents not stored, for kPartialKeep are stale.
    const qint64 stale = ms(now.addSecs(-std::chrono::seconds(kPartialKeep).count()));
    q.prepare(QStringLiteral("SELECT sender, sha256, size FROM partials WHERE touched < ?"
                             " LIMIT ?"));
    q.addBindValue(stale);
    q.addBindValue(std::max(0, limit - removed));
    if (!q.exec())
        return std::nullopt;
    std::vector<UploadKey> partials;
    while (q.next())
        partials.push_back({q.value(0).toString(), q.value(1).toString(), q.value(2).toLongLong()});
    q.finish();
    for (const UploadKey& key : partials) {
        // Counted only when both the row and the file were removed.
        if (drop_partial(key))
            ++removed;
    }
    q.prepare(
        QStringLiteral("SELECT sha256 FROM contents WHERE stored < ? AND NOT EXISTS"
                       " (SELECT 1 FROM files WHERE files.sha256 = contents.sha256) LIMIT ?"));
    q.addBindValue(stale);
    q.addBindValue(std::max(0, limit - removed));
    if (!q.exec())
        return std::nullopt;
    QStringList unused;
    while (q.next())
        unused << q.value(0).toString();
    q.finish();
    for (const QString& sha256 : unused) {
        const QString path = _content_path(sha256);
        // A file that cannot be removed keeps its row and is tried again on a later sweep; a file
        // already gone still has its row dropped.
        if (!path.isEmpty() && QFile::exists(path) && !QFile::remove(path))
            continue;
        QSqlQuery drop(db);
        drop.prepare(QStringLiteral("DELETE FROM contents WHERE sha256 = ?"));
        drop.addBindValue(sha256);
        if (drop.exec())
            ++removed;
    }
    // The number of tickets, partials and contents removed together.
    return removed;
}

} // namespace nuvra::server
