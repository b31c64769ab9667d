#pragma once

#include <QByteArray>
#include <QUrl>
#include <chrono>
#include <optional>

namespace nuvra::app {

struct HttpGetLimits {
    std::chrono::milliseconds transfer_timeout; // without a byte, the request fails
    std::chrono::milliseconds whole_timeout;    // the whole request, however it trickles
    qint64 max_bytes;                           // a longer body is a failure
};

// A GET that blocks its caller in a local event loop (user input held back) and goes
// straight to the server, never through a proxy: every server asked is a local one.
// Returns the body, or nothing on any failure: no answer, a status other than 2xx (a
// redirect is never followed), a limit.
std::optional<QByteArray> http_get(const QUrl& url, const HttpGetLimits& limits);

} // namespace nuvra::app
