#pragma once

#include <QString>
#include <optional>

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

} // namespace nuvra::server
