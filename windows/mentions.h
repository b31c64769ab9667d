#pragma once

#include "connection/protocol.h"

#include <QString>
#include <utility>
#include <vector>

namespace nuvra::windows {

// Where text names name: the whole name in any case, with or without an "@" before it, not
// inside a longer ASCII word (letters, digits, '_'); a zero-width space the transcript put
// in for line breaking may stand between its characters. Each as [start, end).
std::vector<std::pair<int, int>> mentions_in(const QString& text, const QString& name);

// A public line from someone else that names own_name (a file's line names nobody).
bool is_mention(const connection::protocol::ChatLine& line, const QString& own_name);

} // namespace nuvra::windows
