#pragma once

#include "connection/wall_clock.h"

#include <chrono>
#include <functional>

namespace nuvra::server {

// The clocks the room reads: the steady one for limits and deadlines, the wall one for
// the time of day a line is stamped with. The machine's by default; a test drives its own.
struct RoomClock {
    using Steady = std::chrono::steady_clock;
    std::function<Steady::time_point()> steady = [] { return Steady::now(); };
    connection::WallClock wall = connection::system_now;
};

} // namespace nuvra::server
