/*
 * Tests the nuvra-server program. Listen-address parsing is checked in-process; everything else
 * runs the built binary, found next to this test, under QProcess: its version output, a clean exit
 * on SIGTERM and SIGINT, the default database place, the modes of its files, refusal of bad
 * options, the core-dump guard, and what a failed login writes to the log. A test that starts the
 * server waits with wait_for_stderr for "listening on" before it connects or checks anything, and
 * then ends the process with SIGTERM and waitForFinished. Ports come from free_port, and databases
 * go to temporary folders, so no run touches a real home or a fixed port.
 */
#include "connection/wire.h"
#include "server/listen_address.h"
#include "server/process_guard.h"
#include "support/ports.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace nuvra::server;
using nuvra::support::free_port;

namespace {

QString program() {
    return QCoreApplication::applicationDirPath() + "/nuvra-server";
}

// Adds all stderr to *seen, so the caller keeps the whole log for later checks and failure
// messages, and polls in 100 ms steps for up to 10 s. The state is checked only after reading, so
// output written just before the process ended is still searched; true means the needle appeared,
// false means the process stopped or time ran out.
bool wait_for_stderr(QProcess& p, const QByteArray& needle, QByteArray* seen) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
        *seen += p.readAllStandardError();
        if (seen->contains(needle))
            return true;
        if (p.state() == QProcess::NotRunning)
            return false;
        p.waitForReadyRead(100);
    }
    return false;
}

} // namespace

class TestServerProgram : public QObject {
    Q_OBJECT

private slots:
    void listen_address_data();
    void listen_address();
    void version();
    void ends_cleanly_on_signal_data();
    void ends_cleanly_on_signal();
    void default_database_folder();
    void files_are_private();
    void refuses_to_start_data();
    void refuses_to_start();
    void core_dumps_refused();
    void failed_login_logs_only_a_valid_name();
};

void TestServerProgram::listen_address_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("address"); // empty: refused
    QTest::addColumn<int>("port");
    QTest::newRow("ipv4") << "127.0.0.1:14725"
                          << "127.0.0.1" << 14725;
    QTest::newRow("any") << "0.0.0.0:0"
                         << "0.0.0.0" << 0;
    QTest::newRow("ipv6") << "[::1]:80"
                          << "::1" << 80;
    QTest::newRow("name") << "localhost:81"
                          << "127.0.0.1" << 81;
    QTest::newRow("no-port") << "127.0.0.1"
                             << "" << 0;
    QTest::newRow("empty-port") << "127.0.0.1:"
                                << "" << 0;
    QTest::newRow("empty-host") << ":80"
                                << "" << 0;
    QTest::newRow("port-too-big") << "127.0.0.1:65536"
                                  << "" << 0;
    QTest::newRow("signed-port") << "127.0.0.1:+80"
                                 << "" << 0;
    QTest::newRow("port-with-space") << "127.0.0.1: 80"
                                     << "" << 0;
    QTest::newRow("letters") << "127.0.0.1:http"
                             << "" << 0;
}

void TestServerProgram::listen_address() {
    QFETCH(QString, text);
    QFETCH(QString, address);
    QFETCH(int, port);
    const auto parsed = parse_listen_address(text);
    // A refusal is the QString alternative; its wording is not checked here.
    if (address.isEmpty()) {
        QVERIFY(std::holds_alternative<QString>(parsed));
        return;
    }
    QVERIFY(std::holds_alternative<ListenAddress>(parsed));
    QCOMPARE(std::get<ListenAddress>(parsed).address.toString(), address);
    QCOMPARE(int(std::get<ListenAddress>(parsed).port), port);
}

void TestServerProgram::version() {
    QProcess p;
    p.start(program(), {"--version"});
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(p.readAllStandardOutput().startsWith("nuvra-server "));
}

void TestServerProgram::ends_cleanly_on_signal_data() {
    QTest::addColumn<int>("number");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
}

// Registers an account over a real socket before the signal, so the log shows the work was done.
// The signal must then bring a normal exit with code 0, drop the client, and leave the password
// out of the log.
void TestServerProgram::ends_cleanly_on_signal() {
    QFETCH(int, number);
    QTemporaryDir dir;
    const quint16 port = free_port();
    QProcess p;
    p.start(program(), {"--listen", QString("127.0.0.1:%1").arg(port), "--db",
                        dir.filePath("accounts.sqlite")});
    QByteArray log;
    QVERIFY2(wait_for_stderr(p, "listening on", &log), log.constData());

    QTcpSocket client;
    client.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    QVERIFY(client.waitForConnected(5000));
    client.write(nuvra::connection::write(
        {{"type", "register"}, {"username", "amy"}, {"password", "very-secret-words"}},
        nuvra::connection::Form::Ascii));
    QVERIFY(client.waitForReadyRead(10000));
    QVERIFY(client.readAll().contains("\"ok\""));

    ::kill(pid_t(p.processId()), number);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    // The socket may already be unconnected when the process ends; otherwise the test waits for
    // the disconnect.
    QVERIFY(client.state() == QAbstractSocket::UnconnectedState ||
            client.waitForDisconnected(5000));

    log += p.readAllStandardError();
    QVERIFY2(log.contains("registered \"amy\""), log.constData());
    QVERIFY(!log.contains("very-secret-words"));
}

// Without --db the database must appear under XDG_DATA_HOME, pointed at a temporary folder.
void TestServerProgram::default_database_folder() {
    QTemporaryDir home;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    p.setProcessEnvironment(env);
    p.start(program(), {"--listen", QString("127.0.0.1:%1").arg(free_port())});
    QByteArray log;
    QVERIFY2(wait_for_stderr(p, "listening on", &log), log.constData());
    ::kill(pid_t(p.processId()), SIGTERM);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(QFile::exists(home.filePath("data/nuvra-server/nuvra-server.sqlite")));
}

// Started under a umask that takes nothing away, the server still makes its folders 0700
// and its database files 0600: they hold password hashes and private lines.
void TestServerProgram::files_are_private() {
    QTemporaryDir home;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    p.setProcessEnvironment(env);
    // The child takes the umask in force when it is started, so umask 0 is set just around start
    // and restored at once, leaving the test's own files as before.
    const mode_t old = ::umask(0);
    p.start(program(), {"--listen", QString("127.0.0.1:%1").arg(free_port())});
    ::umask(old);
    QByteArray log;
    QVERIFY2(wait_for_stderr(p, "listening on", &log), log.constData());
    // Returns just the permission bits; a failed stat gives 07777, which matches none of the
    // expected modes, so a missing file fails its compare.
    const auto mode = [&home](const char* name) {
        struct stat info {};
        if (::stat(QFile::encodeName(home.filePath(name)).constData(), &info) != 0)
            return mode_t(07777);
        return mode_t(info.st_mode & 0777);
    };
    QCOMPARE(mode("data"), mode_t(0700));
    QCOMPARE(mode("data/nuvra-server"), mode_t(0700));
    // The WAL and shared-memory files beside the database hold the same data and must be 0600 as
    // well.
    QCOMPARE(mode("data/nuvra-server/nuvra-server.sqlite"), mode_t(0600));
    QCOMPARE(mode("data/nuvra-server/nuvra-server.sqlite-wal"), mode_t(0600));
    QCOMPARE(mode("data/nuvra-server/nuvra-server.sqlite-shm"), mode_t(0600));
    ::kill(pid_t(p.processId()), SIGTERM);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 0);
}

// Each row gives the arguments and a text stderr must contain: 70000 is past the port range, and a
// folder that does not exist cannot hold the database. Zero, words, a negative number or a
// fraction are refused for the whole-number options, and zero or "x/y" for the rate options.
void TestServerProgram::refuses_to_start_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("says");
    QTest::newRow("bad-listen") << QStringList{"--listen", "nowhere"} << QByteArray("HOST:PORT");
    QTest::newRow("bad-port") << QStringList{"--listen", "127.0.0.1:70000"} << QByteArray("port");
    QTest::newRow("bad-db") << QStringList{"--listen", "127.0.0.1:0", "--db",
                                           "/nonexistent-folder/x.sqlite"}
                            << QByteArray("cannot open");
    QTest::newRow("unknown-option") << QStringList{"--colour"} << QByteArray("colour");
    QTest::newRow("no-connections") << QStringList{"--max-connections", "0"}
                                    << QByteArray("--max-connections takes a whole number");
    QTest::newRow("per-address-words") << QStringList{"--max-per-address", "many"}
                                       << QByteArray("--max-per-address takes a whole number");
    QTest::newRow("deadline-negative") << QStringList{"--login-deadline", "-5"}
                                       << QByteArray("--login-deadline takes a whole number");
    QTest::newRow("idle-fraction") << QStringList{"--idle-timeout", "1.5"}
                                   << QByteArray("--idle-timeout takes a whole number");
    QTest::newRow("line-rate-zero")
        << QStringList{"--line-rate", "0"} << QByteArray("--line-rate takes a positive number");
    QTest::newRow("registrations-words") << QStringList{"--registrations", "x/y"}
                                         << QByteArray("--registrations takes a positive number");
}

// The process must end by itself, not by a crash, with any nonzero code.
void TestServerProgram::refuses_to_start() {
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, says);
    QProcess p;
    p.start(program(), arguments);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY(p.exitCode() != 0);
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(err.contains(says), err.constData());
}

// A core would hold recent passwords: the server process writes none and cannot be
// dumped.
void TestServerProgram::core_dumps_refused() {
    // In a child of this test, which must not lose its own cores: the guard's effect is
    // what prctl(PR_GET_DUMPABLE) and the limit say there.
    const pid_t child = ::fork();
    // In the child: exit 2 if forbid_core_dumps reports failure, 0 only if the process is no
    // longer dumpable and both soft and hard core limits are 0, and 1 otherwise.
    QVERIFY(child >= 0);
    if (child == 0) {
        if (forbid_core_dumps())
            ::_exit(2);
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        ::_exit(::prctl(PR_GET_DUMPABLE) == 0 && core.rlim_cur == 0 && core.rlim_max == 0 ? 0 : 1);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);

    // And the program calls it: its core limit, as the system shows it, is nothing.
    QTemporaryDir dir;
    QProcess p;
    p.start(program(), {"--listen", QString("127.0.0.1:%1").arg(free_port()), "--db",
                        dir.filePath("accounts.sqlite")});
    QByteArray log;
    QVERIFY2(wait_for_stderr(p, "listening on", &log), log.constData());
    // The kernel's limits table for the server process; the pattern needs 0 in both the soft and
    // the hard column of the core-file row.
    QFile limits(QStringLiteral("/proc/%1/limits").arg(p.processId()));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    const QString table = QString::fromLatin1(limits.readAll());
    QVERIFY2(QRegularExpression(QStringLiteral("Max core file size\\s+0\\s+0\\s"))
                 .match(table)
                 .hasMatch(),
             qPrintable(table));
    ::kill(pid_t(p.processId()), SIGTERM);
    QVERIFY(p.waitForFinished(10000));
}

// A name field may hold what was typed for the password: only a name that could be an
// account's reaches the log.
void TestServerProgram::failed_login_logs_only_a_valid_name() {
    QTemporaryDir dir;
    const quint16 port = free_port();
    QProcess p;
    p.start(program(), {"--listen", QString("127.0.0.1:%1").arg(port), "--db",
                        dir.filePath("accounts.sqlite")});
    QByteArray log;
    QVERIFY2(wait_for_stderr(p, "listening on", &log), log.constData());
    // "my secret words!" could not be an account's name, while "nobody_here" could be but has no
    // account. Each reply is awaited before the next attempt, so the first refusal is logged
    // before the second.
    for (const QString name : {"my secret words!", "nobody_here"}) {
        QTcpSocket client;
        client.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        QVERIFY(client.waitForConnected(5000));
        client.write(nuvra::connection::write(
            {{"type", "login"}, {"username", name}, {"password", "whatever"}}));
        QVERIFY(client.waitForReadyRead(10000));
    }
    // The line for the valid name comes last, so once it shows, the invalid name's line is in the
    // log too.
    QVERIFY2(wait_for_stderr(p, "refused for \"nobody_here\"", &log), log.constData());
    QVERIFY2(log.contains("refused for (an invalid name)"), log.constData());
    QVERIFY(!log.contains("my secret words"));
    ::kill(pid_t(p.processId()), SIGTERM);
    QVERIFY(p.waitForFinished(10000));
}

QTEST_GUILESS_MAIN(TestServerProgram)
#include "tst_server_program.moc"
