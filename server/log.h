#pragma once

#include "server/rate_limit.h"

#include <QLoggingCategory>
#include <QString>
#include <mutex>

namespace nuvra::server {

Q_DECLARE_LOGGING_CATEGORY(lc_server)

// Peer-chosen text (a user name, a message type) made safe for one log line: escaped,
// quoted and cut short.
QString log_quote(const QString& text);

// Log lines of one kind at a bounded rate. What is left out is counted, and the count
// is logged before the next line that passes.
class LogThrottle {
public:
    explicit LogThrottle(Rate rate, const char* what);
    // Whether to log the line now.
    bool allow();

private:
    std::mutex _mutex;
    TokenBucket _bucket;
    const char* _what;
    qint64 _left_out = 0; // guarded by _mutex
};

// For the lines about connections opened, closed, turned away or failing their TLS
// handshake: anyone can make those at any rate.
LogThrottle& connection_log();
// For refused logins, which a loop of attempts makes at the rate of its connections.
LogThrottle& refusal_log();

} // namespace nuvra::server
