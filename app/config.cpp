#include "app/config.h"

#include "connection/stream_decoder.h"
#include "connection/tcp_client.h"
#include "connection/wire.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSaveFile>
#include <cmath>
#include <limits>

namespace nuvra::app {

namespace {
constexpr qint64 kMaxConfigSize = 64 * 1024; // a settings file, not a place to store data
const QString kTls = QStringLiteral("tls");
const QString kCa = QStringLiteral("ca");

std::optional<QJsonObject> read_object(const QString& path) {
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.read(kMaxConfigSize + 1);
    if (bytes.size() > kMaxConfigSize)
        return std::nullopt;
    QJsonValue value;
    if (!connection::parse_one(bytes, &value, nullptr) || !value.isObject())
        return std::nullopt;
    return value.toObject();
}

// Anything but an absent or false "tls" asks for TLS. A value that cannot be used fails
// every connect with its reason rather than falling back to plain TCP.
std::optional<connection::TlsTrust> tls_from(const QJsonObject& obj, const QString& config_path) {
    const QJsonValue tls = obj.value(kTls);
    if (tls.isUndefined() || tls == QJsonValue(false))
        return std::nullopt;
    connection::TlsTrust trust;
    if (tls != QJsonValue(true)) {
        trust.unusable = QStringLiteral("TLS: \"tls\" in the configuration file is neither true "
                                        "nor false");
        return trust;
    }
    const QJsonValue ca = obj.value(kCa);
    if (ca.isUndefined())
        return trust;
    if (!ca.isString() || ca.toString().isEmpty()) {
        trust.unusable =
            QStringLiteral("TLS: \"ca\" in the configuration file is not the name of a file");
        return trust;
    }
    trust.ca_file = QFileInfo(config_path).dir().filePath(ca.toString());
    return trust;
}
} // namespace

QString CONFIG_FILE() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(CONFIG_FILE_NAME);
}

void load_config(const QString& path, connection::TcpClient& client) {
    const std::optional<QJsonObject> read = read_object(path);
    if (!read)
        return;
    const QJsonObject& obj = *read;

    const QJsonValue host = obj.value(QStringLiteral("host"));
    client.host = host.isString() ? host.toString() : connection::DEFAULT_HOST;

    const QJsonValue port = obj.value(QStringLiteral("port"));
    const double p = port.toDouble();
    const bool whole = port.isDouble() && std::isfinite(p) && p == std::trunc(p);
    client.port = whole ? port_from_whole(p) : connection::DEFAULT_PORT;

    client.tls = tls_from(obj, path);
}

int port_from_whole(double number) {
    if (number >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (number <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(number);
}

std::optional<TypedPort> parse_port(const QString& text) {
    const QString t = text.trimmed();
    qsizetype i = 0;
    const bool negative = i < t.size() && t[i] == u'-';
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-'))
        ++i;
    if (i == t.size())
        return std::nullopt;
    for (qsizetype k = i; k < t.size(); ++k) {
        if (t[k] < u'0' || t[k] > u'9')
            return std::nullopt;
    }
    while (i + 1 < t.size() && t[i] == u'0')
        ++i;
    QString number = t.sliced(i);
    if (negative && number != u"0")
        number.prepend(u'-');
    bool in_range = false; // of a double: past it no JSON reader would take the number back
    const double value = number.toDouble(&in_range);
    const int port = port_from_whole(value);
    if (!in_range)
        number = QString::number(port);
    return TypedPort{port, number};
}

std::optional<QString> save_config(const QString& path, const QString& host, int port) {
    return save_config(path, host, QString::number(port));
}

std::optional<QString> save_config(const QString& path, const QString& host,
                                   QStringView port_number) {
    // The layout of connection::write, with the number as given rather than through a double.
    QByteArray bytes = "{\"host\": " + connection::write_string(host, connection::Form::Ascii) +
                       ", \"port\": " + port_number.toLatin1();
    // Changing the address never changes how the client connects: the file's own "tls"
    // and "ca" stay, after the port, in that order.
    if (const std::optional<QJsonObject> current = read_object(path)) {
        for (const QString& key : {kTls, kCa}) {
            const QJsonValue value = current->value(key);
            if (!value.isUndefined())
                bytes += ", " + connection::write_string(key, connection::Form::Ascii) + ": " +
                         connection::write_value(value, connection::Form::Ascii);
        }
    }
    bytes += '}';
    // Unbuffered, because a buffered QSaveFile that hits a full disk while flushing in
    // commit() replaces the file with the part that fit. Written unbuffered, a short
    // write is seen here, continued, and its failure cancels the save.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return file.errorString();
    for (qsizetype done = 0; done < bytes.size();) {
        const qint64 n = file.write(bytes.constData() + done, bytes.size() - done);
        if (n <= 0) {
            const QString error = file.errorString();
            file.cancelWriting();
            return error;
        }
        done += n;
    }
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

} // namespace nuvra::app
