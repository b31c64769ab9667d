#include "server/confusable.h"

namespace nuvra::server {

QString name_skeleton(const QString& name) {
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        // Before folding: a capital I folds to i, but looks like l.
        switch (c.unicode()) {
        case u'I':
        case u'l':
        case u'1':
        case u'|':
            out += u'l';
            break;
        case u'O':
        case u'o':
        case u'0':
            out += u'o';
            break;
        default:
            out += QString(c).toCaseFolded();
        }
    }
    // None of "m", "w" and "d" makes a new pair, so one pass is enough.
    out.replace(QStringLiteral("rn"), QStringLiteral("m"));
    out.replace(QStringLiteral("vv"), QStringLiteral("w"));
    out.replace(QStringLiteral("cl"), QStringLiteral("d"));
    return out;
}

} // namespace nuvra::server
