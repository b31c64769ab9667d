#pragma once

// Looks into an SQLite file that the code under test wrote, beside it: through a
// connection of its own, gone again on return.

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>
#include <QUuid>
#include <optional>

namespace nuvra::support {

// Runs one statement on the file: the first column of every row it gives (none for a
// change), or nullopt when the file does not open or the statement fails.
inline std::optional<QStringList> sql_column(const QString& path, const QString& statement) {
    const QString name = QUuid::createUuid().toString();
    std::optional<QStringList> rows;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(statement)) {
                rows.emplace();
                while (q.next())
                    *rows << q.value(0).toString();
            }
        }
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

} // namespace nuvra::support
