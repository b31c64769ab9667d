#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <chrono>
#include <variant>

namespace nuvra::connection {

struct TlsTrust;

// A one-shot request and reply on a connection of its own: connect, write the request,
// read until exactly one JSON object has arrived, close. Each of the connect and the
// read is bounded by the timeout (with tls, the handshake is part of the connect).
// Returns the reply, or the failure's description.
std::variant<QJsonObject, QString>
exchange_once(const QString& host, int port, const QByteArray& request,
              std::chrono::milliseconds timeout = std::chrono::seconds(5),
              const TlsTrust* tls = nullptr);

} // namespace nuvra::connection
