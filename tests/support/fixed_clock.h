#pragma once

// A "now" for windows under test that no calendar, hour or zone of the machine can move.

#include <QDateTime>
#include <QTimeZone>

namespace nuvra::support {

// Ten in the morning in Shanghai.
inline QDateTime fixed_now() {
    return QDateTime(QDate(2026, 12, 17), QTime(10, 0), QTimeZone("Asia/Shanghai"));
}

} // namespace nuvra::support
