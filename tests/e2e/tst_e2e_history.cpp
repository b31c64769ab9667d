// The real server keeps what is said: a chat window that logs in is shown what was said
// before it, and one whose connection is cut for a few seconds while another user speaks
// is shown those lines after it is back, once each and in order. Driven by keys only.

#include "app/theme.h"
#include "connection/exchange.h"
#include "connection/protocol.h"
#include "connection/tcp_client.h"
#include "connection/wire.h"
#include "support/chat_peer.h"
#include "support/cutting_proxy.h"
#include "support/ports.h"
#include "support/register_account.h"
#include "support/server_process.h"
#include "support/widgets.h"
#include "support/window_fixture.h"
#include "windows/chat_window.h"
#include "windows/login_window.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>

using namespace nuvra::support;
namespace protocol = nuvra::connection::protocol;

namespace {

// The first tries come 1, 2 and 4 s after the cut; this covers them on a loaded machine.
constexpr int kBackTimeoutMs = 40000;

const QString kPassword = QStringLiteral("pw-历史-1");

bool register_user(quint16 port, const QString& name) {
    return register_account(port, name, kPassword);
}

} // namespace

class TestEndToEndHistory : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void login_history_and_lines_missed_while_cut();
};

void TestEndToEndHistory::initTestCase() {
    nuvra::app::set_theme(*qApp);
}

void TestEndToEndHistory::login_history_and_lines_missed_while_cut() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ServerProcess server;
    const quint16 port = server.start(dir.filePath(QStringLiteral("chat.sqlite")), 0);
    QVERIFY2(port != 0, qPrintable(server.log_since_start()));
    QVERIFY2(register_user(port, QStringLiteral("alice")), qPrintable(server.log_since_start()));
    QVERIFY(register_user(port, QStringLiteral("bob")));

    ChatPeer bob;
    QVERIFY(bob.log_in(port, protocol::login(QStringLiteral("bob"), kPassword)));
    QVERIFY(bob.round_trip(QStringLiteral("有人在吗")));

    CuttingProxy proxy(port);
    nuvra::connection::TcpClient client;
    client.port = proxy.port();
    auto login = std::make_unique<nuvra::windows::LoginWindow>(
        client, nuvra::app::Locations{dir.filePath(QStringLiteral("pc_client_config.json")),
                                      closed_url(), dead_bus()});
    login->show();
    log_in(*login, QStringLiteral("alice"), kPassword);
    QTRY_VERIFY_WITH_TIMEOUT(login->chat_win && login->chat_win->isVisible(), 10000);
    nuvra::windows::ChatWindow* chat = login->chat_win.get();
    const auto transcript = [chat] { return chat->chat_display->toPlainText(); };
    QTRY_VERIFY_WITH_TIMEOUT(transcript().contains(QStringLiteral("— 以上是历史消息 —")), 10000);
    QVERIFY(transcript().indexOf(QStringLiteral("有人在吗")) <
            transcript().indexOf(QStringLiteral("以上是历史消息")));

    proxy.cut_and_refuse();
    QTRY_VERIFY_WITH_TIMEOUT(
        transcript().contains(QStringLiteral("— ⚠️ 连接已断开 —")), 10000);
    const QStringList missed{QStringLiteral("第一句"), QStringLiteral("第二句"),
                             QStringLiteral("第三句")};
    for (const QString& line : missed)
        QVERIFY(bob.round_trip(line));
    QTRY_VERIFY_WITH_TIMEOUT(proxy.refused() > 0, kBackTimeoutMs);
    proxy.let_through();

    QTRY_VERIFY_WITH_TIMEOUT(transcript().contains(QStringLiteral("— ✅ 已重新连接 —")),
                             kBackTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(transcript().contains(missed.last()), 10000);
    QVERIFY(bob.round_trip(QStringLiteral("之后")));
    QTRY_VERIFY_WITH_TIMEOUT(transcript().contains(QStringLiteral("之后")), 10000);
    const QString shown = transcript();
    qsizetype at = shown.indexOf(QStringLiteral("— ✅ 已重新连接 —"));
    for (const QString& line : missed + QStringList{QStringLiteral("之后")}) {
        QCOMPARE(shown.count(line), 1);
        const qsizetype next = shown.indexOf(line);
        QVERIFY2(next > at, qPrintable(line));
        at = next;
    }
    QCOMPARE(shown.count(QStringLiteral("有人在吗")), 1);

    login.reset(); // the windows go before the client
}

QTEST_MAIN(TestEndToEndHistory)
#include "tst_e2e_history.moc"
