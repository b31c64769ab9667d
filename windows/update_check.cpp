#include "windows/update_check.h"

#include "app/http_get.h"
#include "connection/stream_decoder.h"
#include "windows/fragments.h"
#include "windows/links.h"

#include <QDesktopServices>
#include <QJsonObject>
#include <QMessageBox>
#include <QPointer>
#include <chrono>
#include <optional>

namespace nuvra::windows {

namespace {

// Each wait for the server is bounded; the whole fetch too, so a server that trickles a
// byte every few seconds cannot hold the UI thread for long.
constexpr std::chrono::milliseconds kWaitTimeout = std::chrono::seconds(3);
constexpr std::chrono::milliseconds kFetchLimit = std::chrono::seconds(10);
constexpr qint64 kMaxDocumentSize = 64 * 1024;

// What a "url" member asks to open, when it may be opened: only web pages, never a
// local file or another program's scheme.
std::optional<QUrl> download_page(const QJsonObject& doc, const QUrl& version_url) {
    const QJsonValue member = doc.value(QStringLiteral("url"));
    QUrl url;
    if (member.isUndefined()) {
        url.setScheme(version_url.scheme());
        url.setHost(version_url.host());
        url.setPort(version_url.port());
        url.setPath(QStringLiteral("/"));
    } else if (member.isString()) {
        url = QUrl(member.toString(), QUrl::StrictMode);
    } else {
        return std::nullopt;
    }
    if (!may_open(url))
        return std::nullopt;
    return url;
}

// Where "是" leads, as the question shows it: the host in its ASCII form, so that a name
// written in look-alike letters shows as what it is, and the port when the page names one.
QString shown_host(const QUrl& page) {
    const QString host = page.host(QUrl::EncodeUnicode);
    return page.port() < 0 ? host : host + u':' + QString::number(page.port());
}

QString info_text(const QJsonValue& info) {
    return info.isNull() ? QString() : text_form(info);
}

} // namespace

int compare_code_points(QStringView a, QStringView b) {
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const char32_t x = read_code_point(a, i);
        const char32_t y = read_code_point(b, j);
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (i < a.size())
        return 1;
    return j < b.size() ? -1 : 0;
}

void check_update(QWidget* parent, const QUrl& version_url) {
    const QPointer<QWidget> guard(parent);
    const std::optional<QByteArray> body =
        app::http_get(version_url, {kWaitTimeout, kFetchLimit, kMaxDocumentSize});
    if (!body || (parent && !guard))
        return;

    QJsonValue value;
    if (!connection::parse_one(*body, &value, nullptr) || !value.isObject())
        return;
    const QJsonObject doc = value.toObject();
    const QJsonValue version = doc.value(QStringLiteral("version"));
    if (!version.isString() || version.toString().isEmpty())
        return;
    if (compare_code_points(version.toString(), CURRENT_VERSION) <= 0)
        return;

    QMessageBox box(QMessageBox::Question, QStringLiteral("发现新版本"),
                    QStringLiteral("新版本 ") + version.toString() + QStringLiteral(" 可用！\n") +
                        info_text(doc.value(QStringLiteral("info"))) +
                        QStringLiteral("\n\n是否前往下载？"),
                    QMessageBox::Yes | QMessageBox::No, parent);
    // The document's texts are shown as they are, never rendered as markup.
    box.setTextFormat(Qt::PlainText);
    const std::optional<QUrl> page = download_page(doc, version_url);
    if (page)
        box.setInformativeText(QStringLiteral("将打开: ") + shown_host(*page));
    if (box.exec() != QMessageBox::Yes)
        return;
    if (page)
        QDesktopServices::openUrl(*page);
}

} // namespace nuvra::windows
