#pragma once

#include "connection/file_transfers.h"

#include <QDateTime>
#include <QImage>
#include <QStringList>
#include <optional>

class QMimeData;

// What the chat window offers the server when the user sends files: a file on disk, or a
// picture pasted from the clipboard.
namespace nuvra::windows {

using Upload = connection::FileTransfers::Upload;

// A file on disk, its name and type from the file itself. Whether it goes as a picture is
// for its preview to say, made off the UI thread (PictureDecoder::make_preview_file).
Upload upload_of_file(const QString& path);
// A pasted picture, named for when it was pasted ("截图 2026-12-17 100000.png"); its PNG
// bytes and preview are made off the UI thread (PictureDecoder::encode_picture).
Upload upload_of_picture(const QDateTime& now);
// The files a paste or a drop carries: local files only, and none when anything else is
// among them (a web address stays text).
QStringList local_files(const QMimeData& data);
// The picture a paste or a drop carries as such (a screenshot tool's), or a null image. Text
// with a picture of itself beside it (as office programs copy) is text.
QImage carried_picture(const QMimeData& data);
// Whether a paste or a drop carries something to send as a file: a picture or local files.
bool carries_files(const QMimeData& data);
// A program or a script, which asks before it is opened.
bool is_program(const QString& name);

} // namespace nuvra::windows
