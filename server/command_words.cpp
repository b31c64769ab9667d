#include "server/command_words.h"

namespace nuvra::server {

// An input method in full-width mode types U+FF0F for the slash; U+2215 and U+2044
// look like one.
bool is_slash(QChar c) {
    return c == u'/' || c == u'\uff0f' || c == u'\u2215' || c == u'\u2044';
}

// A backslash or the ideographic comma (the key of the slash in some Chinese layouts)
// in front of "msg" is a slash mistyped.
bool is_mistyped_slash(QChar c) {
    return c == u'\\' || c == u'\u3001';
}

QStringView skip_space(QStringView s) {
    qsizetype i = 0;
    while (i < s.size() && s[i].isSpace())
        ++i;
    return s.mid(i);
}

// White space and invisible format characters (zero-width space, byte-order mark,
// direction marks and overrides): what a reader of the line does not see before its
// first visible character.
QStringView skip_unseen(QStringView s) {
    qsizetype i = 0;
    while (i < s.size() && (s[i].isSpace() || s[i].category() == QChar::Other_Format))
        ++i;
    return s.mid(i);
}

QString command_word(QStringView word) {
    QString out;
    for (const QChar c : word) {
        if (c.category() != QChar::Other_Format)
            out += c;
    }
    return out.normalized(QString::NormalizationForm_KC).toCaseFolded();
}

bool is_msg(QStringView word) {
    return command_word(word) == QStringLiteral("msg");
}

std::pair<QStringView, QStringView> first_word(QStringView s) {
    qsizetype i = 0;
    while (i < s.size() && !s[i].isSpace())
        ++i;
    return {s.left(i), s.mid(i)};
}

} // namespace nuvra::server
