/*
 * Turns core dumps off in two steps, a zero soft and hard core limit and then the undumpable flag,
 * stopping at the first that fails with its errno text.
 */
#include "server/process_guard.h"

#include <cerrno>
#include <cstring>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace nuvra::server {

std::optional<QString> forbid_core_dumps() {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0)
        return QStringLiteral("cannot turn core dumps off: %1").arg(std::strerror(errno));
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return QStringLiteral("cannot make the process undumpable: %1").arg(std::strerror(errno));
    return std::nullopt;
}

} // namespace nuvra::server
