#pragma once

#include <QDateTime>
#include <QTimeZone>
#include <functional>

namespace nuvra::connection {

// "Now" as the user's calendar reads it: the returned time carries the zone that days are
// counted in. The machine's by default; a test hands in a fixed one so that no result
// depends on the day or the zone it runs in.
using WallClock = std::function<QDateTime()>;

inline QDateTime system_now() {
    return QDateTime::currentDateTime();
}

// The date of `when` on the calendar of `now`'s zone.
inline QDate date_in_zone_of(const QDateTime& when, const QDateTime& now) {
    return (now.timeSpec() == Qt::LocalTime ? when.toLocalTime() : when.toTimeZone(now.timeZone()))
        .date();
}

} // namespace nuvra::connection
