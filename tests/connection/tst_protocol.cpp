#include "connection/protocol.h"

#include <QJsonDocument>
#include <QTest>

using namespace nuvra::connection;

class TestProtocol : public QObject {
    Q_OBJECT

private slots:
    void register_reply_data();
    void register_reply();
};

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

QTEST_MAIN(TestProtocol)
#include "tst_protocol.moc"
