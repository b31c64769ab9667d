#pragma once

// File names and sizes as a peer offers them, made harmless to show and to save under.

#include <QFile>
#include <QString>
#include <memory>

namespace nuvra::connection {

// Shown for a name that has nothing left once cleaned.
inline constexpr char16_t kFallbackFileName[] = u"文件";
// Room left under the common 255-byte limit for " (99)" and a folder's own rules.
inline constexpr qsizetype kMaxFileNameBytes = 200;

// The name to show and to save under: its last path component only, without control,
// bidirectional or other invisible characters (so a hidden ending shows as it is), without
// leading dots or spaces, trailing dots or spaces, or characters a common file system
// refuses; a Windows device name gets a "_" in front; at most kMaxFileNameBytes of UTF-8,
// its extension kept; NFC. Never empty. Applying it twice changes nothing.
QString safe_file_name(const QString& offered);

// Whether opening the file could run code: a program, script, installer, shortcut or
// macro document, judged by the ending of the name as safe_file_name shows it.
bool is_program_file(const QString& name);

// folder/name, or folder/"name (2).ext", "name (3).ext"... when that path is taken (a
// dangling link counts as taken). The name is made safe first.
QString unused_path(const QString& folder, const QString& name);
// The same path, created and opened for writing in one step (O_EXCL), so a file that
// appears between the look and the open is never overwritten; null when none could be.
std::unique_ptr<QFile> create_unused_file(const QString& folder, const QString& name);

// A size as it is shown, in binary units with decimal names: "0 B", "532 B", then one
// digit after the point, "1.2 KB" (1 KB = 1024 B), "3.4 MB", "1.1 GB"; GB is the largest.
QString size_text(qint64 bytes);

} // namespace nuvra::connection
