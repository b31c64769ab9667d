#pragma once

#include <QByteArrayView>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>
#include <variant>

namespace nuvra::server {

// The header a balancer puts before a client's bytes to say who the client is, in its
// text form (version 1) or its binary one (version 2).
struct ProxyHeader {
    qsizetype length = 0; // bytes the header took, the client's own bytes follow
    // The client's address and port; none for a balancer's own connection (LOCAL, UNKNOWN,
    // or an address family other than IPv4 and IPv6).
    std::optional<QHostAddress> address;
    quint16 port = 0;
};
struct ProxyHeaderIncomplete {};

// Longest header accepted: version 1 allows 107 bytes; version 2's extensions are cut at
// this, longer ones taken for hostile.
constexpr qsizetype kMaxProxyHeader = 16 + 1024;

// The header at the start of `bytes`, or that more bytes are needed, or why the bytes are
// not a header.
std::variant<ProxyHeader, ProxyHeaderIncomplete, QString> parse_proxy_header(QByteArrayView bytes);

// Addresses and CIDR blocks ("10.0.0.0/8, 192.0.2.7, ::1"), or what is wrong with one.
using Subnets = QList<QPair<QHostAddress, int>>;
std::variant<Subnets, QString> parse_subnets(const QString& text);
bool in_subnets(const QHostAddress& address, const Subnets& subnets);

} // namespace nuvra::server
