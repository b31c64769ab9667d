/*
 * Finds where a text names a user and judges whether a chat line mentions that user. is_mention
 * strips bidirectional controls from both sender and content before comparing or searching.
 */
#include "windows/mentions.h"

#include "windows/fragments.h"

#include <QRegularExpression>

namespace nuvra::windows {

std::vector<std::pair<int, int>> mentions_in(const QString& text, const QString& name) {
    std::vector<std::pair<int, int>> found;
    QString pattern;
    // Each code point is escaped on its own, so characters that mean something in a pattern match
    // literally. For example, "ab" becomes a, then \x{200B}*, then b.
    for (const char32_t c : name.toUcs4()) {
        if (!pattern.isEmpty())
            pattern += QStringLiteral("\\x{200B}*");
        pattern += QRegularExpression::escape(QString::fromUcs4(&c, 1));
    }
    if (pattern.isEmpty())
        return found;
    // The lookbehind also refuses a preceding "@". So "x@name" and "@@name" are not mentions:
    // every place a match could start has a letter or an "@" before it.
    const QRegularExpression named(QStringLiteral("(?<![A-Za-z0-9_@])@?") + pattern +
                                       QStringLiteral("(?![A-Za-z0-9_])"),
                                   QRegularExpression::CaseInsensitiveOption);
    for (auto it = named.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // The offsets are UTF-16 positions in text.
        found.emplace_back(int(m.capturedStart()), int(m.capturedEnd()));
    }
    return found;
}

bool is_mention(const connection::protocol::ChatLine& line, const QString& own_name) {
    // A file's content only names the file.
    if (line.is_private || line.file || own_name.isEmpty() ||
        without_bidi_controls(line.sender) == own_name)
        return false;
    return !mentions_in(without_bidi_controls(line.content), own_name).empty();
}

} // namespace nuvra::windows
