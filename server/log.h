#pragma once

#include "server/rate_limit.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QString>
#include <mutex>
#include <optional>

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

// Every line a peer can cause goes through one of these. For the lines about connections
// opened, closed, turned away or failing their TLS handshake: anyone can make those at any
// rate.
LogThrottle& connection_log();
// For refused logins, which a loop of attempts makes at the rate of its connections.
LogThrottle& refusal_log();
// For registrations, refused or not: every address prefix has a budget of its own, and
// there are many prefixes.
LogThrottle& registration_log();
// For logins, take-overs and the ends of logged-in sessions: an account can log in and
// out in a loop, and many accounts at once.
LogThrottle& session_log();

// One log line, as written: the message with its lines folded into one (libpq and Qt
// write several, and blank ones), control characters replaced; nothing when the message
// holds no text at all.
struct LogLine {
    QDateTime time; // UTC
    QtMsgType type = QtInfoMsg;
    QString category;
    QString node;
    QString message;
};
QString fold_log_text(const QString& text);
// "2026-01-02T03:04:05.678Z info [NODE] message", or the same as one JSON object.
QByteArray format_log_line(const LogLine& line, bool json);

// The process's log: every Qt message (the server's own and Qt's) goes through one handler
// that writes one line per event to standard error or to a file, and folds a run of the
// same line into one with its count.
namespace server_log {
void install();
void set_node(const QString& node);
void set_json(bool json);
// An empty path: standard error. The failure's description; the log stays as it was.
std::optional<QString> set_file(const QString& path);
// Opens the file again by its name (after logrotate moved it); the failure's description.
std::optional<QString> reopen();
} // namespace server_log

} // namespace nuvra::server
