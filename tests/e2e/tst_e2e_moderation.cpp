// A moderator and a user whose password was reset, with the real windows against the real
// server: the context menu's deletion, typed commands, and the new-password dialog.

#include "app/theme.h"
#include "connection/exchange.h"
#include "connection/protocol.h"
#include "connection/tcp_client.h"
#include "connection/wire.h"
#include "support/chat_peer.h"
#include "support/ports.h"
#include "support/register_account.h"
#include "support/server_process.h"
#include "support/window_fixture.h"
#include "windows/chat_window.h"
#include "windows/login_window.h"
#include "windows/password_dialog.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>

using namespace nuvra::support;
namespace protocol = nuvra::connection::protocol;
using nuvra::windows::ChatWindow;
using nuvra::windows::LoginWindow;

namespace {

const QString kPassword = QStringLiteral("pw-管理-1");
// The label the chat display's context menu gives its deletion item; delete_action compares it
// with ==, so it must match the whole item text.
const QString kDeleteAction = QStringLiteral("删除此消息");

// Every account in this file shares kPassword, so later logins reuse the same constant.
bool register_user(quint16 port, const QString& name) {
    return register_account(port, name, kPassword);
}

// Someone at a window of their own.
struct Person {
    // Every Person built with the same dir points its login window at the same configuration file
    // path; the port is set on the client before the window is built on it.
    Person(quint16 port, const QTemporaryDir& dir) {
        client.port = port;
        login = std::make_unique<LoginWindow>(
            client, nuvra::app::Locations{dir.filePath(QStringLiteral("pc_client_config.json")),
                                          closed_url(), dead_bus()});
        login->show();
    }
    ~Person() { login.reset(); } // the windows go before the client
    // Null until the login has gone through, which is why the tests check it inside QTRY before
    // using it.
    ChatWindow* chat() const { return login->chat_win.get(); }
    QString transcript() const { return chat()->chat_display->toPlainText(); }
    // The viewport point of the first paragraph that holds text.
    QPoint point_of(const QString& text) const {
        QTextDocument* doc = chat()->chat_display->document();
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
            // The first matching paragraph wins. The point returned is the centre of a cursor
            // placed at the paragraph's start, not at the matched text.
            if (b.text().contains(text))
                return chat()->chat_display->cursorRect(QTextCursor(b)).center();
        }
        // Returned when no paragraph holds the text; delete_action still passes it on to
        // context_menu_at.
        return {-1, -1};
    }
    // Builds the menu the display would show at that paragraph and returns its deletion action, or
    // nullptr. The menu is only scheduled for deletion, so the caller uses the action at once,
    // before events run.
    QAction* delete_action(const QString& text) const {
        QMenu* menu = chat()->chat_display->context_menu_at(point_of(text));
        menu->deleteLater();
        for (QAction* a : menu->actions()) {
            if (a->text() == kDeleteAction)
                return a;
        }
        return nullptr;
    }

    // Declared before login and so destroyed after it, on top of the explicit reset in the
    // destructor.
    nuvra::connection::TcpClient client;
    std::unique_ptr<LoginWindow> login;
};

} // namespace

// Each private slot runs as one test function; initTestCase runs once before them.
class TestEndToEndModeration : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { nuvra::app::set_theme(*qApp); }
    void moderator_deletes_and_mutes();
    void new_password_asked_after_reset();
};

// Port 0 lets the server pick one, and start returns 0 on failure. Only alice is named with
// --moderators, while bob is a bare protocol peer so his side can be checked message by message.
void TestEndToEndModeration::moderator_deletes_and_mutes() {
    QTemporaryDir dir;
    ServerProcess server;
    const quint16 port =
        server.start(dir.filePath(QStringLiteral("chat.sqlite")), 0, {"--moderators", "alice"});
    QVERIFY2(port != 0, qPrintable(server.log_since_start()));
    for (const char* name : {"alice", "bob", "carol"})
        QVERIFY(register_user(port, QString::fromLatin1(name)));

    ChatPeer bob;
    QVERIFY(bob.log_in(port, protocol::login(QStringLiteral("bob"), kPassword)));
    Person alice(port, dir), carol(port, dir);
    log_in(*alice.login, QStringLiteral("alice"), kPassword);
    QTRY_VERIFY_WITH_TIMEOUT(alice.chat() && alice.chat()->isVisible(), 10000);
    log_in(*carol.login, QStringLiteral("carol"), kPassword);
    QTRY_VERIFY_WITH_TIMEOUT(carol.chat() && carol.chat()->isVisible(), 10000);
    // Only alice's display is in moderating mode, matching the --moderators option.
    QVERIFY(alice.chat()->chat_display->moderating());
    QVERIFY(!carol.chat()->chat_display->moderating());

    // The line must have reached both windows before any menu is built on it.
    QVERIFY(bob.round_trip(QStringLiteral("一句坏话")));
    QTRY_VERIFY_WITH_TIMEOUT(alice.transcript().contains(QStringLiteral("一句坏话")), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(carol.transcript().contains(QStringLiteral("一句坏话")), 10000);
    // Only the moderator's menu offers the deletion, and only on a line.
    QVERIFY(!carol.delete_action(QStringLiteral("一句坏话")));
    // A join notice is not a chat line, so even the moderator's menu has no deletion there.
    QVERIFY(!alice.delete_action(QStringLiteral("加入了聊天室")));
    QAction* remove = alice.delete_action(QStringLiteral("一句坏话"));
    QVERIFY(remove);
    remove->trigger();

    const QString notice = QStringLiteral("— 管理员 alice 删除了一条消息 —");
    for (Person* p : {&alice, &carol}) {
        QTRY_VERIFY_WITH_TIMEOUT(p->transcript().contains(notice), 10000);
        // Polled, because the replacement of the line may land after the notice.
        QTRY_VERIFY_WITH_TIMEOUT(!p->transcript().contains(QStringLiteral("一句坏话")), 10000);
        QVERIFY(p->transcript().contains(QStringLiteral("此消息已被管理员删除")));
        // The sender and the time stay.
        QVERIFY(p->transcript().contains(QStringLiteral("bob")));
    }
    QVERIFY(bob.wait_for("notification", QStringLiteral("管理员 alice 删除了一条消息")));

    // Typed in the editor; a malformed one is explained here, without a round trip.
    send_line(*alice.chat(), QStringLiteral("/mute bob"));
    QTRY_VERIFY_WITH_TIMEOUT(
        alice.transcript().contains(QStringLiteral("用法：/mute 用户名 时长(如 10m、2h、1d)")),
        10000);
    send_line(*alice.chat(), QStringLiteral("/mute bob 5m"));
    QVERIFY(bob.wait_for("notification", QStringLiteral("bob 被管理员 alice 禁言5分钟")));
    // The mute command must not have been broadcast as one of alice's chat lines.
    QVERIFY(bob.said_by("alice").isEmpty());
    // Sent straight over the protocol, so the refusal with the remaining time comes from the
    // server alone.
    bob.send({{"type", "message"}, {"content", "还想说"}});
    QVERIFY(bob.wait_for("notification", QStringLiteral("你已被管理员禁言，5分钟后可再发言")));

    // Carol's typed command is refused by the server, never shown as her line.
    send_line(*carol.chat(), QStringLiteral("/unmute bob"));
    QTRY_VERIFY_WITH_TIMEOUT(
        carol.transcript().contains(QStringLiteral("你不是管理员，无法使用管理命令")), 10000);
    // The refused command never reaches anyone else's transcript either.
    QVERIFY(!alice.transcript().contains(QStringLiteral("/unmute")));

    // A window opened later shows the deletion in its history.
    Person late(port, dir);
    // The deleted line must show only as the placeholder here, never with its original text.
    log_in(*late.login, QStringLiteral("bob"), kPassword);
    QTRY_VERIFY_WITH_TIMEOUT(late.chat() && late.chat()->isVisible(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(late.transcript().contains(QStringLiteral("此消息已被管理员删除")),
                             10000);
    QVERIFY(!late.transcript().contains(QStringLiteral("一句坏话")));
}

// The server's accounts command resets dora's password in the same database while the server runs,
// and prints the one-time password on standard output.
void TestEndToEndModeration::new_password_asked_after_reset() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("chat.sqlite"));
    ServerProcess server;
    const quint16 port = server.start(db, 0);
    QVERIFY(port);
    QVERIFY(register_user(port, QStringLiteral("dora")));
    QProcess reset;
    reset.start(QCoreApplication::applicationDirPath() + QStringLiteral("/nuvra-server"),
                {"accounts", "reset-password", "dora", "--db", db});
    QVERIFY(reset.waitForFinished(30000));
    QCOMPARE(reset.exitCode(), 0);
    // Trimmed so that the trailing newline is not taken as part of the password.
    const QString once = QString::fromUtf8(reset.readAllStandardOutput()).trimmed();

    Person dora(port, dir);
    log_in(*dora.login, QStringLiteral("dora"), once);
    // Logging in with the one-time password opens the password dialog instead of the chat window.
    QTRY_VERIFY_WITH_TIMEOUT(
        dora.login->password_dialog && dora.login->password_dialog->isVisible(), 10000);
    nuvra::windows::PasswordDialog* dialog = dora.login->password_dialog.get();
    QVERIFY(dora.login->status->text().contains(QStringLiteral("修改密码")));
    type_text(dialog->password, QStringLiteral("新的密码-1"));
    type_text(dialog->repeat, QStringLiteral("新的密码-2"));
    QTest::mouseClick(dialog->ok_button, Qt::LeftButton);
    // The mismatch is caught in the dialog itself: it shows a status, stays open, and no chat
    // window appears.
    QCOMPARE(dialog->status->text(), QStringLiteral("两次输入的密码不一致"));
    QVERIFY(dialog->isVisible());
    dialog->repeat->clear();
    type_text(dialog->repeat, QStringLiteral("新的密码-1"));
    // Return in the repeat field submits just as the OK button does.
    QTest::keyClick(dialog->repeat, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(dora.chat() && dora.chat()->isVisible(), 20000);

    // A separate peer logging in with the new password shows the server stored it.
    ChatPeer again;
    QVERIFY(
        again.log_in(port, protocol::login(QStringLiteral("dora"), QStringLiteral("新的密码-1"))));
}

// Creates the application object and runs the test slots in order.
QTEST_MAIN(TestEndToEndModeration)
#include "tst_e2e_moderation.moc"
