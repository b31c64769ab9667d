#include "config.h"

#include "stream_decoder.h"
#include "tcp_client.h"
#include "wire.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QSaveFile>
#include <cmath>
#include <limits>

namespace nuvra {

namespace {
constexpr qint64 kMaxConfigSize = 64 * 1024; // a settings file, not a place to store data
}

QString CONFIG_FILE() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(CONFIG_FILE_NAME);
}

void load_config(const QString& path, TcpClient& client) {
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.read(kMaxConfigSize + 1);
    if (bytes.size() > kMaxConfigSize)
        return;
    QJsonValue value;
    if (!wire::parse_one(bytes, &value, nullptr) || !value.isObject())
        return;
    const QJsonObject obj = value.toObject();

    const QJsonValue host = obj.value(QStringLiteral("host"));
    client.host = host.isString() ? host.toString() : DEFAULT_HOST;

    const QJsonValue port = obj.value(QStringLiteral("port"));
    const double p = port.toDouble();
    const bool whole = port.isDouble() && std::isfinite(p) && p == std::trunc(p);
    client.port = whole ? port_from_whole(p) : DEFAULT_PORT;
}

int port_from_whole(double number) {
    if (number >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (number <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(number);
}

std::optional<QString> save_config(const QString& path, const QString& host, int port) {
    return save_config(path, host, QString::number(port));
}

std::optional<QString> save_config(const QString& path, const QString& host,
                                   QStringView port_number) {
    // The layout of wire::write, with the number as given rather than through a double.
    const QByteArray bytes = "{\"host\": " + wire::write_string(host, wire::Form::Ascii) +
                             ", \"port\": " + port_number.toLatin1() + '}';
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

} // namespace nuvra
