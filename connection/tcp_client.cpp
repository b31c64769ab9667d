#include "connection/tcp_client.h"

#include "connection/protocol.h"
#include "connection/socket.h"
#include "connection/stream_decoder.h"

#include <QMetaObject>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <utility>
#include <variant>

namespace nuvra::connection {

namespace {
constexpr qsizetype kReadSize = 4096;
const QString kDisconnected = QStringLiteral("连接已断开");

QString closed_text() {
    return QStringLiteral("发送失败：连接已关闭");
}

// Every way to a connection, blocking or not, comes through here, on whichever thread
// runs it: anything a socket needs before it carries messages belongs in this function.
std::variant<Socket, QString> establish(const QString& host, int port,
                                        const std::optional<TlsTrust>& tls,
                                        std::chrono::milliseconds timeout) {
    Socket sock;
    if (auto error = sock.connect(host, port, timeout, tls ? &*tls : nullptr))
        return *error;
    return sock;
}
} // namespace

namespace detail {

// Everything one connection owns. The receive thread holds a shared reference, so a
// connection that has been replaced can finish its loop without touching the new one.
struct Connection {
    Connection(std::uint64_t gen, std::chrono::milliseconds write_time)
        : generation(gen)
        , write_timeout(write_time) {}

    const std::uint64_t generation; // which connect_to made it
    const std::chrono::milliseconds write_timeout;
    Socket sock;
    std::atomic<bool> running{false};
    std::atomic<bool> closed{false};   // close() called, or the connect failed
    std::atomic<bool> finished{false}; // the receive loop has returned
    // Serializes the UI thread's messages with the receive thread's pings. Waiting for
    // it is timed, so a writer stuck on a full window cannot hold the other past its own
    // write_timeout. (A flag under a plain mutex: ThreadSanitizer cannot follow timed locks.)
    std::mutex write_mutex;
    std::condition_variable write_done;
    bool writing = false; // guarded by write_mutex
    bool dead = false;    // guarded by write_mutex: the loop has ended and closed the socket
    // Held while the loop emits, so that once the UI thread has marked the connection
    // replaced, no further message of it is queued.
    std::mutex emit_mutex;
    bool current = true; // guarded by emit_mutex
    // Messages queued to the UI thread and not yet taken there, as the loop's pause needs
    // them. Under a plain mutex: the batches are told taken through Qt's queue, which
    // ThreadSanitizer cannot follow.
    std::mutex flow_mutex;
    std::condition_variable flow_changed;
    qint64 queued_bytes = 0;    // guarded by flow_mutex
    qint64 queued_messages = 0; // guarded by flow_mutex

    std::optional<QString> write(QByteArrayView bytes) {
        const auto deadline = Clock::now() + write_timeout;
        {
            std::unique_lock lock(write_mutex);
            if (!write_done.wait_until(lock, deadline, [this] { return !writing; }))
                return QStringLiteral("发送超时：上一条消息还没有发完");
            if (dead)
                return closed_text();
            writing = true;
        }
        auto result = sock.write_all(bytes, deadline);
        {
            std::lock_guard lock(write_mutex);
            writing = false;
        }
        write_done.notify_all();
        return result;
    }

    void stop() {
        running = false;
        closed = true;
        wake(); // a loop paused for the UI thread
        // Under the lock: the loop may be closing the socket (finish).
        std::lock_guard lock(write_mutex);
        if (!dead)
            sock.shutdown(); // wakes a loop waiting in read, or a write waiting for room
    }

    void queue(qint64 bytes, qint64 messages) {
        std::lock_guard lock(flow_mutex);
        queued_bytes += bytes;
        queued_messages += messages;
    }

    void take(qint64 bytes, qint64 messages) {
        {
            std::lock_guard lock(flow_mutex);
            queued_bytes -= bytes;
            queued_messages -= messages;
        }
        flow_changed.notify_all();
    }

    void wake() {
        { std::lock_guard lock(flow_mutex); } // the waiter is either before its check or asleep
        flow_changed.notify_all();
    }

    // Waits while more than the bound waits for the UI thread; false once stopped.
    bool wait_for_room(const std::atomic<qsizetype>& backlog) {
        std::unique_lock lock(flow_mutex);
        flow_changed.wait(lock, [&] {
            return !running || (queued_bytes + backlog.load() <= TcpClient::kMaxPendingBytes &&
                                queued_messages <= TcpClient::kMaxPendingMessages);
        });
        return running;
    }

    // On the receive thread, when its loop has ended: the peer sees the end now, not
    // when a later connect_to replaces this connection.
    void finish() {
        running = false;
        closed = true;
        std::unique_lock lock(write_mutex);
        sock.shutdown(); // a writer waiting for room fails at once and lets go
        // The descriptor is closed only with no write under way, so no write can reach
        // a descriptor number that the system has since handed to someone else.
        if (write_done.wait_for(lock, write_timeout, [this] { return !writing; })) {
            dead = true;
            sock.close();
        }
    }
};

// A connect_async on its way: the thread that connects fills it in, the UI thread
// takes the result.
struct PendingConnect {
    std::mutex mutex;
    TcpClient* client = nullptr; // guarded by mutex; cleared when the attempt is cancelled
    std::optional<std::variant<Socket, QString>> result; // guarded by mutex
};

} // namespace detail

TcpClient::TcpClient(QObject* parent)
    : TcpClient(ClientTiming{}, parent) {}

TcpClient::TcpClient(const ClientTiming& timing_, QObject* parent)
    : QObject(parent)
    , timing(timing_) {
    _release.setSingleShot(true);
    _release.setInterval(0);
    connect(&_release, &QTimer::timeout, this, &TcpClient::_release_taken);
    // Parsed on arrival on the UI thread, once for every listener: what crosses threads is
    // the shared object, whose hand-over Qt's queue orders.
    connect(this, &TcpClient::message_received, this, [this](const QJsonObject& message) {
        emit incoming_received(protocol::parse(message));
    });
}

TcpClient::~TcpClient() {
    _cancel_try();
    // Every loop wakes at once from the shutdown, so joining here is quick; after it no
    // thread can emit into this object.
    for (Loop& loop : _loops)
        loop.conn->stop();
    _reap_threads(true);
}

void TcpClient::_reap_threads(bool all) {
    std::erase_if(_loops, [all](Loop& loop) {
        if (!all && !loop.conn->finished)
            return false;
        loop.thread.join();
        return true;
    });
}

std::optional<QString> TcpClient::connect_to(const QString& new_host, int new_port) {
    host = new_host;
    port = new_port;
    _cancel_try();
    _retire_current();

    auto conn = std::make_shared<detail::Connection>(++_generation, timing.write);
    _connection = conn;
    auto result = establish(new_host, new_port, tls, timing.connect);
    if (auto* error = std::get_if<QString>(&result)) {
        conn->closed = true;
        return *error;
    }
    conn->sock = std::move(std::get<Socket>(result));
    _start(conn);
    return std::nullopt;
}

void TcpClient::_retire_current() {
    if (_connection) {
        _connection->stop();
        std::lock_guard lock(_connection->emit_mutex);
        _connection->current = false;
    }
    _reap_threads(false);
}

void TcpClient::_start(std::shared_ptr<detail::Connection> conn) {
    conn->running = true;
    emit connected();
    if (_connection != conn) // a handler of connected has already replaced it
        return;
    _loops.push_back({std::thread(&TcpClient::_recv_loop, this, conn), conn});
}

void TcpClient::connect_async(const QString& new_host, int new_port, QObject* context,
                              ConnectDone done) {
    _cancel_try();
    auto pending = std::make_shared<detail::PendingConnect>();
    pending->client = this;
    const quint64 id = ++_try_ids;
    _try = Try{id, pending, context, std::move(done)};
    // Detached: a connect that hangs must not hold up the end of the program. The thread
    // owns its share of the attempt and reaches this object only while it is current.
    std::thread([pending, new_host, new_port, trust = tls, id, timeout = timing.connect] {
        auto result = establish(new_host, new_port, trust, timeout);
        std::lock_guard lock(pending->mutex);
        pending->result = std::move(result);
        // By name: ThreadSanitizer cannot follow a functor handed over through Qt's queue.
        if (pending->client)
            QMetaObject::invokeMethod(pending->client, "_try_finished", Qt::QueuedConnection,
                                      Q_ARG(quint64, id));
    }).detach();
}

void TcpClient::_cancel_try() {
    if (!_try)
        return;
    const auto pending = std::move(_try->pending); // outlives the lock taken on it
    _try.reset();
    std::lock_guard lock(pending->mutex);
    pending->client = nullptr;
}

void TcpClient::_try_finished(quint64 id) {
    if (!_try || _try->id != id)
        return;
    Try attempt = std::move(*_try);
    _try.reset();
    std::variant<Socket, QString> result = QString();
    {
        std::lock_guard lock(attempt.pending->mutex);
        result = std::move(*attempt.pending->result);
    }
    if (auto* error = std::get_if<QString>(&result)) {
        if (attempt.context)
            attempt.done(*error);
        return;
    }
    _retire_current();
    auto conn = std::make_shared<detail::Connection>(++_generation, timing.write);
    conn->sock = std::move(std::get<Socket>(result));
    _connection = conn;
    _start(conn);
    if (attempt.context)
        attempt.done(std::nullopt);
}

std::optional<QString> TcpClient::send(const Message& message) {
    if (!_connection)
        return closed_text(); // no connection has ever been, so none ends
    std::optional<QString> error;
    if (_connection->closed)
        error = closed_text();
    else
        error = _connection->write(write(message, Form::Utf8));
    if (error)
        emit disconnected(*error);
    return error;
}

void TcpClient::close() {
    _cancel_try();
    if (_connection)
        _connection->stop();
}

void TcpClient::_recv_loop(std::shared_ptr<detail::Connection> conn) {
    static const QByteArray ping = write(protocol::ping(), Form::Ascii);
    StreamDecoder decoder;
    char data[kReadSize];
    qint64 unqueued = 0; // bytes read since the last batch was queued

    while (conn->running) {
        // The pause comes before the read, never inside it: time spent waiting for the UI
        // thread is not silence, and the read's own wait, the ping clock, starts after it.
        if (!conn->wait_for_room(_backlog))
            break;
        const auto r = conn->sock.read(data, kReadSize, timing.read);
        if (r.status == Socket::ReadStatus::Timeout) {
            if (!conn->running || conn->write(ping))
                break;
            continue;
        }
        if (r.status != Socket::ReadStatus::Data)
            break;
        unqueued += r.size;
        const QList<QJsonValue> values = decoder.feed(QByteArrayView(data, r.size));
        qint64 emitted = 0;
        if (!values.isEmpty()) {
            std::lock_guard lock(conn->emit_mutex);
            if (!conn->current)
                break;
            for (const QJsonValue& v : values) {
                // Every message is an object; any other value is no message and is dropped.
                if (v.isObject()) {
                    emit message_received(v.toObject());
                    ++emitted;
                }
            }
        }
        if (emitted > 0) {
            conn->queue(unqueued, emitted);
            // Posted to the same thread's queue as the deliveries, after them. By name:
            // ThreadSanitizer cannot follow a functor handed over through Qt's queue.
            QMetaObject::invokeMethod(this, "_taken", Qt::QueuedConnection,
                                      Q_ARG(quint64, conn->generation), Q_ARG(qint64, unqueued),
                                      Q_ARG(qint64, emitted));
            unqueued = 0;
        }
        if (decoder.failed())
            break; // invalid UTF-8, broken JSON, or the buffer bound passed
    }
    conn->finish();

    // A replaced connection's loop reports nothing: its late "连接已断开" would overwrite
    // the state of the newer connection. Which one is current is decided on the UI
    // thread when the report arrives there (_loop_ended).
    // By name: ThreadSanitizer cannot follow a functor handed over through Qt's queue.
    QMetaObject::invokeMethod(this, "_loop_ended", Qt::QueuedConnection,
                              Q_ARG(quint64, conn->generation));
    conn->finished = true;
}

void TcpClient::_loop_ended(quint64 generation) {
    if (_connection && _connection->generation == generation)
        emit disconnected(kDisconnected);
}

// The loop reads on only after the event loop has next run its timers: released at once,
// it would queue the next messages in time for the same round of posted events, and a
// stream of them would keep timers, and so the typing and painting, waiting for seconds.
void TcpClient::_taken(quint64 generation, qint64 bytes, qint64 messages) {
    _taken_batches.push_back({generation, bytes, messages});
    if (!_release.isActive())
        _release.start();
}

void TcpClient::_release_taken() {
    for (const Taken& batch : std::exchange(_taken_batches, {})) {
        for (Loop& loop : _loops) {
            if (loop.conn->generation == batch.generation)
                loop.conn->take(batch.bytes, batch.messages);
        }
    }
}

void TcpClient::set_backlog(qsizetype bytes) {
    if (_backlog.exchange(bytes) > bytes && _connection)
        _connection->wake();
}

} // namespace nuvra::connection
