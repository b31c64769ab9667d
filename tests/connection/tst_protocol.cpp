/*
 * Checks the chat protocol in both directions: the exact bytes each builder writes, and how parse,
 * parse_request, parse_register_reply and whole_number treat each member they read. Messages
 * covered are stored, replayed and unread lines, login answers, history requests, history ends and
 * gap notices. Written rows are compared byte for byte with the UTF-8 form, and several rows parse
 * back what a builder wrote, so writer and reader stay in step. A malformed member is either
 * dropped to its default while the message keeps its kind, or, for missed messages, turns the
 * whole message into Unknown.
 */
#include "connection/protocol.h"
#include "connection/wire.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace nuvra::connection;

namespace {

// UTF-8 form, so each row can match bytes exactly against a literal.
QByteArray bytes(const Message& m) {
    return write(m, Form::Utf8);
}

// Non-object JSON gives an empty object, which the parsers read as a message with no members.
QJsonObject object(const QByteArray& json) {
    return QJsonDocument::fromJson(json).object();
}

} // namespace

class TestProtocol : public QObject {
    Q_OBJECT

private slots:
    void register_reply_data();
    void register_reply();
    void history_messages_written_data();
    void history_messages_written();
    void chat_line_members_read_data();
    void chat_line_members_read();
    void login_answer_read_data();
    void login_answer_read();
    void history_end_read();
    void history_request_read();
    void whole_numbers_data();
    void whole_numbers();
    void missed_written_data();
    void missed_written();
    void missed_read_data();
    void missed_read();
};

// The plain members first, in their order and with their texts; what a stored line adds
// only after them.
void TestProtocol::history_messages_written_data() {
    QTest::addColumn<QByteArray>("got");
    QTest::addColumn<QByteArray>("expected");
    // Stamp members go by position: id, time and history, then unread and offline in the fourth
    // and fifth places, as the kept and unread rows show. With history false only id and time are
    // added.
    const protocol::Stamp live{42, "2026-12-17T07:30:00.123Z", false};
    const protocol::Stamp replay{7, "2026-12-16T23:59:59.000Z", true};
    QTest::newRow("plain public line")
        << bytes(protocol::public_message("alice", "hi", "07:30:00"))
        << QByteArray(R"({"type": "message", "sender": "alice", "content": "hi", )"
                      R"("timestamp": "07:30:00"})");
    QTest::newRow("stored public line")
        << bytes(protocol::public_message("alice", "hi", "07:30:00", live))
        << QByteArray(R"({"type": "message", "sender": "alice", "content": "hi", )"
                      R"("timestamp": "07:30:00", "id": 42, "time": "2026-12-17T07:30:00.123Z"})");
    // For a private line, to comes after id and time, and history after to.
    QTest::newRow("stored private line")
        << bytes(protocol::private_message("alice", "psst", "07:30:00", "bob", live))
        << QByteArray(R"({"type": "private", "sender": "alice", "content": "psst", )"
                      R"("timestamp": "07:30:00", "id": 42, "time": "2026-12-17T07:30:00.123Z", )"
                      R"("to": "bob"})");
    QTest::newRow("replayed private line")
        << bytes(protocol::private_message("alice", "psst", "23:59:59", "bob", replay))
        << QByteArray(R"({"type": "private", "sender": "alice", "content": "psst", )"
                      R"("timestamp": "23:59:59", "id": 7, "time": "2026-12-16T23:59:59.000Z", )"
                      R"("to": "bob", "history": true})");
    // keeps_history appears only when true, and always before max_length.
    QTest::newRow("login accepted, history kept")
        << bytes(protocol::login_accepted("登录成功", true, 4000))
        << QByteArray(R"({"type": "login_response", "status": "success", "message": "登录成功", )"
                      R"("keeps_history": true, "max_length": 4000})");
    QTest::newRow("login accepted, last-read lines kept")
        << bytes(protocol::login_accepted("登录成功", true, 4000, true))
        << QByteArray(R"({"type": "login_response", "status": "success", "message": "登录成功", )"
                      R"("keeps_history": true, "max_length": 4000, "last_read": true})");
    // Only a server that keeps history can keep where its users read up to.
    QTest::newRow("login accepted, no history, last-read asked")
        << bytes(protocol::login_accepted("登录成功", false, 4000, true))
        << QByteArray(R"({"type": "login_response", "status": "success", "message": "登录成功", )"
                      R"("max_length": 4000})");
    // A kept offline line writes unread and then offline after history.
    const protocol::Stamp kept{8, "2026-12-16T23:59:59.000Z", true, true, true};
    QTest::newRow("kept private line, unread")
        << bytes(protocol::private_message("alice", "psst", "23:59:59", "bob", kept))
        << QByteArray(R"({"type": "private", "sender": "alice", "content": "psst", )"
                      R"("timestamp": "23:59:59", "id": 8, "time": "2026-12-16T23:59:59.000Z", )"
                      R"("to": "bob", "history": true, "unread": true, "offline": true})");
    const protocol::Stamp unread{9, "2026-12-16T23:59:59.000Z", true, true};
    QTest::newRow("unread public line")
        << bytes(protocol::public_message("alice", "hi", "23:59:59", unread))
        << QByteArray(R"({"type": "message", "sender": "alice", "content": "hi", )"
                      R"("timestamp": "23:59:59", "id": 9, "time": "2026-12-16T23:59:59.000Z", )"
                      R"("history": true, "unread": true})");
    // 9007199254740991 is 2^53 − 1, the largest integer a JSON double holds exactly, and it must
    // be written out in full digits.
    QTest::newRow("read up to") << bytes(protocol::read_up_to(9007199254740991LL))
                                << QByteArray(R"({"type": "read_up_to", "id": 9007199254740991})");
    QTest::newRow("login accepted, no history")
        << bytes(protocol::login_accepted("登录成功", false, 4000))
        << QByteArray(R"({"type": "login_response", "status": "success", "message": "登录成功", )"
                      R"("max_length": 4000})");
    // The epoch is written last, after last_read when both are present.
    QTest::newRow("login accepted, history with its epoch")
        << bytes(protocol::login_accepted("登录成功", true, 4000, false, QStringLiteral("0a1b")))
        << QByteArray(R"({"type": "login_response", "status": "success", "message": "登录成功", )"
                      R"("keeps_history": true, "max_length": 4000, "history_epoch": "0a1b"})");
    QTest::newRow("login accepted, last-read lines and an epoch")
        << bytes(protocol::login_accepted("登录成功", true, 4000, true, QStringLiteral("0a1b")))
        << QByteArray(R"({"type": "login_response", "status": "success", "message": "登录成功", )"
                      R"("keeps_history": true, "max_length": 4000, "last_read": true, )"
                      R"("history_epoch": "0a1b"})");
    QTest::newRow("history end") << bytes(protocol::history_end(1234))
                                 << QByteArray(R"({"type": "history_end", "omitted": 1234})");
    // after and limit are optional, and each is written only when given, with after before limit.
    QTest::newRow("history after an id")
        << bytes(protocol::history_request(9007199254740991LL, std::nullopt))
        << QByteArray(R"({"type": "history", "after": 9007199254740991})");
    QTest::newRow("history, newest") << bytes(protocol::history_request(std::nullopt, 50))
                                     << QByteArray(R"({"type": "history", "limit": 50})");
    QTest::newRow("history, both")
        << bytes(protocol::history_request(10, 1000))
        << QByteArray(R"({"type": "history", "after": 10, "limit": 1000})");
}

void TestProtocol::history_messages_written() {
    QFETCH(QByteArray, got);
    QFETCH(QByteArray, expected);
    QCOMPARE(got, expected);
}

// has_id false means the parsed id is empty. Both "message" and "private" types read as a
// ChatLine, and the line is still a ChatLine when members are malformed.
void TestProtocol::chat_line_members_read_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("has_id");
    QTest::addColumn<qint64>("id");
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("history");
    QTest::addColumn<bool>("unread");
    QTest::addColumn<bool>("offline");
    QTest::newRow("kept")
        << QByteArray(R"({"type":"private","id":3,"history":true,"unread":true,"offline":true})")
        << true << qint64(3) << "" << true << true << true;
    // 1 and "yes" are not JSON booleans, so both marks read false: only true sets a mark.
    QTest::newRow("marks not flags")
        << QByteArray(R"({"type":"private","id":3,"unread":1,"offline":"yes"})") << true
        << qint64(3) << "" << false << false << false;
    QTest::newRow("plain") << QByteArray(R"({"type":"message","sender":"a","content":"c"})")
                           << false << qint64(0) << "" << false << false << false;
    QTest::newRow("stored") << QByteArray(R"({"type":"message","id":5,"time":"t"})") << true
                            << qint64(5) << "" << false << false << false;
    QTest::newRow("private replay")
        << QByteArray(R"({"type":"private","id":9007199254740991,"to":"bob","history":true})")
        << true << qint64(9007199254740991LL) << "bob" << true << false << false;
    // An id as text, a fractional id, a zero id or one at or past 2^53 (1e300 here) all leave the
    // id empty.
    QTest::newRow("id as text") << QByteArray(R"({"type":"message","id":"5"})") << false
                                << qint64(0) << "" << false << false << false;
    QTest::newRow("id fractional") << QByteArray(R"({"type":"message","id":5.5})") << false
                                   << qint64(0) << "" << false << false << false;
    QTest::newRow("id zero") << QByteArray(R"({"type":"message","id":0})") << false << qint64(0)
                             << "" << false << false << false;
    QTest::newRow("id past 2^53") << QByteArray(R"({"type":"message","id":1e300})") << false
                                  << qint64(0) << "" << false << false << false;
    QTest::newRow("history not a flag") << QByteArray(R"({"type":"message","history":"yes"})")
                                        << false << qint64(0) << "" << false << false << false;
}

// get_if gives null unless the result is a ChatLine, so the QVERIFY stops the row before any
// member is read.
void TestProtocol::chat_line_members_read() {
    QFETCH(QByteArray, json);
    QFETCH(bool, has_id);
    QFETCH(qint64, id);
    QFETCH(QString, to);
    QFETCH(bool, history);
    QFETCH(bool, unread);
    QFETCH(bool, offline);
    const auto parsed = protocol::parse(object(json));
    const auto* line = std::get_if<protocol::ChatLine>(&parsed);
    QVERIFY(line);
    QCOMPARE(line->id.has_value(), has_id);
    if (has_id)
        QCOMPARE(*line->id, id);
    QCOMPARE(line->to, to);
    QCOMPARE(line->history, history);
    QCOMPARE(line->unread, unread);
    QCOMPARE(line->offline, offline);
}

// max_length 0 and an empty epoch stand for absent optionals, matched through value_or below.
void TestProtocol::login_answer_read_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("success");
    QTest::addColumn<bool>("keeps_history");
    QTest::addColumn<int>("max_length"); // 0: none
    QTest::addColumn<QString>("epoch");  // empty: none
    QTest::addColumn<bool>("last_read");
    QTest::newRow("plain")
        << QByteArray(R"({"type":"login_response","status":"success","message":"登录成功"})")
        << true << false << 0 << QString() << false;
    QTest::newRow("built") << bytes(protocol::login_accepted("登录成功", true, 4000, false, "e1"))
                           << true << true << 4000 << "e1" << false;
    QTest::newRow("built, last read")
        << bytes(protocol::login_accepted("登录成功", true, 4000, true)) << true << true << 4000
        << QString() << true;
    // Each wrong-typed or out-of-range member is dropped while the answer still reads as a
    // success. keeps_history 1 is not true, and a negative limit, a numeric epoch and a text
    // last_read are all ignored.
    QTest::newRow("odd values")
        << QByteArray(R"({"type":"login_response","status":"success","keeps_history":1,)"
                      R"("max_length":-4,"history_epoch":7,"last_read":"yes"})")
        << true << false << 0 << QString() << false;
    // 1e12 does not fit in an int, so no limit is kept.
    QTest::newRow("limit beyond int")
        << QByteArray(R"({"type":"login_response","status":"success","max_length":1e12})") << true
        << false << 0 << QString() << false;
    // A 65-character epoch is dropped, while the short epochs in the rows above are kept.
    QTest::newRow("epoch too long")
        << (R"({"type":"login_response","status":"success","history_epoch":")" +
            QByteArray(65, 'e') + R"("})")
        << true << false << 0 << QString() << false;
}

void TestProtocol::login_answer_read() {
    QFETCH(QByteArray, json);
    QFETCH(bool, success);
    QFETCH(bool, keeps_history);
    QFETCH(int, max_length);
    QFETCH(QString, epoch);
    QFETCH(bool, last_read);
    const auto parsed = protocol::parse(object(json));
    const auto* answer = std::get_if<protocol::LoginResponse>(&parsed);
    QVERIFY(answer);
    QCOMPARE(answer->last_read, last_read);
    QCOMPARE(answer->success, success);
    QCOMPARE(answer->keeps_history, keeps_history);
    QCOMPARE(answer->max_length.value_or(0), max_length);
    QCOMPARE(answer->history_epoch.value_or(QString()), epoch);
}

// A negative omitted count reads as zero, and the message stays a HistoryEnd.
void TestProtocol::history_end_read() {
    const auto parsed = protocol::parse(object(bytes(protocol::history_end(12))));
    const auto* end = std::get_if<protocol::HistoryEnd>(&parsed);
    QVERIFY(end);
    QCOMPARE(end->omitted, 12);
    const auto odd = protocol::parse(object(R"({"type":"history_end","omitted":-3})"));
    QCOMPARE(std::get<protocol::HistoryEnd>(odd).omitted, 0);
}

// parse_request keeps after and limit as raw QJsonValues, so a missing limit stays undefined
// rather than becoming zero.
void TestProtocol::history_request_read() {
    const auto request = protocol::parse_request(
        QJsonValue(object(bytes(protocol::history_request(10, std::nullopt)))));
    const auto* history = std::get_if<protocol::HistoryRequest>(&request);
    QVERIFY(history);
    QCOMPARE(history->after, QJsonValue(10));
    QVERIFY(history->limit.isUndefined());
    // read_up_to's id is likewise kept as the raw JSON value.
    const auto read = protocol::parse_request(QJsonValue(object(bytes(protocol::read_up_to(7)))));
    QCOMPARE(std::get<protocol::ReadUpToRequest>(read).id, QJsonValue(7));
}

// whole_number accepts only a JSON number with no fraction that is at least least and below 2^53,
// and otherwise gives nullopt, shown as −1. So 0 passes with least 0 but not with least 1, and
// 2^53 − 1 passes while 2^53 does not.
void TestProtocol::whole_numbers_data() {
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<qint64>("least");
    QTest::addColumn<qint64>("expected"); // -1: refused
    QTest::newRow("zero from 0") << QJsonValue(0) << qint64(0) << qint64(0);
    QTest::newRow("zero from 1") << QJsonValue(0) << qint64(1) << qint64(-1);
    QTest::newRow("negative") << QJsonValue(-1) << qint64(0) << qint64(-1);
    QTest::newRow("fraction") << QJsonValue(2.5) << qint64(0) << qint64(-1);
    QTest::newRow("largest exact")
        << QJsonValue(9007199254740991.0) << qint64(0) << qint64(9007199254740991LL);
    QTest::newRow("2^53") << QJsonValue(9007199254740992.0) << qint64(0) << qint64(-1);
    QTest::newRow("huge") << QJsonValue(1e308) << qint64(0) << qint64(-1);
    QTest::newRow("text") << QJsonValue("5") << qint64(0) << qint64(-1);
    QTest::newRow("flag") << QJsonValue(true) << qint64(0) << qint64(-1);
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << qint64(0) << qint64(-1);
    QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << qint64(0) << qint64(-1);
}

void TestProtocol::whole_numbers() {
    QFETCH(QJsonValue, value);
    QFETCH(qint64, least);
    QFETCH(qint64, expected);
    QCOMPARE(protocol::whole_number(value, least).value_or(-1), expected);
}

// The message is kept as text even when its JSON value is a number or null, reading as "42" and
// "null", and is absent only when the member is missing.
void TestProtocol::register_reply_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<std::optional<QString>>("message");
    // clang-format off
    QTest::newRow("ok")           << QByteArray(R"({"status": "ok", "message": "注册成功"})")
                                  << true << std::optional<QString>(QStringLiteral("注册成功"));
    QTest::newRow("refused")      << QByteArray(R"({"status": "error", "message": "用户名已存在"})")
                                  << false << std::optional<QString>(QStringLiteral("用户名已存在"));
    QTest::newRow("no-message")   << QByteArray(R"({"status": "error"})")
                                  << false << std::optional<QString>();
    QTest::newRow("number")       << QByteArray(R"({"status": "error", "message": 42})")
                                  << false << std::optional<QString>(QStringLiteral("42"));
    QTest::newRow("null-message") << QByteArray(R"({"status": "error", "message": null})")
                                  << false << std::optional<QString>(QStringLiteral("null"));
    // Only the exact text counts as success: anything else the server sends is a refusal.
    QTest::newRow("ok-as-true")   << QByteArray(R"({"status": true})") << false
                                  << std::optional<QString>();
    QTest::newRow("ok-cased")     << QByteArray(R"({"status": "OK"})") << false
                                  << std::optional<QString>();
    QTest::newRow("no-status")    << QByteArray(R"({})") << false << std::optional<QString>();
    // clang-format on
}

void TestProtocol::register_reply() {
    QFETCH(QByteArray, reply);
    QFETCH(bool, ok);
    QFETCH(std::optional<QString>, message);
    const auto parsed = protocol::parse_register_reply(QJsonDocument::fromJson(reply).object());
    QCOMPARE(parsed.ok, ok);
    QCOMPARE(parsed.message, message);
}

// missed writes after, last and count in that order, with last reaching 2^53 − 1 in full digits.
void TestProtocol::missed_written_data() {
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("missed") << bytes(protocol::missed(41, 9007199254740991LL, 1200))
                            << QByteArray(R"({"type": "missed", "after": 41, )"
                                          R"("last": 9007199254740991, "count": 1200})");
    // The page of a gap: below its top, after the members a plain request has.
    QTest::newRow("history, a page of a gap")
        << bytes(protocol::history_request(41, 1000, 1242))
        << QByteArray(R"({"type": "history", "after": 41, "limit": 1000, "before": 1242})");
}

// Rows that write before are also parsed back, checking that before survives as the raw value
// 1242.
void TestProtocol::missed_written() {
    QFETCH(QByteArray, written);
    QFETCH(QByteArray, expected);
    QCOMPARE(written, expected);
    if (!written.contains("\"before\""))
        return;
    const auto request = protocol::parse_request(QJsonValue(object(written)));
    QCOMPARE(std::get<protocol::HistoryRequest>(request).before, QJsonValue(1242));
}

// after −1 marks rows that must not read as Missed. A Missed needs after of at least 0, last above
// after, count of at least 1, and whole numbers below 2^53. Sparse ids are accepted: count 3 for
// the ids 11 to 90.
void TestProtocol::missed_read_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<qint64>("after"); // -1: not a Missed
    QTest::addColumn<qint64>("last");
    QTest::addColumn<qint64>("count");
    QTest::newRow("from the start")
        << QByteArray(R"({"type":"missed","after":0,"last":7,"count":7})") << qint64(0) << qint64(7)
        << qint64(7);
    QTest::newRow("sparse ids") << QByteArray(R"({"type":"missed","after":10,"last":90,"count":3})")
                                << qint64(10) << qint64(90) << qint64(3);
    QTest::newRow("last not above after")
        << QByteArray(R"({"type":"missed","after":9,"last":9,"count":1})") << qint64(-1)
        << qint64(0) << qint64(0);
    QTest::newRow("no count") << QByteArray(R"({"type":"missed","after":1,"last":9})") << qint64(-1)
                              << qint64(0) << qint64(0);
    QTest::newRow("zero count") << QByteArray(R"({"type":"missed","after":1,"last":9,"count":0})")
                                << qint64(-1) << qint64(0) << qint64(0);
    QTest::newRow("negative after")
        << QByteArray(R"({"type":"missed","after":-1,"last":9,"count":2})") << qint64(-1)
        << qint64(0) << qint64(0);
    QTest::newRow("fractional last")
        << QByteArray(R"({"type":"missed","after":1,"last":9.5,"count":2})") << qint64(-1)
        << qint64(0) << qint64(0);
    QTest::newRow("ids as text") << QByteArray(
                                        R"({"type":"missed","after":"1","last":"9","count":2})")
                                 << qint64(-1) << qint64(0) << qint64(0);
    QTest::newRow("last past 2^53")
        << QByteArray(R"({"type":"missed","after":1,"last":9007199254740992,"count":2})")
        << qint64(-1) << qint64(0) << qint64(0);
}

// Only a well-formed one is acted on: a client must not ask for a range a server cannot mean.
void TestProtocol::missed_read() {
    QFETCH(QByteArray, json);
    QFETCH(qint64, after);
    QFETCH(qint64, last);
    QFETCH(qint64, count);
    const auto parsed = protocol::parse(object(json));
    const auto* missed = std::get_if<protocol::Missed>(&parsed);
    // A refused missed message still reads as Unknown, keeping its type text.
    if (after < 0) {
        QVERIFY(!missed);
        QCOMPARE(std::get<protocol::Unknown>(parsed).type, "missed");
        return;
    }
    QVERIFY(missed);
    QCOMPARE(missed->after, after);
    QCOMPARE(missed->last, last);
    QCOMPARE(missed->count, count);
}

QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
