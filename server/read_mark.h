#pragma once

#include "server/history_store.h"

#include <QString>
#include <QtGlobal>
#include <optional>

namespace nuvra::server {

// Lines of what was read shown before the first unread one at a login.
inline constexpr int kReadContext = 3;

// Where a login's history starts for a user who has read up to a line.
struct ReadStart {
    qint64 after = 0;        // the answer holds lines above this id
    qint64 unread_after = 0; // those above this id are marked unread
    qint64 left_out = 0;     // lines the user may see at or below `after`: the answer's count
                             // of older lines left out includes them
};

// For a user who has read up to `last_read`, asking for at most `limit` of the lines below
// `before`: the answer starts kReadContext lines before the first unread one, or is the
// newest `limit` lines, all unread, when more than that are unread. Nothing when the answer
// is as it would be without a last-read line: none, nothing unread since, or the store
// could not tell.
std::optional<ReadStart> read_start(HistoryStore& store, const QString& user, qint64 last_read,
                                    qint64 before, int limit);

// Whether `id` may be kept as where `user` has read up to: not above the newest line below
// `before` that they may see.
bool readable(HistoryStore& store, const QString& user, qint64 id, qint64 before);

} // namespace nuvra::server
