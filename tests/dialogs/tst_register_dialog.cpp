/*
 * Tests RegisterDialog's single registration exchange over a TcpClient against ScriptServer, which
 * runs each connection through a function and records what it received. When the fields fail their
 * checks, the dialog must show a status and open no connection. Otherwise it sends one JSON
 * register request and reads one reply: success comes through a message box answered by
 * ModalScript, and failure shows in the status label. The TcpClient passed in keeps its host and
 * port and emits none of its signals. Further tests cover TLS, the request's escaping, painting
 * before the wait, the Return key and the layout under long statuses.
 */
#include "app/theme.h"
#include "connection/tcp_client.h"
#include "support/modal_script.h"
#include "support/ports.h"
#include "support/script_server.h"
#include "support/typing.h"
#include "support/widgets.h"
#include "windows/register_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <thread>

using namespace nuvra::support;
using nuvra::connection::TcpClient;
using nuvra::windows::RegisterDialog;

namespace {

// Prefix of the status shown when the connection itself fails. The rest of the text varies, so
// those rows check for the prefix and require more text after it.
const QString kFailedPrefix = QStringLiteral("❌ 连接失败: ");
// The exact bytes the dialog sends for alice and secret: keys in this order, one space after each
// colon and comma, and no line end.
const QByteArray kAliceRequest =
    R"({"type": "register", "username": "alice", "password": "secret"})";

// Reply writes the row's pieces; Silent reads the request and then waits for the client to close;
// CloseFirst returns without reading; NoServer leaves the port with no listener.
enum class Mode { Reply, Silent, CloseFirst, NoServer };

// Types into the three fields in order, key by key, as a user would.
void fill(RegisterDialog& dialog, const QString& name, const QString& pass, const QString& again) {
    type_text(dialog.username, name);
    type_text(dialog.password, pass);
    type_text(dialog.confirm, again);
}

// The request is a single JSON object with nothing after it, so its closing brace marks its end.
bool ends_request(const QByteArray& got) {
    return got.endsWith('}');
}

} // namespace

// Registers Mode so it can be used as a QFETCH column type.
Q_DECLARE_METATYPE(Mode)

class TestRegisterDialog : public QObject {
    Q_OBJECT

private slots:
    void checks_before_any_exchange_data();
    void checks_before_any_exchange();
    void exchange_data();
    void exchange();
    void request_is_ascii_only();
    void tls_registration_never_goes_plain();
    void status_is_painted_before_blocking();
    void return_in_a_field_registers();
    void fields_keep_their_height_data();
    void fields_keep_their_height();
};

void TestRegisterDialog::checks_before_any_exchange_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("pass");
    QTest::addColumn<QString>("again");
    QTest::addColumn<QString>("status");

    QTest::newRow("mismatch") << "bob"
                              << "abcd"
                              << "abce"
                              << "两次密码不一致";
    // The mismatch is reported even with an empty name, so the password comparison runs before the
    // empty check.
    QTest::newRow("mismatch-empty-name") << ""
                                         << "abcd"
                                         << "x"
                                         << "两次密码不一致";
    QTest::newRow("empty-name") << ""
                                << "abcd"
                                << "abcd"
                                << "请填写完整信息";
    // Spaces, an ideographic space and a tab count as empty, so the name is trimmed before it is
    // checked.
    QTest::newRow("blank-name") << QStringLiteral(" \u3000\t") << "abcd"
                                << "abcd"
                                << "请填写完整信息";
    QTest::newRow("empty-passwords") << "bob"
                                     << ""
                                     << ""
                                     << "请填写完整信息";
}

void TestRegisterDialog::checks_before_any_exchange() {
    QFETCH(QString, name);
    QFETCH(QString, pass);
    QFETCH(QString, again);
    QFETCH(QString, status);

    // A server that accepts connections and does nothing with them, so any attempt to connect
    // would show up in connections().
    ScriptServer server([](QTcpSocket&, ScriptServer&) {});
    TcpClient client;
    client.port = server.port();
    RegisterDialog dialog(client);
    dialog.show();
    fill(dialog, name, pass, again);
    QTest::mouseClick(find_button(&dialog, "注册"), Qt::LeftButton);

    // Each row stops before any exchange: the status is set, the dialog stays open and the server
    // saw no connection.
    QCOMPARE(dialog.status->text(), status);
    QVERIFY(dialog.isVisible());
    QCOMPARE(server.connections(), 0);
}

void TestRegisterDialog::exchange_data() {
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<QByteArrayList>("pieces"); // written with a pause between them
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("status"); // exact, or the prefix when it ends in ": "

    const QByteArray ok = R"({"status": "ok", "message": "注册成功"})";
    QTest::newRow("ok") << Mode::Reply << QByteArrayList{ok} << true << "";
    // A line end after the reply is accepted.
    QTest::newRow("ok-line-feed") << Mode::Reply << QByteArrayList{ok + "\n"} << true << "";
    // Split after 9 bytes with a 300 ms pause between the parts, so the reply arrives in two
    // reads.
    QTest::newRow("ok-two-pieces")
        << Mode::Reply << QByteArrayList{ok.left(9), ok.mid(9)} << true << "";
    // Split five bytes before the end, inside the message's multibyte text.
    QTest::newRow("ok-cut-in-utf8")
        << Mode::Reply << QByteArrayList{ok.left(ok.size() - 5), ok.right(5)} << true << "";
    // A refusal shows the server's message after "❌ ", and no box opens.
    QTest::newRow("refused") << Mode::Reply
                             << QByteArrayList{R"({"status": "error", "message": "用户名已存在"})"}
                             << false << "❌ 用户名已存在";
    // With no message, a fixed failure text is shown.
    QTest::newRow("refused-no-message")
        << Mode::Reply << QByteArrayList{R"({"status": "error"})"} << false << "❌ 注册失败";
    QTest::newRow("no-status") << Mode::Reply << QByteArrayList{"{}"} << false << "❌ 注册失败";
    // Any status other than the string "ok" counts as a refusal, even a boolean.
    QTest::newRow("status-not-text")
        << Mode::Reply << QByteArrayList{R"({"status": true, "message": "x"})"} << false << "❌ x";
    QTest::newRow("markup-shown-as-is")
        << Mode::Reply << QByteArrayList{R"({"status": "no", "message": "<b>bold</b>"})"} << false
        << "❌ <b>bold</b>";
    // A message that is not a string is shown as its compact JSON text.
    QTest::newRow("message-not-text")
        << Mode::Reply << QByteArrayList{R"({"status": "error", "message": [1, 2]})"} << false
        << "❌ [1,2]";
    // Anything beyond one object fails as a connection error, even a second valid reply or
    // trailing text.
    QTest::newRow("two-replies") << Mode::Reply << QByteArrayList{ok + ok} << false
                                 << kFailedPrefix;
    QTest::newRow("reply-and-garbage")
        << Mode::Reply << QByteArrayList{ok + " x"} << false << kFailedPrefix;
    QTest::newRow("not-an-object")
        << Mode::Reply << QByteArrayList{R"(["ok"])"} << false << kFailedPrefix;
    QTest::newRow("not-json") << Mode::Reply << QByteArrayList{"ok\n"} << false << kFailedPrefix;
    QTest::newRow("cut-then-closed")
        << Mode::Reply << QByteArrayList{ok.left(9)} << false << kFailedPrefix;
    QTest::newRow("closed-without-reply")
        << Mode::CloseFirst << QByteArrayList{} << false << kFailedPrefix;
    QTest::newRow("no-reply-until-timeout")
        << Mode::Silent << QByteArrayList{} << false << kFailedPrefix;
    QTest::newRow("nothing-listening")
        << Mode::NoServer << QByteArrayList{} << false << kFailedPrefix;
}

void TestRegisterDialog::exchange() {
    QFETCH(Mode, mode);
    QFETCH(QByteArrayList, pieces);
    QFETCH(bool, accepted);
    QFETCH(QString, status);

    std::unique_ptr<ScriptServer> server;
    // For NoServer this is a free port with no listener, so the connection is refused.
    quint16 port = free_port();
    if (mode != Mode::NoServer) {
        server =
            std::make_unique<ScriptServer>([mode, pieces](QTcpSocket& peer, ScriptServer& self) {
                if (mode == Mode::CloseFirst)
                    return;
                // Reads up to the request's closing brace before writing any reply.
                self.keep(self.read_until(peer, ends_request));
                if (mode == Mode::Silent) {
                    self.wait_for_close(peer);
                    return;
                }
                for (qsizetype i = 0; i < pieces.size(); ++i) {
                    if (i > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    ScriptServer::write(peer, pieces[i]);
                }
            });
        port = server->port();
    }

    TcpClient client;
    client.host = QStringLiteral("127.0.0.1");
    client.port = port;
    QSignalSpy received(&client, &TcpClient::message_received);
    QSignalSpy connected(&client, &TcpClient::connected);
    QSignalSpy disconnected(&client, &TcpClient::disconnected);

    RegisterDialog dialog(client);
    dialog.show();
    fill(dialog, "alice", "secret", "secret");
    ModalScript modals;
    // Only an accepted registration expects a box; any box that is not scripted lands in
    // unexpected.
    if (accepted)
        modals.answer_box(QMessageBox::Ok);
    // The click returns only after the exchange and any box are over, so the checks can follow at
    // once.
    QTest::mouseClick(find_button(&dialog, "注册"), Qt::LeftButton);

    if (accepted) {
        QCOMPARE(modals.boxes, QStringList{"成功|注册成功！请登录"});
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
    } else {
        QVERIFY(modals.boxes.isEmpty());
        QVERIFY(dialog.isVisible());
        // A status ending in ": " is treated as a prefix: the shown text must start with it and
        // carry a reason after it.
        if (status.endsWith(": ")) {
            QVERIFY2(dialog.status->text().startsWith(status), qPrintable(dialog.status->text()));
            QVERIFY(dialog.status->text().size() > status.size());
        } else {
            QCOMPARE(dialog.status->text(), status);
        }
    }
    QVERIFY(modals.unexpected.isEmpty());

    // The dialog uses the client's address without changing it or connecting the client itself, so
    // none of the spied signals fire.
    QCOMPARE(client.host, QStringLiteral("127.0.0.1"));
    QCOMPARE(client.port, int(port));
    QCOMPARE(received.count() + connected.count() + disconnected.count(), 0);
    // Only Reply and Silent read a request; CloseFirst and NoServer have nothing to compare.
    if (mode == Mode::Reply || mode == Mode::Silent) {
        QCOMPARE(server->connections(), 1);
        QCOMPARE(server->received(), kAliceRequest);
    }
}

// With TLS asked for, a plain server answering the handshake with a plain reply fails the
// registration; the request, and so the password, never goes out in clear.
void TestRegisterDialog::tls_registration_never_goes_plain() {
    ScriptServer server([](QTcpSocket& peer, ScriptServer& self) {
        // Reads whatever arrives first, which from a TLS client is the opening handshake record.
        self.keep(self.read_until(peer, [](const QByteArray& got) { return !got.isEmpty(); }));
        ScriptServer::write(peer, R"({"status": "ok"})");
        self.wait_for_close(peer);
    });
    TcpClient client;
    client.host = QStringLiteral("127.0.0.1");
    client.port = server.port();
    // An empty TlsTrust still asks for TLS, and the plain reply then fails the handshake.
    client.tls = nuvra::connection::TlsTrust{};

    RegisterDialog dialog(client);
    dialog.show();
    fill(dialog, "alice", "secret", "secret");
    ModalScript modals;
    QTest::mouseClick(find_button(&dialog, "注册"), Qt::LeftButton);

    const QString shown = dialog.status->text();
    QVERIFY2(shown.startsWith(kFailedPrefix + QStringLiteral("TLS 握手失败：")), qPrintable(shown));
    QVERIFY(modals.boxes.isEmpty());
    QVERIFY(dialog.isVisible());
    QCOMPARE(server.connections(), 1);
    const QByteArray seen = server.received();
    QVERIFY(!seen.isEmpty());
    QCOMPARE(seen.front(), '\x16'); // a TLS handshake record
    // Neither the password nor the request type appears in the bytes that reached the server.
    QVERIFY(!seen.contains("secret"));
    QVERIFY(!seen.contains("register"));
}

void TestRegisterDialog::request_is_ascii_only() {
    ScriptServer server([](QTcpSocket& peer, ScriptServer& self) {
        self.keep(self.read_until(peer, ends_request));
        // A status other than "ok" with no message, so the dialog shows its fixed failure text.
        ScriptServer::write(peer, R"({"status": "taken"})");
    });
    TcpClient client;
    client.port = server.port();
    RegisterDialog dialog(client);
    dialog.show();
    // The password has a leading space, an emoji outside the Basic Multilingual Plane and a quote;
    // the name is wrapped in ideographic and plain spaces.
    const QString pass = QStringLiteral(" p\U0001F600\"");
    fill(dialog, QStringLiteral("\u3000张三 "), pass, pass);
    QTest::mouseClick(find_button(&dialog, "注册"), Qt::LeftButton);

    const QByteArray expected = R"({"type": "register", "username": "\u5f20\u4e09", )"
                                R"("password": " p\ud83d\ude00\""})";
    QCOMPARE(dialog.status->text(), QStringLiteral("❌ 注册失败"));
    QCOMPARE(server.received(), expected);
}

void TestRegisterDialog::status_is_painted_before_blocking() {
    ScriptServer server([](QTcpSocket& peer, ScriptServer& self) {
        self.read_until(peer, ends_request);
        ScriptServer::write(peer, R"({"status": "no", "message": "m"})");
    });
    TcpClient client;
    client.port = server.port();
    RegisterDialog dialog(client);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    fill(dialog, "alice", "secret", "secret");
    // Records every text the label paints, so a status that is replaced before the reply still
    // shows up.
    PaintLog log(dialog.status);
    QTest::mouseClick(find_button(&dialog, "注册"), Qt::LeftButton);

    // The in-progress text was painted before the dialog blocked on the server.
    QVERIFY2(log.painted.contains(QStringLiteral("正在注册...")),
             qPrintable(log.painted.join(',')));
    QCOMPARE(dialog.status->text(), QStringLiteral("❌ m"));
}

void TestRegisterDialog::return_in_a_field_registers() {
    TcpClient client;
    RegisterDialog dialog(client);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Mismatched passwords, so the registration that Return starts stops at the check and needs no
    // server.
    fill(dialog, "bob", "abcd", "abc");
    dialog.confirm->setFocus();
    QTest::keyClick(dialog.confirm, Qt::Key_Return);

    QCOMPARE(dialog.status->text(), QStringLiteral("两次密码不一致"));
    QVERIFY(dialog.isVisible());

    // Cancel closes the dialog as rejected.
    QTest::mouseClick(find_button(&dialog, "取消"), Qt::LeftButton);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
}

void TestRegisterDialog::fields_keep_their_height_data() {
    QTest::addColumn<QString>("status");
    QTest::newRow("one-line") << QStringLiteral("两次密码不一致");
    // Long statuses that wrap over several lines at the dialog's width.
    QTest::newRow("two-lines") << QStringLiteral("❌ 连接失败: ") +
                                      QStringLiteral("连接被拒绝").repeated(6);
    QTest::newRow("four-lines") << QStringLiteral("❌ ") +
                                       QStringLiteral("用户名已被占用，请换一个").repeated(6);
}

// Whatever the status takes, every field keeps the height it asks for, with its text
// whole, and nothing overlaps: the dialog grows instead, and shrinks back once it may.
void TestRegisterDialog::fields_keep_their_height() {
    QFETCH(QString, status);
    nuvra::app::set_theme(*qApp);
    TcpClient client;
    RegisterDialog dialog(client);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // 320 high where the theme's fonts fit it, a few pixels more where they need them.
    const QSize own = dialog.size();
    QCOMPARE(own.width(), 360);
    QVERIFY(own.height() >= 320);
    QCOMPARE(dialog.username->height(), dialog.username->sizeHint().height());
    dialog.status->setText(status);
    // Waits until the layout gives the label the height that its wrapped text needs at its current
    // width.
    QTRY_VERIFY(dialog.status->height() >= dialog.status->heightForWidth(dialog.status->width()));
    QLineEdit* fields[] = {dialog.username, dialog.password, dialog.confirm};
    for (QLineEdit* field : fields) {
        QCOMPARE(field->height(), field->sizeHint().height());
        // Each field ends above the status and the status above the button, so the grown label
        // overlaps nothing.
        QVERIFY(field->geometry().bottom() < dialog.status->geometry().top());
    }
    QPushButton* submit = find_button(&dialog, QStringLiteral("注册"));
    QVERIFY(dialog.status->geometry().bottom() < submit->geometry().top());
    QVERIFY(submit->geometry().bottom() < dialog.height());
    QCOMPARE(dialog.width(), 360);

    dialog.status->clear();
    // After the status is cleared, the dialog shrinks back to no more than its first height and
    // never below 320.
    QTRY_VERIFY(dialog.height() <= own.height());
    QVERIFY(dialog.height() >= 320);
    for (QLineEdit* field : fields)
        QCOMPARE(field->height(), field->sizeHint().height());
}

QTEST_MAIN(TestRegisterDialog)
#include "tst_register_dialog.moc"
