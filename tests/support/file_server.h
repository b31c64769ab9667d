#pragma once

// A small chat server that takes files, for the transfer tests and the bench: logs anyone
// in (saying max_file_bytes, or not at all), hands out tickets for offers and fetches, and
// speaks the transfer connection. Switches make it refuse, cut a transfer part way (and
// the chat with it), send more bytes than the size, or wrong bytes. Runs on the event loop
// of the thread that made it; plain TCP, or TLS with a configuration.

#include "connection/protocol.h"
#include "connection/sha256.h"
#include "connection/stream_decoder.h"
#include "connection/wire.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace nuvra::support {

class FileServer : public QObject {
public:
    struct Switches {
        std::optional<qint64> max_file_bytes = 64 * 1024 * 1024; // absent: a plain server
        QString refuse; // not empty: every offer is refused with it
        // Once: an upload's connection ends when the server holds this many bytes of it,
        // and a download's bytes stop at this offset.
        qint64 cut_upload_at = -1;
        qint64 cut_download_at = -1;
        bool drop_chat_on_cut = false; // the chat connections end with the cut
        // A download's bytes stop at this offset and its connection stays open.
        qint64 hold_download_at = -1;
        qint64 extra = 0;     // bytes written past a download's size
        bool corrupt = false; // a download's bytes with one of them changed
        // Uploads are hashed as they come and not kept (nor resumed), as a server that
        // writes them to disk would: a bench's server then costs what a real one does.
        bool keep_uploads = true;
    };
    Switches switches;

    explicit FileServer(std::optional<QSslConfiguration> tls = std::nullopt) {
        if (tls) {
            auto server = std::make_unique<QSslServer>();
            server->setSslConfiguration(*tls);
            _server = std::move(server);
        } else {
            _server = std::make_unique<QTcpServer>();
        }
        connect(_server.get(), &QTcpServer::pendingConnectionAvailable, this,
                [this] { _accept(); });
        _server->listen(QHostAddress(QHostAddress::LocalHost), 0);
    }

    quint16 port() const { return _server->serverPort(); }

    // A file the server holds, as its line would name it.
    connection::protocol::FileMember add_file(const QByteArray& bytes,
                                              const QString& name = QStringLiteral("a.bin")) {
        connection::protocol::FileMember file;
        file.sha256 = sha256(bytes);
        file.id = QStringLiteral("f") + file.sha256.left(16);
        file.name = name;
        file.size = bytes.size();
        file.mime = QStringLiteral("application/octet-stream");
        files.insert(file.id, bytes);
        return file;
    }

    static QString sha256(const QByteArray& bytes) { return connection::Sha256::of(bytes); }

    // Ends every chat connection now, as a server that goes away would.
    void drop_chat() {
        for (const QPointer<QTcpSocket>& s : std::as_const(_chats)) {
            if (s)
                s->abort();
        }
        _chats.clear();
    }

    QHash<QString, QByteArray> files; // committed, by id
    QByteArray chat_bytes;            // what every chat connection wrote, in order
    int closed = 0;                   // by either side
    int connections = 0;              // accepted, of either kind
    int offers = 0;
    QList<qint64> ready_offsets; // of every transfer_ready written
    QList<qint64> cancelled;     // the refs of file_cancel
    QList<connection::protocol::FileOffer> offered;

private:
    enum class Mode { First, Chat, Upload, Download };
    struct Ticket {
        bool upload = true;
        QString file;
        QString key; // an upload's partial bytes
        qint64 size = 0;
        QString sha256;
    };
    struct Peer {
        QPointer<QTcpSocket> socket;
        Mode mode = Mode::First;
        connection::StreamDecoder decoder;
        Ticket ticket;
        connection::Sha256 hash; // of an upload not kept
        qint64 got = 0;
        // A download being written, and what follows its last byte.
        enum class End { None, Close, Cut, Hold };
        End end = End::None;
        QByteArray out;
        qint64 at = 0;
    };

    void _accept() {
        while (QTcpSocket* s = _server->nextPendingConnection()) {
            s->setParent(this);
            ++connections;
            auto peer = std::make_shared<Peer>();
            peer->socket = s;
            connect(s, &QTcpSocket::readyRead, s, [this, peer] { _read(*peer); });
            connect(s, &QTcpSocket::bytesWritten, s, [this, peer] { _pour(*peer); });
            connect(s, &QTcpSocket::disconnected, this, [this] { ++closed; });
            connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            if (auto* tls = qobject_cast<QSslSocket*>(s)) // a peer's close_notify
                connect(tls, &QSslSocket::errorOccurred, tls, [tls] { tls->abort(); });
        }
    }

    static void _say(QTcpSocket* s, const connection::Message& m, bool line = false) {
        s->write(connection::write(m) + (line ? "\n" : ""));
    }

    void _read(Peer& peer) {
        QTcpSocket* s = peer.socket;
        if (!s)
            return;
        if (peer.mode == Mode::Upload)
            return _upload_bytes(peer);
        const QByteArray bytes = s->readAll();
        if (peer.mode == Mode::Download)
            return;
        if (peer.mode == Mode::Chat)
            chat_bytes += bytes;
        for (const QJsonValue& value : peer.decoder.feed(bytes)) {
            const auto request = connection::protocol::parse_request(value);
            if (peer.mode == Mode::First) {
                if (const auto* t = std::get_if<connection::protocol::TransferRequest>(&request))
                    return _transfer(peer, *t);
                peer.mode = Mode::Chat;
                _chats << s;
                chat_bytes += bytes;
            }
            _chat(s, request);
        }
    }

    void _chat(QTcpSocket* s, const connection::protocol::Request& request) {
        namespace p = connection::protocol;
        if (std::holds_alternative<p::LoginRequest>(request)) {
            if (switches.max_file_bytes)
                _say(s, p::login_accepted(QStringLiteral("登录成功"), false, p::kMaxLineLength,
                                          false, std::nullopt, false, switches.max_file_bytes));
            else
                _say(s, p::login_response(p::kSuccess, QStringLiteral("登录成功")));
        } else if (const auto* line = std::get_if<p::ChatRequest>(&request)) {
            // Said back to its sender at once: what a line's delivery costs the client.
            _say(s, p::public_message(QStringLiteral("alice"), line->content.toString(),
                                      QStringLiteral("12:00:00")));
        } else if (const auto* offer = std::get_if<p::FileOfferRequest>(&request)) {
            ++offers;
            const auto ref = offer->ref().value_or(0);
            const auto read = offer->read();
            if (const auto* why = std::get_if<QString>(&read))
                return _say(s, p::file_refused(ref, *why));
            const auto& o = std::get<p::FileOffer>(read);
            offered << o;
            if (!switches.refuse.isEmpty())
                return _say(s, p::file_refused(ref, switches.refuse));
            Ticket t{true, QStringLiteral("f") + o.sha256.left(16),
                     o.sha256 + QString::number(o.size), o.size, o.sha256};
            _refs.insert(ref, t.key);
            _say(s, p::file_ticket(ref, t.file, _new_ticket(t), o.size, _held.value(t.key).size()));
        } else if (const auto* fetch = std::get_if<p::FileFetchRequest>(&request)) {
            const qint64 ref = fetch->ref.value_or(0);
            if (!files.contains(fetch->file))
                return _say(s, p::file_refused(ref, QStringLiteral("文件不存在或已过期")));
            Ticket t{false, fetch->file, {}, files.value(fetch->file).size(), {}};
            _say(s, p::file_ticket(ref, t.file, _new_ticket(t), t.size, 0));
        } else if (const auto* cancel = std::get_if<p::FileCancelRequest>(&request)) {
            const qint64 ref = cancel->ref.value_or(0);
            cancelled << ref;
            _held.remove(_refs.value(ref));
        }
    }

    QString _new_ticket(const Ticket& t) {
        const QString token = QStringLiteral("t%1").arg(++_tokens);
        _tickets.insert(token, t);
        return token;
    }

    void _cut(QTcpSocket* s) {
        s->disconnectFromHost();
        if (switches.drop_chat_on_cut)
            drop_chat();
    }

    void _transfer(Peer& peer, const connection::protocol::TransferRequest& request) {
        namespace p = connection::protocol;
        QTcpSocket* s = peer.socket;
        if (!_tickets.contains(request.token)) {
            _say(s, p::transfer_failed(QStringLiteral("传输凭证无效或已用过")), true);
            return s->disconnectFromHost();
        }
        peer.ticket = _tickets.take(request.token);
        const Ticket& t = peer.ticket;
        if (t.upload) {
            peer.mode = Mode::Upload;
            const qint64 held = _held.value(t.key).size();
            ready_offsets << held;
            return _say(s, p::transfer_ready(held, t.size), true);
        }
        peer.mode = Mode::Download;
        const qint64 offset = std::clamp<qint64>(request.offset.value_or(0), 0, t.size);
        ready_offsets << offset;
        _say(s, p::transfer_ready(offset, t.size), true);
        QByteArray bytes = files.value(t.file);
        if (switches.corrupt && !bytes.isEmpty())
            bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x5a);
        bytes = bytes.mid(offset);
        peer.end = Peer::End::Close;
        if (switches.hold_download_at > offset) {
            bytes.truncate(switches.hold_download_at - offset);
            peer.end = Peer::End::Hold;
        } else if (switches.cut_download_at > offset) {
            bytes.truncate(switches.cut_download_at - offset);
            switches.cut_download_at = -1;
            peer.end = Peer::End::Cut;
        } else {
            bytes += QByteArray(switches.extra, 'X');
        }
        peer.out = bytes;
        _pour(peer);
    }

    // A download goes out a slice at a time, as the socket takes it, so that this thread
    // goes on answering its other connections meanwhile.
    void _pour(Peer& peer) {
        QTcpSocket* s = peer.socket;
        if (!s || peer.end == Peer::End::None)
            return;
        constexpr qint64 kAhead = 1024 * 1024;
        while (s->bytesToWrite() < kAhead && peer.at < peer.out.size()) {
            const qint64 n = std::min<qint64>(256 * 1024, peer.out.size() - peer.at);
            s->write(peer.out.constData() + peer.at, n);
            peer.at += n;
        }
        if (peer.at < peer.out.size())
            return;
        const auto end = std::exchange(peer.end, Peer::End::None);
        if (end == Peer::End::Cut)
            _cut(s);
        else if (end == Peer::End::Close)
            s->disconnectFromHost();
    }

    void _upload_bytes(Peer& peer) {
        namespace p = connection::protocol;
        QTcpSocket* s = peer.socket;
        const Ticket& t = peer.ticket;
        if (!switches.keep_uploads)
            return _count_upload(peer);
        QByteArray& held = _held[t.key];
        // Straight into place: the bench moves tens of MiB through here.
        held.reserve(t.size);
        const qsizetype at = held.size();
        const qint64 available = s->bytesAvailable();
        held.resize(at + available);
        held.resize(at + std::max<qint64>(0, s->read(held.data() + at, available)));
        if (switches.cut_upload_at >= 0 && held.size() >= switches.cut_upload_at) {
            held.truncate(switches.cut_upload_at);
            switches.cut_upload_at = -1;
            peer.mode = Mode::Download; // whatever else comes is not taken
            s->abort();
            if (switches.drop_chat_on_cut)
                drop_chat();
            return;
        }
        if (held.size() < t.size)
            return;
        peer.mode = Mode::Download;
        const bool sound = held.size() == t.size && sha256(held) == t.sha256;
        if (sound)
            files.insert(t.file, held);
        _held.remove(t.key);
        _say(s, sound ? p::transfer_done() : p::transfer_failed(QStringLiteral("文件校验失败")),
             true);
        s->disconnectFromHost();
    }

    void _count_upload(Peer& peer) {
        QTcpSocket* s = peer.socket;
        while (s->bytesAvailable() > 0) {
            const qint64 n = s->read(_scratch.data(), _scratch.size());
            if (n <= 0)
                break;
            peer.hash.add(QByteArrayView(_scratch).first(n));
            peer.got += n;
        }
        if (peer.got < peer.ticket.size)
            return;
        peer.mode = Mode::Download;
        const bool sound = peer.got == peer.ticket.size && peer.hash.hex() == peer.ticket.sha256;
        if (sound)
            files.insert(peer.ticket.file, QByteArray());
        _say(s,
             sound ? connection::protocol::transfer_done()
                   : connection::protocol::transfer_failed(QStringLiteral("文件校验失败")),
             true);
        s->disconnectFromHost();
    }

    QByteArray _scratch = QByteArray(256 * 1024, Qt::Uninitialized);
    std::unique_ptr<QTcpServer> _server;
    QList<QPointer<QTcpSocket>> _chats;
    QHash<QString, Ticket> _tickets;
    QHash<QString, QByteArray> _held; // partial uploads
    QHash<qint64, QString> _refs;
    int _tokens = 0;
};

} // namespace nuvra::support
