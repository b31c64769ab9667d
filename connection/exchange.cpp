/*
 * Runs one request and reply over a fresh Socket. It connects (with TLS when given), writes the
 * whole request, then feeds reads into a StreamDecoder until it yields a value. Any failure along
 * the way comes back as a user-facing description instead of the object.
 */
#include "connection/exchange.h"

#include "connection/socket.h"
#include "connection/stream_decoder.h"

namespace nuvra::connection {

std::variant<QJsonObject, QString> exchange_once(const QString& host, int port,
                                                 const QByteArray& request,
                                                 std::chrono::milliseconds timeout,
                                                 const TlsTrust* tls) {
    Socket sock;
    if (auto error = sock.connect(host, port, timeout, tls))
        return *error;
    if (auto error = sock.write_all(request, Clock::now() + timeout))
        return *error;

    // TCP keeps no write boundaries: read until one whole value is in, within the bound.
    StreamDecoder decoder(4096);
    // The read deadline starts only after the write, so the connect, the write and the reading
    // each get the full timeout of their own.
    const auto deadline = Clock::now() + timeout;
    char data[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return QStringLiteral("等待 %1:%2 的回复超时").arg(host, QString::number(port));
        const auto r = sock.read(data, sizeof data, left);
        if (r.status == Socket::ReadStatus::Timeout || r.status == Socket::ReadStatus::Error)
            return r.error;
        if (r.status == Socket::ReadStatus::Closed) {
            return decoder.buffered() > 0 ? QStringLiteral("服务器在回复途中关闭了连接")
                                          : QStringLiteral("服务器没有回复就关闭了连接");
        }
        const QList<QJsonValue> values = decoder.feed(QByteArrayView(data, r.size));
        if (decoder.failed())
            return QStringLiteral("服务器的回复无法解读（%1）").arg(decoder.error());
        if (values.isEmpty())
            continue;
        // A second value, or the start of one buffered after the first, means the reply was
        // followed by more data. The whole exchange is then given up instead of answering with the
        // first object.
        if (values.size() > 1 || decoder.buffered() > 0)
            return QStringLiteral("服务器的回复后面还有多余的数据");
        if (!values.first().isObject())
            return QStringLiteral("服务器的回复不是 JSON 对象");
        return values.first().toObject();
    }
}

} // namespace nuvra::connection
