/*
 * Gives a blocking-style TCP client over a non-blocking IPv4 descriptor, with every wait bounded
 * by a deadline through wait_for. connect resolves the host, connects, and optionally runs a TLS
 * handshake. Reads and writes then go through the TLS session when there is one and through plain
 * send and recv otherwise. Each failure comes back as a user-facing text that names host:port.
 */
#include "connection/socket.h"

#include "connection/fd_wait.h"
#include "connection/tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace nuvra::connection {
namespace {

// Appended to refused-connection and bad-port messages, but not to timeouts, where the address may
// well be right.
const QString kCheckAddress = QStringLiteral("（请在网络设置中检查服务器地址）");

QString peer_text(const QString& host, int port) {
    return host + u':' + QString::number(port);
}

QString connect_failure(const QString& peer, int err) {
    if (err == ETIMEDOUT)
        return QStringLiteral("连接 %1 超时").arg(peer);
    return QStringLiteral("无法连接到 %1：%2").arg(peer, errno_text(err)) + kCheckAddress;
}

// Name-not-found codes share one short message. EAI_SYSTEM carries its detail in errno, which the
// caller captured on the helper thread.
QString resolve_failure(const QString& host, int gai_error, int err) {
    switch (gai_error) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: // the name exists, with no IPv4 address
#endif
        return QStringLiteral("无法解析主机名 %1").arg(host);
    case EAI_AGAIN:
        return QStringLiteral("无法解析主机名 %1：域名服务器暂时没有回答").arg(host);
    case EAI_SYSTEM:
        return QStringLiteral("无法解析主机名 %1：%2").arg(host, errno_text(err));
    default:
        return QStringLiteral("无法解析主机名 %1：%2")
            .arg(host, QString::fromLocal8Bit(::gai_strerror(gai_error)));
    }
}

// Shared by the waiting caller and the resolver thread. Every field is written and read under the
// mutex.
struct Resolution {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    int gai_error = 0;
    int system_error = 0; // errno, for EAI_SYSTEM
    in_addr address{};
};

// getaddrinfo has no timeout of its own, so it runs on a helper thread that we stop
// waiting for at the deadline; the helper owns its share of the result and finishes
// on its own.
std::optional<QString> resolve(const QString& host, Clock::time_point deadline, in_addr* out) {
    const QByteArray name = host.toUtf8();
    // A dotted IPv4 literal needs no lookup and no thread.
    if (::inet_pton(AF_INET, name.constData(), out) == 1)
        return std::nullopt;

    // The shared_ptr and the by-value copy of the name let the detached thread outlive this call
    // when the deadline passes first.
    auto res = std::make_shared<Resolution>();
    std::thread([res, name] {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const int rc = ::getaddrinfo(name.constData(), nullptr, &hints, &list);
        // errno is read straight after getaddrinfo, before the locking below could change it.
        const int err = errno;
        std::lock_guard lock(res->mutex);
        res->gai_error = rc;
        res->system_error = err;
        // Only the first address returned is used; there is no fallback to the others.
        if (rc == 0 && list)
            res->address = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
        if (list)
            ::freeaddrinfo(list);
        res->done = true;
        res->done_cv.notify_all();
    }).detach();

    std::unique_lock lock(res->mutex);
    // The predicate covers a helper that finished before the wait began. On timeout the helper
    // keeps running, and its result is simply dropped with the last reference.
    if (!res->done_cv.wait_until(lock, deadline, [&] { return res->done; }))
        return QStringLiteral("解析主机名 %1 超时").arg(host);
    if (res->gai_error != 0)
        return resolve_failure(host, res->gai_error, res->system_error);
    *out = res->address;
    return std::nullopt;
}

} // namespace

Socket::Socket() = default;

Socket::~Socket() {
    _close_fd();
}

Socket::Socket(Socket&& other) noexcept
    : _fd(other._fd)
    , _tls(std::move(other._tls))
    , _peer(std::move(other._peer)) {
    // The moved-from Socket then closes nothing in its destructor.
    other._fd = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // The target's own connection is released before it takes the other's descriptor.
        _close_fd();
        _fd = other._fd;
        _tls = std::move(other._tls);
        _peer = std::move(other._peer);
        other._fd = -1;
    }
    return *this;
}

void Socket::_close_fd() {
    _tls.reset(); // the session must not outlive its descriptor
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
}

std::optional<QString> Socket::connect(const QString& host, int port,
                                       std::chrono::milliseconds timeout, const TlsTrust* tls) {
    // A reused Socket always starts from nothing, and a failure leaves it closed.
    _close_fd();
    if (tls && !tls->unusable.isEmpty())
        return tls->unusable; // nothing to ask of the server
    // One deadline covers resolution, the TCP connect and the handshake together.
    const auto deadline = Clock::now() + timeout;
    if (auto error = _connect_tcp(host, port, deadline))
        return error;
    if (!tls)
        return std::nullopt;
    auto session = TlsSession::handshake(_fd, host, *tls, deadline);
    if (auto* error = std::get_if<QString>(&session)) {
        _close_fd();
        return *error;
    }
    _tls = std::move(std::get<std::unique_ptr<TlsSession>>(session));
    return std::nullopt;
}

std::optional<QString> Socket::_connect_tcp(const QString& host, int port,
                                            Clock::time_point deadline) {
    if (host.trimmed().isEmpty())
        return QStringLiteral("服务器地址为空（请在网络设置中填写服务器地址）");
    if (port < 0 || port > 65535)
        return QStringLiteral("端口 %1 无效：端口应在 0 到 65535 之间").arg(port) + kCheckAddress;
    // Set before anything can fail, so every later message names the peer.
    _peer = peer_text(host, port);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    if (auto err = resolve(host, deadline, &addr.sin_addr))
        return err;

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return connect_failure(_peer, errno);
    _fd = fd;

    // On a non-blocking socket the connect normally returns EINPROGRESS. Writability then means
    // the attempt ended, and SO_ERROR tells whether it succeeded.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            const int err = errno;
            _close_fd();
            return connect_failure(_peer, err);
        }
        const int ev = wait_for(fd, POLLOUT, deadline);
        if (ev <= 0) {
            const int err = errno;
            _close_fd();
            // A wait that ran out maps to ETIMEDOUT, so connect_failure gives the timeout text.
            return connect_failure(_peer, ev == 0 ? ETIMEDOUT : err);
        }
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
            so_error = errno;
        if (so_error != 0) {
            _close_fd();
            return connect_failure(_peer, so_error);
        }
    }
    // Disables Nagle's algorithm so that short protocol lines go out at once.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::nullopt;
}

std::optional<QString> Socket::write_all(QByteArrayView bytes, Clock::time_point deadline) {
    if (_fd < 0)
        return _write_failure(EBADF);
    // The TLS path does its own waiting and only gets the peer prefix added here.
    if (_tls) {
        if (auto error = _tls->write_all(bytes, deadline))
            return QStringLiteral("向 %1 发送失败：%2").arg(_peer, *error);
        return std::nullopt;
    }
    const char* p = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE.
        const ssize_t n = ::send(_fd, p, size_t(left), MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            left -= n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A full send buffer waits for room until the same deadline, which is shared by every
        // partial send.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int ev = wait_for(_fd, POLLOUT, deadline);
            if (ev == 0)
                return QStringLiteral("向 %1 发送超时").arg(_peer);
            if (ev < 0)
                return _write_failure(errno);
            continue; // writable, or an error that the next send reports
        }
        // A send that returns 0 is reported as a broken pipe.
        return _write_failure(n < 0 ? errno : EPIPE);
    }
    return std::nullopt;
}

// The peer is empty when connect never got past its first checks.
QString Socket::_write_failure(int err) const {
    if (_peer.isEmpty())
        return QStringLiteral("发送失败：") + errno_text(err);
    return QStringLiteral("向 %1 发送失败：%2").arg(_peer, errno_text(err));
}

Socket::ReadResult Socket::read(char* data, qsizetype size, std::chrono::milliseconds timeout) {
    if (_fd < 0)
        return {ReadStatus::Error, 0, QStringLiteral("接收失败：") + errno_text(EBADF)};
    // The lower layers give only a bare reason; the peer's name is added below for each status.
    ReadResult r = _tls ? _tls->read(data, size, timeout) : _read_plain(data, size, timeout);
    switch (r.status) {
    case ReadStatus::Data:
        break;
    case ReadStatus::Timeout:
        r.error = QStringLiteral("等待 %1 的回复超时").arg(_peer);
        break;
    case ReadStatus::Closed:
        r.error = QStringLiteral("%1 关闭了连接").arg(_peer);
        break;
    case ReadStatus::Error:
        r.error = QStringLiteral("从 %1 接收失败：%2").arg(_peer, r.error);
        break;
    }
    return r;
}

Socket::ReadResult Socket::_read_plain(char* data, qsizetype size,
                                       std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so wakeups that find nothing to read do not extend the timeout.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const int ev = wait_for(_fd, POLLIN, deadline);
        if (ev == 0)
            return {ReadStatus::Timeout, 0, {}};
        if (ev < 0)
            return {ReadStatus::Error, 0, errno_text(errno)};
        const ssize_t n = ::recv(_fd, data, size_t(size), 0);
        if (n > 0)
            return {ReadStatus::Data, qsizetype(n), {}};
        // recv returning 0 means the peer closed its side in an orderly way.
        if (n == 0)
            return {ReadStatus::Closed, 0, {}};
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            continue;
        return {ReadStatus::Error, 0, errno_text(errno)};
    }
}

// Ends both directions but keeps the descriptor open, so it stays a valid number until _close_fd.
void Socket::shutdown() {
    if (_fd >= 0)
        ::shutdown(_fd, SHUT_RDWR);
}

} // namespace nuvra::connection
