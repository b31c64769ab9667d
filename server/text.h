#pragma once

#include "connection/code_points.h"

#include <QString>
#include <QStringView>

namespace nuvra::server {

using connection::code_points;

// A surrogate without its partner: an escape such as \ud800 in the input. Such text has
// no UTF-8 form, and converting it would quietly turn the surrogate into '?'.
bool has_lone_surrogate(QStringView s);

// A user name as every comparison of names sees it: A to Z folded to a to z, nothing
// else, as SQLite's NOCASE and PostgreSQL's lower() under the "C" collation do, so the
// room, the stores and the nodes agree on who is who. Valid names are ASCII.
QString fold_name(const QString& name);

} // namespace nuvra::server
