#pragma once

#include <QString>
#include <optional>

namespace nuvra::server {

// A core of the server would hold the passwords of recent logins: no core is written,
// and no other process of the same user may read this one's memory. Returns what failed.
std::optional<QString> forbid_core_dumps();

} // namespace nuvra::server
