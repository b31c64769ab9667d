// The real server program dies under a logged-in chat window and comes back on the same
// port with the same accounts: the window logs in again by itself, and a line typed
// while it was gone is kept and then delivered. Driven by keys only.

#include "support/typing.h"
#include "windows/chat_window.h"
#include "support/ports.h"
#include "connection/exchange.h"
#include "windows/login_window.h"
#include "connection/tcp_client.h"
#include "app/theme.h"
#include "connection/wire.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace nuvra::support;

namespace {

// Nothing listens there: no notification ever reaches a real desktop.
const QString kNoBus = QStringLiteral("unix:path=/nonexistent");
constexpr int kStartTimeoutMs = 15000;
// The schedule's tries after a few seconds of outage are 4 and 8 s apart; this covers
// the next one with room for a loaded machine.
constexpr int kBackTimeoutMs = 40000;

const QString kName = QStringLiteral("alice");
const QString kPassword = QStringLiteral("pw-alice-密码");

// The nuvra-server program, started and killed by the test.
class ServerProcess {
public:
    ~ServerProcess() { kill(); }

    // Starts it at 127.0.0.1:port (0: the system chooses); the port it listens on, or 0.
    quint16 start(const QString& db, quint16 port) {
        log_.clear();
        process_.start(QStringLiteral(NUVRA_SERVER_PROGRAM),
                       {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(port),
                        QStringLiteral("--db"), db});
        static const QRegularExpression listening(
            QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < kStartTimeoutMs && process_.state() != QProcess::NotRunning) {
            log_ += QString::fromUtf8(process_.readAllStandardError());
            const auto m = listening.match(log_);
            if (m.hasMatch())
                return quint16(m.captured(1).toUInt());
            QTest::qWait(20);
        }
        return 0;
    }
    // Everything it has written to its standard error so far.
    QString log() {
        log_ += QString::fromUtf8(process_.readAllStandardError());
        return log_;
    }
    void kill() {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.kill(); // SIGKILL: no goodbye to any client
        process_.waitForFinished(kStartTimeoutMs);
    }

private:
    QProcess process_;
    QString log_;
};

} // namespace

class TestEndToEndReconnect : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void server_killed_and_restarted();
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
    QVERIFY2(port != 0, qPrintable(server.log()));

    const auto reply = nuvra::connection::exchange_once(
        QStringLiteral("127.0.0.1"), port,
        nuvra::connection::write({{"type", "register"}, {"username", kName}, {"password", kPassword}},
                           nuvra::connection::Form::Ascii));
    QVERIFY2(std::holds_alternative<QJsonObject>(reply),
             qPrintable((std::get_if<QString>(&reply) ? *std::get_if<QString>(&reply) : QString()) +
                        QLatin1Char('\n') + server.log()));
    QCOMPARE(std::get<QJsonObject>(reply).value("status").toString(), QStringLiteral("ok"));

    nuvra::connection::TcpClient client;
    client.port = port;
    auto login = std::make_unique<nuvra::windows::LoginWindow>(
        client, nuvra::app::Locations{dir.filePath(QStringLiteral("pc_client_config.json")),
                                 closed_url(), kNoBus});
    login->show();
    QTest::keyClicks(login->username, kName);
    login->password->setFocus();
    type_text(login->password, kPassword);
    QTest::keyClick(login->password, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(login->chat_win && login->chat_win->isVisible(), 10000);
    nuvra::windows::ChatWindow* chat = login->chat_win.get();
    const auto users = [chat] {
        QStringList out;
        for (int i = 0; i < chat->user_list->count(); ++i)
            out << chat->user_list->item(i)->text();
        return out;
    };
    const auto transcript = [chat] { return chat->chat_display->toPlainText(); };
    QTRY_COMPARE_WITH_TIMEOUT(users(), QStringList{QStringLiteral("🟢 alice")}, 10000);

    server.kill();
    QTRY_VERIFY_WITH_TIMEOUT(
        transcript().contains(QStringLiteral("— ⚠️ 连接已断开 —")), 10000);
    chat->user_list->clear(); // so that the list seen later is the new server's answer
    const QString line = QStringLiteral("服务器回来了吗？");
    chat->msg_input->setFocus();
    type_text(chat->msg_input, line);
    QTest::keyClick(chat->msg_input, Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(chat->msg_input->toPlainText(), line);

    QCOMPARE(server.start(db, port), port);
    QElapsedTimer back;
    back.start();
    QTRY_VERIFY_WITH_TIMEOUT(transcript().contains(QStringLiteral("— ✅ 已重新连接 —")),
                             kBackTimeoutMs);
    qInfo("logged in again %lld ms after the server was listening", back.elapsed());
    QTRY_COMPARE_WITH_TIMEOUT(users(), QStringList{QStringLiteral("🟢 alice")}, 10000);
    QCOMPARE(transcript().count(QStringLiteral("— 🔄 正在重新连接… —")), 1);
    QCOMPARE(chat->msg_input->toPlainText(), line);
    QCOMPARE(login->chat_win.get(), chat);

    QTest::keyClick(chat->msg_input, Qt::Key_Return, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(transcript().endsWith(line), 10000);
    QCOMPARE(chat->msg_input->toPlainText(), QString());

    login.reset(); // the windows go before the client
}

QTEST_MAIN(TestEndToEndReconnect)
#include "tst_e2e_reconnect.moc"
