#pragma once

// What the kernel says of a process (this one, or a server started beside it).

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

namespace nuvra::support {

// Resident memory in KiB of the process pid (0: this one), or -1.
inline qint64 resident_kib(qint64 pid = 0) {
    QFile f(pid ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// User and system processor time of a process so far, in clock ticks; -1 when unknown.
struct CpuTicks {
    qint64 user = -1;
    qint64 system = -1;
    qint64 total() const { return user < 0 ? -1 : user + system; }
};

inline CpuTicks cpu_ticks(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = f.readAll();
    // Fields after the parenthesised command name; utime and stime are the 12th and 13th.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return {};
    return {fields[11].toLongLong(), fields[12].toLongLong()};
}

} // namespace nuvra::support
