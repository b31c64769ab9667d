#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QHttpServer;

namespace nuvra::server {

class AccountStore;
class ChatServer;

// Health and metrics over HTTP, on an address of their own (loopback, as a rule): "/livez"
// answers while the event loop runs; "/readyz" only while the database answers and the
// node is not draining; "/metrics" is Prometheus's text format.
class OpsEndpoint : public QObject {
    Q_OBJECT

public:
    OpsEndpoint(ChatServer& server, AccountStore& accounts, QObject* parent = nullptr);
    ~OpsEndpoint() override;

    // The failure's description. Port 0 lets the system choose; see port().
    std::optional<QString> listen(const QHostAddress& address, quint16 port);
    quint16 port() const { return _port; }

    // A node that is ending its sessions says so, so that a balancer sends it no more.
    void set_draining(bool draining) { _draining = draining; }
    // Further checks of readiness (another store's connection): why not ready, or nothing.
    void add_readiness_check(std::function<std::optional<QString>()> check);

    QString metrics_text() const;
    // Why the node is not ready, or nothing.
    std::optional<QString> not_ready() const;

private:
    ChatServer& _server;
    AccountStore& _accounts;
    std::unique_ptr<QHttpServer> _http;
    std::vector<std::function<std::optional<QString>()>> _checks;
    quint16 _port = 0;
    bool _draining = false;
};

} // namespace nuvra::server
