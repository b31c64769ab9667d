/*
 * Reads a regular file whole into memory, up to a caller's byte limit, and reports each outcome as
 * a status with a short reason text. The file is opened non-blocking and checked with fstat before
 * any read, and the Descriptor guard closes it on every return path.
 */
#include "connection/small_file.h"

#include "connection/fd_wait.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra::connection {

namespace {

// Closes the descriptor however the read ends.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Picks the largest unit that divides the size exactly, so 3145728 gives "3 MiB", 3072 gives "3
// KiB" and 1536 gives "1536 bytes"; zero divides evenly and gives "0 MiB".
QString size_text(qint64 bytes) {
    if (bytes % (1024 * 1024) == 0)
        return QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024));
    if (bytes % 1024 == 0)
        return QStringLiteral("%1 KiB").arg(bytes / 1024);
    return QStringLiteral("%1 bytes").arg(bytes);
}

} // namespace

SmallFile read_small_file(const QString& path, qint64 max_size) {
    using Status = SmallFile::Status;
    const QByteArray name = QFile::encodeName(path);
    const Descriptor file{::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0)
        return {Status::NotOpened, {}, errno_text(errno)};
    struct stat info {};
    if (::fstat(file.fd, &info) != 0)
        return {Status::ReadFailed, {}, errno_text(errno)};
    if (!S_ISREG(info.st_mode))
        return {Status::NotRegular, {}, QStringLiteral("不是普通文件")};
    const QString too_large = QStringLiteral("大于 ") + size_text(max_size);

    // The size is only a hint: the file may grow while it is read, so the read stops one
    // byte past the bound whatever fstat said.
    QByteArray bytes(qsizetype(std::min<qint64>(info.st_size, max_size) + 1), Qt::Uninitialized);
    qsizetype have = 0;
    while (have < bytes.size()) {
        const ssize_t n = ::read(file.fd, bytes.data() + have, size_t(bytes.size() - have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {Status::ReadFailed, {}, errno_text(errno)};
        if (n == 0)
            break;
        have += n;
        // A full buffer that is still within the limit grows by doubling, capped at max_size + 1.
        // For example, with a limit of 1000 and fstat reporting 100, the buffer goes 101, 202,
        // 404, 808 and then 1001, so a file that grows during the read is still caught as too
        // large.
        if (have == bytes.size() && have <= max_size)
            bytes.resize(std::min<qsizetype>(bytes.size() * 2, qsizetype(max_size) + 1));
    }
    bytes.truncate(have);
    // Only max_size + 1 bytes can be held, so this is true exactly when the buffer filled to its
    // cap.
    if (have > max_size)
        return {Status::TooLarge, bytes, too_large};
    return {Status::Read, bytes, {}};
}

} // namespace nuvra::connection
