/*
 * Decides where a login's history starts for a user with a read mark, from line counts and lines
 * asked of the history store. It also checks that a proposed mark names a line the user can see.
 */
#include "server/read_mark.h"

#include <algorithm>

namespace nuvra::server {

std::optional<ReadStart> read_start(HistoryStore& store, const QString& user, qint64 last_read,
                                    qint64 before, int limit) {
    if (last_read <= 0 || limit < 1 || last_read >= before)
        return std::nullopt;
    const auto unread = store.count(user, last_read, before);
    if (!unread || *unread == 0)
        return std::nullopt;
    // More unread than the answer holds: its newest lines, as without a last-read line.
    if (*unread >= limit)
        return ReadStart{0, last_read};
    const auto read = store.lines(user, 0, last_read + 1, kReadContext + 1);
    if (!read)
        return std::nullopt;
    // The lines read are few enough that an answer from the very start shows them all.
    if (int(read->size()) <= kReadContext)
        return ReadStart{0, last_read};
    const qint64 after = read->back().id;
    // Counts the lines at or below after, so that the answer can report them as left out.
    const auto left_out = store.count(user, 0, after + 1);
    if (!left_out)
        return std::nullopt;
    return ReadStart{after, last_read, *left_out};
}

bool readable(HistoryStore& store, const QString& user, qint64 id, qint64 before) {
    if (id <= 0 || id >= before)
        return false;
    const auto newest = store.lines(user, id - 1, before, 1);
    return newest && !newest->empty();
}

} // namespace nuvra::server
