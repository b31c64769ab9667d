/*
 * Runs file uploads, downloads and preview fetches for the chat client. Each transfer asks on the
 * chat connection with an offer or a fetch under a fresh ref, waits for a ticket, then hands its
 * token to a worker thread that moves the bytes on a connection of its own. An upload is first
 * hashed on a worker as well. Each worker shares one Job with the UI thread and reports back
 * through a queued _job_ended call, which finishes the transfer, pauses it for a retry or starts
 * its next step. _pump decides what may start after every change, and a timer reports progress
 * while bytes move.
 */
#include "connection/file_transfers.h"

#include "connection/sha256.h"
#include "connection/socket.h"
#include "connection/stream_decoder.h"
#include "connection/tcp_client.h"
#include "connection/tls.h"
#include "connection/wire.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

namespace nuvra::connection {

namespace {

// Files are read, hashed, written and sent in pieces of this size, and each piece updates the
// progress count.
constexpr qsizetype kChunk = 256 * 1024;
// The server's answer on a transfer connection is a short object: more is no answer.
constexpr qsizetype kMaxAnswer = 64 * 1024;

const QString kCancelled = QStringLiteral("已取消");
const QString kNoFiles = QStringLiteral("服务器不接收文件");
const QString kMismatch = QStringLiteral("文件校验失败：收到的内容与消息中的不符");
const QString kBadAnswer = QStringLiteral("文件传输失败：服务器的回答无法识别");
const QString kChanged = QStringLiteral("文件在发送时被改动，请重新发送");
const QString kCannotRead = QStringLiteral("无法读取文件：%1");
const QString kCannotWrite = QStringLiteral("无法保存文件：%1");

enum class Kind { Upload, Download, Preview };
enum class Step { Hash, Move };
// None stays only if a worker ended without calling end(). Cut means the connection broke and the
// transfer can resume; Stopped means halt() was called.
enum class Outcome { None, Done, Failed, Cut, Stopped };

// One run of a worker thread. The UI thread fills in the inputs before the thread starts
// and reads the outcome once the thread has said it is done; both ends of the outcome hold
// the mutex, since that word comes through Qt's queue, which ThreadSanitizer cannot follow.
struct Job {
    Kind kind = Kind::Upload;
    Step step = Step::Hash;
    QString host;
    int port = 0;
    std::optional<TlsTrust> tls;
    std::chrono::milliseconds connect_timeout{};
    std::chrono::milliseconds idle{};
    QString token;
    qint64 size = 0; // the whole file's, as offered or as the line says
    QString path;    // an upload's file, or empty for `bytes`
    QByteArray bytes;
    QString save_path;
    QString sha256; // a download's, to check against

    std::atomic<qint64> done{0}; // bytes of the file on the other side, or hashed
    // Set by halt() and checked between pieces by every worker loop. Once it is set, end() records
    // Stopped whatever the worker reached.
    std::atomic<bool> stop{false};

    std::mutex mutex;
    Socket* sock = nullptr;          // guarded by mutex: the one to shut down to wake the thread
    Outcome outcome = Outcome::None; // guarded by mutex, like the results below
    QString message;
    qint64 hashed_size = 0;
    QString hashed_sha;
    QByteArray preview;
    qint64 started_at = 0; // where the bytes of this run began

    // stop is set before the mutex is taken. A Link::open() that locks afterwards sees it and
    // gives up, and a socket published earlier is shut down here, which ends a blocking read or
    // write at once.
    void halt() {
        stop = true;
        std::lock_guard lock(mutex);
        if (sock)
            sock->shutdown();
    }

    // Once halted, every outcome is recorded as Stopped, so a run that was cancelled never reports
    // success or failure.
    void end(Outcome o, const QString& text = QString()) {
        std::lock_guard lock(mutex);
        outcome = stop ? Outcome::Stopped : o;
        message = text;
    }
};

// The socket of one run, known to the job while it is open so that halt() can wake it.
class Link {
public:
    explicit Link(Job& job)
        : _job(job) {}
    ~Link() { drop(); }

    // The connect itself cannot be woken by halt(). Only after it, under the mutex, is stop
    // checked and the socket published, so either halt() finds the socket or open() finds stop.
    std::optional<QString> open() {
        if (auto error = _sock.connect(_job.host, _job.port, _job.connect_timeout,
                                       _job.tls ? &*_job.tls : nullptr))
            return error;
        std::lock_guard lock(_job.mutex);
        if (_job.stop)
            return kCancelled;
        _job.sock = &_sock;
        return std::nullopt;
    }

    // The socket is unpublished under the mutex before it is closed, so halt() cannot shut down a
    // socket this run is closing. The destructor calls this again.
    void drop() {
        {
            std::lock_guard lock(_job.mutex);
            if (_job.sock == &_sock)
                _job.sock = nullptr;
        }
        _sock.close();
    }

    // Each write and each read is bounded by the idle time on its own, so a long transfer times
    // out only when bytes stop moving.
    std::optional<QString> write(QByteArrayView bytes) {
        return _sock.write_all(bytes, Clock::now() + _job.idle);
    }

    Socket::ReadResult read(char* data, qsizetype size) {
        return _sock.read(data, size, _job.idle);
    }

    // The server's one answer, and in `rest` whatever came after its "\n". A cut is
    // told by its description.
    std::variant<protocol::TransferAnswer, QString> answer(QByteArray& rest) {
        QByteArray got;
        char data[4096];
        for (;;) {
            // The answer is one line of JSON and is parsed only once its newline has arrived.
            const qsizetype end = got.indexOf('\n');
            if (end >= 0) {
                QJsonValue value;
                QString error;
                protocol::TransferAnswer a;
                // A line that is not a JSON object leaves `a` default-constructed; callers judge
                // it by its kind like any other answer.
                if (parse_one(QByteArrayView(got).first(end), &value, &error) && value.isObject())
                    a = protocol::parse_transfer_answer(value.toObject());
                // On a download, bytes past the newline are already file data. They are handed
                // back in `rest` instead of being lost.
                rest = got.mid(end + 1);
                return a;
            }
            // More than kMaxAnswer bytes without a newline gets the same default answer as an
            // unreadable line, rather than an error description.
            if (got.size() > kMaxAnswer)
                return protocol::TransferAnswer{};
            const auto r = read(data, sizeof data);
            if (r.status != Socket::ReadStatus::Data)
                return r.error;
            got.append(data, r.size);
        }
    }

private:
    Job& _job;
    Socket _sock;
};

// Reads the upload once, from memory or the file, for its size and SHA-256, with `done` counting
// bytes hashed. The size found here, not the one the file had when queued, is what gets offered.
void hash_job(Job& job) {
    Sha256 hash;
    qint64 size = 0;
    if (job.path.isEmpty()) {
        for (qsizetype at = 0; at < job.bytes.size() && !job.stop; at += kChunk) {
            const auto piece = QByteArrayView(job.bytes).sliced(
                at, std::min<qsizetype>(kChunk, job.bytes.size() - at));
            hash.add(piece);
            size += piece.size();
            job.done = size;
        }
    } else {
        QFile file(job.path);
        if (!file.open(QIODevice::ReadOnly))
            return job.end(Outcome::Failed, kCannotRead.arg(file.errorString()));
        QByteArray buffer(kChunk, Qt::Uninitialized);
        // A stop ends the loop early. The partial result is still stored, but end() records the
        // outcome as Stopped.
        while (!job.stop) {
            const qint64 n = file.read(buffer.data(), buffer.size());
            if (n < 0)
                return job.end(Outcome::Failed, kCannotRead.arg(file.errorString()));
            if (n == 0)
                break;
            hash.add(QByteArrayView(buffer).first(n));
            size += n;
            job.done = size;
        }
    }
    {
        std::lock_guard lock(job.mutex);
        job.hashed_size = size;
        job.hashed_sha = hash.hex();
    }
    job.end(Outcome::Done);
}

// Sends the ticket's token and expects a Ready answer naming the same size and an offset to resume
// from. It then sends from that offset to the end and waits for a closing Done or Failed answer.
void upload_job(Job& job) {
    Link link(job);
    if (auto error = link.open())
        return job.end(Outcome::Cut, *error);
    if (auto error = link.write(write(protocol::transfer(job.token))))
        return job.end(Outcome::Cut, *error);
    QByteArray rest;
    auto answer = link.answer(rest);
    if (auto* cut = std::get_if<QString>(&answer))
        return job.end(Outcome::Cut, *cut);
    const auto ready = std::get<protocol::TransferAnswer>(answer);
    if (ready.kind == protocol::TransferAnswer::Kind::Failed)
        return job.end(Outcome::Failed, ready.message);
    // The size must equal the one hashed and offered; any other Ready is refused as unrecognised.
    if (ready.kind != protocol::TransferAnswer::Kind::Ready || ready.size != job.size)
        return job.end(Outcome::Failed, kBadAnswer);
    {
        std::lock_guard lock(job.mutex);
        job.started_at = ready.offset;
    }
    // Progress starts at the offset, so bytes the server already holds count as done and a resumed
    // upload does not start again from zero.
    job.done = ready.offset;

    QFile file(job.path);
    // The seek skips what the server already holds. A failed open or seek is a failure, not a cut.
    if (!job.path.isEmpty() && (!file.open(QIODevice::ReadOnly) || !file.seek(ready.offset)))
        return job.end(Outcome::Failed, kCannotRead.arg(file.errorString()));
    if (job.path.isEmpty() && job.bytes.size() != job.size)
        return job.end(Outcome::Failed, kChanged);
    QByteArray buffer(kChunk, Qt::Uninitialized);
    for (qint64 at = ready.offset; at < job.size;) {
        if (job.stop)
            return job.end(Outcome::Stopped);
        const qint64 want = std::min<qint64>(kChunk, job.size - at);
        QByteArrayView piece;
        if (job.path.isEmpty()) {
            piece = QByteArrayView(job.bytes).sliced(at, want);
        } else {
            const qint64 n = file.read(buffer.data(), want);
            if (n < 0)
                return job.end(Outcome::Failed, kCannotRead.arg(file.errorString()));
            // A short read means the file shrank after hashing, so its bytes no longer match the
            // offered SHA-256 and the user must send again.
            if (n < want)
                return job.end(Outcome::Failed, kChanged);
            piece = QByteArrayView(buffer).first(n);
        }
        // A broken write is a cut, not a failure: the transfer pauses, and a later run resumes
        // from whatever offset the server then reports.
        if (auto error = link.write(piece))
            return job.end(Outcome::Cut, *error);
        at += want;
        job.done = at;
    }
    answer = link.answer(rest);
    if (auto* cut = std::get_if<QString>(&answer))
        return job.end(Outcome::Cut, *cut);
    const auto last = std::get<protocol::TransferAnswer>(answer);
    if (last.kind == protocol::TransferAnswer::Kind::Done)
        return job.end(Outcome::Done);
    if (last.kind == protocol::TransferAnswer::Kind::Failed)
        return job.end(Outcome::Failed, last.message);
    job.end(Outcome::Failed, kBadAnswer);
}

// A download into save_path + ".part", or a preview into memory. Never more than the
// announced size is read, whatever the server sends.
void fetch_job(Job& job) {
    const bool to_disk = job.kind == Kind::Download;
    QFile part(job.save_path + QStringLiteral(".part"));
    qint64 have = 0;
    if (to_disk) {
        if (!part.open(QIODevice::ReadWrite))
            return job.end(Outcome::Failed, kCannotWrite.arg(part.errorString()));
        // The .part file's current length is the resume point. A part longer than the whole file
        // is emptied, so the request starts from 0.
        have = part.size();
        if (have > job.size && part.resize(0))
            have = 0;
    }
    // A failure is the end of this download: nothing half-made stays behind.
    const auto fail = [&](const QString& text) {
        if (to_disk)
            part.remove();
        job.end(Outcome::Failed, text);
    };

    Link link(job);
    if (auto error = link.open())
        return job.end(Outcome::Cut, *error);
    const auto request =
        to_disk ? protocol::transfer(job.token, have) : protocol::transfer(job.token);
    if (auto error = link.write(write(request)))
        return job.end(Outcome::Cut, *error);
    QByteArray rest;
    auto answer = link.answer(rest);
    if (auto* cut = std::get_if<QString>(&answer))
        return job.end(Outcome::Cut, *cut);
    const auto ready = std::get<protocol::TransferAnswer>(answer);
    if (ready.kind == protocol::TransferAnswer::Kind::Failed)
        return fail(ready.message);
    // The server may start earlier than asked but never later than the part's end, which would
    // leave a gap.
    if (ready.kind != protocol::TransferAnswer::Kind::Ready || ready.size != job.size ||
        ready.offset > have)
        return fail(kBadAnswer);
    {
        std::lock_guard lock(job.mutex);
        job.started_at = ready.offset;
    }

    Sha256 hash;
    QByteArray memory;
    if (to_disk) {
        // The server starts where it says; what the part holds before that is hashed again.
        if (ready.offset < have && !part.resize(ready.offset))
            return fail(kCannotWrite.arg(part.errorString()));
        if (!part.seek(0))
            return fail(kCannotRead.arg(part.errorString()));
        QByteArray buffer(kChunk, Qt::Uninitialized);
        for (qint64 at = 0; at < ready.offset;) {
            if (job.stop)
                return job.end(Outcome::Stopped);
            const qint64 n = part.read(buffer.data(), std::min<qint64>(kChunk, ready.offset - at));
            // Running out of bytes before the offset is treated like a read error.
            if (n <= 0)
                return fail(kCannotRead.arg(part.errorString()));
            hash.add(QByteArrayView(buffer).first(n));
            at += n;
        }
    }
    job.done = ready.offset;

    qint64 at = ready.offset;
    // Each piece is clipped to the bytes still due, so nothing past job.size is stored. For
    // example, with size 10 and 8 bytes in hand, a 5-byte piece keeps only 2.
    const auto take = [&](QByteArrayView bytes) {
        bytes = bytes.first(std::min<qint64>(bytes.size(), job.size - at));
        hash.add(bytes);
        if (to_disk) {
            if (part.write(bytes.data(), bytes.size()) != bytes.size())
                return false;
        } else {
            memory.append(bytes);
        }
        at += bytes.size();
        job.done = at;
        return true;
    };
    // Bytes that arrived together with the answer line are file data and come first.
    if (!take(rest))
        return fail(kCannotWrite.arg(part.errorString()));
    QByteArray buffer(kChunk, Qt::Uninitialized);
    while (at < job.size) {
        if (job.stop)
            return job.end(Outcome::Stopped);
        const auto r = link.read(buffer.data(), std::min<qint64>(kChunk, job.size - at));
        // On a cut, the bytes written so far are flushed so the next run's part.size() counts
        // them.
        if (r.status != Socket::ReadStatus::Data) {
            if (to_disk)
                part.flush();
            return job.end(Outcome::Cut, r.error);
        }
        if (!take(QByteArrayView(buffer).first(r.size)))
            return fail(kCannotWrite.arg(part.errorString()));
    }
    link.drop(); // whatever the server sends past the size is never read

    // An empty sha256 skips the check. _start_job sets one only for downloads, so previews are
    // never checked here.
    if (!job.sha256.isEmpty() && hash.hex() != job.sha256)
        return fail(kMismatch);
    if (!to_disk) {
        {
            std::lock_guard lock(job.mutex);
            job.preview = memory;
        }
        return job.end(Outcome::Done);
    }
    if (!part.flush())
        return fail(kCannotWrite.arg(part.errorString()));
    part.close();
    // The finished file replaces any file already at save_path, and only after the hash has
    // matched.
    if (QFileInfo::exists(job.save_path))
        QFile::remove(job.save_path);
    if (!part.rename(job.save_path))
        return fail(kCannotWrite.arg(part.errorString()));
    job.end(Outcome::Done);
}

} // namespace

struct FileTransfers::State {
    enum class Phase {
        Queued,  // waiting for its turn, or for the server to take files
        Hashing, // an upload's worker reads it once for its size and SHA-256
        Asking,  // an offer or a fetch has gone; its ticket is awaited
        Moving,  // the bytes travel on a connection of their own
        Paused,  // cut; goes on after the next login (or the retry's wait)
        Over,    // finished; kept until its worker has ended
    };
    struct Transfer {
        Id id = 0;
        Kind kind = Kind::Upload;
        Upload upload;
        bool hashed = false;
        qint64 size = 0; // an upload's, once hashed; a download's from the line
        QString sha256;
        protocol::FileMember file;
        QString save_path;
        Phase phase = Phase::Queued;
        qint64 ref = 0;       // of the latest offer or fetch
        bool offered = false; // an upload the server has heard of
        QString file_id;      // told by upload_started
        bool hold = false;    // Paused and not to be taken up until the hold is lifted
        // Numbers each hold, so a retry timer from an earlier hold cannot lift a newer one.
        quint64 hold_id = 0;
        int cuts = 0; // in a row, without a byte of progress
        // Set by cancel() on a download so the .part file is deleted once no worker is using it.
        bool remove_part = false;
        // The current run's Job. The worker thread holds its own reference, and _job_ended takes
        // this one over after the join.
        std::shared_ptr<Job> job;
        std::thread thread;
        // Counts runs, so a _job_ended carrying an older run number is ignored.
        quint64 run = 0;
        qint64 told = -1; // the progress last told
    };

    State(TcpClient& c, Timing t)
        : client(c)
        , timing(std::move(t)) {}

    TcpClient& client;
    const Timing timing;
    // Empty means the server takes no files: nothing starts, and new transfers fail at once.
    std::optional<qint64> max_file_bytes;
    // Cleared by a connect or disconnect of the chat connection and set again only by a successful
    // login.
    bool online = true;
    Id next = 1;
    qint64 next_ref = 1;
    quint64 next_hold = 1;
    std::map<Id, std::unique_ptr<Transfer>> transfers; // in the order given
    QTimer tick;

    Transfer* find(Id id) {
        const auto it = transfers.find(id);
        return it == transfers.end() ? nullptr : it->second.get();
    }
};

FileTransfers::FileTransfers(TcpClient& client, QObject* parent)
    : FileTransfers(client, Timing{}, parent) {}

FileTransfers::FileTransfers(TcpClient& client, Timing timing, QObject* parent)
    : QObject(parent)
    , _state(std::make_unique<State>(client, std::move(timing))) {
    // Progress is sampled at this interval rather than sent from the worker for every piece.
    _state->tick.setInterval(_state->timing.progress);
    connect(&_state->tick, &QTimer::timeout, this, [this] { _tell_progress(); });
    connect(&client, &TcpClient::incoming_received, this,
            [this](const protocol::Incoming& incoming) {
                // Only a successful login, tickets and refusals matter here; a failed login and
                // all other messages are ignored.
                if (const auto* login = std::get_if<protocol::LoginResponse>(&incoming)) {
                    if (login->success)
                        _logged_in(login->max_file_bytes);
                } else if (const auto* ticket = std::get_if<protocol::FileTicket>(&incoming)) {
                    _ticket(*ticket);
                } else if (const auto* refused = std::get_if<protocol::FileRefused>(&incoming)) {
                    _refused(*refused);
                }
            });
    // A new connection, or the end of one: no ticket asked for before it comes any more.
    connect(&client, &TcpClient::connected, this, [this] { _chat_ended(); });
    connect(&client, &TcpClient::disconnected, this, [this] { _chat_ended(); });
}

FileTransfers::~FileTransfers() {
    // Every worker wakes at once from the shutdown of its socket (a connect under way
    // finishes within its own timeout first); after the joins none can post to this object.
    for (auto& [id, t] : _state->transfers) {
        if (t->job)
            t->job->halt();
    }
    for (auto& [id, t] : _state->transfers) {
        if (t->thread.joinable())
            t->thread.join();
    }
}

std::optional<qint64> FileTransfers::max_file_bytes() const {
    return _state->max_file_bytes;
}

// Emits and acts only on a change. A change to "no files" fails every transfer still queued,
// asking or paused, while hashing and moving ones run to their own end.
void FileTransfers::set_max_file_bytes(std::optional<qint64> bytes) {
    if (bytes == _state->max_file_bytes)
        return;
    _state->max_file_bytes = bytes;
    emit max_file_bytes_changed(bytes);
    if (!bytes)
        _fail_waiting(kNoFiles);
    _pump();
}

FileTransfers::Id FileTransfers::upload(Upload upload) {
    auto t = std::make_unique<State::Transfer>();
    const Id id = t->id = _state->next++;
    t->kind = Kind::Upload;
    // This size comes from the file system and serves only for an early refusal. The real size
    // comes from hashing and is checked again in _job_ended.
    const qint64 size = upload.path.isEmpty() ? upload.bytes.size() : QFileInfo(upload.path).size();
    t->upload = std::move(upload);
    _state->transfers.emplace(id, std::move(t));
    if (const auto refusal = _refusal(size))
        _finish_soon(id, *refusal);
    else
        _pump();
    return id;
}

FileTransfers::Id FileTransfers::download(const protocol::FileMember& file,
                                          const QString& save_path) {
    auto t = std::make_unique<State::Transfer>();
    const Id id = t->id = _state->next++;
    t->kind = Kind::Download;
    t->file = file;
    t->size = file.size;
    t->save_path = save_path;
    _state->transfers.emplace(id, std::move(t));
    if (!_state->max_file_bytes)
        _finish_soon(id, kNoFiles);
    else
        _pump();
    return id;
}

FileTransfers::Id FileTransfers::fetch_preview(const protocol::FileMember& file) {
    auto t = std::make_unique<State::Transfer>();
    const Id id = t->id = _state->next++;
    t->kind = Kind::Preview;
    t->file = file;
    _state->transfers.emplace(id, std::move(t));
    if (!_state->max_file_bytes)
        _finish_soon(id, kNoFiles);
    else if (file.preview.isEmpty())
        _finish_soon(id, kBadAnswer);
    else
        _pump();
    return id;
}

void FileTransfers::cancel(Id id) {
    State::Transfer* t = _state->find(id);
    if (!t || t->phase == State::Phase::Over)
        return;
    // Only an upload the server has heard of is withdrawn, and only while a connection that takes
    // files can carry the message.
    if (t->kind == Kind::Upload && t->offered && _state->online && _state->max_file_bytes)
        _state->client.send(protocol::file_cancel(t->ref));
    t = _state->find(id); // a failed send is told at once, and its handlers run first
    if (!t || t->phase == State::Phase::Over)
        return;
    if (t->job)
        t->job->halt();
    // The .part file is removed at once when no worker runs, otherwise after that worker ends.
    if (t->kind == Kind::Download)
        t->remove_part = true;
    _finish(id, false, kCancelled);
}

std::optional<QString> FileTransfers::_refusal(qint64 size) const {
    if (!_state->max_file_bytes)
        return kNoFiles;
    if (size > *_state->max_file_bytes)
        return protocol::file_too_large(*_state->max_file_bytes);
    return std::nullopt;
}

void FileTransfers::_finish_soon(Id id, const QString& message) {
    State::Transfer* t = _state->find(id);
    // Marked Over at once so _pump skips it and cancel() ignores it until it is erased.
    t->phase = State::Phase::Over;
    // After upload() has returned the id the caller waits for.
    QTimer::singleShot(0, this, [this, id, message] {
        if (_state->find(id)) {
            _state->transfers.erase(id);
            emit finished(id, false, message);
        }
    });
}

void FileTransfers::_finish(Id id, bool ok, const QString& message) {
    State::Transfer* t = _state->find(id);
    if (!t || t->phase == State::Phase::Over)
        return;
    t->phase = State::Phase::Over;
    // While its worker runs, the entry stays, marked Over, and _job_ended removes it, with the
    // .part file if asked, after the join. finished is emitted now either way.
    if (!t->thread.joinable()) {
        if (t->remove_part)
            QFile::remove(t->save_path + QStringLiteral(".part"));
        _state->transfers.erase(id);
    }
    emit finished(id, ok, message);
    // The slot this transfer held may let the next one start.
    _pump();
}

void FileTransfers::_fail_waiting(const QString& message) {
    // The ids are collected first because _finish erases entries from the map being walked.
    std::vector<Id> waiting;
    for (const auto& [id, t] : _state->transfers) {
        if (t->phase != State::Phase::Over && t->phase != State::Phase::Moving &&
            t->phase != State::Phase::Hashing)
            waiting.push_back(id);
    }
    for (const Id id : waiting)
        _finish(id, false, message);
}

void FileTransfers::_logged_in(std::optional<qint64> max_file_bytes) {
    _state->online = true;
    // Every hold and cut count is reset, so each paused transfer may try again on this login
    // without waiting out its retry delay.
    for (auto& [id, t] : _state->transfers) {
        t->hold = false;
        t->cuts = 0;
    }
    // set_max_file_bytes pumps only when the limit changed, so _pump is called again here
    // regardless.
    set_max_file_bytes(max_file_bytes);
    _pump();
}

void FileTransfers::_chat_ended() {
    _state->online = false;
    for (auto& [id, t] : _state->transfers) {
        // Moving transfers keep their own connections. A transfer still waiting for a ticket is
        // paused without a hold, so it asks again under a new ref after the next login.
        if (t->phase == State::Phase::Asking) {
            t->phase = State::Phase::Paused;
            t->hold = false;
        }
    }
}

// Starts whatever may start: the first upload (hashed first, then offered), and fetches
// up to kMaxFetches.
void FileTransfers::_pump() {
    if (!_state->max_file_bytes)
        return;
    const auto waits = [](const State::Transfer& t) {
        return (t.phase == State::Phase::Queued || t.phase == State::Phase::Paused) && !t.hold;
    };
    std::vector<Id> to_start;
    bool upload_seen = false;
    int fetches = 0;
    // Fetches already asking or moving are counted first, so the kMaxFetches limit includes them.
    for (const auto& [id, t] : _state->transfers) {
        if (t->kind != Kind::Upload &&
            (t->phase == State::Phase::Asking || t->phase == State::Phase::Moving))
            ++fetches;
    }
    for (const auto& [id, t] : _state->transfers) {
        if (t->phase == State::Phase::Over)
            continue;
        // Uploads go one at a time in the order given. Only the first one not yet Over is
        // considered, and those after it wait even while it hashes or moves.
        if (t->kind == Kind::Upload) {
            if (upload_seen)
                continue;
            upload_seen = true;
            // Hashing needs no connection, so an unhashed upload may start offline; offering it
            // waits until the client is online.
            if (waits(*t) && (!t->hashed || _state->online))
                to_start.push_back(id);
        } else if (waits(*t) && _state->online && fetches < kMaxFetches) {
            ++fetches;
            to_start.push_back(id);
        }
    }
    // Starting happens after the loops because _go sends on the client, and a failed send runs
    // handlers that change the map and the online flag.
    for (const Id id : to_start)
        _go(id);
}

void FileTransfers::_go(Id id) {
    State::Transfer* t = _state->find(id);
    if (!t)
        return;
    // An upload is hashed before it is offered, since the offer carries its size and SHA-256.
    if (t->kind == Kind::Upload && !t->hashed) {
        _start_job(id, int(Step::Hash), QString());
        t->phase = State::Phase::Hashing;
        return;
    }
    if (!_state->online) // an earlier send in this round has just failed
        return;
    // Each ask gets a fresh ref, so a ticket or refusal for an older ask matches no transfer in
    // Asking and is dropped.
    t->ref = _state->next_ref++;
    t->phase = State::Phase::Asking;
    if (t->kind == Kind::Upload) {
        protocol::FileOffer offer;
        offer.ref = t->ref;
        offer.name = t->upload.name;
        offer.size = t->size;
        offer.sha256 = t->sha256;
        offer.mime = t->upload.mime;
        offer.to = t->upload.to;
        offer.picture = t->upload.picture;
        t->offered = true;
        _state->client.send(protocol::file_offer(offer));
    } else {
        // A preview is fetched by its preview id, a download by the file's id.
        _state->client.send(
            protocol::file_fetch(t->ref, t->kind == Kind::Preview ? t->file.preview : t->file.id));
    }
}

void FileTransfers::_start_job(Id id, int step, const QString& token) {
    // Every input is copied into the Job before the thread starts. Afterwards the UI thread
    // touches the Job only through its atomics and under its mutex.
    State::Transfer& t = *_state->find(id);
    auto job = std::make_shared<Job>();
    job->kind = t.kind;
    job->step = Step(step);
    job->host = _state->client.host;
    job->port = _state->client.port;
    job->tls = _state->client.tls;
    job->connect_timeout = _state->client.timing.connect;
    job->idle = _state->timing.idle;
    job->token = token;
    job->size = t.size;
    job->path = t.upload.path;
    job->bytes = t.upload.bytes;
    job->save_path = t.save_path;
    job->sha256 = t.kind == Kind::Download ? t.file.sha256 : QString();
    t.job = job;
    const quint64 run = ++t.run;
    t.thread = std::thread([this, job, id, run] {
        if (job->step == Step::Hash)
            hash_job(*job);
        else if (job->kind == Kind::Upload)
            upload_job(*job);
        else
            fetch_job(*job);
        // By name: ThreadSanitizer cannot follow a functor handed over through Qt's queue.
        QMetaObject::invokeMethod(this, "_job_ended", Qt::QueuedConnection, Q_ARG(int, id),
                                  Q_ARG(quint64, run));
    });
    // The progress timer runs only for moving runs; _tell_progress stops it once none is left.
    if (Step(step) == Step::Move && !_state->tick.isActive())
        _state->tick.start();
}

void FileTransfers::_ticket(const protocol::FileTicket& ticket) {
    State::Transfer* t = nullptr;
    for (auto& [id, each] : _state->transfers) {
        if (each->phase == State::Phase::Asking && each->ref == ticket.ref)
            t = each.get();
    }
    if (!t)
        return;
    const Id id = t->id;
    // An upload's ticket must repeat the hashed size, and a download's the size on the line. A
    // preview learns its size from the ticket, which must not exceed kMaxPreviewBytes.
    if (t->kind == Kind::Upload     ? ticket.size != t->size
        : t->kind == Kind::Download ? ticket.size != t->file.size
                                    : ticket.size > protocol::kMaxPreviewBytes)
        return _finish(id, false, kBadAnswer);
    if (t->kind == Kind::Preview)
        t->size = ticket.size;
    t->phase = State::Phase::Moving;
    t->told = -1;
    _start_job(id, int(Step::Move), ticket.token);
    // upload_started is emitted only when the server's file id is new for this upload, so a
    // resumed upload is not announced twice.
    if (t->kind == Kind::Upload && t->file_id != ticket.file) {
        t->file_id = ticket.file;
        emit upload_started(id, ticket.file);
    }
}

void FileTransfers::_refused(const protocol::FileRefused& refused) {
    for (auto& [id, t] : _state->transfers) {
        // Only a transfer still asking under that ref is ended; a refusal for an old ref matches
        // nothing.
        if (t->phase == State::Phase::Asking && t->ref == refused.ref)
            return _finish(id, false, refused.message);
    }
}

void FileTransfers::_tell_progress() {
    bool moving = false;
    std::vector<std::pair<Id, qint64>> news;
    for (auto& [id, t] : _state->transfers) {
        if (t->phase != State::Phase::Moving || !t->job)
            continue;
        moving = true;
        const qint64 done = t->job->done;
        // Only changes are told. They are collected before any signal goes out, since a handler
        // may cancel and erase entries.
        if (done != t->told) {
            t->told = done;
            news.emplace_back(id, done);
        }
    }
    if (!moving)
        _state->tick.stop();
    for (const auto& [id, done] : news) {
        if (const State::Transfer* t = _state->find(id))
            emit progress(id, done, t->size);
    }
}

void FileTransfers::_job_ended(int id, quint64 run) {
    State::Transfer* t = _state->find(id);
    // A stale run, or one whose thread was already joined, is ignored.
    if (!t || t->run != run || !t->thread.joinable())
        return;
    t->thread.join();
    const std::shared_ptr<Job> job = std::move(t->job);
    Outcome outcome;
    QString message;
    qint64 started_at;
    {
        std::lock_guard lock(job->mutex);
        outcome = job->outcome;
        message = job->message;
        started_at = job->started_at;
    }
    // A cancelled transfer was already reported by _finish; only the cleanup it deferred is left.
    if (t->phase == State::Phase::Over) { // cancelled
        if (t->remove_part)
            QFile::remove(t->save_path + QStringLiteral(".part"));
        _state->transfers.erase(id);
        return;
    }
    // A finished hash fills in the real size and SHA-256 and puts the upload back in the queue,
    // where _pump offers it once it is online.
    if (job->step == Step::Hash) {
        if (outcome != Outcome::Done)
            return _finish(id, false, message);
        {
            std::lock_guard lock(job->mutex);
            t->size = job->hashed_size;
            t->sha256 = job->hashed_sha;
        }
        t->hashed = true;
        t->phase = State::Phase::Queued;
        // The limit is checked again against the hashed size, which can differ from the size the
        // file system gave when queued.
        if (const auto refusal = _refusal(t->size))
            return _finish(id, false, *refusal);
        return _pump();
    }
    // The last count is told before finished, so the final progress is seen. A handler may cancel,
    // which is why the transfer is looked up again.
    const qint64 done = job->done;
    if (done != t->told) {
        t->told = done;
        emit progress(id, done, t->size);
        t = _state->find(id);
        if (!t || t->phase != State::Phase::Moving)
            return;
    }
    switch (outcome) {
    case Outcome::Done:
        if (t->kind == Kind::Preview) {
            QByteArray bytes;
            {
                std::lock_guard lock(job->mutex);
                bytes = job->preview;
            }
            const QString preview_id = t->file.preview;
            emit preview_fetched(preview_id, bytes);
        }
        return _finish(id, true, QString());
    case Outcome::Failed:
    // A message-less failure, or a run that never called end(), is reported as an unrecognised
    // answer.
    case Outcome::None:
        return _finish(id, false, message.isEmpty() ? kBadAnswer : message);
    // A stopped run is left as it is; only cancel() and the destructor halt a worker.
    case Outcome::Stopped:
        return;
    case Outcome::Cut:
        break;
    }
    // Cut: the bytes stay where they got to, and the next try starts from there.
    t->cuts = done > started_at ? 0 : t->cuts + 1;
    t->phase = State::Phase::Paused;
    t->hold = true;
    const quint64 hold = t->hold_id = _state->next_hold++;
    const auto& retry = _state->timing.retry;
    if (_state->online && std::size_t(t->cuts) < retry.size() + 1 && !retry.empty()) {
        const auto wait = retry[std::min<std::size_t>(std::max(0, t->cuts - 1), retry.size() - 1)];
        // The timer lifts the hold only if the transfer is still paused under this same hold.
        QTimer::singleShot(t->cuts == 0 ? std::chrono::milliseconds(0) : wait, this,
                           [this, id, hold] {
                               State::Transfer* held = _state->find(id);
                               if (held && held->phase == State::Phase::Paused && held->hold &&
                                   held->hold_id == hold) {
                                   held->hold = false;
                                   _pump();
                               }
                           });
    }
    // Other transfers may start now, but this one is skipped while its hold lasts.
    _pump();
}

} // namespace nuvra::connection
