#include "server/chat_line.h"

#include "server/command_words.h"

namespace nuvra::server {
namespace {

const QString kPrivateUsage = QStringLiteral("私聊格式：/msg 用户名 消息内容");
const QString kCommandUsage =
    QStringLiteral("未知命令。私聊格式：/msg 用户名 消息内容；以 / 开头的消息请写成 //消息");

ChatLine notice(const QString& text) {
    return {ChatLine::Kind::Notice, text, {}};
}

// "/msg NAME text". A malformed one is answered, never broadcast: the user meant it to
// be private.
ChatLine read_private(QStringView rest) {
    const auto [name, after] = first_word(rest);
    const QString text = skip_space(after).toString();
    if (name.isEmpty() || text.trimmed().isEmpty())
        return notice(kPrivateUsage);
    return {ChatLine::Kind::Private, text, name.toString()};
}

ChatLine read_command(QStringView command) {
    const auto [word, rest] = first_word(command);
    if (is_msg(word))
        return read_private(skip_space(rest));
    return notice(kCommandUsage);
}

} // namespace

// A leading slash makes a command, so a mistyped one is never broadcast; a second slash
// sends the text from the second on. What cannot be seen before it does not hide it.
ChatLine read_chat_line(const QString& text) {
    const QStringView lead = skip_unseen(text);
    const QChar first = lead.isEmpty() ? QChar() : lead.front();
    if (is_slash(first)) {
        if (lead.size() < 2 || !is_slash(lead[1]))
            return read_command(lead.mid(1));
        return {ChatLine::Kind::Public, lead.mid(1).toString(), {}};
    }
    if (is_mistyped_slash(first) && is_msg(first_word(skip_unseen(lead.mid(1))).first))
        return notice(kPrivateUsage);
    return {ChatLine::Kind::Public, text, {}};
}

} // namespace nuvra::server
