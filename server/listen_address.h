#pragma once

#include <QHostAddress>
#include <QString>
#include <optional>
#include <variant>

namespace nuvra::server {

struct ListenAddress {
    QHostAddress address;
    quint16 port = 0;
};

// Reads "HOST:PORT": an IPv4 address, "[IPv6]" or a host name (resolved, IPv4
// preferred), and a decimal port 0 to 65535. Returns the address or what is wrong.
std::variant<ListenAddress, QString> parse_listen_address(const QString& text);

} // namespace nuvra::server
