/*
 * Counts and walks UTF-16 text by code point. A high surrogate followed by a low one is one point,
 * and every other unit, including a lone surrogate, is one point.
 */
#include "connection/code_points.h"

#include <QChar>

namespace nuvra::connection {

qsizetype code_points(QStringView text) {
    qsizetype pairs = 0;
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i].isHighSurrogate() && text[i + 1].isLowSurrogate()) {
            ++pairs;
            ++i;
        }
    }
    // Each pair is two units but one point. For example, "a", a pair, then "b" is four units with
    // one pair, so the result is 3.
    return text.size() - pairs;
}

char32_t read_code_point(QStringView text, qsizetype& i) {
    const QChar c = text[i++];
    if (c.isHighSurrogate() && i < text.size() && text[i].isLowSurrogate())
        return QChar::surrogateToUcs4(c, text[i++]);
    return c.unicode();
}

qsizetype code_point_prefix(QStringView text, qsizetype points) {
    qsizetype end = 0;
    for (qsizetype n = 0; n < points && end < text.size(); ++n)
        read_code_point(text, end);
    return end;
}

} // namespace nuvra::connection
