#pragma once

#include "connection/socket.h"

#include <QByteArrayView>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

namespace nuvra::connection {

namespace detail {
struct TlsState;
}

// A file of authorities larger than this is no file of authorities.
inline constexpr qint64 kMaxCaFile = 1024 * 1024;

// The authorities a TLS client trusts.
struct TlsTrust {
    QString ca_file; // a PEM file of authorities; empty: the system's trusted authorities
    // Set when the settings asked for TLS in a form that cannot be used: every handshake
    // then fails with this text, so a broken setting never turns into a plain connection.
    QString unusable = {};
    // ca_file's bytes as read once by trust_in_ca_file. Empty: each handshake reads
    // ca_file itself (with the same checks).
    QByteArray ca_pem = {};
};

// Trust in the authorities of the PEM file at path, read now (without blocking, only a
// regular file of at most kMaxCaFile bytes) and kept for every later handshake. A file
// that cannot be used gives a trust that is unusable with the reason, so every connect
// fails at once.
TlsTrust trust_in_ca_file(const QString& path);

// A TLS 1.2 or newer client session over a connected, non-blocking TCP socket, with
// every wait bounded by poll() on its descriptor. The descriptor stays the caller's: the
// session never closes it, and must be destroyed before it is closed.
//
// Thread use, as GnuTLS allows it: one thread reads while another writes (the caller
// serializes writers). The session never renegotiates, re-authenticates or starts
// early, and it is ended only by the writer's shutdown_write. To wake a reader or a
// writer from another thread, shut the descriptor down (shutdown(fd, SHUT_RDWR)): a
// waiting read then returns Closed or Error at once.
class TlsSession {
public:
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Runs the client handshake and checks the server's certificate against trust and
    // against host: a name, or a dotted IPv4 address matched against the certificate's
    // IP addresses. Either way the certificate must name its owner in a subject
    // alternative name (a common name alone is not enough) and, when it states key
    // purposes, allow TLS server authentication. Returns the session, or a description
    // that begins with "TLS".
    static std::variant<std::unique_ptr<TlsSession>, QString>
    handshake(int fd, const QString& host, const TlsTrust& trust, Clock::time_point deadline);

    // Waits up to the timeout for decrypted bytes and returns at most size of them.
    // The server's close_notify, or the connection ending without one, is Closed.
    Socket::ReadResult read(char* data, qsizetype size, std::chrono::milliseconds timeout);

    // Writes every byte or fails; gives up when the deadline passes. After a failure the
    // stream holds part of a record, so every later write fails too.
    std::optional<QString> write_all(QByteArrayView bytes, Clock::time_point deadline);

    // Sends close_notify (the writer's end of the session); reading may go on.
    std::optional<QString> shutdown_write(Clock::time_point deadline);

    // The negotiated protocol, such as "TLS1.3".
    QString protocol() const;

private:
    explicit TlsSession(std::unique_ptr<detail::TlsState> state);

    std::unique_ptr<detail::TlsState> _state;
};

} // namespace nuvra::connection
