#pragma once

#include "connection/protocol.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace nuvra::connection {

class TcpClient;

// The files of one chat session: each upload and download travels on a connection of its
// own to the chat's address (TLS and all), so no transfer holds back a chat line. Offers,
// fetches and their tickets go over the chat connection. A transfer cut by a drop goes on
// by itself after the next login, from where it stopped when the server still holds its
// bytes, else from the start. UI thread only; progress is reported there.
//
// Made for a client that is logged in already; a later connect waits for its login answer.
// Uploads go one at a time, in the order given; downloads and previews run beside them,
// kMaxFetches at once.
class FileTransfers : public QObject {
    Q_OBJECT

public:
    using Id = int; // from 1 on, never reused in one run

    static constexpr int kMaxFetches = 4;

    struct Timing {
        // Progress is told at most once per this, per transfer.
        std::chrono::milliseconds progress = std::chrono::milliseconds(50);
        // A transfer connection this quiet counts as cut (an upload's last answer included,
        // which waits for the server's check and commit).
        std::chrono::milliseconds idle = std::chrono::seconds(30);
        // After a cut while the chat stays up: a try that moved bytes is followed by
        // another at once; tries in a row that moved none wait these in turn, and past
        // the last the transfer waits for the next login.
        std::vector<std::chrono::milliseconds> retry{
            std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5)};
    };

    explicit FileTransfers(TcpClient& client, QObject* parent = nullptr);
    FileTransfers(TcpClient& client, Timing timing, QObject* parent = nullptr);
    ~FileTransfers() override;

    // The largest file the server takes, from its latest successful login answer (the
    // first login's is handed over with set_max_file_bytes, later ones are read here);
    // absent: this server takes no files, and nothing of this class is ever sent to it.
    std::optional<qint64> max_file_bytes() const;
    void set_max_file_bytes(std::optional<qint64> bytes);

    struct Upload {
        QString path; // a file on disk; or, when empty, `bytes` (a pasted picture)
        QByteArray bytes;
        QString name; // as offered to the server
        QString mime;
        QString to; // a private file's recipient; empty: to everyone
        std::optional<protocol::PictureOffer> picture;
    };
    // Queued behind earlier uploads; progress, then finished. A file past max_file_bytes
    // finishes at once with the refusal the server would give.
    Id upload(Upload upload);
    // The file into save_path (written as save_path + ".part", renamed when whole and its
    // SHA-256 matches the line's); a save_path that exists is the caller's choice to replace.
    Id download(const protocol::FileMember& file, const QString& save_path);
    // A preview's bytes, in memory: at most kMaxPreviewBytes are taken.
    Id fetch_preview(const protocol::FileMember& file);
    // An upload cancelled leaves nothing on the server and nothing shown to others; a
    // download's partial file is removed. finished(id, false, "已取消") follows.
    void cancel(Id id);

signals:
    void max_file_bytes_changed(std::optional<qint64> bytes);
    // An upload's ticket came: the id of the file its line will carry.
    void upload_started(nuvra::connection::FileTransfers::Id id, const QString& file_id);
    void progress(nuvra::connection::FileTransfers::Id id, qint64 done, qint64 total);
    // `message`: on failure, the Chinese text to show (the server's refusal, or why).
    void finished(nuvra::connection::FileTransfers::Id id, bool ok, const QString& message);
    void preview_fetched(const QString& file_id, const QByteArray& bytes);

private:
    // On the UI thread, once the worker of that transfer and run has its outcome.
    Q_INVOKABLE void _job_ended(int id, quint64 run);
    std::optional<QString> _refusal(qint64 size) const;
    void _finish_soon(Id id, const QString& message);
    void _finish(Id id, bool ok, const QString& message);
    void _fail_waiting(const QString& message);
    void _logged_in(std::optional<qint64> max_file_bytes);
    void _chat_ended();
    void _pump();
    void _go(Id id);
    void _start_job(Id id, int step, const QString& token);
    void _ticket(const protocol::FileTicket& ticket);
    void _refused(const protocol::FileRefused& refused);
    void _tell_progress();

    struct State;
    std::unique_ptr<State> _state;
};

} // namespace nuvra::connection
