/*
 * Checks the login window against a FakeServer that listens on a local port, playing the server
 * side byte by byte. Fixture builds a TcpClient aimed at that server and a LoginWindow that reads
 * its configuration from a temporary directory. Most tests follow the same order: type the fields
 * and press Return, take the server's next peer, read the login request, write a scripted JSON
 * reply, then wait on the status label, the socket state or the chat window. LoginTiming values
 * such as answer_timeout, retry_wait and retry_jitter are shortened or pinned so that deadlines
 * and retries can be observed in under a second.
 */
#include "app/theme.h"
#include "connection/tcp_client.h"
#include "support/fake_server.h"
#include "support/ports.h"
#include "support/turning_waits.h"
#include "support/widgets.h"
#include "support/window_fixture.h"
#include "windows/chat_window.h"
#include "windows/login_window.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

using namespace nuvra::support;

using nuvra::connection::TcpClient;
using nuvra::windows::LoginWindow;
using namespace std::chrono_literals;

namespace {

// The expected request is built with nuvra::connection::write rather than written out as a
// literal, so the comparisons are byte-exact against whatever framing that function produces.
QByteArray login_bytes(const QString& name, const QString& pass) {
    return nuvra::connection::write({{"type", "login"}, {"username", name}, {"password", pass}});
}

// A login window whose client points at a scripted server.
struct Fixture {
    // The configuration path lies inside this directory and may not exist, so each Fixture starts
    // from its own empty location.
    QTemporaryDir dir;
    FakeServer server;
    TcpClient client;
    // The window is held through a pointer so the destructor can reset it explicitly.
    std::unique_ptr<LoginWindow> win;
    // Stays null unless log_in reached the server; tests that write to it call log_in first.
    QTcpSocket* peer = nullptr;

    // The port is set on the client before the window is built. An empty timing keeps
    // LoginTiming's defaults.
    explicit Fixture(nuvra::windows::LoginTiming timing = {}) {
        client.port = server.port();
        win = std::make_unique<LoginWindow>(
            client,
            nuvra::app::Locations{dir.filePath(QStringLiteral("pc_client_config.json")),
                                  closed_url(), dead_bus()},
            timing);
        win->show();
    }
    // The destructor body runs before any member is destroyed, so the window and its chat window
    // are gone while the client and server still exist.
    ~Fixture() { win.reset(); } // the windows go before the client

    // Types both fields and presses Return in the password field.
    void type_and_return(const QString& name, const QString& pass) {
        // The name is set directly but the password is typed key by key, and Return is pressed in
        // the password field. Return in the name field starts nothing, as
        // return_in_the_user_name_does_nothing shows.
        win->username->setText(name);
        win->password->setFocus();
        QTest::keyClicks(win->password, pass);
        QTest::keyClick(win->password, Qt::Key_Return);
    }
    // Logs in as alice and reads both requests; the chat window is open afterwards.
    bool log_in() {
        // Each step returns false at the first mismatch, so a QVERIFY on the result fails without
        // hanging. On success peer is kept for later writes.
        type_and_return(QStringLiteral("alice"), QStringLiteral("pw"));
        peer = server.next_peer();
        const QByteArray login = login_bytes("alice", "pw");
        // The login must be the first bytes the server reads; a missing peer or different bytes
        // both fail.
        if (!peer || FakeServer::read_at_least(peer, login.size()) != login)
            return false;
        FakeServer::write(peer, R"({"type": "login_response", "status": "success"})");
        if (!QTest::qWaitFor([this] { return win->chat_win && win->chat_win->isVisible(); }))
            return false;
        // Once the chat window is visible, the next request on the same connection must be
        // kGetUsers.
        return FakeServer::read_at_least(peer, kGetUsers.size()) == kGetUsers;
    }
    // Logs in as alice and answers with reply; whether the client then closed the
    // connection.
    bool answer_login(const QByteArray& reply) {
        // The login request is not read here; only the reply and whether the client then hangs up
        // matter.
        type_and_return(QStringLiteral("alice"), QStringLiteral("pw"));
        // This local peer shadows the member, which stays null.
        QTcpSocket* peer = server.next_peer();
        if (!peer)
            return false;
        FakeServer::write(peer, reply);
        // A true result means the client itself closed the connection after the reply, since the
        // fake server only wrote.
        return QTest::qWaitFor(
            [peer] { return peer->state() == QAbstractSocket::UnconnectedState; });
    }
    // Waits up to 200 ms for an incoming connection; false means none arrived in that time.
    bool connection_attempted() { return server.listener().waitForNewConnection(200); }
    QString status() const { return win->status->text(); }
};

} // namespace

class TestLoginWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void layout();
    void settings_button_border_is_faint_accent();
    void unreadable_config_is_named();
    void login_opens_the_chat_window();
    void fields_are_trimmed_data();
    void fields_are_trimmed();
    void empty_fields_are_refused_data();
    void empty_fields_are_refused();
    void return_in_the_user_name_does_nothing();
    void connection_failure();
    void connecting_is_painted_before_blocking();
    void refusal_data();
    void refusal();
    void error_closes_the_connection_data();
    void error_closes_the_connection();
    void error_while_chatting();
    void reason_then_connection_end_data();
    void reason_then_connection_end();
    void status_wraps_to_be_read_whole_data();
    void status_wraps_to_be_read_whole();
    void new_attempt_during_the_hold();
    void reconnect_answer_reaches_only_the_chat_window_data();
    void reconnect_answer_reaches_only_the_chat_window();
    void closing_the_chat_window_ends_the_program();
    void buttons_open_the_dialogs_data();
    void buttons_open_the_dialogs();
    void login_answer_deadline_data();
    void login_answer_deadline();
    void line_limit_data();
    void line_limit();
    void busy_server_is_tried_again_data();
    void busy_server_is_tried_again();
};

void TestLoginWindow::initTestCase() {
    nuvra::app::set_theme(*qApp);
}

// What start-up found wrong with the configuration file is the first thing the status says.
void TestLoginWindow::unreadable_config_is_named() {
    // The window is built directly, with no Fixture, because only the start-up notice is checked.
    TcpClient client;
    nuvra::app::Locations locations{QStringLiteral("/nonexistent/pc_client_config.json"),
                                    closed_url(), dead_bus()};
    // The notice is filled from the CONFIG_NOT_OPENED template with the path and a reason. The
    // window must show it unchanged as both its text and its accessible name.
    locations.config_notice =
        nuvra::app::CONFIG_NOT_OPENED.arg(locations.config_file, QStringLiteral("没有权限"));
    LoginWindow win(client, locations);
    win.show();
    QCOMPARE(win.status->text(), locations.config_notice);
    QCOMPARE(win.status->accessibleName(), locations.config_notice);
    QVERIFY(win.status->text().contains(locations.config_file));
}

// Checks the static appearance: fixed size, placeholders, accessible names, and which buttons and
// labels exist.
void TestLoginWindow::layout() {
    Fixture f;
    QCOMPARE(f.win->windowTitle(), QStringLiteral("Nuvra 登录"));
    QCOMPARE(f.win->size(), QSize(400, 520));
    // Equal minimum and maximum sizes mean the window cannot be resized.
    QCOMPARE(f.win->minimumSize(), f.win->maximumSize());
    QCOMPARE(f.win->username->placeholderText(), QStringLiteral("用户名"));
    QCOMPARE(f.win->password->placeholderText(), QStringLiteral("密码"));
    QCOMPARE(f.win->password->echoMode(), QLineEdit::Password);
    QCOMPARE(f.status(), QString());

    // Each button is recorded as objectName|text and sorted, so the settings button, which has an
    // empty object name, sorts first.
    QStringList buttons;
    for (auto* b : f.win->findChildren<QPushButton*>()) {
        buttons << b->objectName() + "|" + b->text();
        QVERIFY2(!b->accessibleName().isEmpty(), qPrintable(b->text()));
    }
    buttons.sort();
    QCOMPARE(buttons, (QStringList{"primary|登  录", "secondary|注册新账号", "|  ⚙  网络设置  "}));
    for (auto* e : {f.win->username, f.win->password})
        QCOMPARE(e->accessibleName(), e->placeholderText());

    // Labels are not sorted, so this comparison also fixes the order in which findChildren returns
    // them.
    QStringList labels;
    for (auto* l : f.win->findChildren<QLabel*>())
        labels << l->objectName() + "|" + l->text();
    QCOMPARE(labels, (QStringList{"|🤝", "title|Nuvra", "hint|登录你的账号", "hint|"}));
}

// Samples the pixel at the middle of the settings button's top edge, where its border is drawn.
void TestLoginWindow::settings_button_border_is_faint_accent() {
    Fixture f;
    QVERIFY(QTest::qWaitForWindowExposed(f.win.get()));
    QPushButton* settings = find_button(f.win.get(), QStringLiteral("  ⚙  网络设置  "));
    QVERIFY(settings);
    // The accent at alpha 0x33 over the window's background.
    const QImage image = f.win->grab().toImage();
    // mapTo converts the button's own coordinates into the window image's coordinates.
    const QPoint top = settings->mapTo(f.win.get(), QPoint(settings->width() / 2, 0));
    const QColor got = image.pixelColor(top);
    const QColor bg(nuvra::app::DARK.bg), accent(nuvra::app::DARK.accent);
    // Blends one channel as accent at alpha 0x33 (51 of 255) over the background. For example,
    // with bg 0 and accent 255 the result is 255*51/255 = 51.
    auto mix = [](int a, int b) { return (b * 0x33 + a * (0xff - 0x33)) / 0xff; };
    const QColor want(mix(bg.red(), accent.red()), mix(bg.green(), accent.green()),
                      mix(bg.blue(), accent.blue()));
    // A tolerance of 6 per channel allows for rounding and antialiasing in the grabbed image.
    QVERIFY2(qAbs(got.red() - want.red()) <= 6 && qAbs(got.green() - want.green()) <= 6 &&
                 qAbs(got.blue() - want.blue()) <= 6,
             qPrintable(got.name() + " != " + want.name()));
}

// After a successful login, the login window hides and hands the user name to the chat window.
void TestLoginWindow::login_opens_the_chat_window() {
    Fixture f;
    QVERIFY(f.log_in());
    QCOMPARE(f.status(), QStringLiteral("✅ 登录成功"));
    QCOMPARE(f.win->status->accessibleName(), f.status());
    QVERIFY(!f.win->isVisible());
    QCOMPARE(f.win->chat_win->username, QStringLiteral("alice"));

    // A user_list pushed on the same connection must reach the chat window's list, which shows
    // both names.
    FakeServer::write(f.peer, R"({"type": "user_list", "users": ["alice", "bob"]})");
    QTRY_COMPARE(f.win->chat_win->user_list->count(), 2);
}

// Only the name is trimmed. The password is sent exactly as typed, even when it is only spaces.
void TestLoginWindow::fields_are_trimmed_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("pass");
    QTest::addColumn<QString>("sent_name");
    QTest::newRow("spaces") << "  alice  "
                            << "pw"
                            << "alice";
    // U+3000 is the ideographic space; it is trimmed like an ASCII space.
    QTest::newRow("ideographic-space") << "\u3000alice\u3000"
                                       << "pw"
                                       << "alice";
    QTest::newRow("tab") << "\talice"
                         << "pw"
                         << "alice";
    QTest::newRow("password-untouched") << "alice"
                                        << "  p w  "
                                        << "alice";
    QTest::newRow("password-only-spaces") << "alice"
                                          << "   "
                                          << "alice";
}

// The fields are set directly and Return is pressed in the password field.
void TestLoginWindow::fields_are_trimmed() {
    QFETCH(QString, name);
    QFETCH(QString, pass);
    QFETCH(QString, sent_name);
    Fixture f;
    f.win->username->setText(name);
    f.win->password->setText(pass);
    QTest::keyClick(f.win->password, Qt::Key_Return);
    // The status already reads connected right after the key click, before the server reads
    // anything. The connection is made inside the click handler.
    QCOMPARE(f.status(), QStringLiteral("✅ 已连接"));
    QTcpSocket* peer = f.server.next_peer();
    QVERIFY(peer);
    // The trimmed name and the untouched password go into the request.
    const QByteArray expected = login_bytes(sent_name, pass);
    QCOMPARE(FakeServer::read_at_least(peer, expected.size()), expected);
}

// Emptiness is judged on the trimmed name. The password only has to be non-empty, so "   " passes
// here but an all-space name does not.
void TestLoginWindow::empty_fields_are_refused_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("pass");
    QTest::newRow("both-empty") << ""
                                << "";
    QTest::newRow("no-name") << ""
                             << "pw";
    QTest::newRow("no-password") << "alice"
                                 << "";
    QTest::newRow("name-spaces") << "   "
                                 << "pw";
    QTest::newRow("name-ideographic") << "\u3000\u3000"
                                      << "pw";
}

// Refused input only sets the status; no connection must arrive within connection_attempted's 200
// ms.
void TestLoginWindow::empty_fields_are_refused() {
    QFETCH(QString, name);
    QFETCH(QString, pass);
    Fixture f;
    f.type_and_return(name, pass);
    QCOMPARE(f.status(), QStringLiteral("请输入用户名和密码"));
    QVERIFY(!f.connection_attempted());
}

// Return while the name field has focus must leave the status empty and open no connection.
void TestLoginWindow::return_in_the_user_name_does_nothing() {
    Fixture f;
    f.win->password->setText(QStringLiteral("pw"));
    f.win->username->setFocus();
    QTest::keyClicks(f.win->username, QStringLiteral("alice"));
    QTest::keyClick(f.win->username, Qt::Key_Return);
    QCOMPARE(f.status(), QString());
    QVERIFY(!f.connection_attempted());
}

// With the listener closed the connect fails. The status must start with "❌ " and carry some
// reason after it, and no chat window exists.
void TestLoginWindow::connection_failure() {
    Fixture f;
    f.server.listener().close();
    f.type_and_return(QStringLiteral("alice"), QStringLiteral("pw"));
    QVERIFY2(f.status().startsWith(QStringLiteral("❌ ")) && f.status().size() > 2,
             qPrintable(f.status()));
    QVERIFY(!f.win->chat_win);
}

// PaintLog records every text the status label paints, so a text set and replaced within one call
// is still seen if a paint was forced.
void TestLoginWindow::connecting_is_painted_before_blocking() {
    Fixture f;
    QVERIFY(QTest::qWaitForWindowExposed(f.win.get()));
    f.server.listener().close();
    PaintLog log(f.win->status);
    // No event loop runs between the click and the end of the attempt: only a paint
    // forced before connecting can show the text.
    f.type_and_return(QStringLiteral("alice"), QStringLiteral("pw"));
    QVERIFY2(log.painted.contains(QStringLiteral("正在连接...")),
             qPrintable(log.painted.join('|')));
}

// A reply with no status still counts as a refusal. A missing message falls back to 登录失败, and a
// numeric message is shown as its digits.
void TestLoginWindow::refusal_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("shown");
    QTest::newRow("with-message")
        << QByteArray(R"({"type": "login_response", "status": "fail", "message": "密码错误"})")
        << "❌ 密码错误";
    QTest::newRow("without-message")
        << QByteArray(R"({"type": "login_response", "status": "fail"})") << "❌ 登录失败";
    QTest::newRow("no-status") << QByteArray(R"({"type": "login_response"})") << "❌ 登录失败";
    // The markup must appear literally, which the PlainText check in refusal confirms.
    QTest::newRow("markup-message")
        << QByteArray(R"({"type": "login_response", "message": "<b>x</b>"})") << "❌ <b>x</b>";
    QTest::newRow("number-message")
        << QByteArray(R"({"type": "login_response", "message": 42})") << "❌ 42";
}

// answer_login has already seen the client close its end. The spy then confirms the client
// reported the end exactly once.
void TestLoginWindow::refusal() {
    QFETCH(QByteArray, reply);
    QFETCH(QString, shown);
    Fixture f;
    QSignalSpy ended(&f.client, &TcpClient::disconnected);
    QVERIFY(f.answer_login(reply));
    // The reason stays readable after the connection has ended.
    QTRY_COMPARE(ended.count(), 1);
    QCOMPARE(f.status(), shown);
    // Plain text format keeps server text from being read as rich text.
    QCOMPARE(f.win->status->textFormat(), Qt::PlainText);
    QVERIFY(!f.win->chat_win);
    QVERIFY(f.win->isVisible());
}

// An error reply also makes the client close the connection. With no message the status is only
// the warning sign and a space.
void TestLoginWindow::error_closes_the_connection_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("shown");
    QTest::newRow("with-message") << QByteArray(R"({"type": "error", "message": "服务器已满"})")
                                  << "⚠️ 服务器已满";
    QTest::newRow("without-message") << QByteArray(R"({"type": "error"})") << "⚠️ ";
}

void TestLoginWindow::error_closes_the_connection() {
    QFETCH(QByteArray, reply);
    QFETCH(QString, shown);
    Fixture f;
    QSignalSpy ended(&f.client, &TcpClient::disconnected);
    QVERIFY(f.answer_login(reply));
    QTRY_COMPARE(ended.count(), 1);
    QCOMPARE(f.status(), shown);
}

// The closed row has the fake server hang up instead of answering.
void TestLoginWindow::reason_then_connection_end_data() {
    QTest::addColumn<QByteArray>("reply"); // empty: the server closes without answering
    QTest::addColumn<QString>("shown");
    QTest::newRow("refusal")
        << QByteArray(
               R"({"type": "login_response", "status": "fail", "message": "用户名或密码错误"})")
        << "❌ 用户名或密码错误";
    QTest::newRow("error") << QByteArray(R"({"type": "error", "message": "服务器已满"})")
                           << "⚠️ 服务器已满";
    QTest::newRow("closed") << QByteArray() << "❌ 服务器未回应登录就关闭了连接";
}

// The end of the connection that follows a refusal does not read as a network fault: the
// reason stays until the next try. A server that hangs up says so, and no deadline's
// "没有回应" comes after it.
void TestLoginWindow::reason_then_connection_end() {
    QFETCH(QByteArray, reply);
    QFETCH(QString, shown);
    // A 300 ms answer deadline lets the wait below pass it quickly.
    Fixture f({.answer_timeout = 300ms});
    QSignalSpy ended(&f.client, &TcpClient::disconnected);
    f.type_and_return(QStringLiteral("alice"), QStringLiteral("pw"));
    QTcpSocket* peer = f.server.next_peer();
    QVERIFY(peer);
    const QByteArray login = login_bytes("alice", "pw");
    QCOMPARE(FakeServer::read_at_least(peer, login.size()), login);
    // Hangs up from the server side, which is the closed row's case.
    if (reply.isEmpty())
        peer->disconnectFromHost();
    else
        FakeServer::write(peer, reply);
    QTRY_COMPARE(ended.count(), 1);
    QCOMPARE(f.status(), shown);
    // After the deadline has passed, the status and the single disconnect must be unchanged, so no
    // timeout message overwrote the reason.
    QTest::qWait(600); // past the answer deadline
    QCOMPARE(f.status(), shown);
    QCOMPARE(ended.count(), 1);

    // Pressing Return in the password field again reuses the fields as they are and opens a fresh
    // connection.
    QTest::keyClick(f.win->password, Qt::Key_Return); // the next try starts afresh
    QVERIFY(f.server.next_peer());
    QCOMPARE(f.status(), QStringLiteral("✅ 已连接"));
}

// A refused connect names the address and the system's reason: every word of it is inside
// the window, on as many lines as it takes.
void TestLoginWindow::status_wraps_to_be_read_whole_data() {
    // lines is the least number of text lines the wrapped status must take.
    QTest::addColumn<QByteArray>("reply"); // empty: nothing listens
    QTest::addColumn<int>("lines");
    // An empty reply makes the test close the listener, so the connect error text is shown.
    QTest::newRow("refused-connect") << QByteArray() << 2;
    QTest::newRow("long-refusal")
        << QByteArray(
               R"({"type": "login_response", "status": "fail", "message": )"
               R"("该账号已在另一台设备上登录，请先在那台设备上退出，或者联系服务器的管理员，)"
               R"(也可以稍后再试"})")
        << 2;
}

// A refused connect names the address and the system's reason: every word of it is inside
// the window, on as many lines as it takes.
void TestLoginWindow::status_wraps_to_be_read_whole() {
    // Both rows end with a status that starts with ❌ and runs past 20 characters.
    QFETCH(QByteArray, reply);
    QFETCH(int, lines);
    Fixture f;
    QVERIFY(QTest::qWaitForWindowExposed(f.win.get()));
    if (reply.isEmpty()) {
        f.server.listener().close();
        f.type_and_return(QStringLiteral("alice"), QStringLiteral("pw"));
    } else {
        QVERIFY(f.answer_login(reply));
    }
    QLabel* status = f.win->status;
    QTRY_VERIFY(status->text().startsWith(QStringLiteral("❌ ")) && status->text().size() > 20);
    // The layout may settle after the text changes; this waits until the label is tall enough for
    // its text at its width.
    QTRY_VERIFY(status->height() >= status->heightForWidth(status->width()));
    QVERIFY(status->wordWrap());
    QVERIFY(f.win->rect().contains(status->geometry()));
    const QFontMetrics metrics(status->font());
    // The text is measured wrapped and centred inside the label's contents. Containment means no
    // word is cut off, and the height check proves it wrapped onto at least lines lines.
    const QRect needed = metrics.boundingRect(status->contentsRect(),
                                              Qt::TextWordWrap | Qt::AlignCenter, status->text());
    QVERIFY2(status->contentsRect().contains(needed), qPrintable(status->text()));
    QVERIFY(needed.height() >= metrics.lineSpacing() * lines);
    // The fields keep their room.
    QVERIFY(f.win->password->height() >= f.win->password->minimumHeight());
}

// Retries during the short period after a refusal, while the first connection's end may still be
// on its way.
void TestLoginWindow::new_attempt_during_the_hold() {
    Fixture f;
    // answer_login returns once the first peer is unconnected; the client's own disconnect
    // handling may still be pending.
    QVERIFY(f.answer_login(R"({"type": "login_response", "status": "fail"})"));
    QTest::keyClick(f.win->password, Qt::Key_Return); // try again
    QTcpSocket* again = f.server.next_peer();
    QVERIFY(again);
    // Gives the first connection's late end time to arrive before the status is checked.
    QTest::qWait(500);

    // The first connection's end does not overwrite the state of the second.
    QCOMPARE(f.status(), QStringLiteral("✅ 已连接"));
}

// A server error after login closes the connection while the chat window stays open.
void TestLoginWindow::error_while_chatting() {
    Fixture f;
    QVERIFY(f.log_in());
    // The error arrives on the connection the chat window is using.
    FakeServer::write(f.peer, R"({"type": "error", "message": "踢出"})");
    QTRY_COMPARE(f.peer->state(), QAbstractSocket::UnconnectedState);
    // The chat display notes the drop, and the hidden login window's status still takes the error
    // text.
    QTRY_VERIFY(f.win->chat_win->chat_display->toPlainText().contains(
        QStringLiteral("⚠️ 连接已断开")));
    QCOMPARE(f.status(), QStringLiteral("⚠️ 踢出"));
    QVERIFY(f.win->chat_win->isVisible());

    // The typed text survives the failed send.
    f.win->chat_win->msg_input->setPlainText(QStringLiteral("还在吗"));
    // Sending while disconnected must keep the typed text and must not add a second drop notice,
    // so the count stays at 1.
    f.win->chat_win->send_message();
    QCOMPARE(f.win->chat_win->msg_input->toPlainText(), QStringLiteral("还在吗"));
    QCOMPARE(f.win->chat_win->chat_display->toPlainText().count(QStringLiteral("连接已断开")), 1);
}

// After a drop the chat window logs in again on the same client. The hidden login window
// still hears every message, but the answer to that login is not its own: it must open
// no second chat window, nor show a refusal as if it had asked.
void TestLoginWindow::reconnect_answer_reaches_only_the_chat_window_data() {
    // notice is what the chat display must show; status is what the hidden login window's label
    // must end with.
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QString>("status");
    // On success the login window's status returns to 已连接.
    QTest::newRow("success") << QByteArray(R"({"type": "login_response", "status": "success"})")
                             << "— ✅ 已重新连接 —"
                             << "✅ 已连接";
    // On refusal the status shows the drop rather than the refusal text, because this login was
    // not the login window's own.
    QTest::newRow("refusal")
        << QByteArray(R"({"type": "login_response", "status": "fail", "message": "密码已改"})")
        << "— ❌ 密码已改 —"
        << "⚠️ 连接已断开";
}

// The chat window is captured before the drop, so the test can prove later that it was neither
// replaced nor duplicated.
void TestLoginWindow::reconnect_answer_reaches_only_the_chat_window() {
    QFETCH(QByteArray, reply);
    QFETCH(QString, notice);
    QFETCH(QString, status);
    Fixture f;
    QVERIFY(f.log_in());
    nuvra::windows::ChatWindow* chat = f.win->chat_win.get();
    // Drops the connection from the server side to set off the chat window's retry.
    f.peer->disconnectFromHost();

    // The password typed at the login comes back with the try, which the window makes
    // by itself about a second later.
    QTcpSocket* again = next_peer_turning(f.server);
    QVERIFY(again);
    const QByteArray login = login_bytes("alice", "pw");
    QCOMPARE(read_turning(again, login.size()), login);
    // The reply to the retried login goes on the new connection.
    FakeServer::write(again, reply);
    QTRY_VERIFY(chat->chat_display->toPlainText().contains(notice));
    QTRY_COMPARE(f.status(), status);
    // Waits a little longer so that a late reaction from the login window would show up in the
    // status.
    QTest::qWait(200);
    QCOMPARE(f.status(), status);
    QCOMPARE(f.win->chat_win.get(), chat);
    QVERIFY(!f.win->isVisible());
    // Counts ChatWindow instances among all top-level widgets; exactly one must exist.
    int chat_windows = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        chat_windows += qobject_cast<nuvra::windows::ChatWindow*>(w) != nullptr;
    QCOMPARE(chat_windows, 1);
}

// Closing the chat window must make the application's event loop return 0.
void TestLoginWindow::closing_the_chat_window_ends_the_program() {
    Fixture f;
    QVERIFY(f.log_in());
    // The zero-delay timer fires only once exec below is running, so the close happens inside that
    // loop.
    QTimer::singleShot(0, f.win->chat_win.get(), [&f] { f.win->chat_win->close(); });
    // If nothing ends the loop, the watchdog exits it with 99 after 20 s, so the comparison fails
    // instead of the test hanging.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
    watchdog.start(20000);
    QCOMPARE(QApplication::exec(), 0);
    // The client must also close its connection to the server.
    QTRY_COMPARE(f.peer->state(), QAbstractSocket::UnconnectedState);
}

// Each row pairs a button's exact text with the class name of the dialog it must open.
void TestLoginWindow::buttons_open_the_dialogs_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("dialog");
    QTest::newRow("register") << "注册新账号"
                              << "nuvra::windows::RegisterDialog";
    QTest::newRow("settings") << "  ⚙  网络设置  "
                              << "nuvra::windows::SettingsDialog";
}

// The button is located by its exact text, including spaces and the gear sign.
void TestLoginWindow::buttons_open_the_dialogs() {
    QFETCH(QString, button);
    QFETCH(QString, dialog);
    Fixture f;
    QPushButton* target = find_button(f.win.get(), button);
    QVERIFY(target);
    // Two rounds show that a second press opens the dialog again.
    for (int round = 0; round < 2; ++round) {
        QString opened;
        QWidget* parent = nullptr;
        // mouseClick does not return while a modal dialog runs its own loop. This zero-delay timer
        // fires inside that loop, records the dialog's class and parent, and closes it. If no
        // dialog is modal at that moment, opened stays empty and the comparison fails.
        QTimer::singleShot(0, this, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal)
                return;
            opened = QString::fromLatin1(modal->metaObject()->className());
            parent = modal->parentWidget();
            modal->close();
        });
        QTest::mouseClick(target, Qt::LeftButton);
        QCOMPARE(opened, dialog);
        QCOMPARE(parent, f.win.get());
    }
    // Each opening replaces the previous dialog instead of piling them up.
    QCOMPARE(f.win->findChildren<QDialog*>().size(), 1);
    // Opening the dialogs must not start a connection.
    QVERIFY(!f.connection_attempted());
}

// A server that takes the connection and never answers the login: the attempt ends with a
// failure and a closed connection, not "✅ 已连接" for ever. An answer in time is untouched.
void TestLoginWindow::login_answer_deadline_data() {
    // One row has the server stay silent; the other answers in time.
    QTest::addColumn<bool>("answers");
    QTest::newRow("silent") << false;
    QTest::newRow("answers-in-time") << true;
}

void TestLoginWindow::login_answer_deadline() {
    QFETCH(bool, answers);
    // A 300 ms answer deadline; the waits of 600 ms below go past it.
    Fixture f({.answer_timeout = 300ms});
    f.type_and_return(QStringLiteral("alice"), QStringLiteral("pw"));
    QTcpSocket* peer = f.server.next_peer();
    QVERIFY(peer);
    const QByteArray login = login_bytes("alice", "pw");
    QCOMPARE(FakeServer::read_at_least(peer, login.size()), login);
    QCOMPARE(f.status(), QStringLiteral("✅ 已连接"));
    // An answer in time must leave the chat window open, the status at 登录成功, and the connection up
    // after the deadline has passed.
    if (answers) {
        FakeServer::write(peer, R"({"type": "login_response", "status": "success"})");
        QTRY_VERIFY(f.win->chat_win && f.win->chat_win->isVisible());
        QTest::qWait(600);
        QCOMPARE(f.status(), QStringLiteral("✅ 登录成功"));
        QCOMPARE(peer->state(), QAbstractSocket::ConnectedState);
        return;
    }
    // A silent server gets the no-answer status, and then the client closes the connection.
    QTRY_COMPARE(f.status(), QStringLiteral("❌ 服务器没有回应"));
    QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);
    // The reason stays readable after the end; an answer too late opens nothing.
    QTest::qWait(200);
    // The status must survive the disconnect that follows, and the window stays visible with no
    // chat window.
    QCOMPARE(f.status(), QStringLiteral("❌ 服务器没有回应"));
    QVERIFY(!f.win->chat_win);
    QVERIFY(f.win->isVisible());
}

// The limit the server's login answer names reaches the chat window's editor: a line past it
// stays in the editor with a notice and nothing is written. A server that names none gets
// every line as before.
void TestLoginWindow::line_limit_data() {
    // length is the number of characters sent; sent says whether the server must receive the line.
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("sent");
    // This login answer names a max_length of 10.
    const QByteArray says = R"({"type": "login_response", "status": "success", "max_length": 10})";
    const QByteArray silent = R"({"type": "login_response", "status": "success"})";
    // 11 characters against a limit of 10 must be refused; exactly 10 passes.
    QTest::newRow("says-past") << says << 11 << false;
    QTest::newRow("says-within") << says << 10 << true;
    // With no limit named, a 4100-character line still goes out.
    QTest::newRow("says-nothing") << silent << 4100 << true;
}

// The full login, including the kGetUsers request, is read first, so the next bytes on the wire
// can only be the message.
void TestLoginWindow::line_limit() {
    QFETCH(QByteArray, answer);
    QFETCH(int, length);
    QFETCH(bool, sent);
    Fixture f;
    f.type_and_return(QStringLiteral("alice"), QStringLiteral("pw"));
    QTcpSocket* peer = f.server.next_peer();
    QVERIFY(peer);
    const QByteArray login = login_bytes("alice", "pw");
    QCOMPARE(FakeServer::read_at_least(peer, login.size()), login);
    FakeServer::write(peer, answer);
    QTRY_VERIFY(f.win->chat_win && f.win->chat_win->isVisible());
    QCOMPARE(FakeServer::read_at_least(peer, kGetUsers.size()), kGetUsers);

    auto& chat = *f.win->chat_win;
    // Each 长 is a single UTF-16 unit, so length is also the string's size.
    const QString text(length, QChar(u'长'));
    chat.msg_input->setPlainText(text);
    // Ctrl+Return is the send key in the chat editor.
    QTest::keyClick(chat.msg_input, Qt::Key_Return, Qt::ControlModifier);
    const QByteArray line = nuvra::connection::write({{"type", "message"}, {"content", text}});
    // A sent line must match the encoded message exactly and clear the editor.
    if (sent) {
        QCOMPARE(FakeServer::read_at_least(peer, line.size()), line);
        QCOMPARE(chat.msg_input->toPlainText(), QString());
        return;
    }
    // A refused line stays in the editor, and the notice names both counts, 11 and 10.
    QCOMPARE(chat.msg_input->toPlainText(), text);
    QVERIFY(chat.chat_display->toPlainText().contains(
        QStringLiteral("— ⚠️ "
                       "未发送：消息有11个字符，服务器最多接受10个，请删减后再发送 "
                       "—")));
    // The server must then read nothing for 200 ms.
    QCOMPARE(FakeServer::read_for(peer, 200), QByteArray());
}

// Both reasons are refusal messages that must lead to an automatic retry.
void TestLoginWindow::busy_server_is_tried_again_data() {
    QTest::addColumn<QString>("reason");
    QTest::newRow("busy") << QStringLiteral("服务器忙，请稍后再试");
    QTest::newRow("fault") << QStringLiteral("服务器内部错误，请稍后再试");
}

// A busy or faulty server's refusal is no end: the status says why and counts down, the same
// login comes again by itself, and a press meanwhile tries at once.
void TestLoginWindow::busy_server_is_tried_again() {
    // The refusal is encoded with the same writer as the login, so the reason is escaped the same
    // way.
    QFETCH(QString, reason);
    const QByteArray refusal = nuvra::connection::write(
        {{"type", "login_response"}, {"status", "fail"}, {"message", reason}});
    const QByteArray login = login_bytes("alice", "pw");
    {
        // The inner block's fixture is destroyed at the closing brace, so its window and server
        // are gone before the second fixture starts.
        Fixture f({.retry_wait = 50ms, .retry_jitter = 0});
        f.type_and_return(QStringLiteral("alice"), QStringLiteral("pw"));
        QTcpSocket* first = f.server.next_peer();
        QVERIFY(first);
        QCOMPARE(FakeServer::read_at_least(first, login.size()), login);
        FakeServer::write(first, refusal);
        // With a 50 ms wait and no jitter, the same login comes back on a new connection without
        // any key press.
        QTcpSocket* again = next_peer_turning(f.server); // nobody pressed anything
        QVERIFY(again);
        QCOMPARE(read_turning(again, login.size()), login);
        FakeServer::write(again, R"({"type": "login_response", "status": "success"})");
        QTRY_VERIFY(f.win->chat_win && f.win->chat_win->isVisible());
        QCOMPARE(f.status(), QStringLiteral("✅ 登录成功"));
    }
    // A 10 s wait keeps the automatic retry from firing during the checks below.
    Fixture f({.retry_wait = 10s, .retry_jitter = 0});
    QSignalSpy ended(&f.client, &TcpClient::disconnected);
    f.type_and_return(QStringLiteral("alice"), QStringLiteral("pw"));
    QTcpSocket* first = f.server.next_peer();
    QVERIFY(first);
    QCOMPARE(FakeServer::read_at_least(first, login.size()), login);
    FakeServer::write(first, refusal);
    // The countdown may already have ticked once before the status is read, so either 10 or 9
    // seconds is accepted. The reason is escaped so its punctuation matches literally.
    const QRegularExpression countdown(
        QRegularExpression::escape(QStringLiteral("⚠️ ") + reason) +
        QStringLiteral("，将在 (10|9) 秒后重新登录$"));
    // The countdown must be shown, and must stay shown after the refused connection ends and the
    // client reports that end.
    QTRY_VERIFY2(countdown.match(f.status()).hasMatch(), qPrintable(f.status()));
    QTRY_COMPARE(first->state(), QAbstractSocket::UnconnectedState);
    // The connection's end does not replace the countdown.
    QTRY_COMPARE(ended.count(), 1);
    QVERIFY2(countdown.match(f.status()).hasMatch(), qPrintable(f.status()));

    // A press during the countdown logs in at once on a new connection instead of waiting the full
    // 10 s.
    QTest::keyClick(f.win->password, Qt::Key_Return);
    QTcpSocket* pressed = f.server.next_peer();
    QVERIFY(pressed);
    QCOMPARE(FakeServer::read_at_least(pressed, login.size()), login);
    FakeServer::write(pressed, R"({"type": "login_response", "status": "success"})");
    QTRY_VERIFY(f.win->chat_win && f.win->chat_win->isVisible());
}

QTEST_MAIN(TestLoginWindow)
#include "tst_login_window.moc"
