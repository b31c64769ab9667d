#include "server/command_words.h"

#include "server/command_check.h"

namespace nuvra::server {

// An input method in full-width mode types U+FF0F for the slash; U+2215 and U+2044
// look like one.
bool is_slash(QChar c) {
    return is_typed_slash(c.unicode());
}

// Anything that reads as a slash or a backslash, or the ideographic comma (the key of the
// slash in some Chinese layouts), in front of "msg" is a slash mistyped.
bool is_mistyped_slash(QChar c) {
    return looks_like_slash(c.unicode()) || looks_like_backslash(c.unicode());
}

QStringView skip_space(QStringView s) {
    qsizetype i = 0;
    while (i < s.size() && s[i].isSpace())
        ++i;
    return s.mid(i);
}

// What a reader of the line does not see before its first visible character.
QStringView skip_unseen(QStringView s) {
    return skip_blank(s);
}

bool is_msg(QStringView word) {
    return reads_as_msg(word);
}

std::pair<QStringView, QStringView> first_word(QStringView s) {
    qsizetype i = 0;
    while (i < s.size() && !s[i].isSpace())
        ++i;
    return {s.left(i), s.mid(i)};
}

} // namespace nuvra::server
