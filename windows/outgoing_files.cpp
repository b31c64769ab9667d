/*
 * Describes what the chat window uploads and reads what a paste or drop carries. local_files,
 * carried_picture and carries_files look only at the QMimeData they are given. The two upload
 * builders fill name and type; a pasted picture's upload leaves the path empty.
 */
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

} // namespace

Upload upload_of_file(const QString& path) {
    Upload upload;
    upload.path = path;
    upload.name = QFileInfo(path).fileName();
    // MatchExtension judges the type by the name alone; the file's bytes are not read.
    upload.mime = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension).name();
    return upload;
}

Upload upload_of_picture(const QDateTime& now) {
    Upload upload;
    // The timestamp has no colons, since those are not allowed in file names on every system.
    upload.name =
        QStringLiteral("截图 %1.png").arg(now.toString(QStringLiteral("yyyy-MM-dd HHmmss")));
    upload.mime = QStringLiteral("image/png");
    return upload;
}

QStringList local_files(const QMimeData& data) {
    QStringList paths;
    if (!data.hasUrls())
        return paths;
    for (const QUrl& url : data.urls()) {
        // A single non-local or non-file entry empties the whole list, so a mixed drop is not sent
        // as files.
        if (!url.isLocalFile())
            return {};
        const QFileInfo info(url.toLocalFile());
        // Directories and missing paths fail this test too.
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
    // This repeats carried_picture's test without converting the image data.
    return !local_files(data).isEmpty() ||
           (data.hasImage() && !(data.hasText() && !data.text().trimmed().isEmpty()));
}

bool is_program(const QString& name) {
    return connection::is_program_file(name);
}

} // namespace nuvra::windows
