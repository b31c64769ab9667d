#pragma once

#include <QChar>
#include <QString>
#include <QStringView>
#include <utility>

namespace nuvra::server {

// How the room reads the start of a chat line: a slash, however it was typed, and the
// command word after it, however it is spelt.
bool is_slash(QChar c);
bool is_mistyped_slash(QChar c);
QStringView skip_space(QStringView s);
QStringView skip_unseen(QStringView s);
bool is_msg(QStringView word);
// The text up to the first white space, and what follows it.
std::pair<QStringView, QStringView> first_word(QStringView s);

} // namespace nuvra::server
