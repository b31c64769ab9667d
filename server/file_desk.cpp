/*
 * Serves the file-transfer connections, one Transfer per socket, each owned by the desk's map
 * under its own address. A transfer redeems its token from the store. A download is then read from
 * the store a slice at a time as the socket drains. An upload first re-hashes any bytes held from
 * an earlier attempt, answers with the offset to resume from, and appends and hashes incoming
 * slices up to the announced size, then checks the SHA-256, commits and tells the Room. Each
 * transfer ends through _end (close after the last answer) or _cut (abort); both lead to _ended,
 * which erases it a turn later.
 */
#include "server/file_desk.h"

#include "connection/wire.h"
#include "server/log.h"
#include "server/room.h"

#include <QSslSocket>
#include <QTimer>
#include <gnutls/crypto.h>

namespace nuvra::server {
namespace {

namespace protocol = connection::protocol;

// The texts a failed transfer sends its peer in transfer_failed and writes to the log, one for
// each way a transfer can end without success.
const QString kBadToken = QStringLiteral("传输凭证无效或已过期");
const QString kTooMany = QStringLiteral("上传的数据超过了文件的大小，未发送");
const QString kMismatch = QStringLiteral("文件校验失败（SHA-256 不符），未发送");
const QString kNotStored = QStringLiteral("服务器无法保存文件，请稍后再试");
const QString kCancelled = QStringLiteral("上传已取消");
const QString kBadOffset = QStringLiteral("下载的起始位置无效");
const QString kUnreadable = QStringLiteral("文件暂时无法读取，请稍后再试");

// SHA-256 a chunk at a time. GnuTLS's, which uses the processor's SHA instructions where
// there are any: several times the speed of Qt's own, which would otherwise take most of
// an upload's time on the event loop.
class Sha256 {
public:
    // When the GnuTLS context cannot be made, _hash stays null: add() then does nothing and hex()
    // returns empty.
    Sha256() {
        if (gnutls_hash_init(&_hash, GNUTLS_DIG_SHA256) != 0)
            _hash = nullptr;
    }
    ~Sha256() {
        if (_hash)
            gnutls_hash_deinit(_hash, nullptr);
    }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(const QByteArray& bytes) {
        // A failed update frees the context at once, so hex() reports empty instead of a digest of
        // only part of the input.
        if (_hash && gnutls_hash(_hash, bytes.constData(), std::size_t(bytes.size())) != 0) {
            gnutls_hash_deinit(_hash, nullptr);
            _hash = nullptr;
        }
    }
    // Lowercase hex; empty when hashing failed, which then matches no announced hash.
    QString hex() {
        if (!_hash)
            return {};
        // SHA-256 gives 32 bytes, which toHex turns into 64 lowercase hex digits.
        QByteArray out(32, Qt::Uninitialized);
        gnutls_hash_output(_hash, out.data());
        return QString::fromLatin1(out.toHex());
    }

private:
    gnutls_hash_hd_t _hash = nullptr;
};

// Counts what is still queued on the socket, for TLS both the plain bytes and the encrypted bytes
// not yet sent; _pump stops filling once this reaches kWriteBound.
qint64 pending(const QTcpSocket& socket) {
    const auto* tls = qobject_cast<const QSslSocket*>(&socket);
    return socket.bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

} // namespace

class FileDesk::Transfer {
public:
    Transfer(FileDesk& desk, std::unique_ptr<QTcpSocket> socket, QString where,
             std::function<void()> ended)
        : _desk(desk)
        , _socket(std::move(socket))
        , _where(std::move(where))
        , _ended(std::move(ended)) {
        // The socket buffers at most one slice unread, so bytes a peer sends before its answer, or
        // faster than they are stored, are held back by TCP and not in memory.
        _socket->setReadBufferSize(kSlice);
        _idle.setSingleShot(true);
        _idle.setInterval(desk._idle);
        _close.setSingleShot(true);
        _close.setInterval(kCloseTimeout);
        QTcpSocket* s = _socket.get();
        QObject::connect(s, &QTcpSocket::readyRead, s, [this] { _read(); });
        // Both disconnection and the timers only ask the desk to erase the transfer later; nothing
        // here destroys it directly.
        QObject::connect(s, &QTcpSocket::disconnected, s, [this] { _desk._ended(this); });
        QObject::connect(s, &QTcpSocket::bytesWritten, s, [this] { _written(); });
        if (auto* tls = qobject_cast<QSslSocket*>(s)) {
            QObject::connect(tls, &QSslSocket::encryptedBytesWritten, s, [this] { _written(); });
            // A TLS peer's close_notify, as the chat connection takes it.
            QObject::connect(tls, &QSslSocket::errorOccurred, s,
                             [this](QAbstractSocket::SocketError error) {
                                 if (error == QAbstractSocket::RemoteHostClosedError)
                                     _cut();
                             });
        }
        // Restarted on every read and every write, so it fires only after kIdleTimeout (or the
        // desk's setting) with no traffic either way.
        QObject::connect(&_idle, &QTimer::timeout, s, [this] {
            if (connection_log().allow())
                qCInfo(lc_server).noquote() << _where << "transfer cut: idle";
            _cut();
        });
        QObject::connect(&_close, &QTimer::timeout, s, [this] { _cut(); });
    }

    // Signals are cut first so that abort() cannot emit disconnected back into a transfer being
    // destroyed; `ended` then runs once, after the socket is aborted.
    ~Transfer() {
        _socket->disconnect();
        _idle.disconnect();
        _close.disconnect();
        _socket->abort();
        if (_ended)
            _ended();
    }

    void start(const protocol::TransferRequest& request, const QByteArray& rest) {
        _idle.start();
        _early = rest;
        // An empty token skips the store and counts as a ticket not found; an outer nullopt from
        // take_ticket means the store itself failed.
        const auto taken =
            request.token.isEmpty()
                ? std::optional<std::optional<FileTicket>>(std::optional<FileTicket>())
                : _desk._store.take_ticket(request.token, _desk._clock());
        if (!taken)
            return _fail(kUnreadable);
        if (!*taken)
            return _fail(kBadToken);
        _ticket = std::move(**taken);
        _size = _ticket.entry.size;
        if (_ticket.kind == FileTicket::Kind::Download) {
            // The offset may equal the size: with 1000 bytes and offset 1000 the answer is
            // transfer_ready(1000, 1000), _pump writes nothing and the transfer ends.
            _offset = request.offset.value_or(0);
            if (_offset > _size)
                return _fail(kBadOffset);
            _state = State::Sending;
            _answer(protocol::transfer_ready(_offset, _size));
            return _pump();
        }
        _upload = true;
        _key = {_ticket.entry.sender, _ticket.entry.sha256, _size};
        // The bytes already in this key's partial from an earlier attempt, 0 when there are none.
        const auto held = _desk._store.held(_key);
        if (!held)
            return _fail(kNotStored);
        _held = *held;
        // While hashing, bytes from the socket wait there, since the digest must cover the held
        // bytes before the new ones.
        _state = State::Hashing;
        _hash_held();
    }

    void cancel_if(const UploadKey& key) {
        // Only an upload of the same sender, hash and size that is not already closing is stopped.
        if (_upload && _key == key && _state != State::Closing)
            _fail(kCancelled);
    }

    void cut() { _cut(); }

private:
    enum class State { Starting, Hashing, Receiving, Sending, Closing };

    void _answer(const connection::Message& message) {
        // Each answer is one message on a line of its own.
        _socket->write(connection::write(message) + '\n');
    }

    void _fail(const QString& text) {
        // Once closing, no second answer is written after the first.
        if (_state == State::Closing)
            return;
        if (connection_log().allow())
            qCInfo(lc_server).noquote() << _where << "transfer failed:" << text;
        _answer(protocol::transfer_failed(text));
        _end();
    }

    void _end() {
        // disconnectFromHost sends what is queued before closing; _close cuts the socket if the
        // peer has not taken it within kCloseTimeout.
        _state = State::Closing;
        _idle.stop();
        _close.start();
        _socket->disconnectFromHost();
    }

    // May run more than once for a transfer; erasing an address no longer in the map does nothing.
    void _cut() {
        _state = State::Closing;
        _idle.stop();
        _socket->abort();
        _desk._ended(this);
    }

    // A resumed upload's held bytes are hashed a chunk per turn before the rest may come.
    void _hash_held() {
        // A cancel or failure between turns changes the state, and the queued call then stops
        // here.
        if (_state != State::Hashing)
            return;
        if (_offset < _held) {
            // Each turn hashes at most kMaxChunk of the held bytes, and _offset ends at _held.
            const auto chunk = _desk._store.read_partial(
                _key, _offset, qsizetype(std::min<qint64>(FileStore::kMaxChunk, _held - _offset)));
            if (!chunk || chunk->isEmpty())
                return _fail(kNotStored);
            _hash.add(*chunk);
            _offset += chunk->size();
            // The next chunk comes on a later turn so other sockets are served in between; the
            // socket as context drops the call if it is gone.
            QTimer::singleShot(0, _socket.get(), [this] { _hash_held(); });
            return;
        }
        // What is held is kept from now while the bytes come; an empty file's partial is
        // begun here (any other's with its first bytes, so an upload cut before them
        // leaves nothing to count against its sender).
        if ((_offset > 0 || _size == 0) && !_desk._store.append(_key, _offset, {}, _desk._clock()))
            return _fail(kNotStored);
        _state = State::Receiving;
        _answer(protocol::transfer_ready(_offset, _size));
        // Bytes that came with the request line are taken first, before anything still waiting in
        // the socket, keeping their order.
        if (!_early.isEmpty())
            _take(std::exchange(_early, {}));
        // An empty file finishes here, with 0 of 0 bytes received.
        if (_state == State::Receiving && _offset == _size)
            return _finish();
        _read();
    }

    void _read() {
        if (_state == State::Closing) {
            // Bytes arriving while closing are discarded so readyRead is not left with them.
            _socket->skip(_socket->bytesAvailable());
            return;
        }
        if (_state != State::Receiving) {
            // Bytes before the answer wait in the socket, bounded by its read buffer.
            if (_state == State::Sending)
                _socket->skip(_socket->bytesAvailable());
            return;
        }
        // At most one slice per turn; when more is waiting another turn is queued.
        const QByteArray bytes = _socket->read(kSlice);
        if (bytes.isEmpty())
            return;
        _idle.start();
        _take(bytes);
        if (_state == State::Receiving && _offset == _size)
            return _finish();
        if (_state == State::Receiving && _socket->bytesAvailable() > 0)
            QTimer::singleShot(0, _socket.get(), [this] { _read(); });
    }

    void _take(const QByteArray& bytes) {
        // With size 1000 and offset 900, a 200-byte slice reaches 1100, so the partial is dropped
        // and the upload refused.
        if (_offset + bytes.size() > _size) {
            _desk._store.drop_partial(_key);
            return _fail(kTooMany);
        }
        // Pieces of at most kMaxChunk, the most one append takes; a piece is hashed and counted
        // only after the store accepted it at the current offset.
        for (qsizetype at = 0; at < bytes.size(); at += FileStore::kMaxChunk) {
            const QByteArray part = bytes.mid(at, FileStore::kMaxChunk);
            if (!_desk._store.append(_key, _offset, part, _desk._clock()))
                return _fail(kNotStored);
            _hash.add(part);
            _offset += part.size();
        }
    }

    void _finish() {
        // More than announced, come with the last bytes: refused as well.
        if (_socket->bytesAvailable() > 0) {
            _desk._store.drop_partial(_key);
            return _fail(kTooMany);
        }
        // A failed hash gives an empty string, which matches no announced hash.
        if (_hash.hex() != _key.sha256) {
            _desk._store.drop_partial(_key);
            return _fail(kMismatch);
        }
        if (!_desk._store.commit(_key, _desk._clock()))
            return _fail(kNotStored);
        // The content is already committed here; a refusal from the Room is answered like a store
        // failure.
        if (!_desk._room.file_arrived(_ticket))
            return _fail(kNotStored);
        _answer(protocol::transfer_done());
        _end();
    }

    // Reached from both bytesWritten and encryptedBytesWritten, so TLS progress also restarts the
    // idle timer and refills a download.
    void _written() {
        if (_state == State::Closing)
            return;
        _idle.start();
        if (_state == State::Sending)
            _pump();
    }

    // Ahead of the peer by at most the write bound: a slow reader holds a few chunks here,
    // never the file.
    void _pump() {
        // With nothing pending, one 256 KiB slice leaves 256 KiB queued, a second makes 512 KiB,
        // which is not below kWriteBound, so the loop stops.
        while (_state == State::Sending && _offset < _size && pending(*_socket) < kWriteBound) {
            const auto chunk =
                _desk._store.read_content(_ticket.entry.sha256, _offset,
                                          qsizetype(std::min<qint64>(kSlice, _size - _offset)));
            // An unreadable or short content after transfer_ready was sent cannot be answered in
            // the stream, so the socket is cut.
            if (!chunk || chunk->isEmpty()) {
                qCWarning(lc_server).noquote()
                    << _where << "transfer cut: cannot read the file" << _ticket.entry.id;
                return _cut();
            }
            _socket->write(*chunk);
            _offset += chunk->size();
        }
        // Every byte is queued; _end lets them drain before the close.
        if (_state == State::Sending && _offset == _size)
            _end();
    }

    FileDesk& _desk;
    std::unique_ptr<QTcpSocket> _socket;
    QString _where;
    std::function<void()> _ended;
    State _state = State::Starting;
    FileTicket _ticket;
    bool _upload = false;
    UploadKey _key;
    qint64 _held = 0;
    // For a download, the next byte to send; for an upload, the bytes stored and hashed so far.
    qint64 _offset = 0;
    qint64 _size = 0;
    // Bytes that followed the request line, kept until the upload is ready to receive.
    QByteArray _early;
    Sha256 _hash;
    QTimer _idle;
    QTimer _close;
};

FileDesk::FileDesk(FileStore& store, Room& room, QObject* parent)
    : QObject(parent)
    , _store(store)
    , _room(room) {
    // A cancel from the Room is offered to every live transfer; each checks its own key.
    connect(&room, &Room::upload_cancelled, this, [this](const UploadKey& key) {
        for (auto& [raw, transfer] : _transfers)
            transfer->cancel_if(key);
    });
}

FileDesk::~FileDesk() {
    close();
}

void FileDesk::take(std::unique_ptr<QTcpSocket> socket, const protocol::TransferRequest& request,
                    const QByteArray& rest, const QString& where, std::function<void()> ended) {
    auto transfer = std::make_unique<Transfer>(*this, std::move(socket), where, std::move(ended));
    Transfer* raw = transfer.get();
    // The map owns the transfer before start() runs, so a transfer that ends during start is still
    // erased through _ended.
    _transfers.emplace(raw, std::move(transfer));
    raw->start(request, rest);
}

// Called from the socket's own signals: the transfer goes a turn later.
void FileDesk::_ended(Transfer* t) {
    // Queued because erasing destroys the socket, which must not happen inside one of its own
    // signal handlers.
    QMetaObject::invokeMethod(
        this, [this, t] { _transfers.erase(t); }, Qt::QueuedConnection);
}

void FileDesk::close() {
    // Destroying each transfer aborts its socket and runs its `ended`; erasures still queued then
    // find nothing.
    _transfers.clear();
}

} // namespace nuvra::server
