/*
 * Builds and reads the JSON messages that pass between client and server. Builder functions
 * assemble a Message, a list of members appended in order, for each request and reply. parse,
 * parse_register_reply, parse_transfer_answer and parse_request turn a received object back into
 * one typed value. Numbers travel as JSON doubles, so ids, sizes and offsets are read back through
 * whole_number, which refuses fractions, values under a floor and anything from 2^53 up. File ids,
 * tokens, hashes and MIME types are checked with is_token, is_sha256 and sound_mime; several known
 * types turn into Unknown when a required member fails its check.
 */
#include "connection/protocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <climits>

namespace nuvra::connection::protocol {
namespace {

const QString kType = QStringLiteral("type");
const QString kUsername = QStringLiteral("username");
const QString kPassword = QStringLiteral("password");
const QString kCommand = QStringLiteral("command");
const QString kContent = QStringLiteral("content");
const QString kSender = QStringLiteral("sender");
const QString kTimestamp = QStringLiteral("timestamp");
const QString kStatus = QStringLiteral("status");
const QString kMessageMember = QStringLiteral("message");
const QString kUsers = QStringLiteral("users");
const QString kId = QStringLiteral("id");
const QString kTime = QStringLiteral("time");
const QString kTo = QStringLiteral("to");
const QString kHistoryMark = QStringLiteral("history");
const QString kKeepsHistory = QStringLiteral("keeps_history");
const QString kMaxLength = QStringLiteral("max_length");
const QString kHistoryEpoch = QStringLiteral("history_epoch");
// The longest history epoch parse accepts from a login answer; a longer or empty one leaves the
// answer with no epoch.
constexpr qsizetype kMaxEpoch = 64;
const QString kAfter = QStringLiteral("after");
const QString kLimit = QStringLiteral("limit");
const QString kOmitted = QStringLiteral("omitted");
const QString kBefore = QStringLiteral("before");
const QString kLast = QStringLiteral("last");
const QString kCount = QStringLiteral("count");
const QString kLastRead = QStringLiteral("last_read");
const QString kUnread = QStringLiteral("unread");
const QString kOffline = QStringLiteral("offline");
const QString kModeration = QStringLiteral("moderation");
const QString kChangePassword = QStringLiteral("change_password");
const QString kNewPassword = QStringLiteral("new_password");
const QString kAction = QStringLiteral("action");
const QString kUser = QStringLiteral("user");
const QString kSeconds = QStringLiteral("seconds");
const QString kReason = QStringLiteral("reason");
const QString kDeleted = QStringLiteral("deleted");
const QString kModerate = QStringLiteral("moderate");
const QString kLineDeleted = QStringLiteral("line_deleted");

const QString kLogin = QStringLiteral("login");
const QString kRegister = QStringLiteral("register");
const QString kCommandType = QStringLiteral("command");
const QString kMessageType = QStringLiteral("message");
const QString kPing = QStringLiteral("ping");
const QString kLoginResponse = QStringLiteral("login_response");
const QString kErrorType = QStringLiteral("error");
const QString kNotification = QStringLiteral("notification");
const QString kPrivate = QStringLiteral("private");
const QString kUserList = QStringLiteral("user_list");
const QString kGetUsers = QStringLiteral("get_users");
const QString kOk = QStringLiteral("ok");
const QString kHistoryType = QStringLiteral("history");
const QString kHistoryEnd = QStringLiteral("history_end");
const QString kMissed = QStringLiteral("missed");
const QString kReadUpTo = QStringLiteral("read_up_to");
const QString kMaxFileBytes = QStringLiteral("max_file_bytes");
const QString kFileMember = QStringLiteral("file");
const QString kName = QStringLiteral("name");
const QString kSize = QStringLiteral("size");
const QString kMime = QStringLiteral("mime");
const QString kSha256 = QStringLiteral("sha256");
const QString kWidth = QStringLiteral("width");
const QString kHeight = QStringLiteral("height");
const QString kPreview = QStringLiteral("preview");
const QString kRef = QStringLiteral("ref");
const QString kToken = QStringLiteral("token");
const QString kOffset = QStringLiteral("offset");
const QString kFileOffer = QStringLiteral("file_offer");
const QString kFileFetch = QStringLiteral("file_fetch");
const QString kFileCancel = QStringLiteral("file_cancel");
const QString kFileTicket = QStringLiteral("file_ticket");
const QString kFileRefused = QStringLiteral("file_refused");
const QString kTransfer = QStringLiteral("transfer");
const QString kTransferReady = QStringLiteral("transfer_ready");
const QString kTransferDone = QStringLiteral("transfer_done");
const QString kTransferFailed = QStringLiteral("transfer_failed");
// Bounds the file ids, preview ids and transfer tokens that is_token accepts.
constexpr qsizetype kMaxToken = 128;
constexpr qsizetype kMaxMime = 127;
const QString kOctetStream = QStringLiteral("application/octet-stream");

// Doubles hold every whole number up to 2^53 exactly; past it an id could stand for another.
constexpr double kMaxExactWhole = 9007199254740992.0;

// Any JSON value reads as text through text_form, so a sender given as a number still shows as
// "5"; a missing member gives an empty string.
QString member(const QJsonObject& message, const QString& key) {
    return text_form(message.value(key));
}

// Public and private lines share this shape; only the type member tells them apart.
Message line(const QString& type, const QString& sender, const QString& content,
             const QString& timestamp) {
    return {{kType, type}, {kSender, sender}, {kContent, content}, {kTimestamp, timestamp}};
}

// The id goes out as a double, so it comes back exact only below 2^53, the bound whole_number
// enforces when parse reads it.
void stamp(Message& m, const Stamp& s) {
    m.append({kId, double(s.id)});
    m.append({kTime, s.time});
}

// A server's id or token: short, and nothing but letters, digits, '-' and '_'.
bool is_token(const QString& t, qsizetype most) {
    if (t.isEmpty() || t.size() > most)
        return false;
    for (const QChar c : t) {
        // QChar::isDigit also accepts non-ASCII decimal digits, so the check against 0x7f is what
        // keeps a token to plain ASCII.
        if (!(c.isDigit() || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'-' ||
              c == u'_') ||
            c.unicode() > 0x7f)
            return false;
    }
    return true;
}

bool is_sha256(const QString& t) {
    // Exactly 64 lowercase hex digits; uppercase is refused, which is why FileOfferRequest::read
    // lowercases the hash before checking it.
    if (t.size() != 64)
        return false;
    for (const QChar c : t) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

// "type/subtype" of printable ASCII without spaces; anything else is plain bytes.
QString sound_mime(const QString& mime) {
    // One slash, at neither end: "image/png" passes, while "image/", "/png" and "a/b/c" fall back
    // to plain bytes.
    if (mime.isEmpty() || mime.size() > kMaxMime || mime.count(u'/') != 1 ||
        mime.startsWith(u'/') || mime.endsWith(u'/'))
        return kOctetStream;
    for (const QChar c : mime) {
        // Refuses space and control characters at or below 0x20 as well as DEL and all non-ASCII;
        // what passes is lowercased, so "Image/PNG" becomes "image/png".
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f)
            return kOctetStream;
    }
    return mime.toLower();
}

std::optional<int> side(const QJsonValue& v) {
    // A side is a whole number from 1 to kMaxPictureSide; zero, a fraction or a string gives
    // nothing.
    const auto n = whole_number(v, 1);
    if (!n || *n > kMaxPictureSide)
        return std::nullopt;
    return int(*n);
}

void marks(Message& m, const Stamp& s) {
    // Flags are written only when true; parse reads a missing flag as false through toBool, so
    // leaving them out keeps the meaning.
    if (s.history)
        m.append({kHistoryMark, true});
    if (s.unread)
        m.append({kUnread, true});
    if (s.offline)
        m.append({kOffline, true});
    if (s.deleted)
        m.append({kDeleted, true});
}

} // namespace

// Strings pass unchanged, a missing value gives an empty string, and any other value gives its
// compact JSON text: true gives "true", null gives "null".
QString text_form(const QJsonValue& value) {
    if (value.isString())
        return value.toString();
    if (value.isUndefined())
        return QString();
    // QJsonDocument writes only arrays and objects; a one-element array carries any value.
    const QByteArray json = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // The compact form of [5] is "[5]"; dropping its first and last byte leaves "5".
    return QString::fromUtf8(json.mid(1, json.size() - 2));
}

std::optional<qint64> whole_number(const QJsonValue& v, qint64 least) {
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    // Written as a negation so NaN fails, since every comparison with NaN is false; the round trip
    // through qint64 refuses fractions, because 2.5 becomes 2 and 2.0 differs from 2.5. The bound
    // below 2^53 also keeps that cast in range.
    if (!(d >= double(least) && d < kMaxExactWhole) || d != double(qint64(d)))
        return std::nullopt;
    return qint64(d);
}

Message login(const QString& username, const QString& password) {
    return {{kType, kLogin}, {kUsername, username}, {kPassword, password}};
}

Message register_request(const QString& username, const QString& password) {
    return {{kType, kRegister}, {kUsername, username}, {kPassword, password}};
}

Message get_users() {
    return {{kType, kCommandType}, {kCommand, kGetUsers}};
}

Message chat_line(const QString& content) {
    return {{kType, kMessageType}, {kContent, content}};
}

Message ping() {
    return {{kType, kPing}};
}

Message history_request(std::optional<qint64> after, std::optional<int> limit,
                        std::optional<qint64> before) {
    // Each part is written only when given, so a request with none of them asks with no bounds at
    // all.
    Message m{{kType, kHistoryType}};
    if (after)
        m.append({kAfter, double(*after)});
    if (limit)
        m.append({kLimit, *limit});
    if (before)
        m.append({kBefore, double(*before)});
    return m;
}

Message read_up_to(qint64 id) {
    return {{kType, kReadUpTo}, {kId, double(id)}};
}

Message moderate(const ModerationAction& a) {
    Message m{{kType, kModerate}, {kAction, moderation_word(a.kind)}};
    // Delete carries only the id; the other kinds carry the user, kick and mute add seconds, and
    // kick alone adds the reason, even an empty one.
    if (a.kind == ModerationAction::Kind::Delete) {
        m.append({kId, double(a.id)});
        return m;
    }
    m.append({kUser, a.user});
    if (a.kind == ModerationAction::Kind::Kick || a.kind == ModerationAction::Kind::Mute)
        m.append({kSeconds, double(a.seconds)});
    if (a.kind == ModerationAction::Kind::Kick)
        m.append({kReason, a.reason});
    return m;
}

Message change_password(const QString& new_password) {
    return {{kType, kChangePassword}, {kNewPassword, new_password}};
}

Message login_must_change(const QString& message) {
    // parse reads change_password only on a failed login, so the flag is added to an error
    // response.
    Message m = login_response(kErrorType, message);
    m.append({kChangePassword, true});
    return m;
}

Message line_deleted(qint64 id) {
    return {{kType, kLineDeleted}, {kId, double(id)}};
}

std::optional<qint64> line_id(const Message& line) {
    // The first id member decides: a zero, negative or fractional id there gives nothing, and
    // later id members are not looked at.
    for (const Member& m : line) {
        if (m.first == kId)
            return whole_number(m.second, 1);
    }
    return std::nullopt;
}

void mark_deleted(Message& line) {
    // A deleted file's line no longer leads to its file.
    line.removeIf([](const Member& m) { return m.first == kFileMember; });
    // Content becomes kDeletedLine, and a deleted flag is appended only when the line has no
    // deleted member yet, so marking a line twice leaves one flag.
    bool marked = false;
    for (Member& m : line) {
        if (m.first == kContent)
            m.second = kDeletedLine;
        marked = marked || m.first == kDeleted;
    }
    if (!marked)
        line.append({kDeleted, true});
}

Message login_response(const QString& status, const QString& message) {
    return {{kType, kLoginResponse}, {kStatus, status}, {kMessageMember, message}};
}

Message error(const QString& text) {
    return {{kType, kErrorType}, {kMessageMember, text}};
}

Message notification(const QString& content) {
    return {{kType, kNotification}, {kContent, content}};
}

Message public_message(const QString& sender, const QString& content, const QString& timestamp) {
    return line(kMessageType, sender, content, timestamp);
}

Message private_message(const QString& sender, const QString& content, const QString& timestamp) {
    return line(kPrivate, sender, content, timestamp);
}

Message user_list(const QStringList& users) {
    return {{kType, kUserList}, {kUsers, QJsonArray::fromStringList(users)}};
}

Message register_reply(bool ok, const QString& message) {
    // A register reply has no type member; its status alone tells success from failure.
    return {{kStatus, ok ? kOk : kErrorType}, {kMessageMember, message}};
}

Message login_accepted(const QString& message, bool keeps_history, int max_length, bool last_read,
                       const std::optional<QString>& history_epoch, bool moderation,
                       std::optional<qint64> max_file_bytes) {
    Message m = login_response(kSuccess, message);
    // last_read is written only together with keeps_history, and max_length always; the epoch,
    // moderation and file limit only when given.
    if (keeps_history)
        m.append({kKeepsHistory, true});
    m.append({kMaxLength, max_length});
    if (keeps_history && last_read)
        m.append({kLastRead, true});
    if (history_epoch)
        m.append({kHistoryEpoch, *history_epoch});
    if (moderation)
        m.append({kModeration, true});
    if (max_file_bytes)
        m.append({kMaxFileBytes, double(*max_file_bytes)});
    return m;
}

Message public_message(const QString& sender, const QString& content, const QString& timestamp,
                       const Stamp& s, const std::optional<FileMember>& file) {
    Message m = line(kMessageType, sender, content, timestamp);
    stamp(m, s);
    marks(m, s);
    if (file)
        m.append({kFileMember, file_object(*file)});
    return m;
}

Message private_message(const QString& sender, const QString& content, const QString& timestamp,
                        const QString& to, const Stamp& s, const std::optional<FileMember>& file) {
    // A private line adds its recipient between the stamp and the flags.
    Message m = line(kPrivate, sender, content, timestamp);
    stamp(m, s);
    m.append({kTo, to});
    marks(m, s);
    if (file)
        m.append({kFileMember, file_object(*file)});
    return m;
}

QJsonObject file_object(const FileMember& f) {
    // Width, height and preview go out only for a picture, and the preview only when it is not
    // empty.
    QJsonObject o{{kId, f.id},
                  {kName, f.name},
                  {kSize, double(f.size)},
                  {kMime, f.mime},
                  {kSha256, f.sha256}};
    if (f.is_picture()) {
        o.insert(kWidth, f.width);
        o.insert(kHeight, f.height);
        if (!f.preview.isEmpty())
            o.insert(kPreview, f.preview);
    }
    return o;
}

std::optional<FileMember> read_file_member(const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    FileMember f;
    f.id = o.value(kId).toString();
    f.name = o.value(kName).toString();
    const auto size = whole_number(o.value(kSize), 0);
    f.sha256 = o.value(kSha256).toString();
    // A bad id, an empty name, a missing size or a bad hash drops the whole file member, so the
    // line reads as having no file.
    if (!is_token(f.id, kMaxToken) || f.name.isEmpty() || !size || !is_sha256(f.sha256))
        return std::nullopt;
    f.size = *size;
    f.mime = sound_mime(o.value(kMime).toString());
    const auto width = side(o.value(kWidth));
    const auto height = side(o.value(kHeight));
    // Width and height count only together; a preview that is not a token is dropped alone,
    // keeping the picture's sides.
    if (width && height) {
        f.width = *width;
        f.height = *height;
        const QString preview = o.value(kPreview).toString();
        if (is_token(preview, kMaxToken))
            f.preview = preview;
    }
    return f;
}

QString file_too_large(qint64 most) {
    return QStringLiteral("文件超过 %1 的上限，未发送").arg(size_text(most));
}

QString file_line_text(const QString& name, qint64 size) {
    return QStringLiteral("📎 %1 (%2)").arg(name, size_text(size));
}

Message file_offer(const FileOffer& offer) {
    Message m{{kType, kFileOffer},         {kRef, double(offer.ref)}, {kName, offer.name},
              {kSize, double(offer.size)}, {kSha256, offer.sha256},   {kMime, offer.mime}};
    // An empty recipient means a public offer; the preview bytes travel as base64 text.
    if (!offer.to.isEmpty())
        m.append({kTo, offer.to});
    if (offer.picture) {
        m.append({kWidth, offer.picture->width});
        m.append({kHeight, offer.picture->height});
        if (!offer.picture->preview.isEmpty())
            m.append({kPreview, QString::fromLatin1(offer.picture->preview.toBase64())});
    }
    return m;
}

Message file_fetch(qint64 ref, const QString& file) {
    return {{kType, kFileFetch}, {kRef, double(ref)}, {kFileMember, file}};
}

Message file_cancel(qint64 ref) {
    return {{kType, kFileCancel}, {kRef, double(ref)}};
}

Message transfer(const QString& token, std::optional<qint64> offset) {
    Message m{{kType, kTransfer}, {kToken, token}};
    if (offset)
        m.append({kOffset, double(*offset)});
    return m;
}

Message file_ticket(qint64 ref, const QString& file, const QString& token, qint64 size,
                    qint64 offset) {
    return {{kType, kFileTicket}, {kRef, double(ref)},   {kFileMember, file},
            {kToken, token},      {kSize, double(size)}, {kOffset, double(offset)}};
}

Message file_refused(qint64 ref, const QString& message) {
    return {{kType, kFileRefused}, {kRef, double(ref)}, {kMessageMember, message}};
}

Message transfer_ready(qint64 offset, qint64 size) {
    return {{kType, kTransferReady}, {kOffset, double(offset)}, {kSize, double(size)}};
}

Message transfer_done() {
    return {{kType, kTransferDone}};
}

Message transfer_failed(const QString& message) {
    return {{kType, kTransferFailed}, {kMessageMember, message}};
}

Message history_end(qint64 omitted) {
    return {{kType, kHistoryEnd}, {kOmitted, double(omitted)}};
}

Message missed(qint64 after, qint64 last, qint64 count) {
    return {
        {kType, kMissed}, {kAfter, double(after)}, {kLast, double(last)}, {kCount, double(count)}};
}

Incoming parse(const QJsonObject& message) {
    const QString type = message.value(kType).toString();
    if (type == kMessageType || type == kPrivate) {
        ChatLine chat;
        chat.is_private = type == kPrivate;
        chat.sender = member(message, kSender);
        chat.content = member(message, kContent);
        chat.timestamp = member(message, kTimestamp);
        // A missing or invalid id leaves the line without one rather than refusing it.
        chat.id = whole_number(message.value(kId), 1);
        chat.time = message.value(kTime).toString();
        chat.to = message.value(kTo).toString();
        chat.history = message.value(kHistoryMark).toBool();
        chat.unread = message.value(kUnread).toBool();
        chat.offline = message.value(kOffline).toBool();
        chat.deleted = message.value(kDeleted).toBool();
        // A deleted line shows kDeletedLine whatever content came, and its file member is not
        // read.
        if (chat.deleted)
            chat.content = kDeletedLine;
        else
            chat.file = read_file_member(message.value(kFileMember));
        return chat;
    }
    if (type == kLineDeleted) {
        if (const auto id = whole_number(message.value(kId), 1))
            return LineDeleted{*id};
        return Unknown{type};
    }
    if (type == kFileTicket) {
        const auto ref = whole_number(message.value(kRef), 1);
        const auto size = whole_number(message.value(kSize), 0);
        const auto offset = whole_number(message.value(kOffset), 0);
        const QString file = message.value(kFileMember).toString();
        const QString token = message.value(kToken).toString();
        // The offset must lie within the size: offset 10 of size 8 makes the ticket Unknown, while
        // offset 8 of size 8 passes.
        if (ref && size && offset && *offset <= *size && is_token(file, kMaxToken) &&
            is_token(token, kMaxToken))
            return FileTicket{*ref, file, token, *size, *offset};
        return Unknown{type};
    }
    if (type == kFileRefused) {
        if (const auto ref = whole_number(message.value(kRef), 1))
            return FileRefused{*ref, member(message, kMessageMember)};
        return Unknown{type};
    }
    if (type == kHistoryEnd)
        return HistoryEnd{whole_number(message.value(kOmitted), 0).value_or(0)};
    if (type == kMissed) {
        const auto after = whole_number(message.value(kAfter), 0);
        const auto last = whole_number(message.value(kLast), 1);
        const auto count = whole_number(message.value(kCount), 1);
        // after may be 0 but must lie below last: after 0, last 5, count 5 passes, while after 5,
        // last 5 is Unknown.
        if (after && last && count && *after < *last)
            return Missed{*after, *last, *count};
        return Unknown{type};
    }
    if (type == kNotification)
        return Notice{member(message, kContent)};
    if (type == kUserList) {
        UserList list;
        const QJsonArray users = message.value(kUsers).toArray();
        list.users.reserve(users.size());
        // Each user is read through text_form, so an entry that is not a string still appears as
        // its JSON text.
        for (const QJsonValue& user : users)
            list.users << text_form(user);
        return list;
    }
    if (type == kLoginResponse) {
        LoginResponse response;
        response.success = message.value(kStatus).toString() == kSuccess;
        const QJsonValue reason = message.value(kMessageMember);
        if (!reason.isUndefined())
            response.message = text_form(reason);
        response.keeps_history = message.value(kKeepsHistory).toBool();
        // A limit above INT_MAX, or a missing one, leaves max_length as the LoginResponse default.
        if (const auto most = whole_number(message.value(kMaxLength), 1); most && *most <= INT_MAX)
            response.max_length = int(*most);
        response.last_read = message.value(kLastRead).toBool();
        // Kept only as a non-empty string of at most kMaxEpoch characters; anything else leaves no
        // epoch.
        if (const QJsonValue epoch = message.value(kHistoryEpoch);
            epoch.isString() && !epoch.toString().isEmpty() && epoch.toString().size() <= kMaxEpoch)
            response.history_epoch = epoch.toString();
        // moderation and the file limit count only on success, change_password only on failure,
        // whatever flags the message carries.
        response.moderation = response.success && message.value(kModeration).toBool();
        response.change_password = !response.success && message.value(kChangePassword).toBool();
        if (response.success)
            response.max_file_bytes = whole_number(message.value(kMaxFileBytes), 1);
        return response;
    }
    if (type == kErrorType)
        return Error{member(message, kMessageMember)};
    return Unknown{type};
}

RegisterReply parse_register_reply(const QJsonObject& reply) {
    RegisterReply parsed;
    // Comparing whole JSON values means the status must be the string "ok"; any other value, or
    // none, reads as not ok.
    parsed.ok = reply.value(kStatus) == QJsonValue(kOk);
    const QJsonValue message = reply.value(kMessageMember);
    if (!message.isUndefined())
        parsed.message = text_form(message);
    return parsed;
}

TransferAnswer parse_transfer_answer(const QJsonObject& answer) {
    TransferAnswer a;
    const QString type = answer.value(kType).toString();
    if (type == kTransferReady) {
        const auto offset = whole_number(answer.value(kOffset), 0);
        const auto size = whole_number(answer.value(kSize), 0);
        // A ready answer whose offset is past its size, or whose numbers are not whole, keeps the
        // kind it was created with, as does an unknown type.
        if (offset && size && *offset <= *size) {
            a.kind = TransferAnswer::Kind::Ready;
            a.offset = *offset;
            a.size = *size;
        }
    } else if (type == kTransferDone) {
        a.kind = TransferAnswer::Kind::Done;
    } else if (type == kTransferFailed) {
        a.kind = TransferAnswer::Kind::Failed;
        a.message = member(answer, kMessageMember);
    }
    return a;
}

bool CommandRequest::is_get_users() const {
    // A command that is not a string converts to an empty string, so it is never get_users.
    return command.toString() == kGetUsers;
}

Request parse_request(const QJsonValue& value) {
    // A value that is not an object reads as an empty object, so its type is empty and it becomes
    // UnknownRequest.
    const QJsonObject message = value.toObject();
    const QString type = message.value(kType).toString();
    if (type == kLogin)
        return LoginRequest{message.value(kUsername), message.value(kPassword)};
    if (type == kRegister)
        return RegisterRequest{message.value(kUsername), message.value(kPassword)};
    if (type == kCommandType)
        return CommandRequest{message.value(kCommand)};
    if (type == kMessageType)
        return ChatRequest{message.value(kContent)};
    if (type == kPing)
        return PingRequest{};
    if (type == kHistoryType)
        return HistoryRequest{message.value(kAfter), message.value(kLimit), message.value(kBefore)};
    if (type == kReadUpTo)
        return ReadUpToRequest{message.value(kId)};
    if (type == kModerate)
        return ModerateRequest{message.value(kAction), message.value(kUser),
                               message.value(kSeconds), message.value(kReason), message.value(kId)};
    if (type == kChangePassword)
        return ChangePasswordRequest{message.value(kNewPassword)};
    if (type == kFileOffer)
        return FileOfferRequest{message};
    if (type == kFileFetch) {
        const QString file = message.value(kFileMember).toString();
        // A bad ref gives an empty optional and a bad file id an empty string, so the handler sees
        // the failure without a separate flag.
        return FileFetchRequest{whole_number(message.value(kRef), 1),
                                is_token(file, kMaxToken) ? file : QString()};
    }
    if (type == kFileCancel)
        return FileCancelRequest{whole_number(message.value(kRef), 1)};
    if (type == kTransfer) {
        const QString token = message.value(kToken).toString();
        // The token is checked like a file id; the offset may be 0 and is left empty when missing
        // or invalid.
        return TransferRequest{is_token(token, kMaxToken) ? token : QString(),
                               whole_number(message.value(kOffset), 0)};
    }
    return UnknownRequest{type};
}

std::optional<qint64> FileOfferRequest::ref() const {
    return whole_number(message.value(kRef), 1);
}

std::variant<FileOffer, QString> FileOfferRequest::read() const {
    const QString bad = QStringLiteral("文件信息无效，未发送");
    FileOffer o;
    const auto r = ref();
    const auto size = whole_number(message.value(kSize), 0);
    o.name = message.value(kName).toString();
    // Lowercased before is_sha256, so an uppercase hash is accepted and kept in lowercase.
    o.sha256 = message.value(kSha256).toString().toLower();
    // The name is counted in code points through toUcs4, so a character outside the basic plane
    // counts once; a name of only spaces is refused.
    if (!r || !size || o.name.trimmed().isEmpty() || o.name.toUcs4().size() > kMaxFileNameLength ||
        !is_sha256(o.sha256))
        return bad;
    o.ref = *r;
    o.size = *size;
    o.mime = sound_mime(message.value(kMime).toString());
    const QJsonValue to = message.value(kTo);
    // A missing recipient makes the offer public; a present one must be a non-empty string.
    if (!to.isUndefined() && (!to.isString() || to.toString().isEmpty()))
        return bad;
    o.to = to.toString();
    const QJsonValue w = message.value(kWidth);
    const QJsonValue h = message.value(kHeight);
    // Either side present means a picture, and then both must be valid.
    if (!w.isUndefined() || !h.isUndefined()) {
        const auto width = side(w);
        const auto height = side(h);
        if (!width || !height)
            return bad;
        PictureOffer p{*width, *height, {}};
        const QJsonValue preview = message.value(kPreview);
        if (!preview.isUndefined()) {
            // Base64 of the most bytes, and no more: the text's length bounds the work.
            const QString text = preview.toString();
            // For 300 most bytes, (300 + 2) / 3 * 4 gives 400, the base64 length of 300 bytes;
            // toLatin1 turns characters it cannot hold into '?', which the strict decode refuses.
            if (!preview.isString() || text.size() > (kMaxPreviewBytes + 2) / 3 * 4)
                return bad;
            auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(),
                                                          QByteArray::AbortOnBase64DecodingErrors);
            // A preview that decodes to no bytes is refused rather than kept empty.
            if (!decoded || decoded.decoded.isEmpty() || decoded.decoded.size() > kMaxPreviewBytes)
                return bad;
            p.preview = std::move(decoded.decoded);
        }
        o.picture = std::move(p);
    }
    return o;
}

std::variant<ModerationAction, QString> ModerateRequest::read() const {
    const QString bad = QStringLiteral("管理命令无效");
    // Checks the same limits as typed commands: an id of at least 1 for delete, a non-empty user
    // string for the other kinds.
    const auto kind = moderation_kind(action.toString());
    if (!kind)
        return bad;
    ModerationAction a;
    a.kind = *kind;
    if (a.kind == ModerationAction::Kind::Delete) {
        const auto line = whole_number(id, 1);
        if (!line)
            return bad;
        a.id = *line;
        return a;
    }
    if (!user.isString() || user.toString().isEmpty())
        return bad;
    a.user = user.toString();
    if (a.kind == ModerationAction::Kind::Kick || a.kind == ModerationAction::Kind::Mute) {
        // Seconds must be whole and from 1 to kMaxModerationSeconds; unban and unmute ignore
        // seconds and reason.
        const auto s = whole_number(seconds, 1);
        if (!s || *s > kMaxModerationSeconds)
            return bad;
        a.seconds = *s;
    }
    if (a.kind == ModerationAction::Kind::Kick) {
        // A missing reason gives an empty one after trimming; a reason that is present but not a
        // string refuses the request.
        if (!reason.isUndefined() && !reason.isString())
            return bad;
        a.reason = reason.toString().trimmed();
    }
    return a;
}

} // namespace nuvra::connection::protocol
