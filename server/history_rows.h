#pragma once

#include "server/history_store.h"

#include <QDateTime>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>
#include <vector>

namespace nuvra::server {

// Both stores select a line as (id, time in ms since 1970 UTC, sender, recipient,
// content, clock text), and some reads whether it was delivered; a public line's
// recipient is NULL. A store that keeps a file's member selects it as the column "file".
inline StoredLine read_line(const QSqlQuery& q) {
    StoredLine line;
    line.id = q.value(0).toLongLong();
    line.time = QDateTime::fromMSecsSinceEpoch(q.value(1).toLongLong(), Qt::UTC);
    line.sender = q.value(2).toString();
    line.to = q.value(3).toString();
    line.content = q.value(4).toString();
    line.timestamp = q.value(5).toString();
    const QSqlRecord record = q.record();
    const int file = record.indexOf(QStringLiteral("file"));
    if (file >= 0)
        line.file = q.value(file).toString();
    if (record.count() > 6 && file != 6)
        line.delivered = q.value(6).toBool();
    return line;
}

// The rows left of a query that ran, as (id, bytes); the query is finished.
inline std::vector<LineSize> read_sizes(QSqlQuery& q) {
    std::vector<LineSize> out;
    while (q.next())
        out.push_back({q.value(0).toLongLong(), q.value(1).toLongLong()});
    q.finish();
    return out;
}

// The rows left of a query that ran, as lines; the query is finished.
inline std::vector<StoredLine> read_rows(QSqlQuery& q) {
    std::vector<StoredLine> out;
    while (q.next())
        out.push_back(read_line(q));
    q.finish();
    return out;
}

// Binds a slice of the lines a user may see: public, sent and received, each from its own
// index with the same bounds, then the limit of the whole.
inline void bind_visible(QSqlQuery& q, const QString& user, qint64 after, qint64 before,
                         int limit) {
    for (int kind = 0; kind < 3; ++kind) {
        if (kind > 0)
            q.addBindValue(user);
        for (const QVariant& v : {QVariant(after), QVariant(before), QVariant(limit)})
            q.addBindValue(v);
    }
    q.addBindValue(limit);
}

} // namespace nuvra::server
