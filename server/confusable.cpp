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

QString digits_as_letters_skeleton(const QString& name) {
    QString letters = name;
    for (QChar& c : letters) {
        switch (c.unicode()) {
        case u'1':
            c = u'i';
            break;
        case u'3':
            c = u'e';
            break;
        case u'4':
            c = u'a';
            break;
        case u'5':
            c = u's';
            break;
        case u'7':
            c = u't';
            break;
        case u'0':
            c = u'o';
            break;
        default:
            break;
        }
    }
    return name_skeleton(letters);
}

} // namespace nuvra::server
