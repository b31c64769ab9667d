#pragma once

#include "server/room_clock.h"

#include <QDateTime>
#include <QTimeZone>
#include <chrono>

namespace nuvra::support {

// The room's clocks as a test moves them: the steady one by hand, the wall one fixed.
struct ManualClock {
    server::RoomClock::Steady::time_point now{std::chrono::hours(1)};
    QDateTime wall{QDate(2026, 6, 1), QTime(12, 0), QTimeZone::utc()};

    void advance(std::chrono::milliseconds by) { now += by; }
    server::RoomClock clock() {
        return {[this] { return now; }, [this] { return wall; }};
    }
};

} // namespace nuvra::support
