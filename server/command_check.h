#pragma once

#include <QString>
#include <QStringView>

namespace nuvra::server {

// What decides whether a chat line is a command, from Unicode's own tables (ICU's
// character properties and its confusables skeleton) rather than a list kept by hand.

// Shows as nothing: white space, default-ignorable code points (zero-width characters,
// fillers, format characters, the combining grapheme joiner) and the blank Braille cell.
bool renders_blank(char32_t c);

// The text after whatever renders blank at its start.
QStringView skip_blank(QStringView text);

// A slash as typed: "/", the full-width one, and the division and fraction slashes.
bool is_typed_slash(char32_t c);

// Reads as a slash (its confusables skeleton is "/", or a slash overlay) or as a
// backslash; the ideographic comma, the slash key of some Chinese layouts, counts with
// the backslashes. Before "msg" either means the user meant the command.
bool looks_like_slash(char32_t c);
bool looks_like_backslash(char32_t c);

// The word reads as "msg": once blank code points are dropped, as it is (NFKC, letter case
// folded) or at a glance (its confusables skeleton, in small or capital letters).
bool reads_as_msg(QStringView word);

// Loads Unicode's tables for the calling thread now, so that the first chat line does not
// pay for them and the memory they take is there from the start.
void load_command_check();

} // namespace nuvra::server
