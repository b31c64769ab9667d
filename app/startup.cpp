#include "startup.h"

#include "config.h"
#include "stream_decoder.h"
#include "tcp_client.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <optional>

namespace nuvra {

namespace {

// "host:port" with a port of decimal digits; anything else is no address. The digits are
// the port whatever their value, as in the configuration file: out of range, it makes the
// next connect fail and say why.
std::optional<std::pair<QString, int>> split_address(const QString& address) {
    const QStringList parts = address.split(QLatin1Char(':'));
    if (parts.size() != 2)
        return std::nullopt;
    const QString& digits = parts[1];
    if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), [](QChar c) {
            return c >= QLatin1Char('0') && c <= QLatin1Char('9');
        }))
        return std::nullopt;
    // Only too many digits fail here, giving infinity: beyond int either way.
    const double number = digits.toDouble();
    return std::pair{parts[0], port_from_whole(number)};
}

} // namespace

void apply_tunnels(const QByteArray& body, TcpClient& client) {
    QJsonValue value;
    if (!wire::parse_one(body, &value, nullptr) || !value.isObject())
        return;
    const QJsonArray tunnels = value.toObject().value(QStringLiteral("tunnels")).toArray();
    for (const QJsonValue& tunnel : tunnels) {
        const QJsonObject t = tunnel.toObject();
        if (t.value(QStringLiteral("proto")).toString() != QLatin1String("tcp"))
            continue;
        const QJsonValue url = t.value(QStringLiteral("public_url"));
        if (!url.isString())
            return;
        const auto address = split_address(url.toString().remove(QStringLiteral("tcp://")));
        if (!address)
            return;
        client.host = address->first;
        client.port = address->second;
    }
}

void discover_tunnel(const QUrl& url, TcpClient& client, std::chrono::milliseconds timeout) {
    QNetworkAccessManager manager;
    // The agent is on this machine; no proxy setting may send the query elsewhere.
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(url);
    request.setTransferTimeout(int(timeout.count()));
    std::unique_ptr<QNetworkReply> reply(manager.get(request));

    QEventLoop loop;
    // The transfer timeout restarts with every byte, so a trickling agent would outlast
    // it; this timer bounds the whole query.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&reply] { reply->abort(); });
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    deadline.start(timeout);
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    deadline.stop();

    if (reply->error() != QNetworkReply::NoError)
        return;
    apply_tunnels(reply->readAll(), client);
}

void start_up(TcpClient& client, const QString& config_file, const QUrl& tunnel_url,
              std::chrono::milliseconds tunnel_timeout) {
    load_config(config_file, client);
    discover_tunnel(tunnel_url, client, tunnel_timeout);
}

} // namespace nuvra
