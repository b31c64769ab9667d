#include "http_get.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <memory>

namespace nuvra {

std::optional<QByteArray> http_get(const QUrl& url, const HttpGetLimits& limits) {
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(url);
    request.setTransferTimeout(int(limits.transfer_timeout.count()));
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    // Qt holds no more than this of the body, so a flood costs no memory before the
    // progress check below sees it.
    reply->setReadBufferSize(limits.max_bytes + 1);

    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, &loop,
                     [&reply, max = limits.max_bytes](qint64 received, qint64 total) {
                         if (received > max || total > max)
                             reply->abort();
                     });
    // The transfer timeout restarts with every byte, so a server that trickles would
    // outlast it; this timer bounds the whole request.
    QTimer whole;
    whole.setSingleShot(true);
    QObject::connect(&whole, &QTimer::timeout, &loop, [&reply] { reply->abort(); });
    whole.start(limits.whole_timeout);
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    whole.stop();

    if (!reply->isFinished() || reply->error() != QNetworkReply::NoError)
        return std::nullopt;
    QByteArray body = reply->read(limits.max_bytes + 1);
    if (body.size() > limits.max_bytes)
        return std::nullopt;
    return body;
}

} // namespace nuvra
