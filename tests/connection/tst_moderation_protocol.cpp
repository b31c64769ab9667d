// The moderation and password-change messages as written and read, and the typed
// moderation commands as the client and the server both read them.

#include "connection/moderation_command.h"
#include "connection/protocol.h"
#include "connection/wire.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace nuvra::connection;
using Kind = ModerationAction::Kind;

namespace {

// Writes in the UTF-8 form so rows can match the exact bytes, member order and spacing included,
// against a literal.
QByteArray bytes(const Message& m) {
    return write(m, Form::Utf8);
}

// Text that is not a JSON object gives an empty object, so a parser sees a message with no members
// at all.
QJsonObject object(const QByteArray& json) {
    return QJsonDocument::fromJson(json).object();
}

// Members a row leaves out stay zero or empty, which are the values the written form is expected
// to omit, as the mute, unban and delete rows show.
ModerationAction action(Kind kind, const QString& user, qint64 seconds = 0,
                        const QString& reason = {}, qint64 id = 0) {
    ModerationAction a;
    a.kind = kind;
    a.user = user;
    a.seconds = seconds;
    a.reason = reason;
    a.id = id;
    return a;
}

} // namespace

// Covers the moderation messages in both directions: the bytes each builder writes, how a typed
// line becomes an action or a usage text, how a moderate request is accepted or refused on
// reading, and what the client takes from login and deletion messages.
class TestModerationProtocol : public QObject {
    Q_OBJECT

private slots:
    void written_data();
    void written();
    void typed_commands_data();
    void typed_commands();
    void sent_actions_read_data();
    void sent_actions_read();
    void read_by_the_client();
    void deleted_lines_marked();
};

// keeps_history is written only when true and moderation only for a moderator, each after
// max_length. A kick carries seconds and reason, a mute with no reason drops reason, an unban
// drops both, and a delete carries only its id.
void TestModerationProtocol::written_data() {
    QTest::addColumn<QByteArray>("got");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("a plain user's login answer is unchanged")
        << bytes(protocol::login_accepted("登录成功", true, 4000, false, std::nullopt, false))
        << QByteArray(R"({"type": "login_response", "status": "success", "message": "登录成功", )"
                      R"("keeps_history": true, "max_length": 4000})");
    QTest::newRow("a moderator's")
        << bytes(protocol::login_accepted("登录成功", false, 4000, false, std::nullopt, true))
        << QByteArray(R"({"type": "login_response", "status": "success", "message": "登录成功", )"
                      R"("max_length": 4000, "moderation": true})");
    QTest::newRow("must change")
        << bytes(protocol::login_must_change("须先修改密码"))
        << QByteArray(R"({"type": "login_response", "status": "error", "message": "须先修改密码", )"
                      R"("change_password": true})");
    QTest::newRow("change") << bytes(protocol::change_password("新密码 1"))
                            << QByteArray(
                                   R"({"type": "change_password", "new_password": "新密码 1"})");
    QTest::newRow("kick") << bytes(protocol::moderate(action(Kind::Kick, "bob", 600, "刷屏")))
                          << QByteArray(R"({"type": "moderate", "action": "kick", "user": "bob", )"
                                        R"("seconds": 600, "reason": "刷屏"})");
    QTest::newRow("mute") << bytes(protocol::moderate(action(Kind::Mute, "bob", 60)))
                          << QByteArray(R"({"type": "moderate", "action": "mute", "user": "bob", )"
                                        R"("seconds": 60})");
    QTest::newRow("unban") << bytes(protocol::moderate(action(Kind::Unban, "bob")))
                           << QByteArray(
                                  R"({"type": "moderate", "action": "unban", "user": "bob"})");
    QTest::newRow("delete") << bytes(protocol::moderate(action(Kind::Delete, {}, 0, {}, 42)))
                            << QByteArray(R"({"type": "moderate", "action": "delete", "id": 42})");
    QTest::newRow("deleted") << bytes(protocol::line_deleted(42))
                             << QByteArray(R"({"type": "line_deleted", "id": 42})");
}

// The comparison is byte for byte, so a change of member order or spacing in write fails here just
// as a changed value does.
void TestModerationProtocol::written() {
    QFETCH(QByteArray, got);
    QFETCH(QByteArray, expected);
    QCOMPARE(got, expected);
}

// Outcome 0 means the line is left as ordinary text, 1 means it reads as an action, and 2 means it
// reads as the usage text for that kind. Durations convert to seconds: a bare number counts as
// minutes.
void TestModerationProtocol::typed_commands_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("outcome"); // 0 no command, 1 action, 2 usage
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("user");
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<qint64>("id");
    const int kick = int(Kind::Kick), mute = int(Kind::Mute), unban = int(Kind::Unban),
              unmute = int(Kind::Unmute), del = int(Kind::Delete);
    QTest::newRow("plain line") << "hello" << 0 << 0 << "" << 0LL << "" << 0LL;
    QTest::newRow("another command") << "/msg bob hi" << 0 << 0 << "" << 0LL << "" << 0LL;
    // Only the exact command word counts, so a longer word with the same start is not a command.
    QTest::newRow("a word that starts alike") << "/kicker bob" << 0 << 0 << "" << 0LL << "" << 0LL;
    // Surrounding spaces are trimmed, and everything after the duration becomes the reason with
    // its inner space kept.
    QTest::newRow("kick with reason")
        << "  /kick bob 10m 刷屏 又刷屏 " << 1 << kick << "bob" << 600LL << "刷屏 又刷屏" << 0LL;
    // 2h is 2 × 3600 = 7200 seconds; in the next row a bare 5 is 5 × 60 = 300.
    QTest::newRow("kick without reason")
        << "/kick bob 2h" << 1 << kick << "bob" << 7200LL << "" << 0LL;
    QTest::newRow("bare number is minutes")
        << "/mute bob 5" << 1 << mute << "bob" << 300LL << "" << 0LL;
    QTest::newRow("seconds") << "/mute bob 30s" << 1 << mute << "bob" << 30LL << "" << 0LL;
    // 30d is 30 × 86400 = 2592000 seconds and is accepted, while one day more gives the usage
    // text.
    QTest::newRow("days, at the most")
        << "/mute bob 30d" << 1 << mute << "bob" << 2592000LL << "" << 0LL;
    QTest::newRow("past the most") << "/mute bob 31d" << 2 << mute << "" << 0LL << "" << 0LL;
    QTest::newRow("zero") << "/kick bob 0m" << 2 << kick << "" << 0LL << "" << 0LL;
    QTest::newRow("no duration") << "/kick bob" << 2 << kick << "" << 0LL << "" << 0LL;
    QTest::newRow("bad unit") << "/kick bob 10y" << 2 << kick << "" << 0LL << "" << 0LL;
    // A count whose seconds would not fit gives the usage text, just like a zero, a missing
    // duration or an unknown unit.
    QTest::newRow("overflow") << "/kick bob 99999999999999m" << 2 << kick << "" << 0LL << "" << 0LL;
    // Only kick takes a reason. Extra words after a mute's duration give the usage text, as does
    // an extra word after unmute's name.
    QTest::newRow("mute takes no reason")
        << "/mute bob 5m why" << 2 << mute << "" << 0LL << "" << 0LL;
    QTest::newRow("unban") << "/unban bob" << 1 << unban << "bob" << 0LL << "" << 0LL;
    QTest::newRow("unmute extra") << "/unmute bob now" << 2 << unmute << "" << 0LL << "" << 0LL;
    QTest::newRow("no name") << "/unmute" << 2 << unmute << "" << 0LL << "" << 0LL;
    // Delete takes a numeric id instead of a user. Zero and non-numbers are refused, so ids start
    // at 1.
    QTest::newRow("delete") << "/delete 42" << 1 << del << "" << 0LL << "" << 42LL;
    QTest::newRow("delete not a number") << "/delete x" << 2 << del << "" << 0LL << "" << 0LL;
    QTest::newRow("delete zero") << "/delete 0" << 2 << del << "" << 0LL << "" << 0LL;
}

// A usage result must start with the usage prefix followed by the kind's word. An action result
// must match every member and then survive the trip through the wire to the server-side read.
void TestModerationProtocol::typed_commands() {
    QFETCH(QString, line);
    QFETCH(int, outcome);
    QFETCH(int, kind);
    QFETCH(QString, user);
    QFETCH(qint64, seconds);
    QFETCH(QString, reason);
    QFETCH(qint64, id);
    const auto read = read_moderation_command(line);
    QCOMPARE(read.has_value(), outcome != 0);
    if (!read)
        return;
    if (outcome == 2) {
        QVERIFY(std::holds_alternative<QString>(*read));
        QVERIFY(std::get<QString>(*read).startsWith(QStringLiteral("用法：/") +
                                                    moderation_word(Kind(kind))));
        return;
    }
    const auto& a = std::get<ModerationAction>(*read);
    QCOMPARE(int(a.kind), kind);
    QCOMPARE(a.user, user);
    QCOMPARE(a.seconds, seconds);
    QCOMPARE(a.reason, reason);
    QCOMPARE(a.id, id);
    // What the client sends reads back as the same action on the server.
    const auto request = protocol::parse_request(object(bytes(protocol::moderate(a))));
    // std::get throws if the request is not a ModerateRequest or the read refuses it, so a
    // mismatch between the client's writer and the server's reader surfaces here.
    const auto back = std::get<protocol::ModerateRequest>(request).read();
    const auto& b = std::get<ModerationAction>(back);
    QCOMPARE(int(b.kind), kind);
    QCOMPARE(b.user, user);
    QCOMPARE(b.seconds, seconds);
    QCOMPARE(b.reason, reason);
    QCOMPARE(b.id, id);
}

// parse_request always yields a ModerateRequest for this type, so validity rests on read() alone.
// It refuses an unknown action word, a missing or non-text user, fractional seconds, seconds above
// 2592000, a non-text reason and a negative id. A kick with no reason is accepted.
void TestModerationProtocol::sent_actions_read_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("valid");
    QTest::newRow("unknown action")
        << QByteArray(R"({"type":"moderate","action":"ban","user":"b"})") << false;
    QTest::newRow("no user") << QByteArray(R"({"type":"moderate","action":"unban"})") << false;
    QTest::newRow("user not text")
        << QByteArray(R"({"type":"moderate","action":"unban","user":7})") << false;
    QTest::newRow("fractional seconds")
        << QByteArray(R"({"type":"moderate","action":"mute","user":"b","seconds":1.5})") << false;
    QTest::newRow("too long")
        << QByteArray(R"({"type":"moderate","action":"mute","user":"b","seconds":2592001})")
        << false;
    QTest::newRow("reason not text")
        << QByteArray(R"({"type":"moderate","action":"kick","user":"b","seconds":9,"reason":[]})")
        << false;
    QTest::newRow("negative id") << QByteArray(R"({"type":"moderate","action":"delete","id":-1})")
                                 << false;
    QTest::newRow("kick, no reason")
        << QByteArray(R"({"type":"moderate","action":"kick","user":"b","seconds":9})") << true;
}

// Every refusal reads as the same fixed error text, whichever member was wrong.
void TestModerationProtocol::sent_actions_read() {
    QFETCH(QByteArray, json);
    QFETCH(bool, valid);
    const auto request = protocol::parse_request(object(json));
    QVERIFY(std::holds_alternative<protocol::ModerateRequest>(request));
    const auto read = std::get<protocol::ModerateRequest>(request).read();
    QCOMPARE(std::holds_alternative<ModerationAction>(read), valid);
    if (!valid)
        QCOMPARE(std::get<QString>(read), QStringLiteral("管理命令无效"));
}

// Moderation follows the builder's last argument, and the shorter call leaves it false.
void TestModerationProtocol::read_by_the_client() {
    auto in = protocol::parse(
        object(bytes(protocol::login_accepted("ok", true, 4000, false, std::nullopt, true))));
    QVERIFY(std::get<protocol::LoginResponse>(in).moderation);
    in = protocol::parse(object(bytes(protocol::login_accepted("ok", true, 4000))));
    QVERIFY(!std::get<protocol::LoginResponse>(in).moderation);
    // A refusal never grants moderation; a success never asks for a new password.
    in = protocol::parse(object(
        R"({"type":"login_response","status":"error","moderation":true,"change_password":true})"));
    QVERIFY(!std::get<protocol::LoginResponse>(in).moderation);
    QVERIFY(std::get<protocol::LoginResponse>(in).change_password);
    in = protocol::parse(
        object(R"({"type":"login_response","status":"success","change_password":true})"));
    QVERIFY(!std::get<protocol::LoginResponse>(in).change_password);

    in = protocol::parse(object(bytes(protocol::line_deleted(42))));
    QCOMPARE(std::get<protocol::LineDeleted>(in).id, 42);
    in = protocol::parse(object(R"({"type":"line_deleted","id":"42"})"));
    QVERIFY(std::holds_alternative<protocol::Unknown>(in));
}

// A stored line's id is read back by line_id. mark_deleted swaps the content for kDeletedLine and
// appends deleted: true after every other member, and a second call changes nothing.
void TestModerationProtocol::deleted_lines_marked() {
    Message line = protocol::public_message("amy", "an insult", "07:30:00",
                                            protocol::Stamp{42, "2026-12-17T07:30:00.123Z", true});
    QCOMPARE(protocol::line_id(line), 42);
    protocol::mark_deleted(line);
    protocol::mark_deleted(line); // once is what it stays
    QCOMPARE(
        bytes(line),
        QByteArray(R"({"type": "message", "sender": "amy", "content": "此消息已被管理员删除", )"
                   R"("timestamp": "07:30:00", "id": 42, "time": "2026-12-17T07:30:00.123Z", )"
                   R"("history": true, "deleted": true})"));
    const auto read = std::get<protocol::ChatLine>(protocol::parse(object(bytes(line))));
    QVERIFY(read.deleted);
    QCOMPARE(read.content, protocol::kDeletedLine);
    // A notification carries no id, so line_id gives an empty optional.
    QVERIFY(!protocol::line_id(protocol::notification("x")));
}

QTEST_GUILESS_MAIN(TestModerationProtocol)
#include "tst_moderation_protocol.moc"
