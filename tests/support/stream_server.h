#pragma once

// A chat server on a thread of its own that streams: once a client connects it writes
// its bytes (once, a number of times, or without end) as fast as the client takes them,
// then closes its side or stays open and silent. It keeps what the client writes, and
// can hand each read to a callback on its thread as it arrives. The test's thread is
// free to stand still meanwhile, as a busy UI thread would.

#include "support/sockets.h"

#include <QByteArray>
#include <QByteArrayView>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <poll.h>
#include <thread>

namespace nuvra::support {

class StreamServer {
public:
    enum class End { Close, StayOpen };
    static constexpr int kPollMs = RawListener::kPollMs;
    using Reader = std::function<void(QByteArrayView)>;

    struct Options {
        End end = End::Close;
        int times = 1;  // how often the bytes go out; 0: without end
        Reader on_read; // called on the server's thread with each read
    };

    explicit StreamServer(QByteArray bytes, End end = End::Close)
        : StreamServer(std::move(bytes), Options{end, 1, {}}) {}

    StreamServer(QByteArray bytes, Options options)
        : _bytes(std::move(bytes))
        , _options(std::move(options))
        , _listener(1, SOCK_NONBLOCK)
        , _thread([this] { _run(); }) {}
    // Not copied nor moved: the thread holds this.
    ~StreamServer() {
        _quit = true;
        _thread.join();
    }

    quint16 port() const { return _listener.port(); }
    // Bytes to send in all; -1 when it streams without end.
    qint64 total() const { return _options.times ? _bytes.size() * _options.times : -1; }
    qint64 sent() const { return _sent; }
    // How often the bytes went out whole.
    qint64 times_sent() const { return _times_sent; }
    bool done_writing() const { return _done; }
    void stop_writing() { _stop_writing = true; }
    bool peer_closed() const { return _peer_closed; }
    QByteArray received() const {
        std::lock_guard lock(_mutex);
        return _received;
    }

private:
    void _run() {
        const int peer = _listener.accept_one(_quit, SOCK_NONBLOCK);
        _done = _bytes.isEmpty();
        qint64 off = 0;
        bool shut = false;
        while (!_quit && peer >= 0) {
            const bool writing = !_done && !_stop_writing;
            if (_done && !shut && _options.end == End::Close) {
                ::shutdown(peer, SHUT_WR);
                shut = true;
            }
            if (!writing && _peer_closed) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
                continue;
            }
            pollfd p{peer, short((_peer_closed ? 0 : POLLIN) | (writing ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, kPollMs) <= 0)
                continue;
            if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP)))
                off = _write(peer, off);
            if (!_peer_closed && (p.revents & (POLLIN | POLLERR | POLLHUP)))
                _read(peer);
        }
        if (peer >= 0)
            ::close(peer);
    }

    // Writes what the socket takes from off on; the offset to go on from.
    qint64 _write(int peer, qint64 off) {
        const ssize_t w =
            ::send(peer, _bytes.constData() + off, size_t(_bytes.size() - off), MSG_NOSIGNAL);
        if (w <= 0) {
            if (errno != EAGAIN && errno != EINTR)
                _done = true;
            return off;
        }
        _sent += w;
        off += w;
        if (off < _bytes.size())
            return off;
        if (++_times_sent == _options.times)
            _done = true;
        return 0;
    }

    void _read(int peer) {
        char buf[4096];
        const ssize_t r = ::recv(peer, buf, sizeof buf, 0);
        if (r > 0) {
            {
                std::lock_guard lock(_mutex);
                _received.append(buf, r);
            }
            if (_options.on_read)
                _options.on_read(QByteArrayView(buf, r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            _peer_closed = true;
        }
    }

    const QByteArray _bytes;
    const Options _options;
    RawListener _listener;
    std::atomic<bool> _quit{false}, _stop_writing{false}, _done{false}, _peer_closed{false};
    std::atomic<qint64> _sent{0}, _times_sent{0};
    mutable std::mutex _mutex;
    QByteArray _received; // guarded by _mutex
    std::thread _thread;  // last: it starts once every other member is there
};

} // namespace nuvra::support
