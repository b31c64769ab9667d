#include "windows/name_completion.h"

#include <QChar>

namespace nuvra::windows {

namespace {

// Scripts written without spaces between words: any character may begin a name there.
bool is_unspaced(char32_t c) {
    switch (QChar::script(c)) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
        return true;
    default:
        return false;
    }
}

// The code point that starts at i, or the one that ends just before it (before = true).
char32_t code_point(const QString& text, qsizetype i, bool before) {
    if (before) {
        if (i >= 2 && text[i - 1].isLowSurrogate() && text[i - 2].isHighSurrogate())
            return QChar::surrogateToUcs4(text[i - 2], text[i - 1]);
        return text[i - 1].unicode();
    }
    if (i + 1 < text.size() && text[i].isHighSurrogate() && text[i + 1].isLowSurrogate())
        return QChar::surrogateToUcs4(text[i], text[i + 1]);
    return text[i].unicode();
}

// Where a name may begin inside the run of non-space characters [start, end): at the run's
// start, after an "@" or a punctuation mark, and at or after a character of an unspaced
// script. Earliest first, so a name written whole wins over a piece of it.
QList<qsizetype> name_starts(const QString& text, qsizetype start, qsizetype end) {
    QList<qsizetype> starts{start};
    for (qsizetype i = start + 1; i < end; ++i) {
        if (text[i].isLowSurrogate())
            continue;
        const char32_t prev = code_point(text, i, true);
        if (QChar::isPunct(prev) || QChar::isSymbol(prev) || is_unspaced(prev) ||
            is_unspaced(code_point(text, i, false)))
            starts << i;
    }
    return starts;
}

} // namespace

std::optional<TextChange> NameCompletion::begin(const QString& text, qsizetype cursor,
                                                const QStringList& names) {
    end();
    if (cursor <= 0 || cursor > text.size() || (cursor < text.size() && !text[cursor].isSpace()))
        return std::nullopt;
    qsizetype run = cursor;
    while (run > 0 && !text[run - 1].isSpace())
        --run;
    if (run == cursor)
        return std::nullopt;
    for (const qsizetype from : name_starts(text, run, cursor)) {
        const QStringView word = QStringView(text).mid(from, cursor - from);
        for (const QString& name : names) {
            if (!name.isEmpty() && name.startsWith(word, Qt::CaseInsensitive))
                _matches << name;
        }
        if (_matches.isEmpty())
            continue;
        _index = 0;
        _from = from;
        // A space already after the word is the one the name is followed by.
        _written = cursor - from + (cursor < text.size() && text[cursor] == QLatin1Char(' '));
        return step(0);
    }
    return std::nullopt;
}

TextChange NameCompletion::step(int by) {
    const qsizetype n = _matches.size();
    _index = ((_index + by) % n + n) % n;
    TextChange change{_from, _from + _written, _matches[_index] + QLatin1Char(' ')};
    _written = change.text.size();
    return change;
}

} // namespace nuvra::windows
