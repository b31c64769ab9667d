#include "connection/protocol.h"
#include "support/private_desktop.h"
#include "windows/notifier.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusPendingCall>
#include <QJsonDocument>
#include <QTest>
#include <QWidget>
#include <memory>

using nuvra::connection::protocol::parse;
using nuvra::support::PrivateBus;
using nuvra::windows::Notification;

namespace {

constexpr int kDeliveryMs = 30000;
const QString kOwnName = QStringLiteral("Alice");

QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(text).object();
}

} // namespace

// Stands in for the desktop's notification service.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Call {
        QString app_name;
        QString app_icon;
        QString summary;
        QString body;
        QStringList actions;
        int expire_timeout;
    };
    QList<Call> calls;

public slots:
    uint Notify(const QString& app_name, uint, const QString& app_icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap&,
                int expire_timeout) {
        calls << Call{app_name, app_icon, summary, body, actions, expire_timeout};
        return uint(calls.size());
    }
};

Q_DECLARE_METATYPE(std::optional<Notification>)

class TestNotifier : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void what_is_announced_data();
    void what_is_announced();
    void the_service_receives_data();
    void the_service_receives();
    void no_service_no_sound();

private:
    std::unique_ptr<PrivateBus> _bus;
    std::unique_ptr<FakeNotifications> _service;
};

void TestNotifier::initTestCase() {
    _bus = std::make_unique<PrivateBus>();
    QVERIFY2(_bus->start(), "dbus-daemon (Debian package dbus) did not start a bus");
    QDBusConnection service = QDBusConnection::connectToBus(_bus->address, "fake-service");
    QVERIFY(service.isConnected());
    _service = std::make_unique<FakeNotifications>();
    QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/Notifications"), _service.get(),
                                   QDBusConnection::ExportAllSlots));
    QVERIFY(service.registerService(QStringLiteral("org.freedesktop.Notifications")));
}

void TestNotifier::cleanupTestCase() {
    // Gone before the connection is: the bus thread, tearing the connection down, would
    // otherwise reach into the object while this thread destroys it.
    QDBusConnection service("fake-service");
    service.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    service.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    _service.reset();
    QDBusConnection::disconnectFromBus("fake-service");
    _bus.reset();
}

void TestNotifier::init() {
    _service->calls.clear();
}

// Rows of what_is_announced for the shape of the text announced: escaped, cut short, on
// one line, in text form, without the controls that would reorder it.
static void add_text_rows() {
    const auto note = [](const QString& summary, const QString& body) {
        return std::optional<Notification>(Notification{summary, body});
    };
    const QString long_text(300, QChar(0x5B57));
    const QString emoji_text = QString(199, u'x') + QStringLiteral("😀😀");
    QTest::newRow("markup")
        << json(R"({"type":"private","sender":"<b>bob</b>","content":"<i>x</i> & \"y\""})")
        << kOwnName << false << note("<b>bob</b>", "&lt;i&gt;x&lt;/i&gt; &amp; &quot;y&quot;");
    QTest::newRow("long") << QJsonObject{{"type", "private"},
                                         {"sender", "bob"},
                                         {"content", long_text}}
                          << kOwnName << false << note("bob", long_text.left(200) + "…");
    QTest::newRow("cut-between-pairs")
        << QJsonObject{{"type", "private"}, {"sender", "bob"}, {"content", emoji_text}} << kOwnName
        << false << note("bob", QString(199, u'x') + QStringLiteral("😀…"));
    QTest::newRow("sender-lines")
        << json(R"({"type":"private","sender":"b\no\r\nb","content":"a\nb"})") << kOwnName << false
        << note("b o b", "a\nb");
    QTest::newRow("not-text") << json(R"({"type":"private","sender":7,"content":["x"]})")
                              << kOwnName << false << note("7", "[&quot;x&quot;]");
    QTest::newRow("no-members") << json(R"({"type":"private"})") << kOwnName << false
                                << note("", "");
    // A right-to-left override would show "photo\u202Egpj.exe" as "photoexe.jpg".
    QTest::newRow("bidi-controls")
        << json(
               R"({"type":"private","sender":"\u202Ebob\u2067","content":"photo\u202Egpj.exe \u2066x\u2069\u202A\u202B\u202C\u202D"})")
        << kOwnName << false << note("bob", "photogpj.exe x");
    QTest::newRow("bidi-marks-stay")
        << json(R"({"type":"private","sender":"bob","content":"\u05e9\u05dc\u05d5\u05dd\u200f!"})")
        << kOwnName << false << note("bob", QStringLiteral("\u05e9\u05dc\u05d5\u05dd\u200f!"));
}

void TestNotifier::what_is_announced_data() {
    QTest::addColumn<QJsonObject>("msg");
    QTest::addColumn<QString>("own");
    QTest::addColumn<bool>("active");
    QTest::addColumn<std::optional<Notification>>("announced");

    const auto note = [](const QString& summary, const QString& body) {
        return std::optional<Notification>(Notification{summary, body});
    };
    const std::optional<Notification> none;

    QTest::newRow("private") << json(R"({"type":"private","sender":"bob","content":"hi"})")
                             << kOwnName << false << note("bob", "hi");
    QTest::newRow("mention") << json(R"({"type":"message","sender":"bob","content":"hey Alice!"})")
                             << kOwnName << false << note("bob", "hey Alice!");
    QTest::newRow("mention-any-case")
        << json(R"({"type":"message","sender":"bob","content":"alice?"})") << kOwnName << false
        << note("bob", "alice?");
    QTest::newRow("mention-cjk") << json(
                                        R"({"type":"message","sender":"bob","content":"小明你好"})")
                                 << "小明" << false << note("bob", "小明你好");
    QTest::newRow("mention-at") << json(
                                       R"({"type":"message","sender":"bob","content":"@ALICE 看"})")
                                << kOwnName << false << note("bob", "@ALICE 看");
    QTest::newRow("longer-name")
        << json(R"({"type":"message","sender":"bob","content":"malice and alice_2"})") << kOwnName
        << false << none;
    QTest::newRow("public") << json(R"({"type":"message","sender":"bob","content":"hi all"})")
                            << kOwnName << false << none;
    QTest::newRow("own-public")
        << json(R"({"type":"message","sender":"Alice","content":"Alice here"})") << kOwnName
        << false << none;
    QTest::newRow("own-private") << json(R"({"type":"private","sender":"Alice","content":"hi"})")
                                 << kOwnName << false << none;
    QTest::newRow("window-active")
        << json(R"({"type":"private","sender":"bob","content":"hi"})") << kOwnName << true << none;
    QTest::newRow("notice") << json(R"({"type":"notification","content":"Alice 加入了聊天室"})")
                            << kOwnName << false << none;
    // Said while the user was away: shown in the transcript, never announced.
    QTest::newRow("history-private")
        << json(R"({"type":"private","sender":"bob","content":"hi","id":3,"history":true})")
        << kOwnName << false << none;
    QTest::newRow("history-mention")
        << json(R"({"type":"message","sender":"bob","content":"Alice?","history":true})")
        << kOwnName << false << none;
    QTest::newRow("live-with-id")
        << json(R"({"type":"private","sender":"bob","content":"hi","id":4,"history":false})")
        << kOwnName << false << note("bob", "hi");
    QTest::newRow("user-list") << json(R"({"type":"user_list","users":["Alice","bob"]})")
                               << kOwnName << false << none;
    QTest::newRow("no-own-name") << json(R"({"type":"message","sender":"bob","content":"hi"})")
                                 << "" << false << none;
    add_text_rows();
}

void TestNotifier::what_is_announced() {
    QFETCH(QJsonObject, msg);
    QFETCH(QString, own);
    QFETCH(bool, active);
    QFETCH(std::optional<Notification>, announced);

    const std::optional<Notification> got =
        nuvra::windows::notification_for(parse(msg), own, active);
    QCOMPARE(got.has_value(), announced.has_value());
    if (got) {
        QCOMPARE(got->summary, announced->summary);
        QCOMPARE(got->body, announced->body);
    }
}

void TestNotifier::the_service_receives_data() {
    QTest::addColumn<QJsonObject>("msg");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QString>("summary"); // empty when nothing may arrive
    QTest::addColumn<QString>("body");

    QTest::newRow("private") << json(R"({"type":"private","sender":"bob","content":"在吗？"})")
                             << false << "bob"
                             << "在吗？";
    QTest::newRow("mention") << json(R"({"type":"message","sender":"bob","content":"Alice <3"})")
                             << false << "bob"
                             << "Alice &lt;3";
    QTest::newRow("own-message") << json(R"({"type":"message","sender":"Alice","content":"Alice"})")
                                 << false << ""
                                 << "";
    QTest::newRow("window-active")
        << json(R"({"type":"private","sender":"bob","content":"hi"})") << true << ""
        << "";
    QTest::newRow("notice") << json(R"({"type":"notification","content":"Alice 离开了"})") << false
                            << ""
                            << "";
}

void TestNotifier::the_service_receives() {
    QFETCH(QJsonObject, msg);
    QFETCH(bool, active);
    QFETCH(QString, summary);
    QFETCH(QString, body);

    QWidget window;
    if (active) {
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
    }
    nuvra::windows::Notifier notifier(_bus->address);
    const bool raised = notifier.notify(parse(msg), kOwnName, &window).has_value();
    QCOMPARE(raised, !summary.isEmpty());
    // Calls arrive in order: once this one is in, an earlier one would have been too.
    QVERIFY(notifier.notify(parse(json(R"({"type":"private","sender":"last","content":"."})")),
                            kOwnName, nullptr));
    QTRY_VERIFY_WITH_TIMEOUT(!_service->calls.isEmpty() &&
                                 _service->calls.back().summary == QLatin1String("last"),
                             kDeliveryMs);

    QCOMPARE(_service->calls.size(), summary.isEmpty() ? 1 : 2);
    if (!summary.isEmpty()) {
        const FakeNotifications::Call& call = _service->calls.front();
        QCOMPARE(call.summary, summary);
        QCOMPARE(call.body, body);
        QCOMPARE(call.app_name, QStringLiteral("Nuvra"));
        QCOMPARE(call.app_icon, QStringLiteral("io.nuvra.Nuvra"));
        QVERIFY(call.actions.isEmpty());
        QCOMPARE(call.expire_timeout, -1);
    }
}

void TestNotifier::no_service_no_sound() {
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));

    // A bus where nobody offers the service, and an address where no bus is.
    PrivateBus empty_bus;
    QVERIFY(empty_bus.start());
    QTemporaryDir nowhere;
    const QStringList addresses{empty_bus.address,
                                QStringLiteral("unix:path=") + nowhere.filePath("no-bus")};
    for (const QString& address : addresses) {
        nuvra::windows::Notifier notifier(address);
        const std::optional<QDBusPendingCall> call = notifier.notify(
            parse(json(R"({"type":"private","sender":"bob","content":"hi"})")), kOwnName, nullptr);
        QVERIFY(call);
        QTRY_VERIFY_WITH_TIMEOUT(call->isFinished(), kDeliveryMs);
        QVERIFY2(call->isError(), qPrintable(address));
    }
    QVERIFY(_service->calls.isEmpty());
}

QTEST_MAIN(TestNotifier)
#include "tst_notifier.moc"
