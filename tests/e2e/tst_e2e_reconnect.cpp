// The real server program dies under a logged-in chat window and comes back on the same
// port with the same accounts: the window logs in again by itself, and a line typed
// while it was gone is kept and then delivered. Driven by keys only.

#include "app/theme.h"
#include "connection/exchange.h"
#include "connection/protocol.h"
#include "connection/tcp_client.h"
#include "connection/wire.h"
#include "support/chat_peer.h"
#include "support/ports.h"
#include "support/widgets.h"
#include "support/window_fixture.h"
#include "windows/chat_window.h"
#include "windows/login_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

using namespace nuvra::support;

namespace {

// The schedule's tries after a few seconds of outage are 4 and 8 s apart; this covers
// the next one with room for a loaded machine.
constexpr int kBackTimeoutMs = 40000;

const QString kName = QStringLiteral("alice");
const QString kPassword = QStringLiteral("pw-alice-密码");

// A login window with its configuration in `dir`, logged in as alice by keys; its chat
// window is shown once the login is through.
std::unique_ptr<nuvra::windows::LoginWindow> logged_in(nuvra::connection::TcpClient& client,
                                                       const QTemporaryDir& dir) {
    auto login = std::make_unique<nuvra::windows::LoginWindow>(
        client, nuvra::app::Locations{dir.filePath(QStringLiteral("pc_client_config.json")),
                                      closed_url(), dead_bus()});
    login->show();
    log_in(*login, kName, kPassword);
    QTest::qWaitFor([&] { return login->chat_win && login->chat_win->isVisible(); }, 10000);
    return login;
}

} // namespace

class TestEndToEndReconnect : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void server_killed_and_restarted();
    void restarted_on_a_fresh_history();
    void taken_over_elsewhere();
};

void TestEndToEndReconnect::initTestCase() {
    nuvra::app::set_theme(*qApp);
}

void TestEndToEndReconnect::server_killed_and_restarted() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString db = dir.filePath(QStringLiteral("accounts.sqlite"));
    ServerProcess server;
    const quint16 port = server.start(db, 0);
    QVERIFY2(port != 0, qPrintable(server.log_since_start()));

    const auto reply = nuvra::connection::exchange_once(
        QStringLiteral("127.0.0.1"), port,
        nuvra::connection::write(
            {{"type", "register"}, {"username", kName}, {"password", kPassword}},
            nuvra::connection::Form::Ascii));
    QVERIFY2(std::holds_alternative<QJsonObject>(reply),
             qPrintable((std::get_if<QString>(&reply) ? *std::get_if<QString>(&reply) : QString()) +
                        QLatin1Char('\n') + server.log_since_start()));
    QCOMPARE(std::get<QJsonObject>(reply).value("status").toString(), QStringLiteral("ok"));

    nuvra::connection::TcpClient client;
    client.port = port;
    auto login = logged_in(client, dir);
    QVERIFY(login->chat_win && login->chat_win->isVisible());
    nuvra::windows::ChatWindow* chat = login->chat_win.get();
    const auto users = [chat] { return row_texts(chat->user_list); };
    const auto transcript = [chat] { return chat->chat_display->toPlainText(); };
    QTRY_COMPARE_WITH_TIMEOUT(users(), QStringList{QStringLiteral("🟢 alice")}, 10000);

    server.kill();
    QTRY_VERIFY_WITH_TIMEOUT(
        transcript().contains(QStringLiteral("— ⚠️ 连接已断开 —")), 10000);
    chat->user_list->clear(); // so that the list seen later is the new server's answer
    const QString line = QStringLiteral("服务器回来了吗？");
    send_line(*chat, line);
    QCOMPARE(chat->msg_input->toPlainText(), line);

    QCOMPARE(server.start(db, port), port);
    QElapsedTimer back;
    back.start();
    QTRY_VERIFY_WITH_TIMEOUT(transcript().contains(QStringLiteral("— ✅ 已重新连接 —")),
                             kBackTimeoutMs);
    qInfo("logged in again %lld ms after the server was listening", back.elapsed());
    QTRY_COMPARE_WITH_TIMEOUT(users(), QStringList{QStringLiteral("🟢 alice")}, 10000);
    QCOMPARE(transcript().count(QStringLiteral("— ⚠️ 正在重新连接… —")), 1);
    QCOMPARE(chat->msg_input->toPlainText(), line);
    QCOMPARE(login->chat_win.get(), chat);

    QTest::keyClick(chat->msg_input, Qt::Key_Return, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(transcript().endsWith(line), 10000);
    QCOMPARE(chat->msg_input->toPlainText(), QString());

    login.reset(); // the windows go before the client
}

// The server comes back on another database, whose lines count from 1 again: the window
// shows what was said there before it logged in again, though every id is below the
// newest it had shown.
void TestEndToEndReconnect::restarted_on_a_fresh_history() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString first_db = dir.filePath(QStringLiteral("first.sqlite"));
    const QString fresh_db = dir.filePath(QStringLiteral("fresh.sqlite"));
    const auto enrol = [](quint16 port, const QString& name) {
        const auto reply = nuvra::connection::exchange_once(
            QStringLiteral("127.0.0.1"), port,
            nuvra::connection::write(
                {{"type", "register"}, {"username", name}, {"password", kPassword}},
                nuvra::connection::Form::Ascii));
        return std::holds_alternative<QJsonObject>(reply) &&
               std::get<QJsonObject>(reply).value("status").toString() == QStringLiteral("ok");
    };
    const QStringList fresh_lines{QStringLiteral("新库第一句"), QStringLiteral("新库第二句")};
    {
        ServerProcess fresh;
        const quint16 port = fresh.start(fresh_db, 0);
        QVERIFY2(port != 0, qPrintable(fresh.log_since_start()));
        QVERIFY(enrol(port, kName));
        QVERIFY(enrol(port, QStringLiteral("bob")));
        ChatPeer bob;
        QVERIFY(
            bob.log_in(port, {{"type", "login"}, {"username", "bob"}, {"password", kPassword}}));
        for (const QString& line : fresh_lines)
            QVERIFY(bob.round_trip(line));
    }

    ServerProcess server;
    const quint16 port = server.start(first_db, 0);
    QVERIFY2(port != 0, qPrintable(server.log_since_start()));
    QVERIFY(enrol(port, kName));
    nuvra::connection::TcpClient client;
    client.port = port;
    auto login = logged_in(client, dir);
    QVERIFY(login->chat_win && login->chat_win->isVisible());
    nuvra::windows::ChatWindow* chat = login->chat_win.get();
    const auto transcript = [chat] { return chat->chat_display->toPlainText(); };
    // More lines here than the fresh history holds, so that its ids are all below these.
    for (int i = 0; i < 4; ++i) {
        const QString line = QStringLiteral("旧库第%1句").arg(i);
        send_line(*chat, line);
        QTest::keyClick(chat->msg_input, Qt::Key_Return, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(transcript().endsWith(line), 10000);
    }

    server.kill();
    QTRY_VERIFY_WITH_TIMEOUT(
        transcript().contains(QStringLiteral("— ⚠️ 连接已断开 —")), 10000);
    QCOMPARE(server.start(fresh_db, port), port);
    QTRY_VERIFY_WITH_TIMEOUT(transcript().contains(QStringLiteral("— ✅ 已重新连接 —")),
                             kBackTimeoutMs);
    for (const QString& line : fresh_lines)
        QTRY_VERIFY_WITH_TIMEOUT(transcript().contains(line), 10000);
    QVERIFY(transcript().indexOf(fresh_lines[0]) < transcript().indexOf(fresh_lines[1]));

    login.reset(); // the windows go before the client
}

// The same account logs in elsewhere: the window says why it was ended, greys the list,
// holds a line with the reason, and logs in again only when the user presses once more.
void TestEndToEndReconnect::taken_over_elsewhere() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ServerProcess server;
    const quint16 port = server.start(dir.filePath(QStringLiteral("accounts.sqlite")), 0);
    QVERIFY2(port != 0, qPrintable(server.log_since_start()));
    const auto reply = nuvra::connection::exchange_once(
        QStringLiteral("127.0.0.1"), port,
        nuvra::connection::write(
            {{"type", "register"}, {"username", kName}, {"password", kPassword}},
            nuvra::connection::Form::Ascii));
    QVERIFY(std::holds_alternative<QJsonObject>(reply));

    nuvra::connection::TcpClient client;
    client.port = port;
    auto login = logged_in(client, dir);
    QVERIFY(login->chat_win && login->chat_win->isVisible());
    nuvra::windows::ChatWindow* chat = login->chat_win.get();
    const auto users = [chat] { return row_texts(chat->user_list); };
    const auto transcript = [chat] { return chat->chat_display->toPlainText(); };
    QTRY_COMPARE_WITH_TIMEOUT(users(), QStringList{QStringLiteral("🟢 alice")}, 10000);

    nuvra::connection::TcpClient elsewhere;
    QVERIFY(!elsewhere.connect_to(QStringLiteral("127.0.0.1"), port));
    QVERIFY(!elsewhere.send(nuvra::connection::protocol::login(kName, kPassword)));
    QTRY_VERIFY_WITH_TIMEOUT(
        transcript().contains(QStringLiteral("— ⚠️ 该账号已在别处登录 —")), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(
        transcript().contains(QStringLiteral("— ⚠️ 连接已断开 —")), 10000);
    QCOMPARE(users(), QStringList{QStringLiteral("alice")});

    const QString line = QStringLiteral("我还在这里");
    send_line(*chat, line);
    QVERIFY(transcript().contains(QStringLiteral(
        "— ⚠️ 未发送：该账号已在别处登录，再次发送将重新登录 —")));
    QTest::qWait(1500);
    QVERIFY(!transcript().contains(QStringLiteral("— ✅ 已重新连接 —")));

    QTest::keyClick(chat->msg_input, Qt::Key_Return, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(transcript().contains(QStringLiteral("— ✅ 已重新连接 —")), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(users(), QStringList{QStringLiteral("🟢 alice")}, 10000);
    QCOMPARE(chat->msg_input->toPlainText(), line);
    QTest::keyClick(chat->msg_input, Qt::Key_Return, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(transcript().endsWith(line), 10000);

    login.reset(); // the windows go before the client
}

QTEST_MAIN(TestEndToEndReconnect)
#include "tst_e2e_reconnect.moc"
