// The room's side of files: offers, fetches and cancels on the chat connection, and the
// file's line once its upload is in.

#include "server/history_feed.h"
#include "server/log.h"
#include "server/room.h"
#include "server/room_session.h"
#include "server/text.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QRandomGenerator>

namespace nuvra::server {
namespace {

namespace protocol = connection::protocol;

const QString kQuotaFull = QStringLiteral("你的文件空间已满（上限 %1），未发送");
const QString kServerFull = QStringLiteral("服务器的文件空间已满，未发送");
const QString kNoSuchUser = QStringLiteral("用户 %1 不存在，文件未发送");
const QString kAskedTooOften = QStringLiteral("❌ 私聊的用户名查询过于频繁，文件未发送，请稍后再试");
const QString kTooFast = QStringLiteral("发送太快，请稍后再试");
const QString kNoSuchFile = QStringLiteral("文件不存在或已过期");
const QString kUnavailable = QStringLiteral("服务器暂时无法处理文件，请稍后再试");
const QString kKeptForLater = QStringLiteral("%1 不在线，消息将在其上线后送达");
const QString kNotStored = QStringLiteral("服务器暂时无法保存消息，请稍后再试");

// Uploads a session may have on their way, the oldest refs forgotten beyond it.
constexpr std::size_t kUploadsKept = 64;

// Random ids: a file's is 32 hex digits, a token 43 characters of base64url.
QString random_hex(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(raw.begin(), raw.end());
    return QString::fromLatin1(raw.toHex());
}

QString random_token() {
    QByteArray raw(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(raw.begin(), raw.end());
    return QString::fromLatin1(
        raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The server never decodes a picture; it only tells the two kinds a preview may be.
QString preview_mime(const QByteArray& bytes) {
    if (bytes.startsWith("\x89PNG\r\n\x1a\n"))
        return QStringLiteral("image/png");
    if (bytes.startsWith("\xff\xd8\xff"))
        return QStringLiteral("image/jpeg");
    return {};
}

QString member_text(const FileEntry& e) {
    protocol::FileMember m{e.id, e.name, e.size, e.mime, e.sha256, e.width, e.height, e.preview};
    return QString::fromUtf8(
        QJsonDocument(protocol::file_object(m)).toJson(QJsonDocument::Compact));
}

bool same_name(const QString& a, const QString& b) {
    return fold_name(a) == fold_name(b);
}

} // namespace

void Room::keep_files(FileStore& store, const FileLimits& limits) {
    _files = &store;
    _file_limits = limits;
}

bool Room::_handle_file(Session& s, const protocol::Request& request) {
    if (!_takes_files())
        return false;
    if (const auto* offer = std::get_if<protocol::FileOfferRequest>(&request))
        _handle_file_offer(s, *offer);
    else if (const auto* fetch = std::get_if<protocol::FileFetchRequest>(&request))
        _handle_file_fetch(s, *fetch);
    else if (const auto* cancel = std::get_if<protocol::FileCancelRequest>(&request))
        _handle_file_cancel(s, *cancel);
    else
        return false;
    return true;
}

// As "/msg" finds its user: online anywhere, else registered (answered no faster than
// registration answers). The name to store the file under, or nothing with `refusal` set.
std::optional<QString> Room::_file_recipient(Session& s, const QString& name, QString& refusal) {
    if (const Session* to = _local(name))
        return to->user;
    if (const auto elsewhere = _link->online_elsewhere(name))
        return elsewhere;
    if (!_may_answer_about(s, name)) {
        refusal = kAskedTooOften;
        return std::nullopt;
    }
    const auto registered = _accounts.registered_name(name);
    if (!registered)
        refusal = kNoSuchUser.arg(name);
    return registered;
}

void Room::_handle_file_offer(Session& s, const protocol::FileOfferRequest& request) {
    const auto read = request.read();
    const auto ref = request.ref();
    if (const QString* bad = std::get_if<QString>(&read)) {
        // Without a ref nothing could be matched to a refusal.
        if (ref)
            _reply(s, protocol::file_refused(*ref, *bad));
        return;
    }
    const protocol::FileOffer& offer = std::get<protocol::FileOffer>(read);
    const auto refuse = [&](const QString& text) {
        _reply(s, protocol::file_refused(offer.ref, text));
    };
    const auto now = _clock.steady();
    if (const auto muted = _moderation.muted(s.user, now))
        return refuse(*muted);
    const QString text = protocol::file_line_text(offer.name, offer.size);
    // Every offer is answered, also past the rate, so no transfer waits for nothing.
    if (_rates.line(s.user, s.prefix, text.toUtf8().size(), now, s.refused) !=
        SpeakingRates::Verdict::Passed) {
        ++_metrics.lines_refused[Metrics::kLineRate];
        return refuse(kTooFast);
    }
    if (offer.size > _file_limits.max_file_bytes)
        return refuse(protocol::file_too_large(_file_limits.max_file_bytes));
    QString recipient;
    if (!offer.to.isEmpty()) {
        QString refusal;
        const auto found = _file_recipient(s, offer.to, refusal);
        if (!found)
            return refuse(refusal);
        recipient = *found;
    }
    const UploadKey key{s.user, offer.sha256, offer.size};
    const auto held = _files->held(key);
    const auto used = _files->usage(s.user);
    const auto total = _files->total();
    if (!held || !used || !total)
        return refuse(kUnavailable);
    // A resumed upload is counted already.
    const qint64 counted = *held > 0 ? offer.size : 0;
    const qint64 preview_size = offer.picture ? offer.picture->preview.size() : 0;
    if (*used - counted + offer.size + preview_size > _file_limits.quota)
        return refuse(kQuotaFull.arg(protocol::size_text(_file_limits.quota)));
    if (*total - counted + offer.size + preview_size > _file_limits.total)
        return refuse(kServerFull);

    const QDateTime wall = _clock.wall().toUTC();
    FileTicket ticket;
    ticket.token = random_token();
    ticket.kind = FileTicket::Kind::Upload;
    ticket.user = s.user;
    ticket.expires = wall.addSecs(std::chrono::seconds(FileStore::kTokenLife).count());
    FileEntry& entry = ticket.entry;
    entry.id = random_hex(16);
    entry.sha256 = offer.sha256;
    entry.size = offer.size;
    entry.name = offer.name;
    entry.mime = offer.mime;
    entry.sender = s.user;
    entry.to = recipient;
    entry.created = wall;
    if (offer.picture) {
        entry.width = offer.picture->width;
        entry.height = offer.picture->height;
        const QByteArray& bytes = offer.picture->preview;
        const QString mime = preview_mime(bytes);
        // A preview that is neither kind is left out; the file goes without one.
        if (!mime.isEmpty()) {
            const QString sha256 = QString::fromLatin1(
                QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
            const UploadKey preview_key{s.user, sha256, bytes.size()};
            _files->drop_partial(preview_key);
            if (!_files->append(preview_key, 0, bytes, wall) || !_files->commit(preview_key, wall))
                return refuse(kUnavailable);
            FileEntry& preview = ticket.preview;
            preview.id = random_hex(16);
            preview.sha256 = sha256;
            preview.size = bytes.size();
            preview.name = QStringLiteral("preview");
            preview.mime = mime;
            preview.sender = s.user;
            preview.to = recipient;
            preview.created = wall;
            entry.preview = preview.id;
        }
    }
    // What is held stays until the transfer comes.
    if (*held > 0 && !_files->append(key, *held, {}, wall))
        return refuse(kUnavailable);
    if (!_files->put_ticket(ticket))
        return refuse(kUnavailable);
    // The same ref again gives the earlier offer up.
    if (const auto earlier = s.uploads.find(offer.ref); earlier != s.uploads.end())
        _files->take_ticket(earlier->second.token, wall);
    s.uploads[offer.ref] = {key, ticket.token};
    // A client that offers and never sends holds no more than this of the session.
    if (s.uploads.size() > kUploadsKept)
        s.uploads.erase(s.uploads.begin());
    _reply(s, protocol::file_ticket(offer.ref, entry.id, ticket.token, offer.size, *held));
}

void Room::_handle_file_fetch(Session& s, const protocol::FileFetchRequest& request) {
    if (!request.ref)
        return;
    const auto refuse = [&](const QString& text) {
        _reply(s, protocol::file_refused(*request.ref, text));
    };
    bool unheard = false;
    if (_rates.command(s.user, s.prefix, 0, _clock.steady(), unheard) !=
        SpeakingRates::Verdict::Passed)
        return refuse(kTooFast);
    if (request.file.isEmpty())
        return refuse(kNoSuchFile);
    const auto found = _files->entry(request.file);
    if (!found)
        return refuse(kUnavailable);
    // A file of others' private line, one whose line is not said yet, and one whose line a
    // moderator deleted, are not there.
    const std::optional<FileEntry>& entry = *found;
    if (!entry || entry->line == 0 ||
        (!entry->to.isEmpty() && !same_name(entry->to, s.user) &&
         !same_name(entry->sender, s.user)) ||
        _moderation.deleted(entry->line))
        return refuse(kNoSuchFile);
    const auto kept = _files->has_content(entry->sha256);
    if (!kept)
        return refuse(kUnavailable);
    if (!*kept)
        return refuse(kNoSuchFile);
    const QDateTime wall = _clock.wall().toUTC();
    FileTicket ticket;
    ticket.token = random_token();
    ticket.kind = FileTicket::Kind::Download;
    ticket.user = s.user;
    ticket.entry = *entry;
    ticket.expires = wall.addSecs(std::chrono::seconds(FileStore::kTokenLife).count());
    if (!_files->put_ticket(ticket))
        return refuse(kUnavailable);
    _reply(s, protocol::file_ticket(*request.ref, entry->id, ticket.token, entry->size, 0));
}

// Nothing of it is kept: its token is spent, what is held goes, a transfer on its way ends.
void Room::_handle_file_cancel(Session& s, const protocol::FileCancelRequest& request) {
    if (!request.ref)
        return;
    const auto it = s.uploads.find(*request.ref);
    if (it == s.uploads.end())
        return;
    const Session::Upload upload = it->second;
    s.uploads.erase(it);
    _files->take_ticket(upload.token, _clock.wall().toUTC());
    emit upload_cancelled(upload.key);
    _files->drop_partial(upload.key);
}

bool Room::file_arrived(const FileTicket& ticket) {
    Hold hold(_sessions);
    if (!_takes_files())
        return false;
    FileEntry entry = ticket.entry;
    FileEntry preview = ticket.preview;
    // A preview swept while a long upload went on: the file goes without one.
    if (!preview.id.isEmpty() &&
        (_files->has_content(preview.sha256) != true || !_files->add_entry(preview))) {
        preview = FileEntry{};
        entry.preview.clear();
    }
    if (!_files->add_entry(entry)) {
        if (!preview.id.isEmpty())
            _files->drop_entry(preview.id);
        return false;
    }
    if (Session* s = _local(entry.sender)) {
        for (auto it = s->uploads.begin(); it != s->uploads.end(); ++it) {
            if (it->second.key == UploadKey{entry.sender, entry.sha256, entry.size}) {
                s->uploads.erase(it);
                break;
            }
        }
    }
    _store_file_line(entry, preview);
    return true;
}

// As a chat line is stored and delivered, with the file's member; its sender's session
// may be gone by now, and the line is said all the same.
void Room::_store_file_line(const FileEntry& entry, const FileEntry& preview) {
    const QString& to = entry.to;
    const QString timestamp = _clock.wall().toString(QStringLiteral("HH:mm:ss"));
    const bool online = to.isEmpty() || _local(to) || _link->online_elsewhere(to);
    const bool delivered = online && (to.isEmpty() || _local(to));
    Session* s = _local(entry.sender);
    if (!online) {
        const auto room = _limits.offline.make_room(*_store, entry.sender, to);
        if (!room) {
            ++_metrics.lines_refused[Metrics::kLineNotStored];
            if (s)
                _write(*s, Reply::of(protocol::notification(kNotStored)));
            return;
        }
    }
    if (s)
        ++s->awaiting;
    const SessionId sender_id = s ? s->id : 0;
    const bool taken = _store->store(
        entry.sender, to, protocol::file_line_text(entry.name, entry.size), timestamp, delivered,
        this,
        [this, sender_id, online, entry, preview](const std::optional<StoredLine>& line) {
            Hold hold(_sessions);
            Session* s = sender_id ? _sessions.find(sender_id) : nullptr;
            if (s)
                --s->awaiting;
            if (!line) {
                ++_metrics.lines_refused[Metrics::kLineNotStored];
                if (s)
                    _write(*s, Reply::of(protocol::notification(kNotStored)));
                return;
            }
            ++_metrics.lines_stored;
            // Before anyone hears of it, so a fetch right after the line finds the file.
            _files->set_line(entry.id, line->id);
            if (!preview.id.isEmpty())
                _files->set_line(preview.id, line->id);
            _link->stored(*line);
            if (s && !online)
                _write(*s, Reply::of(protocol::notification(kKeptForLater.arg(entry.to))));
        },
        member_text(entry));
    if (taken)
        return;
    if (s)
        --s->awaiting;
    ++_metrics.lines_refused[Metrics::kLineNotStored];
    if (s)
        _reply(*s, protocol::notification(kNotStored));
}

} // namespace nuvra::server
