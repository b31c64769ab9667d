#pragma once

#include <QLoggingCategory>
#include <QString>

namespace nuvra::server {

Q_DECLARE_LOGGING_CATEGORY(lc_server)

// Peer-chosen text (a user name, a message type) made safe for one log line: escaped,
// quoted and cut short.
QString log_quote(const QString& text);

} // namespace nuvra::server
