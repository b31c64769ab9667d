#pragma once

// Plain loopback sockets below Qt, for peers that must misbehave in ways a QTcpServer
// would not: never accept, fill the accept queue, or be driven from a thread of its own.

#include <QtGlobal>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nuvra::support {

inline sockaddr_in loopback_address(quint16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A socket listening on 127.0.0.1 at a port the system picks, that never accepts by
// itself: the kernel completes handshakes into its queue and, once the queue is full,
// drops further SYNs. `type_flags` go to socket(), e.g. SOCK_NONBLOCK.
class RawListener {
public:
    static constexpr int kPollMs = 20;

    explicit RawListener(int backlog, int type_flags = 0) {
        _fd = ::socket(AF_INET, SOCK_STREAM | type_flags, 0);
        sockaddr_in a = loopback_address(0);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(_fd, backlog);
        socklen_t len = sizeof a;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
        _port = ntohs(a.sin_port);
    }
    ~RawListener() {
        for (int f : _fillers)
            ::close(f);
        ::close(_fd);
    }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    int fd() const { return _fd; }
    quint16 port() const { return _port; }

    // Waits for one connection for as long as quit stays false; the accepted socket
    // (accept4's flags, e.g. SOCK_NONBLOCK), or -1.
    int accept_one(const std::atomic<bool>& quit, int flags = 0) const {
        while (!quit) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, kPollMs) <= 0)
                continue;
            if (const int peer = ::accept4(_fd, nullptr, nullptr, flags); peer >= 0)
                return peer;
        }
        return -1;
    }

    // Starts this many connections that nobody will accept, to fill the queue.
    void fill(int connections) {
        for (int i = 0; i < connections; ++i) {
            const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            const sockaddr_in a = loopback_address(_port);
            ::connect(f, reinterpret_cast<const sockaddr*>(&a), sizeof a);
            _fillers.push_back(f);
        }
    }
    // Lets the filling connections go (the queue frees up as they close).
    void unfill() {
        for (int f : _fillers)
            ::close(f);
        _fillers.clear();
    }

private:
    int _fd = -1;
    quint16 _port = 0;
    std::vector<int> _fillers;
};

// A listener whose accept queue is full: every further connect to it hangs until its
// own timeout.
class FullListener : public RawListener {
public:
    static constexpr int kFillers = 4; // past a backlog of 0, whatever the kernel rounds it to
    static constexpr auto kSettle = std::chrono::milliseconds(200);

    FullListener()
        : RawListener(0) {
        fill(kFillers);
        // The fillers' handshakes complete on loopback well within this.
        std::this_thread::sleep_for(kSettle);
    }
};

// A connected, non-blocking socket to 127.0.0.1:port, closed with the object; fd is -1
// when the connect failed. The kernel completes the connection before the server's loop
// accepts it.
struct ClientFd {
    enum class Delay { Nagle, NoDelay };

    int fd = -1;

    explicit ClientFd(quint16 port, Delay delay = Delay::Nagle) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback_address(port);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        if (delay == Delay::NoDelay) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ~ClientFd() {
        if (fd >= 0)
            ::close(fd);
    }
    ClientFd(const ClientFd&) = delete;
    ClientFd& operator=(const ClientFd&) = delete;
};

} // namespace nuvra::support
