#pragma once

#include <QString>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>

namespace nuvra::connection {

// Waits shared by the socket unit and the TLS session: every wait on a descriptor is a
// poll() bounded by one deadline.

inline QString errno_text(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

inline int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

// Waits for events on fd until the deadline; returns poll's revents, 0 on timeout,
// -1 with errno set on failure.
inline int wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return r;
        return p.revents;
    }
}

} // namespace nuvra::connection
