#pragma once

#include "server/file_store.h"

#include <QDateTime>
#include <QSqlQuery>
#include <QVariant>

namespace nuvra::server {

// Both file stores select an entry as (id, sha256, size, name, mime, sender, recipient,
// width, height, preview, line, created in ms since 1970 UTC).
inline FileEntry read_entry(const QSqlQuery& q) {
    FileEntry e;
    e.id = q.value(0).toString();
    e.sha256 = q.value(1).toString();
    e.size = q.value(2).toLongLong();
    e.name = q.value(3).toString();
    e.mime = q.value(4).toString();
    e.sender = q.value(5).toString();
    e.to = q.value(6).toString();
    e.width = q.value(7).toInt();
    e.height = q.value(8).toInt();
    e.preview = q.value(9).toString();
    e.line = q.value(10).toLongLong();
    e.created = QDateTime::fromMSecsSinceEpoch(q.value(11).toLongLong(), Qt::UTC);
    return e;
}

} // namespace nuvra::server
