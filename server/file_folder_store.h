#pragma once

#include "server/file_store.h"

#include <QString>
#include <map>

namespace nuvra::server {

// The files of one node in a folder: each content as a file named by its SHA-256, each
// partial upload in partial/, and the entries, partials' keys, content sizes and tickets
// in the SQLite file files.sqlite there, so that the folder alone is the whole store.
// Written without a sync per chunk: like a chat line, a committed file outlives a killed
// server, not a power cut.
class FolderFileStore final : public FileStore {
public:
    FolderFileStore();
    ~FolderFileStore() override;
    FolderFileStore(const FolderFileStore&) = delete;
    FolderFileStore& operator=(const FolderFileStore&) = delete;

    // Creates the folder (0700) and its database if needed; the failure's description.
    std::optional<QString> open(const QString& folder);
    QString folder() const { return _folder; }

    bool add_entry(const FileEntry& entry) override;
    std::optional<std::optional<FileEntry>> entry(const QString& id) override;
    bool set_line(const QString& id, qint64 line) override;
    std::optional<std::vector<FileEntry>> entries_after(const QString& after, int limit) override;
    bool drop_entry(const QString& id) override;
    std::optional<bool> has_content(const QString& sha256) override;
    std::optional<QByteArray> read_content(const QString& sha256, qint64 offset,
                                           qsizetype max) override;
    std::optional<qint64> held(const UploadKey& key) override;
    bool append(const UploadKey& key, qint64 offset, const QByteArray& bytes,
                const QDateTime& now) override;
    std::optional<QByteArray> read_partial(const UploadKey& key, qint64 offset,
                                           qsizetype max) override;
    bool commit(const UploadKey& key, const QDateTime& now) override;
    bool drop_partial(const UploadKey& key) override;
    std::optional<qint64> usage(const QString& sender) override;
    std::optional<qint64> total() override;
    bool put_ticket(const FileTicket& ticket) override;
    std::optional<std::optional<FileTicket>> take_ticket(const QString& token,
                                                         const QDateTime& now) override;
    std::optional<int> sweep(const QDateTime& now, int limit) override;

private:
    QString _content_path(const QString& sha256) const;
    QString _partial_path(const UploadKey& key) const;
    std::optional<QByteArray> _read(const QString& path, qint64 offset, qsizetype max) const;

    QString _folder;
    QString _connection;
    // The partials this store wrote lately, by path, and when their row was last touched:
    // a chunk a few hundred KiB long costs a file write, not a database commit as well.
    std::map<QString, qint64> _touched;
};

} // namespace nuvra::server
