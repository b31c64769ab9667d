#pragma once

#include <QStringView>

namespace nuvra::server {

// Characters as people count them: a surrogate pair is one.
qsizetype code_points(QStringView s);

// A surrogate without its partner: an escape such as \ud800 in the input. Such text has
// no UTF-8 form, and converting it would quietly turn the surrogate into '?'.
bool has_lone_surrogate(QStringView s);

} // namespace nuvra::server
