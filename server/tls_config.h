#pragma once

#include <QSslConfiguration>
#include <QSslSocket>
#include <QString>
#include <QTcpServer>
#include <chrono>
#include <variant>

namespace nuvra::server {

// The server's side of TLS from a PEM certificate (the server's own first, then any
// intermediate authorities) and its unencrypted PEM private key: TLS 1.2 or newer, and
// no certificate asked of clients. Returns the configuration, or one line saying which
// file is wrong and why.
std::variant<QSslConfiguration, QString> load_tls_config(const QString& cert_file,
                                                         const QString& key_file);

// A TLS-only listener. nextPendingConnection hands out QSslSockets whose handshake is
// done, announced by pendingConnectionAvailable (newConnection comes at accept time). Unlike
// QSslServer, which drops a client whose first byte is no TLS handshake without a word, it reports
// every failed or timed-out handshake once, through handshake_failed, and then drops that client.
class TlsListener : public QTcpServer {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kHandshakeTimeout{5'000};

    explicit TlsListener(const QSslConfiguration& config,
                         std::chrono::milliseconds handshake_timeout = kHandshakeTimeout,
                         QObject* parent = nullptr);

    // Clients accepted whose handshake has not ended yet.
    int handshakes() const { return _handshakes; }

signals:
    // peer is "address:port"; reason is the TLS library's, or "handshake timed out".
    void handshake_failed(const QString& peer, const QString& reason);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void _fail(QSslSocket* socket, const QString& peer, const QString& reason);
    void _done(QSslSocket* socket);

    QSslConfiguration _config;
    std::chrono::milliseconds _timeout;
    int _handshakes = 0;
};

} // namespace nuvra::server
