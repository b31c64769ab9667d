/*
 * Runs the nuvra-server program as a separate process on a SQLite file in a temporary directory,
 * and checks which chat lines it keeps and how it refuses bad history options. init seeds two
 * accounts in that file before each test. Each test then starts a ServerProcess on the file and
 * drives it through ChatPeer clients, or runs the program directly and reads its exit code and
 * standard error. The kill test starts the server twice on one file, so its second half sees only
 * what the first run had already written.
 */
#include "server/account_store.h"
#include "support/chat_peer.h"
#include "support/server_process.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace nuvra::server;
using nuvra::connection::Message;
using nuvra::support::ChatPeer;
using nuvra::support::ServerProcess;

namespace {

Message login(const QString& name) {
    // The password is "pw-" plus the name, the same rule init uses when it creates each account.
    return {{"type", "login"}, {"username", name}, {"password", "pw-" + name}};
}

} // namespace

// The real nuvra-server: what it keeps outlives the process.
class TestHistoryProgram : public QObject {
    Q_OBJECT

private slots:
    void init();
    void line_seen_survives_kill();
    void turned_off();
    void refuses_bad_options_data();
    void refuses_bad_options();

private:
    std::unique_ptr<QTemporaryDir> _dir;
    QString _db;
};

void TestHistoryProgram::init() {
    _dir = std::make_unique<QTemporaryDir>();
    _db = _dir->filePath("server.sqlite");
    AccountStore accounts(AccountStore::HashCost::minimal(), AccountStore::Mode::Inline);
    // open returns an error only on failure, so an empty result means the file is ready for the
    // accounts below.
    QVERIFY(!accounts.open(_db));
    for (const QString name : {"alice", "bob"})
        accounts.create(name, "pw-" + name, this, [](const AccountStore::Result&) {});
}

// Seen by someone, then SIGKILL at once: no shutdown, no chance to write anything late.
void TestHistoryProgram::line_seen_survives_kill() {
    ServerProcess server;
    QVERIFY(server.start(_db, 0));
    qint64 id = 0;
    {
        ChatPeer alice, bob;
        QVERIFY(alice.log_in(server.port(), login("alice")));
        // The first inbox entry is the login answer, which says history is kept.
        QCOMPARE(alice.inbox().first().value("keeps_history"), QJsonValue(true));
        QVERIFY(bob.log_in(server.port(), login("bob")));
        alice.send({{"type", "message"}, {"content", "不会丢"}});
        alice.send({{"type", "message"}, {"content", "/msg bob 悄悄话"}});
        QVERIFY(bob.wait_for("private", "悄悄话"));
        // The id bob received live is kept so it can be compared with the replayed copy after the
        // restart.
        id = bob.inbox()[bob.find("message", "不会丢")].value("id").toInteger();
        QVERIFY(id > 0);
        // The kill happens inside the block, while both peers are still connected.
        server.kill();
    }
    QVERIFY(server.start(_db, 0));
    ChatPeer bob;
    QVERIFY(bob.log_in(server.port(), login("bob")));
    bob.send({{"type", "history"}, {"limit", 10}});
    QVERIFY(QTest::qWaitFor([&] { return bob.count_of("history_end") == 1; }, 10000));
    const qsizetype at = bob.find("message", "不会丢");
    QVERIFY(at >= 0);
    QCOMPARE(bob.inbox()[at].value("id").toInteger(), id);
    QCOMPARE(bob.inbox()[at].value("history"), QJsonValue(true));
    // The private line is replayed to its recipient too, and after the public line that preceded
    // it.
    QVERIFY(bob.find("private", "悄悄话") > at);
    // New lines go on from there.
    QVERIFY(bob.round_trip("再来"));
    // The private line came after the public one, so a fresh line after the restart must be
    // numbered above id + 1.
    QVERIFY(bob.inbox()[bob.find("message", "再来")].value("id").toInteger() > id + 1);
}

void TestHistoryProgram::turned_off() {
    ServerProcess server;
    // A line count of 0 is accepted and turns history off, unlike a days value of 0 below.
    QVERIFY(server.start(_db, 0, {"--history-lines", "0"}));
    // Logged just after the line the start waits for.
    QTRY_VERIFY(server.log_since_start().contains("history: none kept"));
    ChatPeer alice;
    QVERIFY(alice.log_in(server.port(), login("alice")));
    QVERIFY(!alice.inbox().first().contains("keeps_history"));
    QVERIFY(alice.round_trip("不留"));
    QVERIFY(!alice.inbox()[alice.find("message", "不留")].contains("id"));
    alice.send({{"type", "message"}, {"content", "/msg bob 在吗"}});
    // bob never logs in here; with nothing kept, a private line to him brings back a notice that
    // he is not online.
    QVERIFY(alice.wait_for("notification", "用户 bob 不在线"));
}

void TestHistoryProgram::refuses_bad_options_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("says");
    QTest::newRow("negative lines") << QStringList{"--history-lines", "-1"}
                                    << QByteArray("--history-lines takes a whole number");
    QTest::newRow("lines in words") << QStringList{"--history-lines", "lots"}
                                    << QByteArray("--history-lines takes a whole number");
    QTest::newRow("no days") << QStringList{"--history-days", "0"}
                             << QByteArray("--history-days takes a whole number");
    QTest::newRow("fractional days") << QStringList{"--history-days", "1.5"}
                                     << QByteArray("--history-days takes a whole number");
}

void TestHistoryProgram::refuses_bad_options() {
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, says);
    QProcess p;
    p.start(QCoreApplication::applicationDirPath() + "/nuvra-server",
            QStringList{"--listen", "127.0.0.1:0", "--db", _db} + arguments);
    // If an option were accepted, the server would keep listening and this would time out after 10
    // s.
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    // The program must exit normally with code 1 instead of crashing or running on.
    QCOMPARE(p.exitCode(), 1);
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(err.contains(says), err.constData());
}

QTEST_GUILESS_MAIN(TestHistoryProgram)
#include "tst_history_program.moc"
