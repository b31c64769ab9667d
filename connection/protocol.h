#pragma once

#include "connection/file_name.h"
#include "connection/moderation_command.h"
#include "connection/wire.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <optional>
#include <variant>

// The chat protocol in one place: every message either side writes is built here, and
// every message either side reads is parsed here into a typed value. No other file spells
// a message type or a member name of the protocol.
namespace nuvra::connection::protocol {

// Limits both sides hold to.
constexpr int kMaxLineLength = 4000;   // code points in a chat line, as the server says
constexpr int kMaxHistoryLines = 1000; // in one history answer
constexpr int kLoginHistoryLines = 50; // asked for at login

// Any JSON value as text: a string as itself, nothing as the empty text, anything else
// as compact JSON. Members that may arrive as any type are read through this.
QString text_form(const QJsonValue& value);
// A JSON number that is a whole number from `least` up to 2^53 (beyond which doubles skip
// whole numbers), or nothing: for ids and counts, which must never be rounded.
std::optional<qint64> whole_number(const QJsonValue& value, qint64 least);

// ---- What the client writes ---------------------------------------------------------

Message login(const QString& username, const QString& password);
// Written in the ASCII form on the registration exchange's own connection.
Message register_request(const QString& username, const QString& password);
Message get_users();
Message chat_line(const QString& content);
// Written in the ASCII form by the receive loop.
Message ping();
// Only to a server whose login answer said it keeps history. `after`: the lines after
// that id; `limit`: at most that many, the newest. Either may be left out. `before`: only
// lines below that id; sent only to a server that has said "missed", which understands it.
Message history_request(std::optional<qint64> after, std::optional<int> limit,
                        std::optional<qint64> before = std::nullopt);
// Only to a server whose login answer said "last_read": the user has had every line up to
// that id on screen.
Message read_up_to(qint64 id);
// Only to a server whose login answer said "moderation" (the user is a moderator there).
Message moderate(const ModerationAction& action);
// Only to a server that refused the login with "change_password": the account's new
// password, on the same connection.
Message change_password(const QString& new_password);

// ---- Files ----------------------------------------------------------------------------
// Only to and from a server whose login answer named "max_file_bytes". A file travels on a
// transfer connection of its own, opened with a one-time token the chat connection hands out.

// The largest preview a sender makes, on either side, and its most bytes.
constexpr int kMaxPreviewSide = 320;
constexpr qsizetype kMaxPreviewBytes = 64 * 1024;
constexpr int kMaxFileNameLength = 255; // code points, as offered
constexpr int kMaxPictureSide = 1'000'000;

// What a file line carries after its other members.
struct FileMember {
    QString id; // the server's, a token of [A-Za-z0-9_-]
    QString name;
    qint64 size = 0;
    QString mime;
    QString sha256; // 64 lowercase hex digits
    // A picture's size after its orientation, and its preview's file id; 0 and empty for
    // another file.
    int width = 0;
    int height = 0;
    QString preview;
    bool is_picture() const { return width > 0 && height > 0; }
    friend bool operator==(const FileMember&, const FileMember&) = default;
};
// The file member's object, and the member read back: nothing unless every part is sound.
QJsonObject file_object(const FileMember& file);
std::optional<FileMember> read_file_member(const QJsonValue& value);
// A size as shown, the same in a line's fallback as in a window.
using connection::size_text;
// The refusal of a file past the largest the server takes, alike on both sides.
QString file_too_large(qint64 most);
// What a file line says to a client that knows nothing of files.
QString file_line_text(const QString& name, qint64 size);

struct PictureOffer {
    int width = 0;
    int height = 0;
    QByteArray preview; // a JPEG or PNG of at most kMaxPreviewSide, kMaxPreviewBytes
};
struct FileOffer {
    qint64 ref = 0; // the sender's own number for the transfer, echoed in the answer
    QString name;
    qint64 size = 0;
    QString sha256;
    QString mime;
    QString to; // a private file's recipient; empty: said to everyone
    std::optional<PictureOffer> picture;
};
Message file_offer(const FileOffer& offer);
// A download of a file (or a preview, which has a file id of its own).
Message file_fetch(qint64 ref, const QString& file);
// The upload of that ref is given up.
Message file_cancel(qint64 ref);
// The first and only message a client writes on a transfer connection. `offset`: where a
// download starts.
Message transfer(const QString& token, std::optional<qint64> offset = std::nullopt);

// ---- What the server writes ---------------------------------------------------------

Message login_response(const QString& status, const QString& message);
Message error(const QString& text);
Message notification(const QString& content);
Message public_message(const QString& sender, const QString& content, const QString& timestamp);
Message private_message(const QString& sender, const QString& content, const QString& timestamp);
Message user_list(const QStringList& users);
// The answer on a registration connection: no type, "ok" or "error".
Message register_reply(bool ok, const QString& message);

// A successful login answer with what this server offers beyond the plain chat: whether
// it keeps history, the most characters a chat line may have, whether it keeps where each
// user has read up to (only a server that keeps history does), which history its line ids
// count in (absent: it does not say), and whether the user is a moderator there whose
// commands it takes, and the largest file it takes (absent: it takes none).
Message login_accepted(const QString& message, bool keeps_history, int max_length,
                       bool last_read = false,
                       const std::optional<QString>& history_epoch = std::nullopt,
                       bool moderation = false,
                       std::optional<qint64> max_file_bytes = std::nullopt);
// A login refused until the account's password is changed: a client that understands
// "change_password" asks for a new one and sends it on this connection.
Message login_must_change(const QString& message);
// To sessions that fetch lines by id: the line is deleted by a moderator.
Message line_deleted(qint64 id);
// The id of a stored line's message, and the same line shown as deleted.
std::optional<qint64> line_id(const Message& line);
void mark_deleted(Message& line);
// What a deleted line shows in its place.
inline const QString kDeletedLine = QStringLiteral("此消息已被管理员删除");
// What a stored line carries after the plain members: its id, its UTC time, and whether
// it is sent as history (a replay) rather than as it is said.
struct Stamp {
    qint64 id = 0;
    QString time; // ISO 8601, milliseconds, "Z"
    bool history = false;
    // Above the user's last-read line, in an answer at login.
    bool unread = false;
    // Kept while the recipient was offline, handed over at their login.
    bool offline = false;
    bool deleted = false; // its content is kDeletedLine
};
// `file`: the line is a file's, its member last.
Message public_message(const QString& sender, const QString& content, const QString& timestamp,
                       const Stamp& stamp, const std::optional<FileMember>& file = std::nullopt);
// `to` is the recipient, on the sender's copy as well.
Message private_message(const QString& sender, const QString& content, const QString& timestamp,
                        const QString& to, const Stamp& stamp,
                        const std::optional<FileMember>& file = std::nullopt);
// Closes a history answer: how many older lines the user may see were left out of it.
Message history_end(qint64 omitted);
// To a session that fell behind: the lines it was not sent, those it may see with ids
// above `after` up to `last`, `count` of them. Live lines follow it again.
Message missed(qint64 after, qint64 last, qint64 count);

// Files: the answers to an offer or a fetch, on the chat connection, and on a transfer
// connection the answer to its first message, then its end.
Message file_ticket(qint64 ref, const QString& file, const QString& token, qint64 size,
                    qint64 offset);
Message file_refused(qint64 ref, const QString& message);
Message transfer_ready(qint64 offset, qint64 size);
Message transfer_done();
Message transfer_failed(const QString& message);

inline const QString kSuccess = QStringLiteral("success");
inline const QString kError = QStringLiteral("error");

// ---- What the client reads ----------------------------------------------------------

struct LoginResponse {
    bool success = false;
    // "message" in text form; absent when the server sent none.
    std::optional<QString> message;
    bool keeps_history = false;
    std::optional<int> max_length; // absent when the server names no limit
    bool last_read = false;        // the server takes "read_up_to"
    // Which history the ids count in: another one numbers its lines afresh.
    std::optional<QString> history_epoch;
    bool moderation = false;
    bool change_password = false;         // a refusal that waits for a new password
    std::optional<qint64> max_file_bytes; // a successful answer's; absent: no files here
};
struct ChatLine {
    bool is_private = false;
    QString sender;
    QString content;
    QString timestamp;
    // From a server that keeps history; absent or empty otherwise.
    std::optional<qint64> id; // only a whole number from 1 on counts
    QString time;
    QString to;
    bool history = false;
    bool unread = false;
    bool offline = false;
    bool deleted = false;
    std::optional<FileMember> file; // a file's line; a malformed member reads as none
};
struct LineDeleted {
    qint64 id = 0;
};
struct Notice {
    QString content;
};
struct UserList {
    QStringList users; // each element in text form; a "users" that is no array is empty
};
struct Error {
    QString message;
};
struct HistoryEnd {
    qint64 omitted = 0;
};
// Only one whose members are whole numbers with after < last and count >= 1 is a Missed;
// any other reads as Unknown.
struct Missed {
    qint64 after = 0;
    qint64 last = 0;
    qint64 count = 0;
};
struct FileTicket {
    qint64 ref = 0;
    QString file;
    QString token;
    qint64 size = 0;
    qint64 offset = 0; // at most size
};
struct FileRefused {
    qint64 ref = 0;
    QString message;
};
struct Unknown {
    QString type;
};
// A FileTicket or FileRefused without a sound ref, token or file reads as Unknown.
using Incoming = std::variant<LoginResponse, ChatLine, Notice, UserList, Error, HistoryEnd, Missed,
                              LineDeleted, FileTicket, FileRefused, Unknown>;

// A message from the server. "type" is read with the empty text as default; absent
// members read as the empty text.
Incoming parse(const QJsonObject& message);

// The answer on a registration connection.
struct RegisterReply {
    bool ok = false; // "status" is exactly the text "ok"
    // "message" in text form; absent when the server sent none.
    std::optional<QString> message;
};
RegisterReply parse_register_reply(const QJsonObject& reply);

// The server's answer on a transfer connection.
struct TransferAnswer {
    enum class Kind { Ready, Done, Failed, Unknown };
    Kind kind = Kind::Unknown;
    qint64 offset = 0; // Ready: 0 <= offset <= size
    qint64 size = 0;
    QString message; // Failed
};
TransferAnswer parse_transfer_answer(const QJsonObject& answer);

// ---- What the server reads ----------------------------------------------------------

// Members are handed on as they came: the server checks their types itself.
struct LoginRequest {
    QJsonValue username;
    QJsonValue password;
};
struct RegisterRequest {
    QJsonValue username;
    QJsonValue password;
};
struct CommandRequest {
    QJsonValue command;
    bool is_get_users() const;
};
struct ChatRequest {
    QJsonValue content;
};
struct PingRequest {};
struct HistoryRequest {
    QJsonValue after; // undefined when left out
    QJsonValue limit;
    QJsonValue before;
};
struct ReadUpToRequest {
    QJsonValue id;
};
struct ModerateRequest {
    QJsonValue action;
    QJsonValue user;
    QJsonValue seconds;
    QJsonValue reason;
    QJsonValue id;
    // The action, or the refusal to show when a member is missing or malformed.
    std::variant<ModerationAction, QString> read() const;
};
struct ChangePasswordRequest {
    QJsonValue new_password;
};
// The members of file requests are read here, since a refusal must name the ref.
struct FileOfferRequest {
    QJsonObject message;
    std::optional<qint64> ref() const;
    // The offer, or the refusal to show when a member is missing or malformed.
    std::variant<FileOffer, QString> read() const;
};
struct FileFetchRequest {
    std::optional<qint64> ref;
    QString file; // empty when not a sound id
};
struct FileCancelRequest {
    std::optional<qint64> ref;
};
// The first message of a transfer connection.
struct TransferRequest {
    QString token;
    std::optional<qint64> offset; // absent or not a whole number >= 0: from the start
};
struct UnknownRequest {
    QString type;
};
using Request = std::variant<LoginRequest, RegisterRequest, CommandRequest, ChatRequest,
                             PingRequest, HistoryRequest, ReadUpToRequest, ModerateRequest,
                             ChangePasswordRequest, FileOfferRequest, FileFetchRequest,
                             FileCancelRequest, TransferRequest, UnknownRequest>;

// A message from a client. A value that is not an object is a message without a type.
Request parse_request(const QJsonValue& message);

} // namespace nuvra::connection::protocol
