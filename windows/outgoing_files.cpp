#include "windows/outgoing_files.h"

#include "connection/file_name.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>
#include <QMimeData>
#include <QMimeDatabase>
#include <QUrl>

namespace nuvra::windows {

namespace {

namespace protocol = connection::protocol;

QByteArray encoded(const QImage& image, const char* format, int quality = -1) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return bytes;
}

} // namespace

Upload upload_of_file(const QString& path) {
    Upload upload;
    upload.path = path;
    upload.name = QFileInfo(path).fileName();
    upload.mime = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension).name();
    return upload;
}

Upload upload_of_picture(const QImage& image, const QDateTime& now) {
    Upload upload;
    upload.bytes = encoded(image, "PNG");
    upload.name =
        QStringLiteral("截图 %1.png").arg(now.toString(QStringLiteral("yyyy-MM-dd HHmmss")));
    upload.mime = QStringLiteral("image/png");
    upload.picture = picture_offer(image);
    return upload;
}

std::optional<protocol::PictureOffer> picture_offer(const QImage& image) {
    if (image.isNull())
        return std::nullopt;
    QImage small = image;
    if (small.width() > protocol::kMaxPreviewSide || small.height() > protocol::kMaxPreviewSide)
        small = small.scaled(protocol::kMaxPreviewSide, protocol::kMaxPreviewSide,
                             Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // A screenshot is small as PNG; a photograph needs JPEG, and less of it if need be.
    QByteArray bytes = encoded(small, "PNG");
    for (int quality = 85; bytes.size() > protocol::kMaxPreviewBytes; quality -= 15) {
        if (quality < 25) {
            small = small.scaled(small.size() / 2, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            quality = 85;
            if (small.isNull())
                return std::nullopt;
        }
        bytes = encoded(small.convertToFormat(QImage::Format_RGB32), "JPEG", quality);
    }
    return protocol::PictureOffer{image.width(), image.height(), bytes};
}

QStringList local_files(const QMimeData& data) {
    QStringList paths;
    if (!data.hasUrls())
        return paths;
    for (const QUrl& url : data.urls()) {
        if (!url.isLocalFile())
            return {};
        const QFileInfo info(url.toLocalFile());
        if (!info.isFile())
            return {};
        paths << info.absoluteFilePath();
    }
    return paths;
}

QImage carried_picture(const QMimeData& data) {
    if (!data.hasImage() || (data.hasText() && !data.text().trimmed().isEmpty()))
        return {};
    return qvariant_cast<QImage>(data.imageData());
}

bool carries_files(const QMimeData& data) {
    return !local_files(data).isEmpty() ||
           (data.hasImage() && !(data.hasText() && !data.text().trimmed().isEmpty()));
}

bool is_program(const QString& name) {
    return connection::is_program_file(name);
}

} // namespace nuvra::windows
