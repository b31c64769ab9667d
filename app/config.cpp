#include "app/config.h"

#include "connection/small_file.h"
#include "connection/stream_decoder.h"
#include "connection/tcp_client.h"
#include "connection/wire.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSaveFile>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace nuvra::app {

namespace {
constexpr qint64 kMaxConfigSize = 64 * 1024; // a settings file, not a place to store data
const QString kTls = QStringLiteral("tls");
const QString kCa = QStringLiteral("ca");
constexpr QByteArrayView kUtf8Bom = "\xef\xbb\xbf";

// Of a number out of a double's range, without its sign: whether it is too large (or
// else too small). Only the sign of its order of magnitude matters here.
bool too_large(std::string_view number) {
    const size_t e = number.find_first_of("eE");
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = number.substr(e + 1);
        const bool negative = digits.starts_with('-');
        if (digits.starts_with('-') || digits.starts_with('+'))
            digits.remove_prefix(1);
        for (const char c : digits)
            exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
        if (negative)
            exponent = -exponent;
        number = number.substr(0, e);
    }
    const size_t dot = std::min(number.find('.'), number.size());
    const std::string_view whole = number.substr(0, dot);
    if (const size_t lead = whole.find_first_not_of('0'); lead != std::string_view::npos)
        return exponent + (long long)(whole.size() - lead) > 0;
    const std::string_view fraction = number.substr(std::min(dot + 1, number.size()));
    return exponent - (long long)std::min(fraction.find_first_not_of('0'), fraction.size()) > 0;
}

bool number_char(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Qt's reader refuses a number beyond a double's range as not JSON, and with it every
// member of the file. RFC 8259 lets a reader approximate such a number: it becomes the
// largest double of its sign, or zero, and the members around it stand.
QByteArray with_numbers_in_range(const QByteArray& bytes) {
    QByteArray out;
    bool in_string = false;
    bool escaped = false;
    qsizetype copied = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9'))
            continue;
        qsizetype end = i + 1;
        while (end < bytes.size() && number_char(bytes[end]))
            ++end;
        const std::string_view token(bytes.constData() + i, size_t(end - i));
        double value = 0;
        const auto [stop, error] =
            std::from_chars(token.data(), token.data() + token.size(), value);
        if (error == std::errc::result_out_of_range && stop == token.data() + token.size()) {
            const bool negative = token.front() == '-';
            out += QByteArrayView(bytes).sliced(copied, i - copied);
            out += too_large(negative ? token.substr(1) : token)
                       ? (negative ? "-1.7976931348623157e308" : "1.7976931348623157e308")
                       : (negative ? "-0" : "0");
            copied = end;
        }
        i = end - 1;
    }
    if (copied == 0)
        return bytes;
    out += QByteArrayView(bytes).sliced(copied);
    return out;
}

struct ConfigRead {
    std::optional<QJsonObject> object; // the file's object, when it could be read
    bool asks_tls = false;             // when it could not: whether its bytes hold "tls"
    bool absent = false;               // there is no file at all
};

// The file as RFC 8259 JSON: a leading UTF-8 BOM is skipped. Opened without blocking and
// read only when it is a regular file, so a FIFO or a device in its place holds nothing up.
ConfigRead read_config(const QString& path) {
    const connection::SmallFile file = connection::read_small_file(path, kMaxConfigSize);
    QByteArray bytes = file.bytes;
    if (bytes.startsWith(kUtf8Bom))
        bytes.remove(0, kUtf8Bom.size());
    const bool asks_tls = bytes.contains("\"tls\"");
    if (file.status != connection::SmallFile::Status::Read)
        return {std::nullopt, asks_tls, !QFileInfo::exists(path)};
    QJsonValue value;
    if (!connection::parse_one(with_numbers_in_range(bytes), &value, nullptr) || !value.isObject())
        return {std::nullopt, asks_tls};
    return {value.toObject(), false};
}

// Anything but an absent or false "tls" asks for TLS. A value that cannot be used fails
// every connect with its reason rather than falling back to plain TCP.
std::optional<connection::TlsTrust> tls_from(const QJsonObject& obj, const QString& config_path) {
    const QJsonValue tls = obj.value(kTls);
    if (tls.isUndefined() || tls == QJsonValue(false))
        return std::nullopt;
    connection::TlsTrust trust;
    if (tls != QJsonValue(true)) {
        trust.unusable = QStringLiteral("TLS：配置文件中的 \"tls\" 既不是 true 也不是 false");
        return trust;
    }
    const QJsonValue ca = obj.value(kCa);
    if (ca.isUndefined())
        return trust;
    if (!ca.isString() || ca.toString().isEmpty()) {
        trust.unusable = QStringLiteral("TLS：配置文件中的 \"ca\" 不是文件名");
        return trust;
    }
    // Read here, once: a CA that cannot be used fails every connect at once with its
    // reason, and later connects never touch the file again.
    return connection::trust_in_ca_file(QFileInfo(config_path).dir().filePath(ca.toString()));
}

std::optional<QString> write_config(const QString& path, const QByteArray& bytes) {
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
} // namespace

QString CONFIG_FILE() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(CONFIG_FILE_NAME);
}

void load_config(const QString& path, connection::TcpClient& client) {
    const ConfigRead read = read_config(path);
    if (!read.object) {
        // A file that meant to turn TLS on but cannot be read must not let the login go
        // out in plain TCP: every connect fails, and says why.
        if (read.asks_tls)
            client.tls = connection::TlsTrust{QString(), CONFIG_UNREADABLE};
        return;
    }
    const QJsonObject& obj = *read.object;

    const QJsonValue host = obj.value(QStringLiteral("host"));
    client.host = host.isString() ? host.toString() : connection::DEFAULT_HOST;

    const QJsonValue port = obj.value(QStringLiteral("port"));
    const double p = port.toDouble();
    // The largest double stands for a number beyond range, which is a whole number.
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
    // and "ca" stay, after the port, in that order; so does the user's send key.
    if (const ConfigRead current = read_config(path); current.object) {
        for (const QString& key : {kTls, kCa, kSendKeyMember}) {
            const QJsonValue value = current.object->value(key);
            if (!value.isUndefined())
                bytes += ", " + connection::write_string(key, connection::Form::Ascii) + ": " +
                         connection::write_value(value, connection::Form::Ascii);
        }
    }
    bytes += '}';
    return write_config(path, bytes);
}

QJsonValue config_member(const QString& path, const QString& key) {
    const ConfigRead read = read_config(path);
    return read.object ? read.object->value(key) : QJsonValue(QJsonValue::Undefined);
}

std::optional<QString> save_config_member(const QString& path, const QString& key,
                                          const QJsonValue& value) {
    const ConfigRead current = read_config(path);
    if (!current.object && !current.absent)
        return QStringLiteral("配置文件无法读取");
    QJsonObject object = current.object.value_or(QJsonObject());
    object.insert(key, value);
    // The address first, as the settings write it; the rest after it.
    QStringList keys{QStringLiteral("host"), QStringLiteral("port"), kTls, kCa};
    for (const QString& k : object.keys())
        if (!keys.contains(k))
            keys << k;
    QByteArray bytes = "{";
    for (const QString& k : keys) {
        if (!object.contains(k))
            continue;
        if (bytes.size() > 1)
            bytes += ", ";
        bytes += connection::write_string(k, connection::Form::Ascii) + ": " +
                 connection::write_value(object.value(k), connection::Form::Ascii);
    }
    bytes += '}';
    return write_config(path, bytes);
}

} // namespace nuvra::app
