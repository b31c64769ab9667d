#include "server/log.h"

#include "connection/wire.h"

namespace nuvra::server {
namespace {
constexpr qsizetype kMaxLogged = 64;
}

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

} // namespace nuvra::server
