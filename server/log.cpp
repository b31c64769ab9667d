#include "server/log.h"

#include "connection/wire.h"

namespace nuvra::server {
namespace {
constexpr qsizetype kMaxLogged = 64;
// A busy server logs every connection; a flood of them is summed up instead of filling
// the disk.
constexpr Rate kConnectionLines{10, 100};
} // namespace

Q_LOGGING_CATEGORY(lc_server, "nuvra.server")

QString log_quote(const QString& text) {
    QString cut = text.left(kMaxLogged);
    if (cut.size() > 0 && cut.back().isHighSurrogate())
        cut.chop(1);
    QString out = QString::fromLatin1(connection::write_string(cut, connection::Form::Ascii));
    if (text.size() > cut.size())
        out += QStringLiteral("...");
    return out;
}

LogThrottle::LogThrottle(Rate rate, const char* what)
    : _bucket(rate, TokenBucket::Clock::now())
    , _what(what) {}

bool LogThrottle::allow() {
    std::lock_guard lock(_mutex);
    if (!_bucket.take(1, TokenBucket::Clock::now())) {
        ++_left_out;
        return false;
    }
    if (_left_out > 0) {
        qCInfo(lc_server).noquote() << _left_out << "lines about" << _what << "left out";
        _left_out = 0;
    }
    return true;
}

LogThrottle& connection_log() {
    static LogThrottle throttle(kConnectionLines, "connections");
    return throttle;
}

LogThrottle& refusal_log() {
    static LogThrottle throttle(kConnectionLines, "refused logins");
    return throttle;
}

} // namespace nuvra::server
