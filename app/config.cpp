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
#include <QStringDecoder>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <sys/stat.h>

namespace nuvra::app {

namespace {
constexpr qint64 kMaxConfigSize = 64 * 1024; // a settings file, not a place to store data
const QString kTls = QStringLiteral("tls");
const QString kCa = QStringLiteral("ca");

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
    bool asks_tls = false;             // when it could not: whether its bytes mention tls
    // When it exists but could not be opened or is no regular file: why, in a few words.
    std::optional<QString> unreadable;
    bool absent = false; // there is no file at all
};

struct Bom {
    QByteArrayView mark;
    QStringConverter::Encoding encoding;
};

// The longer marks first: UTF-32 LE begins with UTF-16 LE's.
constexpr Bom kBoms[] = {
    {QByteArrayView("\xff\xfe\x00\x00", 4), QStringConverter::Utf32LE},
    {QByteArrayView("\x00\x00\xfe\xff", 4), QStringConverter::Utf32BE},
    {QByteArrayView("\xef\xbb\xbf", 3), QStringConverter::Utf8},
    {QByteArrayView("\xff\xfe", 2), QStringConverter::Utf16LE},
    {QByteArrayView("\xfe\xff", 2), QStringConverter::Utf16BE},
};

// The text as UTF-8 without its byte order mark; nothing when the mark's encoding does not
// decode it cleanly. Without a mark the bytes are UTF-8, as RFC 8259 has it.
std::optional<QByteArray> as_utf8(const QByteArray& bytes) {
    for (const Bom& bom : kBoms) {
        if (!bytes.startsWith(bom.mark))
            continue;
        const QByteArrayView rest = QByteArrayView(bytes).sliced(bom.mark.size());
        if (bom.encoding == QStringConverter::Utf8)
            return rest.toByteArray();
        QStringDecoder decode(bom.encoding, QStringConverter::Flag::Stateless);
        const QString text = decode(rest);
        if (decode.hasError())
            return std::nullopt;
        return text.toUtf8();
    }
    return bytes;
}

int hex_value(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

// \uXXXX, \u{X...} and \xXX as the characters they stand for; every other backslash stays.
QString escapes_resolved(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const QChar kind = text[i + 1];
        const bool braced = kind == u'u' && i + 2 < text.size() && text[i + 2] == u'{';
        const qsizetype from = i + (braced ? 3 : 2);
        const qsizetype most = braced ? 8 : kind == u'u' ? 4 : kind == u'x' ? 2 : 0;
        qsizetype to = from;
        while (to < text.size() && to - from < most && hex_value(text[to]) >= 0)
            ++to;
        const bool whole = braced ? to > from && to < text.size() && text[to] == u'}'
                                  : most > 0 && to - from == most;
        char32_t code = 0;
        for (qsizetype k = from; whole && k < to; ++k)
            code = code * 16 + char32_t(hex_value(text[k]));
        if (!whole || code > 0x10ffff) {
            out += text[i];
            continue;
        }
        out += QString::fromUcs4(&code, 1);
        i = braced ? to : to - 1;
    }
    return out;
}

// Whether bytes that are not a readable configuration still mention tls, in any case, read
// as any of the encodings a file may come in and with escapes resolved: such a file may
// have asked for TLS, single quotes, unquoted keys, "\u0074ls" and all.
bool mentions_tls(QByteArrayView bytes) {
    constexpr QStringConverter::Encoding kEncodings[] = {
        QStringConverter::Utf8,    QStringConverter::Utf16LE, QStringConverter::Utf16BE,
        QStringConverter::Utf32LE, QStringConverter::Utf32BE,
    };
    for (const QStringConverter::Encoding encoding : kEncodings) {
        QStringDecoder decode(encoding, QStringConverter::Flag::Stateless);
        const QString text = decode(bytes);
        if (text.contains(kTls, Qt::CaseInsensitive) ||
            escapes_resolved(text).contains(kTls, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

bool exists(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// The file as RFC 8259 JSON in any Unicode encoding that a byte order mark names. Opened
// without blocking and read only when it is a regular file, so a FIFO or a device in its
// place holds nothing up.
ConfigRead read_config(const QString& path) {
    const connection::SmallFile file = connection::read_small_file(path, kMaxConfigSize);
    using Status = connection::SmallFile::Status;
    if (file.status == Status::NotOpened || file.status == Status::NotRegular ||
        file.status == Status::ReadFailed) {
        if (!exists(path))
            return {std::nullopt, false, std::nullopt, true};
        return {std::nullopt, false, file.reason};
    }
    const bool asks_tls = mentions_tls(file.bytes);
    if (file.status != Status::Read)
        return {std::nullopt, asks_tls};
    const std::optional<QByteArray> bytes = as_utf8(file.bytes);
    QJsonValue value;
    if (!bytes || !connection::parse_one(with_numbers_in_range(*bytes), &value, nullptr) ||
        !value.isObject())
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

std::optional<QString> load_config(const QString& path, connection::TcpClient& client) {
    const ConfigRead read = read_config(path);
    if (read.unreadable)
        return CONFIG_NOT_OPENED.arg(QDir::toNativeSeparators(path), *read.unreadable);
    if (!read.object) {
        // A file that meant to turn TLS on but cannot be read must not let the login go
        // out in plain TCP: every connect fails, and says why.
        if (read.asks_tls)
            client.tls = connection::TlsTrust{QString(), CONFIG_UNREADABLE};
        return std::nullopt;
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
    return std::nullopt;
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
    // and "ca" stay, after the port, in that order, and so do the user's send key and tray choice.
    // A file that cannot be read, or may have asked for TLS in a form this reader does not take, is
    // left as it is.
    const ConfigRead current = read_config(path);
    if (current.unreadable)
        return CONFIG_KEPT_UNREADABLE.arg(*current.unreadable);
    if (current.asks_tls)
        return CONFIG_KEPT_TLS;
    if (current.object) {
        for (const QString& key : {kTls, kCa, kSendKeyMember, kHideToTrayMember}) {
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
