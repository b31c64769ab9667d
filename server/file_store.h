#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>
#include <chrono>
#include <optional>
#include <vector>

namespace nuvra::server {

// A file as the room knows it. Previews are files too, with an entry of their own.
struct FileEntry {
    QString id;     // 32 lowercase hex digits, made at random when the file was offered
    QString sha256; // of the content, 64 lowercase hex digits
    qint64 size = 0;
    QString name;
    QString mime;
    QString sender;
    QString to; // a private file's recipient; empty for a public one
    // A picture's size and its preview's file id; 0 and empty otherwise.
    int width = 0;
    int height = 0;
    QString preview;
    // The chat line that shows it; 0 until that line is stored. A file whose line is gone
    // goes with it.
    qint64 line = 0;
    QDateTime created; // UTC
    friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// An upload that is on its way: the same sender offering the same content again resumes it.
struct UploadKey {
    QString sender;
    QString sha256;
    qint64 size = 0;
    friend bool operator==(const UploadKey&, const UploadKey&) = default;
};

// What a one-time token opens. For an upload, `entry` is the entry to make once the bytes
// are in (its id chosen, its line 0); for a download, the file's entry as found.
struct FileTicket {
    enum class Kind { Upload, Download };
    QString token; // 32 or more characters of [A-Za-z0-9_-], made at random
    Kind kind = Kind::Download;
    QString user; // who asked for it
    FileEntry entry;
    // An upload's preview, whose content is committed at the offer: its entry is made with
    // the file's. An empty id when there is none.
    FileEntry preview;
    QDateTime expires; // UTC
    friend bool operator==(const FileTicket&, const FileTicket&) = default;
};

// Where files are kept, on one node or shared by several. Every call returns at once on
// the owning thread and does a bounded amount of work: no call takes or gives more than
// kMaxChunk bytes, so a large file is moved by many calls with the event loop between
// them. A failure of the storage itself reads as nothing (std::nullopt) or false; the
// caller then refuses the request and keeps nothing.
//
// Content is kept once per SHA-256, however many entries name it. An upload is held as a
// partial under its UploadKey until it is whole, checked by the caller and committed;
// a partial left alone for kPartialKeep goes.
class FileStore {
public:
    static constexpr qsizetype kMaxChunk = 1024 * 1024;
    static constexpr std::chrono::minutes kPartialKeep{10};
    static constexpr std::chrono::seconds kTokenLife{60};

    virtual ~FileStore() = default;

    // ---- Entries ----
    // Makes an entry: its content must be committed already. False when it could not be
    // stored, or an entry with that id exists.
    virtual bool add_entry(const FileEntry& entry) = 0;
    // The entry with that id: nothing when the store failed, an empty inner value when
    // there is none.
    virtual std::optional<std::optional<FileEntry>> entry(const QString& id) = 0;
    // The line that shows the entry (and the line of its preview, which the caller sets
    // likewise). False when it failed or there is no such entry.
    virtual bool set_line(const QString& id, qint64 line) = 0;
    // Up to `limit` entries with ids above `after` ("" for the first), in id order: the
    // pruner's walk.
    virtual std::optional<std::vector<FileEntry>> entries_after(const QString& after,
                                                                int limit) = 0;
    // Forgets an entry; its content stays until sweep() finds nothing names it. True when
    // it is gone (or was never there).
    virtual bool drop_entry(const QString& id) = 0;

    // ---- Content ----
    // Whether content with that SHA-256 is kept.
    virtual std::optional<bool> has_content(const QString& sha256) = 0;
    // Up to `max` (at most kMaxChunk) bytes of the content from `offset`: fewer only at its
    // end. Nothing when it failed or there is no such content.
    virtual std::optional<QByteArray> read_content(const QString& sha256, qint64 offset,
                                                   qsizetype max) = 0;

    // ---- Partial uploads ----
    // How many bytes of that upload are held: 0 when none.
    virtual std::optional<qint64> held(const UploadKey& key) = 0;
    // Adds `bytes` (at most kMaxChunk) at `offset`, which must be what held() says; a
    // partial is begun at offset 0. It counts as touched `now`, so an empty chunk at the
    // held offset only keeps it. False when it failed, the offset is not the held one, or
    // the bytes would pass key.size.
    virtual bool append(const UploadKey& key, qint64 offset, const QByteArray& bytes,
                        const QDateTime& now) = 0;
    // Up to `max` (at most kMaxChunk) bytes of the partial from `offset`: how a resumed
    // upload's hash is brought up to date.
    virtual std::optional<QByteArray> read_partial(const UploadKey& key, qint64 offset,
                                                   qsizetype max) = 0;
    // A whole, checked partial becomes the content of key.sha256 (or is dropped when that
    // content is kept already). `now`: when the content counts as stored. False when it
    // failed or there is no such partial, or it does not hold key.size bytes.
    virtual bool commit(const UploadKey& key, const QDateTime& now) = 0;
    // Forgets a partial (a cancel, a failed check). True when it is gone.
    virtual bool drop_partial(const UploadKey& key) = 0;

    // ---- Usage ----
    // Bytes charged to a sender: the sizes of their entries (each counts, shared content or
    // not) and the announced sizes of their partials. Names match regardless of case.
    virtual std::optional<qint64> usage(const QString& sender) = 0;
    // Bytes kept in all: every content once, and the announced sizes of all partials.
    virtual std::optional<qint64> total() = 0;

    // ---- One-time tokens ----
    // Keeps a ticket until it is taken or expires. False when it failed.
    virtual bool put_ticket(const FileTicket& ticket) = 0;
    // The ticket of that token, at most once: it is gone from then on. Nothing when the
    // store failed; an empty inner value for an unknown, used or expired (at `now`) one.
    virtual std::optional<std::optional<FileTicket>> take_ticket(const QString& token,
                                                                 const QDateTime& now) = 0;

    // ---- Pruning ----
    // Up to `limit` items of what nobody can reach any more: tickets expired at `now`,
    // partials untouched since kPartialKeep before `now`, content that no entry names and
    // stored before kPartialKeep before `now` (a preview waits that long for its file). The
    // number removed. Entries whose line is gone are the caller's to drop (FilePruner).
    virtual std::optional<int> sweep(const QDateTime& now, int limit) = 0;
};

} // namespace nuvra::server
