#pragma once

#include <QByteArray>
#include <QString>

namespace nuvra::connection {

// A small file read whole without ever blocking the caller: it is opened with O_NONBLOCK,
// so a FIFO without a writer or a device cannot hold the open or the read, and only a
// regular file is read at all.
struct SmallFile {
    enum class Status { Read, NotOpened, NotRegular, TooLarge, ReadFailed };
    Status status;
    // Read: the whole file. TooLarge: its first max_size + 1 bytes. Otherwise empty.
    QByteArray bytes;
    QString reason; // why it was not read, in a few words; empty when it was
};

SmallFile read_small_file(const QString& path, qint64 max_size);

} // namespace nuvra::connection
