#include "log.h"

#include "wire.h"

namespace nuvra::server {
namespace {
constexpr qsizetype kMaxLogged = 64;
}

Q_LOGGING_CATEGORY(lc_server, "nuvra.server")

QString log_quote(const QString& text) {
    QString cut = text.left(kMaxLogged);
    if (cut.size() > 0 && cut.back().isHighSurrogate())
        cut.chop(1);
    QString out = QString::fromLatin1(wire::write_string(cut, wire::Form::Ascii));
    if (text.size() > cut.size())
        out += QStringLiteral("...");
    return out;
}

} // namespace nuvra::server
