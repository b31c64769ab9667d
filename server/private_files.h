#pragma once

#include <QString>
#include <optional>
#include <span>

namespace nuvra::server {

// The database holds password hashes and private lines: whatever the server creates from
// here on (files 0600, folders 0700) is for its own user alone, whatever umask it was
// started with.
void keep_new_files_private();

// Creates an empty file at path with mode 0600 unless something is there already, so that
// SQLite, which gives its -wal, -shm and -journal files the database's own mode, makes
// them 0600 too. Names that are not a plain path (":memory:", "file:" URIs, empty) are
// left to SQLite. Returns why it could not.
std::optional<QString> create_private_file(const QString& path);

// The SQLite file at path opened (created private) on the named connection, waiting up to
// a second for another writer, with every schema statement run; on a failure the database
// is closed again and why is returned.
std::optional<QString> open_private_sqlite(const QString& connection, const QString& path,
                                           std::span<const char* const> schema);

} // namespace nuvra::server
