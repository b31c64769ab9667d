#pragma once

#include "connection/protocol.h"
#include "connection/tls.h"
#include "connection/wire.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace nuvra::connection {

inline const QString DEFAULT_HOST = QStringLiteral("127.0.0.1");
inline constexpr int DEFAULT_PORT = 14725;

// The client's clocks. The defaults are the real ones; tests that only wait for a clock
// run on shorter ones.
struct ClientTiming {
    std::chrono::milliseconds connect = std::chrono::seconds(5); // a connect, TLS included
    // Every write, and a write's wait for another writer to finish.
    std::chrono::milliseconds write = std::chrono::seconds(5);
    // How long a read waits for the server: a connection this quiet is pinged.
    std::chrono::milliseconds read = std::chrono::seconds(5);
};

namespace detail {
struct Connection;
struct PendingConnect;
} // namespace detail

// The process's one connection to the chat server, and its current server address.
//
// connect_to, send and close are called on the UI thread. Each connection has a receive
// thread that decodes incoming messages, pings a quiet server, and emits message_received
// and, at its end, disconnected("连接已断开"); they reach their handlers on the UI thread
// through queued delivery, in order. There each message is parsed once into
// incoming_received, before any other handler of message_received runs.
class TcpClient : public QObject {
    Q_OBJECT

public:
    // The receive thread stops reading while more than this waits for the UI thread:
    // messages queued to it (their bytes as received) plus the subscribers' backlog.
    static constexpr qint64 kMaxPendingBytes = 4 * 1024 * 1024;
    static constexpr qint64 kMaxPendingMessages = 8192;

    explicit TcpClient(QObject* parent = nullptr);
    explicit TcpClient(const ClientTiming& timing, QObject* parent = nullptr);
    ~TcpClient() override;

    // The current server address; connect_to overwrites it with its own arguments.
    QString host = DEFAULT_HOST;
    int port = DEFAULT_PORT;
    // Present: every connection to the address runs over TLS with this trust, the
    // reconnect and the registration exchange too. Absent: plain TCP.
    std::optional<TlsTrust> tls;

    const ClientTiming timing;

    // Replaces any earlier connection. Blocks for at most timing.connect. Returns the failure's
    // description, or nothing when connected (connected has then been emitted).
    std::optional<QString> connect_to(const QString& host, int port);

    using ConnectDone = std::function<void(const std::optional<QString>& error)>;
    // connect_to without the wait: the connect runs on a thread of its own, and the
    // caller's thread goes on. The finished socket replaces the current connection back
    // on the UI thread, as connect_to's would (connected, then a receive thread), and
    // then done(nothing) runs there; a failure runs done(description) and changes
    // nothing. host and port are not stored. A later connect_to, connect_async or
    // close() cancels the attempt: done is then never called. Nor is it once context
    // is gone.
    void connect_async(const QString& host, int port, QObject* context, ConnectDone done);

    // Writes the message in the UTF-8 form. Returns the failure's description, or
    // nothing once every byte is written. A failure on a connection is also reported
    // through disconnected, on the calling thread, before send returns; before the first
    // connect_to nothing is written and nothing emitted. A connection whose receive loop
    // has ended is closed, so writing to it fails at once.
    std::optional<QString> send(const Message& message);

    // Stops the receive loop and closes the socket; the loop then reports
    // disconnected("连接已断开"). Emits nothing itself. Cancels a connect_async.
    void close();

    // How many bytes of earlier messages a subscriber holds and has yet to show (the chat
    // window's transcript backlog). The receive thread stops reading while this and the
    // messages still queued to the UI thread pass a bound, so a server that sends faster
    // than the windows can show is held back by TCP rather than by memory. UI thread only.
    void set_backlog(qsizetype bytes);

signals:
    // The object as it came, for whoever needs its members as they are.
    void message_received(const QJsonObject& message);
    // The same message parsed, once, on the UI thread as it arrives there.
    void incoming_received(const nuvra::connection::protocol::Incoming& message);
    void connected();
    void disconnected(const QString& text);

private:
    void _recv_loop(std::shared_ptr<detail::Connection> conn);
    // On the UI thread, after the loop of the connection of that generation has ended.
    Q_INVOKABLE void _loop_ended(quint64 generation);
    // On the UI thread, once the messages of one batch have been delivered: queued after
    // them, so it runs after their handlers.
    Q_INVOKABLE void _taken(quint64 generation, qint64 bytes, qint64 messages);
    void _release_taken();
    // On the UI thread, once the connect_async of that number has finished.
    Q_INVOKABLE void _try_finished(quint64 id);
    void _reap_threads(bool all);
    void _retire_current();
    void _start(std::shared_ptr<detail::Connection> conn);
    void _cancel_try();

    std::shared_ptr<detail::Connection> _connection; // absent until the first connect_to
    std::uint64_t _generation = 0;                   // the latest connect_to; UI thread only
    struct Loop {
        std::thread thread;
        std::shared_ptr<detail::Connection> conn;
    };
    std::vector<Loop> _loops; // UI thread only
    struct Try {
        quint64 id = 0;
        std::shared_ptr<detail::PendingConnect> pending;
        QPointer<QObject> context;
        ConnectDone done;
    };
    std::optional<Try> _try; // the connect_async that may still be adopted; UI thread only
    quint64 _try_ids = 0;
    std::atomic<qsizetype> _backlog{0}; // written by the UI thread, read by receive threads
    struct Taken {
        quint64 generation;
        qint64 bytes;
        qint64 messages;
    };
    std::vector<Taken> _taken_batches; // told to their loops by _release; UI thread only
    QTimer _release;
};

} // namespace nuvra::connection
