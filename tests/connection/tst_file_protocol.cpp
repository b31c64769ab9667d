// The file messages as written and read: what a server that takes files says, what a
// client sends it, and how malformed members read.

#include "connection/protocol.h"
#include "connection/wire.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace nuvra::connection;

namespace {

// Every row below is written through this one call, so each expected value is UTF-8 JSON text.
QByteArray bytes(const Message& m) {
    return write(m, Form::Utf8);
}

// The writer's form of compact JSON: ", " between members and ": " after keys.
QByteArray spaced(const QByteArray& compact) {
    QByteArray out;
    bool in_string = false;
    // One pass that tracks whether it is inside a string, so commas and colons inside values stay
    // unspaced. For example {"a":"x,y"} becomes {"a": "x,y"}.
    for (qsizetype i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        out += c;
        // A quote right after a backslash is an escaped quote inside a string, so it does not flip
        // the in-string state.
        if (c == '"' && (i == 0 || compact[i - 1] != '\\'))
            in_string = !in_string;
        else if (!in_string && (c == ',' || c == ':'))
            out += ' ';
    }
    return out;
}

// QJsonDocument::fromJson gives a null document on malformed text, and object() on that is an
// empty object, so a bad row reads as an empty line rather than crashing.
QJsonObject object(const QByteArray& json) {
    return QJsonDocument::fromJson(json).object();
}

// Sixty-four lower-case hex digits, the length of a SHA-256 digest in hex. The "short hash" row
// shows that two digits are rejected.
const QString kHash = QString(64, u'a');

// Sets width, height and preview together. The "picture" row of file_member_read expects
// is_picture() to be true for this combination.
protocol::FileMember picture() {
    protocol::FileMember f;
    f.id = "f1";
    f.name = "截图.png";
    f.size = 2048;
    f.mime = "image/png";
    f.sha256 = kHash;
    f.width = 800;
    f.height = 600;
    f.preview = "p1";
    return f;
}

} // namespace

// Each *_data slot fills the rows that QTest feeds to the slot of the same name without the
// suffix.
class TestFileProtocol : public QObject {
    Q_OBJECT

private slots:
    void written_data();
    void written();
    void file_member_read_data();
    void file_member_read();
    void offer_read_data();
    void offer_read();
    void answers_read();
    void transfer_answers_read();
};

// Expected strings are written compact and spaced by written(). The nested file object comes out
// with its keys in alphabetical order, while top-level members keep the order the writer puts them
// in.
void TestFileProtocol::written_data() {
    QTest::addColumn<QByteArray>("actual");
    QTest::addColumn<QByteArray>("expected");
    // The stamp is written as the members "id":7 and "time" after "timestamp".
    protocol::Stamp stamp{7, "2026-01-02T03:04:05.000Z"};
    // Only keeps_history, max_length and max_file_bytes appear in the expected text. 20971520 is
    // 20 × 1024 × 1024.
    QTest::newRow("login answer")
        << bytes(protocol::login_accepted("登录成功", true, 4000, false, std::nullopt, false,
                                          20971520))
        << QByteArray(R"({"type":"login_response","status":"success","message":"登录成功",)"
                      R"("keeps_history":true,"max_length":4000,"max_file_bytes":20971520})");
    // file_line_text shows the size in KB with one decimal: 2048 / 1024 gives "(2.0 KB)".
    QTest::newRow("public file line")
        << bytes(protocol::public_message("alice", protocol::file_line_text("截图.png", 2048),
                                          "12:00:00", stamp, picture()))
        << QByteArray(R"x({"type":"message","sender":"alice","content":"📎 截图.png (2.0 KB)",)x"
                      R"("timestamp":"12:00:00","id":7,"time":"2026-01-02T03:04:05.000Z",)"
                      R"("file":{"height":600,"id":"f1","mime":"image/png","name":"截图.png",)"
                      R"("preview":"p1","sha256":")" +
                      kHash.toLatin1() + R"(","size":2048,"width":800}})");
    // "to" is written because it is set. picture is nullopt, so no width, height or preview
    // members appear.
    protocol::FileOffer offer{3, "a.txt", 5, kHash, "text/plain", "bob", std::nullopt};
    QTest::newRow("offer")
        << bytes(protocol::file_offer(offer))
        << QByteArray(R"({"type":"file_offer","ref":3,"name":"a.txt","size":5,"sha256":")" +
                      kHash.toLatin1() + R"(","mime":"text/plain","to":"bob"})");
    // With "to" cleared, the member drops out of the written offer. The picture then adds width,
    // height, and its preview bytes as base64 ("\x89PNG" becomes "iVBORw==").
    offer.to.clear();
    offer.picture = protocol::PictureOffer{4, 2, QByteArray("\x89PNG")};
    QTest::newRow("picture offer")
        << bytes(protocol::file_offer(offer))
        << QByteArray(R"({"type":"file_offer","ref":3,"name":"a.txt","size":5,"sha256":")" +
                      kHash.toLatin1() +
                      R"(","mime":"text/plain","width":4,"height":2,)"
                      R"("preview":"iVBORw=="})");
    QTest::newRow("fetch") << bytes(protocol::file_fetch(9, "f1"))
                           << QByteArray(R"({"type":"file_fetch","ref":9,"file":"f1"})");
    QTest::newRow("cancel") << bytes(protocol::file_cancel(9))
                            << QByteArray(R"({"type":"file_cancel","ref":9})");
    QTest::newRow("transfer") << bytes(protocol::transfer("t0k", 100))
                              << QByteArray(R"({"type":"transfer","token":"t0k","offset":100})");
    QTest::newRow("ticket")
        << bytes(protocol::file_ticket(9, "f1", "t0k", 50, 10))
        << QByteArray(
               R"({"type":"file_ticket","ref":9,"file":"f1","token":"t0k","size":50,"offset":10})");
}

// The writer's spacing is applied to the compact expectation here, so rows can be written without
// it.
void TestFileProtocol::written() {
    QFETCH(QByteArray, actual);
    QFETCH(QByteArray, expected);
    QCOMPARE(actual, spaced(expected));
}

// "sound" means the parsed line keeps its file member. is_picture is checked only for sound rows.
void TestFileProtocol::file_member_read_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("sound");
    QTest::addColumn<bool>("is_picture");
    const QByteArray hash = kHash.toLatin1();
    // Written through file_object and read back, so this row checks the round trip of every
    // FileMember field.
    QTest::newRow("picture") << bytes({{"file", protocol::file_object(picture())}}) << true << true;
    // Size 0 and an empty mime are still a sound file.
    QTest::newRow("plain file")
        << QByteArray(R"({"file":{"id":"x","name":"a","size":0,"mime":"","sha256":")" + hash +
                      R"("}})")
        << true << false;
    // An id containing "../" makes the whole member unsound, not just the id.
    QTest::newRow("id with a slash")
        << QByteArray(R"({"file":{"id":"../x","name":"a","size":1,"sha256":")" + hash + R"("}})")
        << false << false;
    QTest::newRow("short hash") << QByteArray(
                                       R"({"file":{"id":"x","name":"a","size":1,"sha256":"ab"}})")
                                << false << false;
    QTest::newRow("negative size")
        << QByteArray(R"({"file":{"id":"x","name":"a","size":-1,"sha256":")" + hash + R"("}})")
        << false << false;
    QTest::newRow("fractional size")
        << QByteArray(R"({"file":{"id":"x","name":"a","size":1.5,"sha256":")" + hash + R"("}})")
        << false << false;
    QTest::newRow("no name") << QByteArray(R"({"file":{"id":"x","size":1,"sha256":")" + hash +
                                           R"("}})")
                             << false << false;
    QTest::newRow("not an object") << QByteArray(R"({"file":"x"})") << false << false;
    // An impossible width does not reject the file. It only stops the member counting as a
    // picture.
    QTest::newRow("huge sides are a plain file")
        << QByteArray(R"({"file":{"id":"x","name":"a","size":1,"sha256":")" + hash +
                      R"(","width":1e12,"height":5}})")
        << true << false;
}

// Every row becomes a chat line by adding type "message". std::get throws if parse gives another
// alternative, so even malformed file members must still parse as a ChatLine.
void TestFileProtocol::file_member_read() {
    QFETCH(QByteArray, json);
    QFETCH(bool, sound);
    QFETCH(bool, is_picture);
    QJsonObject line = object(json);
    line.insert("type", "message");
    const auto chat = std::get<protocol::ChatLine>(protocol::parse(line));
    QCOMPARE(chat.file.has_value(), sound);
    if (sound)
        QCOMPARE(chat.file->is_picture(), is_picture);
}

// head has no closing brace, so rows append their own members and the "}".
void TestFileProtocol::offer_read_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("sound");
    const QByteArray hash = kHash.toLatin1();
    const QByteArray head =
        R"({"type":"file_offer","ref":1,"name":"a.png","size":10,"sha256":")" + hash + '"';
    QTest::newRow("plain") << head + "}" << true;
    // Accepted in upper case. offer_read then compares against lower-case kHash, so reading lowers
    // the digest.
    QTest::newRow("upper-case hash")
        << QByteArray(R"({"type":"file_offer","ref":1,"name":"a","size":1,"sha256":")" +
                      hash.toUpper() + R"("})")
        << true;
    QTest::newRow("picture") << head + R"(,"width":3,"height":4,"preview":"iVBORw=="})" << true;
    QTest::newRow("no ref") << QByteArray(R"({"type":"file_offer","name":"a","size":1,"sha256":")" +
                                          hash + R"("})")
                            << false;
    // An empty "to" is an error rather than meaning that no recipient is set.
    QTest::newRow("empty to") << head + R"(,"to":""})" << false;
    // A width without a height and preview is no picture and fails the whole offer.
    QTest::newRow("width alone") << head + R"(,"width":3})" << false;
    QTest::newRow("preview not base64")
        << head + R"(,"width":3,"height":4,"preview":"***"})" << false;
    // kMaxPreviewBytes + 3 raw bytes, base64-encoded, so the decoded preview is just over the
    // limit.
    QTest::newRow("preview too large")
        << head + R"(,"width":3,"height":4,"preview":")" +
               QByteArray(protocol::kMaxPreviewBytes + 3, 'A').toBase64() + R"("})"
        << false;
    QTest::newRow("blank name")
        << QByteArray(R"({"type":"file_offer","ref":1,"name":"  ","size":1,"sha256":")" + hash +
                      R"("})")
        << false;
}

// parse_request must give a FileOfferRequest for every row, malformed or not. Validation happens
// only in read(), which returns either the offer or a refusal text.
void TestFileProtocol::offer_read() {
    QFETCH(QByteArray, json);
    QFETCH(bool, sound);
    const auto request = protocol::parse_request(object(json));
    const auto* offer = std::get_if<protocol::FileOfferRequest>(&request);
    QVERIFY(offer);
    const auto read = offer->read();
    QCOMPARE(std::holds_alternative<protocol::FileOffer>(read), sound);
    if (sound) {
        const auto& o = std::get<protocol::FileOffer>(read);
        QCOMPARE(o.sha256, kHash);
        // Only the "picture" row has a picture. Its "iVBORw==" decodes back to the same four bytes
        // used in written_data.
        if (o.picture)
            QCOMPARE(o.picture->preview, QByteArray("\x89PNG"));
    } else {
        // Every rejected row yields this one text, whatever member was wrong.
        QCOMPARE(std::get<QString>(read), QStringLiteral("文件信息无效，未发送"));
    }
}

void TestFileProtocol::answers_read() {
    // Offset 4 lies within size 9, so this reads as a ticket.
    const auto ticket = protocol::parse(object(bytes(protocol::file_ticket(2, "f", "t", 9, 4))));
    QCOMPARE(std::get<protocol::FileTicket>(ticket).offset, 4);
    // An offset past the size, or a token that is no token, is no ticket.
    for (const char* bad :
         {R"({"type":"file_ticket","ref":2,"file":"f","token":"t","size":3,"offset":4})",
          R"({"type":"file_ticket","ref":2,"file":"f","token":"a b","size":3,"offset":0})"})
        QVERIFY(std::holds_alternative<protocol::Unknown>(protocol::parse(object(bad))));
    const auto refused = protocol::parse(object(bytes(protocol::file_refused(2, "太大"))));
    QCOMPARE(std::get<protocol::FileRefused>(refused).message, QStringLiteral("太大"));
    // Nothing but a successful answer names the largest file.
    auto refusal = object(bytes(protocol::login_response("error", "x")));
    // The limit is added by hand to an error answer to show that parse ignores it there.
    refusal.insert("max_file_bytes", 5);
    QVERIFY(!std::get<protocol::LoginResponse>(protocol::parse(refusal)).max_file_bytes);
    // login_accepted given only three arguments writes no limit.
    const auto plain = protocol::parse(object(bytes(protocol::login_accepted("ok", false, 4000))));
    QVERIFY(!std::get<protocol::LoginResponse>(plain).max_file_bytes);
}

void TestFileProtocol::transfer_answers_read() {
    using Kind = protocol::TransferAnswer::Kind;
    // The second argument comes back as size 9.
    QCOMPARE(protocol::parse_transfer_answer(object(bytes(protocol::transfer_ready(3, 9)))).size,
             9);
    QCOMPARE(protocol::parse_transfer_answer(object(bytes(protocol::transfer_done()))).kind,
             Kind::Done);
    QCOMPARE(
        protocol::parse_transfer_answer(object(bytes(protocol::transfer_failed("坏")))).message,
        QStringLiteral("坏"));
    // A first value of 10 beyond the size 9 makes the answer Unknown rather than Ready.
    QCOMPARE(protocol::parse_transfer_answer(object(bytes(protocol::transfer_ready(10, 9)))).kind,
             Kind::Unknown);
    // A token containing a slash still parses as a TransferRequest, but with the token emptied.
    const auto request = protocol::parse_request(object(bytes(protocol::transfer("a/b", 5))));
    QVERIFY(std::get<protocol::TransferRequest>(request).token.isEmpty());
}

// Runs the tests under a QCoreApplication, with no GUI needed.
QTEST_GUILESS_MAIN(TestFileProtocol)
#include "tst_file_protocol.moc"
