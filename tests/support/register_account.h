#pragma once

// An account made on a running server through the registration exchange, as the
// registration dialog makes one.

#include "connection/exchange.h"
#include "connection/protocol.h"
#include "connection/wire.h"

#include <QJsonObject>
#include <QString>
#include <variant>

namespace nuvra::support {

inline bool register_account(quint16 port, const QString& name, const QString& password) {
    namespace protocol = connection::protocol;
    const auto reply = connection::exchange_once(
        QStringLiteral("127.0.0.1"), port,
        connection::write(protocol::register_request(name, password), connection::Form::Ascii));
    const auto* object = std::get_if<QJsonObject>(&reply);
    return object && protocol::parse_register_reply(*object).ok;
}

} // namespace nuvra::support
