#pragma once

#include <QStringView>

namespace nuvra::connection {

// Characters as people count them, the same on both sides of the connection: a surrogate
// pair is one code point, and so is a surrogate without its partner (text that came with
// an escape such as \udc00), whichever half it is.
qsizetype code_points(QStringView text);
// The code point at `i`, moving `i` past it.
char32_t read_code_point(QStringView text, qsizetype& i);
// The length in UTF-16 units of the first `points` code points.
qsizetype code_point_prefix(QStringView text, qsizetype points);

} // namespace nuvra::connection
