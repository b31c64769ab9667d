/*
 * Finds unpaired UTF-16 surrogates and folds ASCII capitals in user names.
 */
#include "server/text.h"

namespace nuvra::server {

bool has_lone_surrogate(QStringView s) {
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate())
            ++i;
        else if (s[i].isSurrogate())
            return true;
    }
    return false;
}

QString fold_name(const QString& name) {
    QString out = name;
    for (QChar& c : out) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + ('a' - 'A'));
    }
    return out;
}

} // namespace nuvra::server
