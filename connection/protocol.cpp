#include "connection/protocol.h"

#include <QJsonArray>
#include <QJsonDocument>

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

QString member(const QJsonObject& message, const QString& key) {
    return text_form(message.value(key));
}

Message line(const QString& type, const QString& sender, const QString& content,
             const QString& timestamp) {
    return {{kType, type}, {kSender, sender}, {kContent, content}, {kTimestamp, timestamp}};
}

} // namespace

QString text_form(const QJsonValue& value) {
    if (value.isString())
        return value.toString();
    if (value.isUndefined())
        return QString();
    // QJsonDocument writes only arrays and objects; a one-element array carries any value.
    const QByteArray json = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.mid(1, json.size() - 2));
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

Message login_response(const QString& status, const QString& message) {
    return {{kType, kLoginResponse}, {kStatus, status}, {kMessageMember, message}};
}

Message error(const QString& text) {
    return {{kType, kErrorType}, {kMessageMember, text}};
}

Message notification(const QString& content) {
    return {{kType, kNotification}, {kContent, content}};
}

Message public_line(const QString& sender, const QString& content, const QString& timestamp) {
    return line(kMessageType, sender, content, timestamp);
}

Message private_line(const QString& sender, const QString& content, const QString& timestamp) {
    return line(kPrivate, sender, content, timestamp);
}

Message user_list(const QStringList& users) {
    return {{kType, kUserList}, {kUsers, QJsonArray::fromStringList(users)}};
}

Message register_reply(bool ok, const QString& message) {
    return {{kStatus, ok ? kOk : kErrorType}, {kMessageMember, message}};
}

Incoming parse(const QJsonObject& message) {
    const QString type = message.value(kType).toString();
    if (type == kMessageType || type == kPrivate)
        return ChatLine{type == kPrivate, member(message, kSender), member(message, kContent),
                        member(message, kTimestamp)};
    if (type == kNotification)
        return Notice{member(message, kContent)};
    if (type == kUserList) {
        UserList list;
        const QJsonArray users = message.value(kUsers).toArray();
        list.users.reserve(users.size());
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
        return response;
    }
    if (type == kErrorType)
        return Error{member(message, kMessageMember)};
    return Unknown{type};
}

bool CommandRequest::is_get_users() const {
    return command.toString() == kGetUsers;
}

Request parse_request(const QJsonValue& value) {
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
    return UnknownRequest{type};
}

} // namespace nuvra::connection::protocol
