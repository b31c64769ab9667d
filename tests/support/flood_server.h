#pragma once

// A chat server on a thread of its own for floods of any length: once a client connects
// it writes messages 0..count-1, each made as it goes, in large writes as fast as the
// client takes them; then it reads what the client writes, handing it to a reader until
// the reader says enough, and stays open until it is destroyed or the client closes. Only the write
// under way is held, so the flood's own size does not count in the process's memory.

#include "support/sockets.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <atomic>
#include <cerrno>
#include <functional>
#include <poll.h>
#include <thread>

namespace nuvra::support {

class FloodServer {
public:
    using Maker = std::function<QByteArray(qint64 i)>;
    // Called on the server's thread with all read so far; true: enough.
    using Reader = std::function<bool(const QByteArray& received)>;

    static constexpr qsizetype kWriteSize = 64 * 1024;
    static constexpr int kPollMs = 20;

    // Times are read from clock (nanoseconds since it started), so they compare with the
    // caller's own.
    FloodServer(const QElapsedTimer& clock, qint64 count, Maker make, Reader on_read = {})
        : _clock(clock)
        , _count(count)
        , _make(std::move(make))
        , _on_read(std::move(on_read))
        , _listener(1, SOCK_NONBLOCK) {
        _thread = std::thread([this] { _run(); });
    }
    ~FloodServer() {
        _quit = true;
        _thread.join();
    }
    FloodServer(const FloodServer&) = delete;
    FloodServer& operator=(const FloodServer&) = delete;

    quint16 port() const { return _listener.port(); }
    // When the client was accepted, the last byte written, and the reader said enough;
    // -1 until then.
    qint64 accepted_ns() const { return _accepted_ns; }
    qint64 written_ns() const { return _written_ns; }
    qint64 answered_ns() const { return _answered_ns; }
    // The client is left alone: a reader still waiting gives up.
    void stop() { _quit = true; }

private:
    void _run() {
        int peer = -1;
        while (!_quit && peer < 0) {
            pollfd p{_listener.fd(), POLLIN, 0};
            if (::poll(&p, 1, kPollMs) > 0)
                peer = ::accept(_listener.fd(), nullptr, nullptr); // a blocking socket
        }
        if (peer < 0)
            return;
        _accepted_ns = _clock.nsecsElapsed();
        if (_write_all(peer)) {
            _written_ns = _clock.nsecsElapsed();
            // Open until the end: a close with the client's bytes unread would reset the
            // connection, and the client would lose what it has not read yet.
            _read(peer);
        }
        ::close(peer);
    }

    bool _write_all(int peer) {
        QByteArray chunk;
        for (qint64 i = 0; i < _count; ++i) {
            chunk += _make(i);
            if (chunk.size() < kWriteSize && i + 1 < _count)
                continue;
            const char* p = chunk.constData();
            qsizetype left = chunk.size();
            while (left > 0) {
                if (_quit)
                    return false;
                const ssize_t w = ::send(peer, p, size_t(left), MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    return false;
                p += w;
                left -= w;
            }
            chunk.clear();
        }
        return true;
    }

    void _read(int peer) {
        QByteArray received;
        char buf[65536];
        while (!_quit) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, kPollMs) <= 0)
                continue;
            const ssize_t r = ::recv(peer, buf, sizeof buf, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return;
            if (!_on_read || _answered_ns >= 0)
                continue;
            received.append(buf, r);
            if (_on_read(received)) {
                _answered_ns = _clock.nsecsElapsed();
                received.clear();
            }
        }
    }

    const QElapsedTimer& _clock;
    const qint64 _count;
    const Maker _make;
    const Reader _on_read;
    RawListener _listener;
    std::atomic<bool> _quit{false};
    std::atomic<qint64> _accepted_ns{-1}, _written_ns{-1}, _answered_ns{-1};
    std::thread _thread;
};

} // namespace nuvra::support
