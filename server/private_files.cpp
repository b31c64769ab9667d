/*
 * Keeps the server's database files readable by its own user only. A umask drops group and other
 * bits for anything created later. An empty 0600 file is placed before SQLite opens a new
 * database. The opener reuses or adds the named connection, then creates the file, opens it and
 * runs the schema, returning a reason at the first failure.
 */
#include "server/private_files.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra::server {

void keep_new_files_private() {
    ::umask(S_IRWXG | S_IRWXO);
}

std::optional<QString> create_private_file(const QString& path) {
    if (path.isEmpty() || path == u":memory:" || path.startsWith(u"file:"))
        return std::nullopt;
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL: an existing file, or a link to one, keeps its mode; the owner chose it.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          S_IRUSR | S_IWUSR);
    if (fd < 0 && errno != EEXIST)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (fd >= 0)
        ::close(fd);
    return std::nullopt;
}

std::optional<QString> open_private_sqlite(const QString& connection, const QString& path,
                                           std::span<const char* const> schema) {
    QSqlDatabase db = QSqlDatabase::contains(connection)
                          ? QSqlDatabase::database(connection, false)
                          : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    if (!db.isValid())
        return QStringLiteral("the SQLite driver for Qt is missing");
    // Closed first, so that a reused connection takes the new name and options when it is opened
    // below.
    db.close();
    if (auto why = create_private_file(path))
        return why;
    db.setDatabaseName(path);
    // Another store may write the same file now and then; none holds it for long.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=1000"));
    if (!db.open())
        return db.lastError().text();
    QSqlQuery q(db);
    for (const char* statement : schema) {
        if (!q.exec(QLatin1String(statement))) {
            const QString why = q.lastError().text();
            // The query is finished before the close so that no statement is left open on the
            // connection.
            q.finish();
            db.close();
            return why;
        }
    }
    return std::nullopt;
}

} // namespace nuvra::server
