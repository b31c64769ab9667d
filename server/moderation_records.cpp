/*
 * Stores moderator grants and deleted line ids for the account store. Each method first runs its
 * CREATE TABLE IF NOT EXISTS through ensure() and then one statement of its own. A failure returns
 * the database's trimmed error text, and _query_failed hears only of the failures of that second
 * statement.
 */
#include "server/account_store.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>

// The moderation tables beside the accounts. Both SQLite and PostgreSQL read these
// statements alike, so they need no dialect; each call makes sure its table exists, so
// an older database gains them without a migration of its own.
namespace nuvra::server {
namespace {

const QString kModerators =
    QStringLiteral("CREATE TABLE IF NOT EXISTS moderators (name TEXT PRIMARY KEY NOT NULL)");
const QString kDeletedLines = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS deleted_lines (id BIGINT PRIMARY KEY NOT NULL, deleted_at TEXT)");

// The statement is run unprepared, so the same query can then be prepared for the statement that
// follows.
std::optional<QString> ensure(QSqlQuery& q, const QString& table) {
    if (!q.exec(table))
        return q.lastError().text().trimmed();
    return std::nullopt;
}

} // namespace

std::optional<QString> AccountStore::set_moderator(const QString& name, bool moderator) {
    // Unknown names are refused before any table is touched, and the row holds the spelling
    // registered_name() returns.
    const auto registered = registered_name(name);
    if (!registered)
        return QStringLiteral("no account is named %1").arg(name);
    QSqlQuery q(_db());
    if (auto why = ensure(q, kModerators))
        return why;
    // Granting twice keeps one row, and revoking a name never granted deletes nothing and still
    // succeeds.
    q.prepare(moderator ? QStringLiteral("INSERT INTO moderators (name) VALUES (?) "
                                         "ON CONFLICT (name) DO NOTHING")
                        : QStringLiteral("DELETE FROM moderators WHERE name = ?"));
    q.addBindValue(*registered);
    if (!q.exec()) {
        _query_failed(q.lastError());
        return q.lastError().text().trimmed();
    }
    return std::nullopt;
}

// A missing row, a failed table check and a failed query all read as false, and the name is
// matched exactly as given.
bool AccountStore::granted_moderator(const QString& name) const {
    QSqlQuery q(_db());
    if (ensure(q, kModerators))
        return false;
    q.prepare(QStringLiteral("SELECT 1 FROM moderators WHERE name = ?"));
    q.addBindValue(name);
    if (!q.exec()) {
        _query_failed(q.lastError());
        return false;
    }
    return q.next();
}

// Appends rows in name order without clearing *out first.
std::optional<QString> AccountStore::granted_moderators(QStringList* out) const {
    QSqlQuery q(_db());
    if (auto why = ensure(q, kModerators))
        return why;
    if (!q.exec(QStringLiteral("SELECT name FROM moderators ORDER BY name"))) {
        _query_failed(q.lastError());
        return q.lastError().text().trimmed();
    }
    while (q.next())
        *out << q.value(0).toString();
    return std::nullopt;
}

// A second deletion of the same id keeps the first row and its time, and still returns nothing.
std::optional<QString> AccountStore::remember_deleted(qint64 line_id) {
    QSqlQuery q(_db());
    if (auto why = ensure(q, kDeletedLines))
        return why;
    q.prepare(QStringLiteral("INSERT INTO deleted_lines (id, deleted_at) VALUES (?, ?) "
                             "ON CONFLICT (id) DO NOTHING"));
    q.addBindValue(line_id);
    q.addBindValue(QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    if (!q.exec()) {
        _query_failed(q.lastError());
        return q.lastError().text().trimmed();
    }
    return std::nullopt;
}

// Appends every id to *out; the deletion times are not read.
std::optional<QString> AccountStore::deleted_lines(std::vector<qint64>* out) const {
    QSqlQuery q(_db());
    if (auto why = ensure(q, kDeletedLines))
        return why;
    if (!q.exec(QStringLiteral("SELECT id FROM deleted_lines"))) {
        _query_failed(q.lastError());
        return q.lastError().text().trimmed();
    }
    while (q.next())
        out->push_back(q.value(0).toLongLong());
    return std::nullopt;
}

} // namespace nuvra::server
