/*
 * Tests the server's logging. fold_log_text turns multi-line text into a single line joined by " |
 * ", and format_log_line writes one event as text or as JSON, in UTC. The installed handler sends
 * Qt's messages and the server's to a file: it folds each one, drops blank ones, collapses a run
 * of one line and bounds how many of Qt's own messages get through. Each handler test calls
 * install, then set_file, and ends by setting an empty path and calling
 * qInstallMessageHandler(nullptr), so no later test logs through a handler that still holds its
 * file.
 */
#include "server/log.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace nuvra::server;

class TestServerLog : public QObject {
    Q_OBJECT

private slots:
    void folded_data();
    void folded();
    void line_forms();
    void handler_writes_one_line_per_event();
    void qt_messages_bounded();
};

// Each row gives raw text and the one line it must fold to: per-line leading whitespace such as
// the tab is dropped, a CR is dropped, a line of only whitespace vanishes, all-blank text folds to
// empty, and in "controls" the escape becomes a space while the trailing bell is gone.
void TestServerLog::folded_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("line");
    QTest::newRow("one-line") << "listening on 127.0.0.1:1"
                              << "listening on 127.0.0.1:1";
    QTest::newRow("libpq") << "FATAL:  terminating connection due to administrator command\n"
                              "server closed the connection unexpectedly\n"
                              "\tThis probably means the server terminated abnormally\n"
                              "QPSQL: Unable to connect"
                           << "FATAL:  terminating connection due to administrator command | "
                              "server closed the connection unexpectedly | This probably means "
                              "the server terminated abnormally | QPSQL: Unable to connect";
    QTest::newRow("crlf-and-blank") << "first\r\n\r\n  \nsecond\n"
                                    << "first | second";
    QTest::newRow("blank") << "\n \n\t"
                           << "";
    QTest::newRow("controls") << QStringLiteral("a\x1b[31mred\x07") << "a [31mred";
}

void TestServerLog::folded() {
    QFETCH(QString, text);
    QFETCH(QString, line);
    QCOMPARE(fold_log_text(text), line);
}

// The text form is "time level [node] message"; the category is written only when it is not
// "nuvra.server", and QtCriticalMsg is written as "error", not "critical".
void TestServerLog::line_forms() {
    LogLine line;
    line.time = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 678), Qt::UTC);
    line.type = QtWarningMsg;
    line.category = "nuvra.server";
    line.node = "chat1";
    line.message = "database (accounts): connection lost";
    QCOMPARE(format_log_line(line, false),
             QByteArray("2026-01-02T03:04:05.678Z warning [chat1] database (accounts): "
                        "connection lost\n"));
    // A time given in another zone is written in UTC.
    line.time = QDateTime(QDate(2026, 1, 2), QTime(5, 4, 5, 678), Qt::OffsetFromUTC, 7200);
    line.category = "qt.network.ssl";
    line.type = QtCriticalMsg;
    QCOMPARE(format_log_line(line, false),
             QByteArray("2026-01-02T03:04:05.678Z error [chat1] qt.network.ssl: database "
                        "(accounts): connection lost\n"));
    // Quotes, a backslash and CJK text make the JSON form escape its strings; the line must parse
    // back to the exact message and hold only its final newline.
    line.message = QStringLiteral("\"quoted\" \\ 名字");
    const QByteArray json = format_log_line(line, true);
    QVERIFY(json.endsWith("}\n"));
    QCOMPARE(json.count('\n'), 1);
    const QJsonObject o = QJsonDocument::fromJson(json).object();
    QCOMPARE(o.value("time").toString(), QStringLiteral("2026-01-02T03:04:05.678Z"));
    QCOMPARE(o.value("level").toString(), QStringLiteral("error"));
    QCOMPARE(o.value("node").toString(), QStringLiteral("chat1"));
    QCOMPARE(o.value("category").toString(), QStringLiteral("qt.network.ssl"));
    QCOMPARE(o.value("message").toString(), line.message);
}

// Qt's own warnings and the server's go through one handler: multi-line text as one line,
// blank ones dropped, a run of one line as one with its count; the file reopened by name.
void TestServerLog::handler_writes_one_line_per_event() {
    QTemporaryDir dir;
    const QString path = dir.filePath("server.log");
    server_log::install();
    server_log::set_node("node-a");
    QVERIFY(!server_log::set_file(path));
    // The trailing newline and the "(57P03)" line must fold into one line, " | " between the
    // parts.
    qCWarning(lc_server).noquote() << "cannot store a line: FATAL:  the database system is "
                                      "shutting down\n(57P03)\n";
    // Blank text: no line at all is written for it.
    qWarning("\n");
    // Ten identical lines: one is written, then a count line for the other nine once a different
    // line ("after") ends the run.
    for (int i = 0; i < 10; ++i)
        qWarning("Unable to free statement: connection pointer is NULL");
    qCInfo(lc_server) << "after";
    // After the rename the handler still writes into the moved file until reopen opens the path
    // afresh, so the four lines stay in ".1" and only the last goes to the new file.
    QVERIFY(QFile::rename(path, path + ".1"));
    QVERIFY(!server_log::reopen());
    qCInfo(lc_server) << "in the new file";
    QVERIFY(!server_log::set_file(QString()));
    qInstallMessageHandler(nullptr);

    QFile moved(path + ".1");
    QVERIFY(moved.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(moved.readAll()).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 4);
    QVERIFY2(lines[0].endsWith(" warning [node-a] cannot store a line: FATAL:  the database "
                               "system is shutting down | (57P03)"),
             qPrintable(lines[0]));
    QVERIFY(lines[1].endsWith(
        " warning [node-a] Unable to free statement: connection pointer is NULL"));
    QVERIFY2(lines[2].endsWith(" warning [node-a] (the line before repeated 9 more times)"),
             qPrintable(lines[2]));
    QVERIFY(lines[3].endsWith(" info [node-a] after"));
    QFile fresh(path);
    QVERIFY(fresh.open(QIODevice::ReadOnly));
    QVERIFY(fresh.readAll().endsWith(" info [node-a] in the new file\n"));
}

// Qt's own warnings (a TLS backend's about a peer's handshake, say) come at their cause's
// rate: a burst passes, then a trickle, and the rest is counted.
void TestServerLog::qt_messages_bounded() {
    QTemporaryDir dir;
    const QString path = dir.filePath("server.log");
    server_log::install();
    QVERIFY(!server_log::set_file(path));
    QElapsedTimer elapsed;
    elapsed.start();
    // Qt's own messages, fast enough to need the bound; the loop's duration is measured because
    // the allowance grows with time.
    for (int i = 0; i < 1000; ++i)
        qWarning("peer %d: handshake failed", i);
    const double seconds = double(elapsed.elapsed()) / 1000;
    for (int i = 0; i < 50; ++i)
        qCInfo(lc_server) << "ours" << i; // never left out
    QVERIFY(!server_log::set_file(QString()));
    qInstallMessageHandler(nullptr);

    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(f.readAll());
    const qsizetype passed = log.count(QStringLiteral("handshake failed"));
    // The bound allows a burst of 100, 10 more per second the loop took, plus one: a loop of 0.5 s
    // allows 106.
    QVERIFY2(passed > 0 && passed <= 100 + 10 * seconds + 1, qPrintable(QString::number(passed)));
    // The server's own messages are not thinned with Qt's: all 50 must be there.
    QCOMPARE(log.count(QStringLiteral("] ours ")), 50);
}

QTEST_GUILESS_MAIN(TestServerLog)
#include "tst_server_log.moc"
