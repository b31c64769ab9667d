#pragma once

#include "server/database.h"
#include "server/file_store.h"

#include <QObject>
#include <QSqlError>
#include <memory>

namespace nuvra::server {

// Files in PostgreSQL, shared by every node that uses the database, on the owning thread:
// any node serves any file, and a token handed out on one node is taken on another.
//
// Bytes are kept in file_chunks as rows of at most kMaxChunk bytes under a blob number: a
// partial upload owns its blob while it grows, and its commit hands the blob to the
// content without moving a byte. Small appends are joined into the last chunk until it
// holds kChunk bytes. Blobs nobody owns any more are listed in file_dead and their chunks
// removed a batch at a time by sweep(). Every call is one statement, its own transaction,
// bounded by the connection's statement timeout.
//
// While the connection is down every call answers nothing at once; it is reopened by
// itself (PgConnection), and the store works again from then on.
class PostgresFileStore final : public QObject, public FileStore {
    Q_OBJECT

public:
    // A chunk is not joined with more once it holds this many bytes.
    static constexpr qsizetype kChunk = 256 * 1024;

    explicit PostgresFileStore(DatabaseAddress address, QObject* parent = nullptr);
    ~PostgresFileStore() override;

    // Connects, and creates or migrates the tables; the failure's description.
    std::optional<QString> open();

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

    // The connection, for its lost() and reopened() signals.
    PgConnection& connection() { return *_pg; }

private:
    struct Queries;

    bool _ready();
    std::optional<QSqlError> _prepare();
    void _failed(const QSqlError& error);
    std::optional<QByteArray> _read(bool partial, const QVariantList& key, qint64 offset,
                                    qsizetype max);

    std::unique_ptr<PgConnection> _pg;
    std::unique_ptr<Queries> _queries;
};

} // namespace nuvra::server
