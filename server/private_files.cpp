#include "server/private_files.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra::server {

void keep_new_files_private() {
    ::umask(S_IRWXG | S_IRWXO);
}

std::optional<QString> create_private_file(const QString& path) {
    if (path.isEmpty() || path == u":memory:" || path.startsWith(u"file:"))
        return std::nullopt;
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL: an existing file, or a link to one, keeps its mode; the owner chose it.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          S_IRUSR | S_IWUSR);
    if (fd < 0 && errno != EEXIST)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (fd >= 0)
        ::close(fd);
    return std::nullopt;
}

} // namespace nuvra::server
