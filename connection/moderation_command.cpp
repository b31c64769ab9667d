/*
 * Turns a typed line that starts with a slash into a moderation action, or into that command's
 * usage text when its arguments do not fit, and maps each kind to its command word and back
 * through one table. read_moderation_command reads the line a word at a time with next_word and
 * looks up the first word with moderation_kind. It then reads a message id for delete, a bare user
 * name for unban and unmute, or a user and a duration through read_duration for kick and mute.
 * Only kick keeps the words after that as its reason.
 */
#include "connection/moderation_command.h"

#include <array>
#include <utility>

namespace nuvra::connection {
namespace {

using Kind = ModerationAction::Kind;

// The one table both lookups walk, so a kind left out here can be neither typed nor named.
const std::array<std::pair<Kind, const char*>, 5> kWords = {{
    {Kind::Kick, "kick"},
    {Kind::Mute, "mute"},
    {Kind::Unban, "unban"},
    {Kind::Unmute, "unmute"},
    {Kind::Delete, "delete"},
}};

QStringView skip_space(QStringView s) {
    qsizetype i = 0;
    while (i < s.size() && s[i].isSpace())
        ++i;
    return s.mid(i);
}

// The next word, and the rest after it.
std::pair<QStringView, QStringView> next_word(QStringView s) {
    s = skip_space(s);
    qsizetype i = 0;
    while (i < s.size() && !s[i].isSpace())
        ++i;
    return {s.left(i), s.mid(i)};
}

QString usage(Kind kind) {
    switch (kind) {
    case Kind::Kick:
        return QStringLiteral("用法：/kick 用户名 时长(如 10m、2h、1d) [原因]");
    case Kind::Mute:
        return QStringLiteral("用法：/mute 用户名 时长(如 10m、2h、1d)");
    case Kind::Unban:
        return QStringLiteral("用法：/unban 用户名");
    case Kind::Unmute:
        return QStringLiteral("用法：/unmute 用户名");
    case Kind::Delete:
        return QStringLiteral("用法：/delete 消息编号");
    }
    return QString();
}

} // namespace

std::optional<qint64> read_duration(QStringView text) {
    if (text.isEmpty())
        return std::nullopt;
    qint64 unit = 60;
    const char16_t last = text.back().unicode();
    if (last == u's' || last == u'm' || last == u'h' || last == u'd') {
        unit = last == u's' ? 1 : last == u'm' ? 60 : last == u'h' ? 3600 : 86400;
        text.chop(1);
    }
    // A text that was only a suffix, such as "m", is empty here and refused; nine digits at most
    // keep n far inside qint64 while the digits are added up.
    if (text.isEmpty() || text.size() > 9)
        return std::nullopt;
    qint64 n = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        n = n * 10 + (c.unicode() - u'0');
    }
    // Dividing the limit by the unit avoids multiplying before the check: for days the bound is
    // 2592000 / 86400 = 30, so "30d" gives 2592000 and "31d" gives nothing.
    if (n <= 0 || n > kMaxModerationSeconds / unit)
        return std::nullopt;
    return n * unit;
}

std::optional<std::variant<ModerationAction, QString>> read_moderation_command(QStringView line) {
    line = skip_space(line);
    if (!line.startsWith(u'/'))
        return std::nullopt;
    // next_word skips spaces first, so "/ kick" reads like "/kick"; a word that names no kind
    // makes the line plain text rather than a usage error.
    const auto [word, rest] = next_word(line.mid(1));
    const auto kind = moderation_kind(word.toString());
    if (!kind)
        return std::nullopt;
    ModerationAction action;
    action.kind = *kind;
    const auto [first, after_first] = next_word(rest);
    if (first.isEmpty())
        return usage(*kind);
    // Delete takes one positive id and nothing after it: "/delete 0", "/delete x" and "/delete 5
    // 6" all give the usage text.
    if (*kind == Kind::Delete) {
        bool ok = false;
        action.id = first.toLongLong(&ok);
        if (!ok || action.id < 1 || !skip_space(after_first).isEmpty())
            return usage(*kind);
        return action;
    }
    action.user = first.toString();
    // Unban and unmute take the name alone; any further word makes the command malformed.
    if (*kind == Kind::Unban || *kind == Kind::Unmute)
        return skip_space(after_first).isEmpty() ? std::variant<ModerationAction, QString>(action)
                                                 : usage(*kind);
    const auto [length, reason] = next_word(after_first);
    const auto seconds = read_duration(length);
    if (!seconds)
        return usage(*kind);
    action.seconds = *seconds;
    // The reason is the rest of the line with its inner spaces kept; mute has no reason, so any
    // words after its duration make it malformed.
    action.reason = skip_space(reason).trimmed().toString();
    if (*kind == Kind::Mute && !action.reason.isEmpty())
        return usage(*kind);
    return action;
}

// A linear walk over the five entries; a kind not in the table gives an empty word.
QString moderation_word(ModerationAction::Kind kind) {
    for (const auto& [k, word] : kWords) {
        if (k == kind)
            return QString::fromLatin1(word);
    }
    return QString();
}

std::optional<ModerationAction::Kind> moderation_kind(const QString& word) {
    for (const auto& [k, w] : kWords) {
        if (word == QLatin1String(w))
            return k;
    }
    return std::nullopt;
}

} // namespace nuvra::connection
