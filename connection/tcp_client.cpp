#include "tcp_client.h"

#include "socket.h"
#include "stream_decoder.h"

#include <QMetaObject>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>

namespace nuvra {

namespace {
constexpr auto kTimeout = std::chrono::seconds(5); // connect, every read, every write
constexpr qsizetype kReadSize = 4096;
const QString kDisconnected = QStringLiteral("连接已断开");
} // namespace

namespace detail {

// Everything one connection owns. The receive thread holds a shared reference, so a
// connection that has been replaced can finish its loop without touching the new one.
struct Connection {
    explicit Connection(std::uint64_t gen)
        : generation(gen) {}

    const std::uint64_t generation; // which connect_to made it
    net::Socket sock;
    std::atomic<bool> running{false};
    std::atomic<bool> closed{false};   // close() called, or the connect failed
    std::atomic<bool> finished{false}; // the receive loop has returned
    // Serializes the UI thread's messages with the receive thread's pings. Waiting for
    // it is timed, so a writer stuck on a full window cannot hold the other past its own
    // 5 s. (A flag under a plain mutex: ThreadSanitizer cannot follow timed locks.)
    std::mutex write_mutex;
    std::condition_variable write_done;
    bool writing = false; // guarded by write_mutex
    // Held while the loop emits, so that once the UI thread has marked the connection
    // replaced, no further message of it is queued.
    std::mutex emit_mutex;
    bool current = true; // guarded by emit_mutex

    std::optional<QString> write(QByteArrayView bytes) {
        const auto deadline = net::Clock::now() + kTimeout;
        {
            std::unique_lock lock(write_mutex);
            if (!write_done.wait_until(lock, deadline, [this] { return !writing; }))
                return QStringLiteral("timed out");
            writing = true;
        }
        auto result = sock.write_all(bytes, deadline);
        {
            std::lock_guard lock(write_mutex);
            writing = false;
        }
        write_done.notify_one();
        return result;
    }

    void stop() {
        running = false;
        closed = true;
        sock.shutdown(); // wakes a loop waiting in read, or a write waiting for room
    }
};

} // namespace detail

TcpClient::TcpClient(QObject* parent)
    : QObject(parent) {}

TcpClient::~TcpClient() {
    // Every loop wakes at once from the shutdown, so joining here is quick; after it no
    // thread can emit into this object.
    for (Loop& loop : loops_)
        loop.conn->stop();
    reap_threads(true);
}

void TcpClient::reap_threads(bool all) {
    std::erase_if(loops_, [all](Loop& loop) {
        if (!all && !loop.conn->finished)
            return false;
        loop.thread.join();
        return true;
    });
}

std::optional<QString> TcpClient::connect_to(const QString& new_host, int new_port) {
    host = new_host;
    port = new_port;

    if (sock_) {
        sock_->stop();
        std::lock_guard lock(sock_->emit_mutex);
        sock_->current = false;
    }
    reap_threads(false);

    auto conn = std::make_shared<detail::Connection>(++generation_);
    sock_ = conn;
    if (auto error = conn->sock.connect(new_host, new_port, kTimeout)) {
        conn->closed = true;
        return error;
    }
    conn->running = true;
    emit connected();
    if (sock_ != conn) // a handler of connected has already replaced it
        return std::nullopt;
    loops_.push_back({std::thread(&TcpClient::_recv_loop, this, conn), conn});
    return std::nullopt;
}

void TcpClient::send(const wire::Message& message) {
    if (!sock_)
        return;
    std::optional<QString> error;
    if (sock_->closed)
        error = QString::fromLocal8Bit(std::strerror(EBADF));
    else
        error = sock_->write(wire::write(message, wire::Form::Utf8));
    if (error)
        emit disconnected(*error);
}

void TcpClient::close() {
    if (sock_)
        sock_->stop();
}

void TcpClient::_recv_loop(std::shared_ptr<detail::Connection> conn) {
    static const QByteArray ping = wire::write({{"type", "ping"}}, wire::Form::Ascii);
    wire::StreamDecoder decoder;
    char data[kReadSize];

    while (conn->running) {
        const auto r = conn->sock.read(data, kReadSize, kTimeout);
        if (r.status == net::Socket::ReadStatus::Timeout) {
            if (!conn->running || conn->write(ping))
                break;
            continue;
        }
        if (r.status != net::Socket::ReadStatus::Data)
            break;
        const QList<QJsonValue> values = decoder.feed(QByteArrayView(data, r.size));
        if (!values.isEmpty()) {
            std::lock_guard lock(conn->emit_mutex);
            if (!conn->current)
                break;
            for (const QJsonValue& v : values) {
                // Every message is an object; any other value is no message and is dropped.
                if (v.isObject())
                    emit message_received(v.toObject());
            }
        }
        if (decoder.failed())
            break; // invalid UTF-8, broken JSON, or the buffer bound passed
    }
    conn->running = false;

    // A replaced connection's loop reports nothing: its late "连接已断开" would overwrite
    // the state of the newer connection. Which one is current is decided on the UI
    // thread when the report arrives there (_loop_ended).
    QMetaObject::invokeMethod(this, "_loop_ended", Qt::QueuedConnection,
                              Q_ARG(quint64, conn->generation));
    conn->finished = true;
}

void TcpClient::_loop_ended(quint64 generation) {
    if (sock_ && sock_->generation == generation)
        emit disconnected(kDisconnected);
}

} // namespace nuvra
