#pragma once

#include <QByteArrayView>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

namespace nuvra::connection {

using Clock = std::chrono::steady_clock;

struct TlsTrust;
class TlsSession;

// One IPv4 TCP socket on the operating system's API, non-blocking underneath, with every
// wait bounded by poll(). It is the only unit that calls the socket API, so a port to
// another system touches this file and socket.cpp alone.
//
// Thread use: one thread reads while another writes (the caller serializes writers);
// shutdown() may be called from any thread to wake both.
class Socket {
public:
    Socket();
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Resolves host to an IPv4 address and connects, all within the timeout. With tls,
    // the TLS handshake runs within the same timeout and every later read and write goes
    // through the session; a failed handshake is a failed connect, never a plain one.
    // Returns the description of the failure, in Chinese and naming the address, or
    // nothing on success.
    std::optional<QString> connect(const QString& host, int port, std::chrono::milliseconds timeout,
                                   const TlsTrust* tls = nullptr);

    // Writes every byte or fails; gives up when the deadline passes.
    std::optional<QString> write_all(QByteArrayView bytes, Clock::time_point deadline);

    enum class ReadStatus { Data, Timeout, Closed, Error };
    struct ReadResult {
        ReadStatus status;
        qsizetype size = 0;
        QString error;
    };
    // Waits up to the timeout for bytes and reads at most size of them.
    ReadResult read(char* data, qsizetype size, std::chrono::milliseconds timeout);

    // Ends both directions and wakes any thread waiting in read or write_all.
    void shutdown();
    // Releases the socket. No other thread may be using it.
    void close() { _close_fd(); }
    bool is_open() const { return _fd >= 0; }

private:
    void _close_fd();
    std::optional<QString> _connect_tcp(const QString& host, int port, Clock::time_point deadline);
    ReadResult _read_plain(char* data, qsizetype size, std::chrono::milliseconds timeout);
    QString _write_failure(int err) const;
    int _fd = -1;
    std::unique_ptr<TlsSession> _tls; // present on an encrypted connection
    QString _peer;                    // "host:port" of the latest connect, for the failure texts
};

} // namespace nuvra::connection
