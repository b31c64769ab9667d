/*
 * Sends the user list at most once per period: changed() either sends at once or arms a
 * single-shot timer for the rest of the period, and _send stamps the time of each send.
 */
#include "server/list_throttle.h"

namespace nuvra::server {

ListThrottle::ListThrottle(Period period, std::function<Clock::time_point()> now,
                           std::function<void()> send, QObject* parent)
    : QObject(parent)
    , _period(period)
    , _now(std::move(now))
    , _send_lists(std::move(send)) {
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, [this] { _send(); });
}

void ListThrottle::changed(qsizetype users) {
    if (_timer.isActive())
        return;
    // Example: with a base of 1 s, 10 ms per user and 100 users, the period is 2 s; a list sent
    // 500 ms ago arms the timer for 1500 ms.
    const auto period = _period.base + _period.per_user * users;
    const auto since = _sent ? _now() - *_sent : period;
    if (since >= period)
        return _send();
    _timer.start(std::chrono::ceil<std::chrono::milliseconds>(period - since));
}

void ListThrottle::_send() {
    _sent = _now();
    _send_lists();
}

} // namespace nuvra::server
