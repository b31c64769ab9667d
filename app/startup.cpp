#include "app/startup.h"

#include "app/config.h"
#include "app/http_get.h"
#include "connection/stream_decoder.h"
#include "connection/tcp_client.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <optional>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace nuvra::app {

namespace {

// An agent's reply is a short list; more than this is no agent's answer.
constexpr qint64 kMaxReply = 64 * 1024;

struct Address {
    QString host;
    int port;
};

// "host:port" with a port of decimal digits; anything else is no address. The digits are
// the port whatever their value, as in the configuration file: out of range, it makes the
// next connect fail and say why.
std::optional<Address> split_address(const QString& address) {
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
    return Address{parts[0], port_from_whole(number)};
}

// The address after walking the reply's tunnels from `address`.
Address walk_tunnels(const QByteArray& body, Address address) {
    QJsonValue value;
    if (!connection::parse_one(body, &value, nullptr) || !value.isObject())
        return address;
    const QJsonArray tunnels = value.toObject().value(QStringLiteral("tunnels")).toArray();
    for (const QJsonValue& tunnel : tunnels) {
        const QJsonObject t = tunnel.toObject();
        if (t.value(QStringLiteral("proto")).toString() != QLatin1String("tcp"))
            continue;
        const QJsonValue url = t.value(QStringLiteral("public_url"));
        if (!url.isString())
            return address;
        const auto split = split_address(url.toString().remove(QStringLiteral("tcp://")));
        if (!split)
            return address;
        address = *split;
    }
    return address;
}

} // namespace

void apply_tunnels(const QByteArray& body, connection::TcpClient& client) {
    const Address address = walk_tunnels(body, {client.host, client.port});
    client.host = address.host;
    client.port = address.port;
}

void discover_tunnel(const QUrl& url, connection::TcpClient& client,
                     std::chrono::milliseconds timeout) {
    const QDeadlineTimer deadline(timeout);
    const std::optional<QByteArray> body = http_get(url, {timeout, timeout, kMaxReply});
    if (!body)
        return;
    const Address address = walk_tunnels(*body, {client.host, client.port});
    // The bound is the whole query's, parsing included: an answer past it is none.
    if (deadline.hasExpired())
        return;
    client.host = address.host;
    client.port = address.port;
}

bool disable_core_dumps() {
    const rlimit none{0, 0};
    const bool no_core = ::setrlimit(RLIMIT_CORE, &none) == 0;
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && no_core;
}

std::optional<QString> start_up(connection::TcpClient& client, const QString& config_file,
                                const QUrl& tunnel_url, std::chrono::milliseconds tunnel_timeout) {
    std::optional<QString> notice = load_config(config_file, client);
    discover_tunnel(tunnel_url, client, tunnel_timeout);
    return notice;
}

} // namespace nuvra::app
