#pragma once

#include "server/options.h"

#include <QStringList>

namespace nuvra::server {

// The operator's commands against the server's database, while a server runs on it or
// not: "accounts list | disable NAME | enable NAME | reset-password NAME" and
// "backup FILE". What they print goes to standard output, failures to the log; the
// process's exit status.
bool is_admin_command(const QStringList& arguments);
int run_admin_command(const QStringList& arguments, const ServerOptions& options);

// A consistent copy of the SQLite database at `from`, written to `to` (which must not
// exist yet) while the server may be writing. The failure's description.
std::optional<QString> backup_sqlite(const QString& from, const QString& to);

} // namespace nuvra::server
