#pragma once

#include <QString>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>

namespace nuvra::connection {

// Waits shared by the socket unit and the TLS session: every wait on a descriptor is a
// poll() bounded by one deadline.

// The system's failures in the user's words; a rare one keeps the system's own text, which
// is in the locale's language at best.
inline QString errno_text(int err) {
    switch (err) {
    case ECONNREFUSED:
        return QStringLiteral("连接被拒绝");
    case ETIMEDOUT:
        return QStringLiteral("连接超时");
    case ECONNRESET:
        return QStringLiteral("连接被对方重置");
    case ECONNABORTED:
        return QStringLiteral("连接被中止");
    case EPIPE:
        return QStringLiteral("连接已被对方关闭");
    case ENOTCONN:
    case EBADF:
        return QStringLiteral("连接已关闭");
    case EHOSTUNREACH:
    case EHOSTDOWN:
        return QStringLiteral("主机不可达");
    case ENETUNREACH:
    case ENETDOWN:
        return QStringLiteral("网络不可达");
    case EADDRNOTAVAIL:
        return QStringLiteral("地址不可用");
    case EACCES:
    case EPERM:
        return QStringLiteral("没有权限");
    case ENOENT:
        return QStringLiteral("没有那个文件或目录");
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return QStringLiteral("系统资源不足");
    default:
        return QStringLiteral("系统错误 %1（%2）")
            .arg(QString::number(err), QString::fromLocal8Bit(std::strerror(err)));
    }
}

inline int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

// Waits for events on fd until the deadline; returns poll's revents, 0 on timeout,
// -1 with errno set on failure.
inline int wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return r;
        return p.revents;
    }
}

} // namespace nuvra::connection
