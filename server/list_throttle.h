#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

namespace nuvra::server {

// The user list after a join or leave goes out at most once per period, which grows
// with the room so that list traffic does not grow with its square: now if the last one
// is a period old, else once the period is over, then holding every change made meanwhile.
class ListThrottle : public QObject {
    Q_OBJECT

public:
    using Clock = std::chrono::steady_clock;

    struct Period {
        std::chrono::milliseconds base;
        std::chrono::milliseconds per_user;
    };

    ListThrottle(Period period, std::function<Clock::time_point()> now, std::function<void()> send,
                 QObject* parent = nullptr);

    void changed(qsizetype users);
    // From the next change on; a list already due goes out when it was due.
    void set_period(Period period) { _period = period; }
    void stop() { _timer.stop(); }

private:
    void _send();

    Period _period;
    std::function<Clock::time_point()> _now;
    std::function<void()> _send_lists;
    QTimer _timer;
    std::optional<Clock::time_point> _sent; // none yet
};

} // namespace nuvra::server
