#include "app/http_get.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <memory>

namespace nuvra::app {
namespace {

QNetworkRequest request_for(const QUrl& url, const HttpGetLimits& limits) {
    QNetworkRequest request(url);
    request.setTransferTimeout(int(limits.transfer_timeout.count()));
    // A redirect would hand the request, and what is believed of the answer, to whoever
    // the first server names; it is an answer that is not the document, so a failure.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    return request;
}

// The document of a finished reply: a success status and a body within the limit.
std::optional<QByteArray> document_of(QNetworkReply& reply, const HttpGetLimits& limits) {
    if (!reply.isFinished() || reply.error() != QNetworkReply::NoError)
        return std::nullopt;
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status > 299)
        return std::nullopt;
    QByteArray body = reply.read(limits.max_bytes + 1);
    if (body.size() > limits.max_bytes)
        return std::nullopt;
    return body;
}

} // namespace

std::optional<QByteArray> http_get(const QUrl& url, const HttpGetLimits& limits) {
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    std::unique_ptr<QNetworkReply> reply(manager.get(request_for(url, limits)));
    // Qt holds no more than this of the body, so a flood costs no memory before the
    // progress check below sees it.
    reply->setReadBufferSize(limits.max_bytes + 1);

    // A limit ends the wait itself. Progress alone cannot tell: Qt skips progress signals
    // that come within 100 ms of the last, and once the read buffer is full no more come.
    QEventLoop loop;
    bool over_limit = false;
    const auto give_up = [&loop, &over_limit] {
        over_limit = true;
        loop.quit();
    };
    const qint64 max = limits.max_bytes;
    QNetworkReply* r = reply.get();
    QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(r, &QNetworkReply::metaDataChanged, &loop, [r, max, give_up] {
        if (r->header(QNetworkRequest::ContentLengthHeader).toLongLong() > max)
            give_up();
    });
    QObject::connect(r, &QNetworkReply::readyRead, &loop, [r, max, give_up] {
        if (r->bytesAvailable() > max)
            give_up();
    });
    QObject::connect(r, &QNetworkReply::downloadProgress, &loop,
                     [max, give_up](qint64 received, qint64 total) {
                         if (received > max || total > max)
                             give_up();
                     });
    // The transfer timeout restarts with every byte, so a server that trickles would
    // outlast it; this timer bounds the whole request.
    QTimer whole;
    whole.setSingleShot(true);
    QObject::connect(&whole, &QTimer::timeout, &loop, give_up);
    whole.start(limits.whole_timeout);
    if (!reply->isFinished() && !over_limit)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    whole.stop();

    if (over_limit) {
        reply->abort();
        return std::nullopt;
    }
    return document_of(*reply, limits);
}

} // namespace nuvra::app
