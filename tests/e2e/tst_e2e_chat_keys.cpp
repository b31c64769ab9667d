// Three people on the real server program, alice at the keyboard: she picks bob in the
// list and writes to him privately, completes a name with Tab, and brings back what she
// said with Up and Down. Driven by keys and clicks only.

#include "app/theme.h"
#include "connection/exchange.h"
#include "connection/tcp_client.h"
#include "connection/wire.h"
#include "support/clicks.h"
#include "support/ports.h"
#include "support/typing.h"
#include "support/widgets.h"
#include "support/window_fixture.h"
#include "windows/chat_window.h"
#include "windows/login_window.h"

#include <QApplication>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace nuvra::support;

namespace {

constexpr int kStepTimeoutMs = 10000;

QString password_of(const QString& name) {
    return QStringLiteral("pw-") + name + QStringLiteral("-密码");
}

// One person at the keyboard, logged in through their own login window.
struct Person {
    Person(const QString& who, quint16 port, const nuvra::app::Locations& where)
        : name(who) {
        client.host = QStringLiteral("127.0.0.1");
        client.port = port;
        login = std::make_unique<nuvra::windows::LoginWindow>(client, where);
        login->show();
        log_in(*login, name, password_of(name));
    }

    nuvra::windows::ChatWindow* chat() const { return login->chat_win.get(); }
    QString transcript() const { return chat()->chat_display->toPlainText(); }

    const QString name;
    nuvra::connection::TcpClient client;
    std::unique_ptr<nuvra::windows::LoginWindow> login; // after client, so the windows go first
};

} // namespace

class TestEndToEndChatKeys : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { nuvra::app::set_theme(*qApp); }
    void pick_complete_recall();
};

void TestEndToEndChatKeys::pick_complete_recall() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString db = dir.filePath(QStringLiteral("accounts.sqlite"));
    ServerProcess server;
    const quint16 port = server.start(db, 0);
    QVERIFY2(port != 0, qPrintable(server.log_since_start()));
    const QStringList names{"alice", "bob", "bobby"};
    for (const QString& name : names) {
        const auto reply = nuvra::connection::exchange_once(
            QStringLiteral("127.0.0.1"), port,
            nuvra::connection::write(
                {{"type", "register"}, {"username", name}, {"password", password_of(name)}},
                nuvra::connection::Form::Ascii));
        QVERIFY2(std::holds_alternative<QJsonObject>(reply), qPrintable(server.log_since_start()));
    }

    const nuvra::app::Locations where{dir.filePath(QStringLiteral("pc_client_config.json")),
                                      closed_url(), dead_bus()};
    std::vector<std::unique_ptr<Person>> people;
    for (const QString& name : names) {
        people.push_back(std::make_unique<Person>(name, port, where));
        Person& p = *people.back();
        QTRY_VERIFY_WITH_TIMEOUT(p.chat() && p.chat()->isVisible(), kStepTimeoutMs);
    }
    Person& alice = *people[0];
    Person& bob = *people[1];
    Person& bobby = *people[2];
    auto* chat = alice.chat();
    auto* list = chat->user_list;
    auto* editor = chat->msg_input;
    QTRY_COMPARE_WITH_TIMEOUT(row_texts(list).size(), 3, kStepTimeoutMs);
    QApplication::setActiveWindow(chat);
    QVERIFY(QTest::qWaitForWindowActive(chat));

    // A double-click on bob, and the next Control+Return reaches him alone.
    const int row = int(list->names().indexOf(QStringLiteral("bob")));
    QVERIFY(row >= 0);
    double_click(list->viewport(), list->visualItemRect(list->item(row)).center());
    QCOMPARE(editor->toPlainText(), QStringLiteral("/msg bob "));
    QTRY_COMPARE(QApplication::focusWidget(), editor);
    type_text(editor, QStringLiteral("只给你看"));
    QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(bob.transcript().contains(QStringLiteral("🔒 alice")), kStepTimeoutMs);
    QVERIFY(bob.transcript().endsWith(QStringLiteral("只给你看")));
    QCOMPARE(editor->toPlainText(), QString());

    // Tab completes to the first bob-name in the list's order, then the next.
    QStringList bob_names = list->names().filter(QRegularExpression(QStringLiteral("^bob")));
    QCOMPARE(bob_names.size(), 2);
    type_text(editor, QStringLiteral("hi Bo"));
    QTest::keyClick(editor, Qt::Key_Tab);
    QCOMPARE(editor->toPlainText(), QStringLiteral("hi %1 ").arg(bob_names[0]));
    QTest::keyClick(editor, Qt::Key_Tab);
    QCOMPARE(editor->toPlainText(), QStringLiteral("hi %1 ").arg(bob_names[1]));
    const QString greeting = QStringLiteral("hi %1").arg(bob_names[1]);
    QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(bobby.transcript().endsWith(greeting), kStepTimeoutMs);

    // Up after the two sends brings them back, newest first, and Down then the draft.
    type_text(editor, QStringLiteral("还没写完"));
    QStringList walked;
    for (const Qt::Key key : {Qt::Key_Up, Qt::Key_Up, Qt::Key_Down, Qt::Key_Down}) {
        QTest::keyClick(editor, key);
        walked << editor->toPlainText();
    }
    QCOMPARE(walked, (QStringList{greeting, "/msg bob 只给你看", greeting, "还没写完"}));

    // The private line reached nobody else: bobby's last line is the greeting after it.
    QVERIFY(!bobby.transcript().contains(QStringLiteral("只给你看")));
    QVERIFY(alice.transcript().contains(QStringLiteral("只给你看")));

    people.clear(); // the windows and their clients go before the server
}

QTEST_MAIN(TestEndToEndChatKeys)
#include "tst_e2e_chat_keys.moc"
