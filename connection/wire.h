#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

namespace nuvra::connection {

// A message as written: members in the order given. QJsonObject sorts its keys, and the
// protocol wants "type" first, so messages are built as ordered member lists.
using Member = QPair<QString, QJsonValue>;
using Message = QList<Member>;

enum class Form {
    Utf8,  // everything sent through TcpClient::send
    Ascii, // pings, registration requests and the configuration file
};

// Writes one JSON object: ", " between members, ": " after keys, the short escapes
// for \" \\ \b \f \n \r \t, \u00xx (lowercase hex) for other controls, "/" as itself.
// The Ascii form also escapes DEL and every non-ASCII character, above U+FFFF as a
// surrogate pair and a lone surrogate as itself; the Utf8 form writes a lone surrogate
// as U+FFFD.
QByteArray write(const Message& message, Form form = Form::Utf8);

// Any JSON value in the same layout; nested objects keep QJsonObject's key order.
QByteArray write_value(const QJsonValue& value, Form form = Form::Utf8);

// A JSON string literal, quotes included.
QByteArray write_string(QStringView text, Form form = Form::Utf8);

} // namespace nuvra::connection
