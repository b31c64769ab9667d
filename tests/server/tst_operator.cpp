// The server as an operator runs it: options with their defaults, the configuration file
// and its reload, the log, health and metrics, the account and backup commands.

#include "support/chat_peer.h"
#include "support/pg_cluster.h"
#include "support/server_process.h"

#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>

using nuvra::support::ChatPeer;
using nuvra::support::PgCluster;
using nuvra::support::ServerProcess;

namespace {

// Path of the server binary, taken to sit next to the test executable; every `run` call and each
// raw QProcess below starts this file.
QString program() {
    return QCoreApplication::applicationDirPath() + "/nuvra-server";
}

// Outcome of one command-line invocation; `status` stays -1 and both streams stay empty when the
// process did not finish within 30 s or did not exit normally.
struct Run {
    int status = -1;
    QString out;
    QString err;
};

// Starts the binary, blocks up to 30 s for it to end, and only then reads stdout and stderr whole;
// by default the child gets this test's own environment, and the database tests pass the cluster's
// environment instead.
Run run(const QStringList& arguments,
        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program(), arguments);
    Run r;
    // A timeout or abnormal exit returns the default Run, so a caller comparing `status` with 0
    // sees -1.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit)
        return r;
    r.status = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// Truncates before writing, so rewriting a configuration between SIGHUPs replaces its whole
// content rather than appending to it.
void write_file(const QString& path, const QByteArray& text) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

// A real HTTP GET: the status and the body, or status 0 when nothing answered.
std::pair<int, QByteArray> http_get(quint16 port, const QString& path) {
    // The reply is owned here and deleted before return; `manager` lives only for this one
    // request.
    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(
        QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path))));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Bounds the wait at 10 s when nothing answers; the reply then carries no status attribute,
    // and `toInt` on it yields the 0 that marks "nothing answered".
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    delete reply;
    return {status, body};
}

// The value of one sample in a Prometheus text exposition, or -1.
double sample(const QByteArray& text, const QString& name) {
    // Labels are part of `name`, and a match needs `name` followed by a space, so
    // "nuvra_connections" does not match the line of "nuvra_connections_accepted_total". Example:
    // for "nuvra_sessions 2", mid(14 + 1) gives "2", hence 2.0.
    for (const QByteArray& line : text.split('\n')) {
        const QString l = QString::fromUtf8(line);
        if (l.startsWith(name + u' '))
            return l.mid(name.size() + 1).toDouble();
    }
    // -1 can stand for "absent" because every sample compared below is a count, a gauge or a
    // duration that is never negative.
    return -1;
}

quint16 metrics_port(ServerProcess& server) {
    // The metrics listener's port is read from the server's own startup line, as tests that ask
    // for metrics on port 0 have no other way to learn it; 0 means no such line, as when metrics
    // were not asked for.
    static const QRegularExpression at(QStringLiteral("metrics on http://127\\.0\\.0\\.1:(\\d+)/"));
    const auto m = at.match(server.log_since_start());
    return m.hasMatch() ? quint16(m.captured(1).toUInt()) : 0;
}

nuvra::connection::Message login(const QString& name, const QString& password) {
    // A login request; the same message is sent through ChatPeer or serialized onto raw sockets.
    return {{"type", "login"}, {"username", name}, {"password", password}};
}

// Registers on a connection of its own: whether it succeeded.
bool register_user(quint16 port, const QString& name, const QString& password,
                   const QHostAddress& from = QHostAddress()) {
    // A fresh connection for each registration, so it holds no slot afterwards; `from` lets the
    // proxy test register from distinct loopback source addresses.
    ChatPeer peer;
    if (!peer.open(port, from))
        return false;
    peer.send({{"type", "register"}, {"username", name}, {"password", password}});
    // Waits up to 20 s for one reply; false both when none arrives and when its status is anything
    // but "ok".
    const auto reply = peer.next(20000);
    return reply && reply->value("status").toString() == QStringLiteral("ok");
}

// The login's answer: its status and its text.
std::pair<QString, QString> try_login(quint16 port, const QString& name, const QString& password) {
    ChatPeer peer;
    // An empty pair on connection failure or silence, so a comparison with "error" or "success"
    // fails rather than passing.
    if (!peer.open(port))
        return {};
    peer.send(login(name, password));
    const auto reply = peer.next(20000);
    if (!reply)
        return {};
    return {reply->value("status").toString(), reply->value("message").toString()};
}

bool wait_log(ServerProcess& server, const QString& needle) {
    // Searches the whole log since start every poll for up to 15 s, so a needle already written
    // earlier matches at once; the tests pick needles that only the awaited event writes, such as
    // "3 -> 2" after "1 -> 3".
    return QTest::qWaitFor([&] { return server.log_since_start().contains(needle); }, 15000);
}

} // namespace

// Each test slot starts its own server processes on temporary directories or its own Postgres
// cluster, so no state carries from one slot to the next; each `_data` slot supplies the rows of
// the slot with the same name.
class TestOperator : public QObject {
    Q_OBJECT

private slots:
    void help_shows_every_default();
    void configuration_file_data();
    void configuration_file();
    void sighup_reloads_limits();
    void log_lines_read_data();
    void log_lines_read();
    void log_file_reopened_at_sighup();
    void descriptor_limit_raised();
    void peer_caused_lines_bounded_data();
    void peer_caused_lines_bounded();
    void health_and_metrics();
    void readiness_follows_the_database();
    void sigterm_drains();
    void account_commands();
    void older_account_table_opened();
    void backup_restores();
    void proxy_header_from_trusted_balancers();
    void nodes_named_with_their_lag();
};

void TestOperator::help_shows_every_default() {
    const Run r = run({"--help"});
    QCOMPARE(r.status, 0);
    // Each option's block runs from its "  --name" line to the next one.
    const QStringList blocks = r.out.split(QRegularExpression(QStringLiteral("\\n(?=  -)")));
    int options = 0;
    for (const QString& block : blocks) {
        // Blocks that do not open with a long option, such as the usage header, are skipped, and
        // so is --help-all, which takes no value.
        if (!block.startsWith(QStringLiteral("  --")) ||
            block.startsWith(QStringLiteral("  --help-all")))
            continue;
        ++options;
        // `simplified` joins a default that the help text wrapped onto the next line, so
        // "(default:" split across lines still counts.
        QVERIFY2(QString(block).simplified().contains(QStringLiteral("(default:")),
                 qPrintable(block));
    }
    // With no parsed options the loop above checks nothing, so a floor of 20 guards against help
    // output that the split could not cut into blocks.
    QVERIFY2(options >= 20, qPrintable(r.out));
    // Spot checks of actual default values, again on simplified text so wrapped values still
    // match.
    for (const char* shown : {"127.0.0.1:14725", "(default: 5/20)", "(default: 10000)",
                              "(default: 30)", "(default: off)"})
        QVERIFY2(r.out.simplified().contains(QLatin1String(shown)), shown);
}

void TestOperator::configuration_file_data() {
    // Each row holds the file's content, extra command-line flags, and the text expected either in
    // the startup log or in the refusal.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QString>("says"); // in the log when it starts, or its refusal

    // A valid line-rate alongside the limit shows that several keys in one file are read together.
    QTest::newRow("from-file") << QByteArray("max-per-address = 7\nline-rate = 3/9\n")
                               << QStringList() << "7 per address";
    // The flag given on the command line wins over the same key in the file.
    QTest::newRow("flag-wins") << QByteArray("max-per-address = 7\n")
                               << QStringList{"--max-per-address", "9"} << "9 per address";
    // Lines starting with "#" or ";" are ignored, and a "[General]" header leaves the keys
    // unprefixed, whereas the "section" row shows another header prefixing them into an unknown
    // name.
    QTest::newRow("comments") << QByteArray(
                                     "# a comment\n; another\n# listen = 0.0.0.0:1\n[General]\n"
                                     "idle-timeout = 42\n")
                              << QStringList() << "idle 42 s";
    QTest::newRow("unknown-name") << QByteArray("max-per-adress = 7\n") << QStringList()
                                  << "there is no option \"max-per-adress\"";
    QTest::newRow("section") << QByteArray("[server]\nlisten = 0.0.0.0:1\n") << QStringList()
                             << "there is no option \"server/listen\"";
    QTest::newRow("bad-value") << QByteArray("max-per-address = many\n") << QStringList()
                               << "max-per-address takes a whole number";
    QTest::newRow("bad-rate") << QByteArray("line-rate = 0\n") << QStringList()
                              << "line-rate takes a positive number";
    QTest::newRow("bad-format") << QByteArray("log-format = xml\n") << QStringList()
                                << "log-format takes text or json";
}

// `start` returns the listening port, or 0 when the server refused to start; the branch below
// follows whichever happened, and both branches look for `says` in the log.
void TestOperator::configuration_file() {
    QFETCH(QByteArray, file);
    QFETCH(QStringList, flags);
    QFETCH(QString, says);
    QTemporaryDir dir;
    const QString config = dir.filePath("server.conf");
    write_file(config, file);
    ServerProcess server;
    const quint16 port =
        server.start(dir.filePath("db.sqlite"), 0, QStringList{"--config", config} + flags);
    if (port) {
        QVERIFY2(server.log_since_start().contains(says), qPrintable(server.log_since_start()));
        // A clean SIGTERM-style shutdown is expected to exit with 0.
        QCOMPARE(server.terminate(), 0);
    } else {
        // A refused configuration ends the process with a positive exit status, and the reason is
        // in what it logged.
        QVERIFY(server.wait_exit() > 0);
        QVERIFY2(server.log_since_start().contains(says), qPrintable(server.log_since_start()));
    }
}

// SIGHUP applies a new limit to the running server, says what changed and what waits for a
// restart, and never ends it, not even with a file that no longer reads.
void TestOperator::sighup_reloads_limits() {
    QTemporaryDir dir;
    const QString config = dir.filePath("server.conf");
    // A limit of one connection per address makes the effect of a reload visible with plain
    // loopback connections.
    write_file(config, "max-per-address = 1\n");
    ServerProcess server;
    const quint16 port = server.start(dir.filePath("db.sqlite"), 0, {"--config", config});
    QVERIFY(port);

    ChatPeer first, second;
    QVERIFY(first.open(port));
    QVERIFY(second.open(port));
    QVERIFY(second.wait_closed()); // the second from one address is turned away

    // history-days changes too, to check that a setting which cannot change live is reported as
    // waiting for a restart; the log line shows 30 as its earlier value.
    write_file(config, "max-per-address = 3\nhistory-days = 5\n");
    ::kill(server.pid(), SIGHUP);
    // The needle carries the old and new values, so it proves the reload was applied and not
    // merely received.
    QVERIFY2(wait_log(server, "reload: max-per-address: 1 -> 3"),
             qPrintable(server.log_since_start()));
    QVERIFY(server.log_since_start().contains(
        QStringLiteral("take effect only at a restart: history-days: 30 -> 5")));
    ChatPeer third;
    QVERIFY(third.open(port));
    // The third connection now stays up for at least 1 s: the first and third are held under a
    // limit of 3.
    QVERIFY(!third.wait_closed(1000));

    // An unreadable value; the reload must be refused as a whole and leave the limit at 3.
    write_file(config, "max-per-address = lots\n");
    ::kill(server.pid(), SIGHUP);
    QVERIFY(wait_log(server, "reload refused, nothing changed"));
    write_file(config, "max-per-address = 2\n");
    ::kill(server.pid(), SIGHUP);
    // "3 -> 2" shows that the refused reload kept 3 in force.
    QVERIFY(wait_log(server, "reload: max-per-address: 3 -> 2"));
    // The refused reload did not end the process.
    QVERIFY(server.running());
    // Two held already: the new limit turns the next one away.
    ChatPeer fourth;
    QVERIFY(fourth.open(port));
    QVERIFY(fourth.wait_closed());
    QCOMPARE(server.terminate(), 0);
}

void TestOperator::log_lines_read_data() {
    // Rows choose between the text and the JSON log format.
    QTest::addColumn<bool>("json");
    QTest::newRow("text") << false;
    QTest::newRow("json") << true;
}

// Every line: UTC time with its zone, a level, the node's name; as text or JSON.
void TestOperator::log_lines_read() {
    QFETCH(bool, json);
    QTemporaryDir dir;
    ServerProcess server;
    QStringList options{"--node-name", "chat-a"};
    if (json)
        options << "--log-format"
                << "json";
    const quint16 port = server.start(dir.filePath("db.sqlite"), 0, options);
    QVERIFY(port);
    // A refused login guarantees at least one line caused by a peer and not only by startup.
    QCOMPARE(try_login(port, "nobody", "wrong-words").first, QStringLiteral("error"));
    QVERIFY(wait_log(server, "login refused"));
    // Terminating first makes the log complete, shutdown lines included, before every line is
    // checked.
    QCOMPARE(server.terminate(), 0);

    // Millisecond precision with a "Z" suffix, in the form YYYY-MM-DDTHH:MM:SS.mmmZ.
    static const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));
    // Time, level, the node's name in brackets, then a non-blank message, each separated by one
    // space.
    static const QRegularExpression text_line(
        QStringLiteral("^(\\S+) (debug|info|warning|error) \\[chat-a\\] \\S.*$"));
    const QStringList lines = server.log_since_start().split(u'\n', Qt::SkipEmptyParts);
    // At least five lines, so the loop below cannot pass on an almost empty log.
    QVERIFY(lines.size() >= 5);
    for (const QString& line : lines) {
        QString time;
        if (json) {
            // A line that is not a JSON object parses to an empty object, which the next check
            // reports with the line.
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            QVERIFY2(!o.isEmpty(), qPrintable(line));
            QCOMPARE(o.value("node").toString(), QStringLiteral("chat-a"));
            QVERIFY(!o.value("level").toString().isEmpty());
            QVERIFY(!o.value("message").toString().isEmpty());
            time = o.value("time").toString();
        } else {
            const auto m = text_line.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line));
            time = m.captured(1);
        }
        QVERIFY2(stamp.match(time).hasMatch(), qPrintable(line));
    }
}

// After logrotate has moved the file, SIGHUP makes a new one, for the server's user only.
void TestOperator::log_file_reopened_at_sighup() {
    QTemporaryDir dir;
    const QString log = dir.filePath("server.log");
    // A raw QProcess, since this test reads the log file itself rather than the captured output.
    QProcess server;
    server.start(program(),
                 {"--listen", "127.0.0.1:0", "--db", dir.filePath("db.sqlite"), "--log-file", log});
    // The file is opened afresh on each poll, until the startup line has reached it.
    QVERIFY(QTest::qWaitFor(
        [&] {
            QFile f(log);
            return f.open(QIODevice::ReadOnly) && f.readAll().contains("listening on");
        },
        15000));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(log).constData(), &st), 0);
    // Only the owner may read or write the log.
    QCOMPARE(int(st.st_mode & 0777), 0600);

    // Renaming does not close the server's open descriptor; without a reopen its later lines would
    // keep going into the ".1" file.
    QVERIFY(QFile::rename(log, log + ".1"));
    ::kill(pid_t(server.processId()), SIGHUP);
    // The reload line has to appear in a new file created under the old name.
    QVERIFY(QTest::qWaitFor(
        [&] {
            QFile f(log);
            return f.open(QIODevice::ReadOnly) && f.readAll().contains("reload:");
        },
        15000));
    ::kill(pid_t(server.processId()), SIGTERM);
    QVERIFY(server.waitForFinished(15000));
    QCOMPARE(server.exitCode(), 0);
    // With a log file given, nothing is written to stderr.
    QVERIFY(server.readAllStandardError().isEmpty());
    QFile moved(log + ".1");
    QVERIFY(moved.open(QIODevice::ReadOnly));
    // The rotated file lacks the reload line, so the reopen happened before the reload was logged.
    QVERIFY(!moved.readAll().contains("reload:"));
    QFile fresh(log);
    QVERIFY(fresh.open(QIODevice::ReadOnly));
    // Lines after the reopen, through to shutdown, go to the new file.
    QVERIFY(fresh.readAll().contains("shutting down"));
}

void TestOperator::descriptor_limit_raised() {
    rlimit ours{};
    ::getrlimit(RLIMIT_NOFILE, &ours);
    // With a hard limit of 256 or less, a soft limit of 256 leaves the server no room to raise it.
    if (ours.rlim_max <= 256)
        QSKIP("the hard descriptor limit leaves nothing to raise");
    QTemporaryDir dir;
    QProcess server;
    // prlimit starts the server with soft limit 256 and the test's own hard limit, so the server
    // may raise its soft limit up to the hard one; prlimit execs the command, so `processId` is
    // the server's pid.
    server.start("prlimit", {QStringLiteral("--nofile=256:%1").arg(ours.rlim_max), "--", program(),
                             "--listen", "127.0.0.1:0", "--db", dir.filePath("db.sqlite")});
    QString log;
    QVERIFY(QTest::qWaitFor(
        [&] {
            // readAllStandardError drains the buffer, so the text is gathered across polls until
            // the "limits:" line appears.
            log += QString::fromUtf8(server.readAllStandardError());
            return log.contains(QStringLiteral("limits:"));
        },
        15000));
    // Either the soft limit was raised to the hard limit with room for 10000 connections, or, when
    // the hard limit is below 10 064, the server may instead advise raising LimitNOFILE.
    QVERIFY2(log.contains(QStringLiteral("descriptors: soft limit %1 (raised from 256); room for "
                                         "10000 connections\n")
                              .arg(ours.rlim_max)) ||
                 (ours.rlim_max < 10'064 && log.contains(QStringLiteral("raise LimitNOFILE"))),
             qPrintable(log));
    QFile limits(QStringLiteral("/proc/%1/limits").arg(server.processId()));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    // The first number after "Max open files" in /proc/<pid>/limits is the soft limit, so this
    // proves the raise took effect in the running process.
    QVERIFY(QRegularExpression(QStringLiteral("Max open files\\s+%1\\s").arg(ours.rlim_max))
                .match(QString::fromLatin1(limits.readAll()))
                .hasMatch());
    ::kill(pid_t(server.processId()), SIGTERM);
    QVERIFY(server.waitForFinished(15000));
}

void TestOperator::peer_caused_lines_bounded_data() {
    QTest::addColumn<QString>("kind");
    // `kind` chooses what each loop does, and `line` is the substring that is counted; the
    // "bad-input" and "connected" rows share the same action and count different lines of it.
    QTest::addColumn<QString>("line"); // what each of the kind's lines holds
    QTest::newRow("registrations-over-budget") << "too-many"
                                               << "registration refused: too many";
    QTest::newRow("registrations-refused") << "taken"
                                           << "registration refused for";
    QTest::newRow("logins-refused") << "login"
                                    << "login refused for";
    QTest::newRow("bad-input") << "garbage"
                               << "closed: bad input";
    QTest::newRow("connected") << "garbage"
                               << " connected";
    QTest::newRow("turned-away") << "crowd"
                                 << "turned away";
}

// Whatever a peer makes the server log, in a loop, the log grows at a bounded rate: a
// burst and then a steady trickle, with what was left out counted.
void TestOperator::peer_caused_lines_bounded() {
    QFETCH(QString, kind);
    QFETCH(QString, line);
    // 600 exceeds the burst of 100 several times over, so the limiter must engage.
    constexpr int kLoops = 600;
    // The log's bound for one kind of line: a burst of 100, then 10 a second.
    constexpr double kBurst = 100;
    constexpr double kPerSecond = 10;
    QTemporaryDir dir;
    ServerProcess server;
    // 1000 per address lets every loopback connection in, except for "crowd", where a limit of 1
    // turns all but the first away.
    QStringList options{"--max-per-address", kind == "crowd" ? "1" : "1000"};
    // A budget of one registration makes nearly every attempt over budget, while the huge budget
    // for "taken" makes every refusal one for the name already being taken.
    if (kind == "too-many")
        options << "--registrations"
                << "1/1";
    if (kind == "taken")
        options << "--registrations"
                << "1000000/1000000";
    // Timing from before the server starts makes `seconds` include startup, so the allowed count
    // errs on the generous side.
    QElapsedTimer elapsed;
    elapsed.start();
    const quint16 port = server.start(dir.filePath("db.sqlite"), 0, options);
    QVERIFY(port);
    if (kind == "taken")
        QVERIFY(register_user(port, "taken", "long-enough"));

    ChatPeer registrar;
    int registered = 0;
    // The sockets are kept until the end of the test, so that their connections stay open on the
    // client side.
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    // One more of the kind's lines.
    const auto once = [&] {
        // Both registration kinds send on the single registrar connection; every other kind opens
        // one raw socket per call.
        if (kind == "too-many" || kind == "taken") {
            registrar.write(nuvra::connection::write(
                {{"type", "register"},
                 {"username", kind == "taken" ? QStringLiteral("taken")
                                              : QStringLiteral("n%1").arg(registered)},
                 {"password", "long-enough"}}));
            ++registered;
            return;
        }
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        if (kind == "login")
            socket->write(nuvra::connection::write(login(QStringLiteral("no body"), "x")));
        else if (kind == "garbage")
            socket->write("}{ not json");
        sockets.push_back(std::move(socket));
    };
    if (kind == "too-many" || kind == "taken")
        QVERIFY(registrar.open(port));
    for (int i = 0; i < kLoops; ++i)
        once();
    if (kind == "too-many" || kind == "taken") {
        // Waits until the registrar has at least one pending reply per request sent.
        QVERIFY(QTest::qWaitFor([&] { return registrar.pending() >= kLoops; }, 60000));
    } else if (kind == "login") {
        QVERIFY(QTest::qWaitFor(
            [&] {
                // Each refused login has had some reply bytes arrive.
                return std::all_of(sockets.begin(), sockets.end(),
                                   [](const auto& s) { return s->bytesAvailable() > 0; });
            },
            60000));
    } else {
        // All closed by the server; in a crowd from one address, all but the first.
        const auto open = [&] {
            return std::count_if(sockets.begin(), sockets.end(), [](const auto& s) {
                return s->state() != QAbstractSocket::UnconnectedState;
            });
        };
        QVERIFY(QTest::qWaitFor([&] { return open() == (kind == "crowd" ? 1 : 0); }, 60000));
    }
    // What was left out is told with the next line that passes. Lines of another kind
    // may share the bound (a connection's opening with its close) and spend the burst
    // first, so the loop also waits for one of this kind to pass.
    QElapsedTimer since;
    since.start();
    // Calling `once` every 150 ms keeps lines of this kind coming; after the limiter refills, one
    // passes and carries the count of lines left out.
    QVERIFY(QTest::qWaitFor(
        [&] {
            if (since.elapsed() >= 150) {
                once();
                since.restart();
            }
            const QString log = server.log_since_start();
            return log.contains(QStringLiteral("left out")) && log.contains(line);
        },
        30000));
    // Measured before terminating, so shutdown time does not widen the bound.
    const double seconds = double(elapsed.elapsed()) / 1000;
    QCOMPARE(server.terminate(), 0);
    const QString log = server.log_since_start();
    const qsizetype lines = log.count(line);
    QVERIFY2(lines >= 1, qPrintable(log.right(2000)));
    // Allowed lines are the burst plus the steady rate over the run, plus 2. Example: after 20 s,
    // 100 + 10 × 20 + 2 = 302 lines at most.
    QVERIFY2(lines <= kBurst + kPerSecond * seconds + 2,
             qPrintable(QStringLiteral("%1 lines in %2 s").arg(lines).arg(seconds)));
    // And in bytes: no line of these kinds is long.
    QVERIFY2(log.toUtf8().size() < (kBurst + kPerSecond * seconds) * 2 * 300 + 20'000,
             qPrintable(QStringLiteral("%1 bytes in %2 s").arg(log.toUtf8().size()).arg(seconds)));
}

void TestOperator::health_and_metrics() {
    QTemporaryDir dir;
    ServerProcess server;
    // Off unless asked for.
    QVERIFY(server.start(dir.filePath("off.sqlite"), 0));
    // Without --metrics-listen the server logs no metrics listener.
    QVERIFY(!server.log_since_start().contains(QStringLiteral("metrics on")));
    // The same ServerProcess is then started again with metrics on a fresh database.
    server.kill();

    const quint16 port = server.start(dir.filePath("db.sqlite"), 0, {"--metrics-listen", "0"});
    QVERIFY(port);
    const quint16 ops = metrics_port(server);
    QVERIFY2(ops, qPrintable(server.log_since_start()));
    // Liveness and readiness are separate paths; readiness answers with the body "ready\n" and an
    // unknown path with 404.
    QCOMPARE(http_get(ops, "/livez").first, 200);
    const auto ready = http_get(ops, "/readyz");
    QCOMPARE(ready.first, 200);
    QCOMPARE(ready.second, QByteArray("ready\n"));
    QCOMPARE(http_get(ops, "/nothing-here").first, 404);

    // These steps are the traffic the metrics must count: one registration, one login with a wrong
    // password, one accepted login with one round-tripped line, and one connection that stays
    // idle.
    QVERIFY(register_user(port, "amy", "long-enough"));
    QCOMPARE(try_login(port, "amy", "wrong-words").first, QStringLiteral("error"));
    ChatPeer amy;
    QVERIFY(amy.log_in(port, login("amy", "long-enough")));
    QVERIFY(amy.round_trip("hello"));
    ChatPeer idle;
    QVERIFY(idle.open(port));

    const auto [status, text] = http_get(ops, "/metrics");
    QCOMPARE(status, 200);
    QCOMPARE(sample(text, "nuvra_logins_accepted_total"), 1.0);
    QCOMPARE(sample(text, "nuvra_logins_refused_total{reason=\"bad_credentials\"}"), 1.0);
    QCOMPARE(sample(text, "nuvra_logins_refused_total{reason=\"busy\"}"), 0.0);
    QCOMPARE(sample(text, "nuvra_registrations_accepted_total"), 1.0);
    QCOMPARE(sample(text, "nuvra_lines_stored_total"), 1.0);
    QCOMPARE(sample(text, "nuvra_lines_delivered_total"), 1.0);
    QCOMPARE(sample(text, "nuvra_users_online"), 1.0);
    // Two open connections: the logged-in user and the idle peer.
    QCOMPARE(sample(text, "nuvra_connections"), 2.0);
    QCOMPARE(sample(text, "nuvra_sessions"), 2.0);
    // Four accepted in all: the registering peer, the refused login's peer, the logged-in user and
    // the idle peer.
    QCOMPARE(sample(text, "nuvra_connections_accepted_total"), 4.0);
    QCOMPARE(sample(text, "nuvra_database_up"), 1.0);
    QCOMPARE(sample(text, "nuvra_ready"), 1.0);
    QVERIFY(sample(text, "nuvra_queued_bytes") >= 0);
    // Password checks have run, so their time is above zero, and none is still waiting.
    QVERIFY(sample(text, "nuvra_password_check_seconds") > 0);
    QCOMPARE(sample(text, "nuvra_password_checks_waiting"), 0.0);
    QVERIFY(sample(text, "nuvra_history_answers_total") >= 0);
    // The counter also carries its TYPE line in the exposition.
    QVERIFY(text.contains("# TYPE nuvra_lines_stored_total counter"));
    QCOMPARE(server.terminate(), 0);
}

// A node whose database is gone is alive but not ready, and ready again once it has
// reconnected by itself.
void TestOperator::readiness_follows_the_database() {
    PgCluster pg;
    const auto error = pg.start();
    QVERIFY2(!error, error ? qPrintable(*error) : "");
    ServerProcess server;
    server.set_environment(pg.environment());
    // The cluster's URL is passed where the other tests pass an SQLite path.
    const quint16 port = server.start(pg.url(), 0, {"--metrics-listen", "0"});
    QVERIFY2(port, qPrintable(server.log_since_start()));
    const quint16 ops = metrics_port(server);
    QVERIFY(ops);
    // A sanitized node on a busy machine may take a while over its first answer.
    QVERIFY2(QTest::qWaitFor([&] { return http_get(ops, "/readyz").first == 200; }, 60000),
             qPrintable(server.log_since_start()));

    // The account commands on the shared database, as on SQLite.
    QVERIFY(register_user(port, "amy", "some-words"));
    // These commands take the database as --database, while the SQLite tests pass --db.
    const QStringList at{"--database", pg.url()};
    // Disabling "Amy" affects the account registered as "amy", so the command matches names
    // regardless of case.
    QCOMPARE(run(QStringList{"accounts", "disable", "Amy"} + at, pg.environment()).status, 0);
    QCOMPARE(try_login(port, "amy", "some-words").second,
             QStringLiteral("该账号已被管理员停用，请联系管理员"));
    const Run listed = run(QStringList{"accounts", "list"} + at, pg.environment());
    // The list shows one line of tab-separated fields, with the account's name first and its state
    // last.
    QVERIFY2(listed.out.startsWith("amy\t") && listed.out.endsWith("\tdisabled\n"),
             qPrintable(listed.out + listed.err));
    QCOMPARE(run(QStringList{"accounts", "enable", "amy"} + at, pg.environment()).status, 0);
    QCOMPARE(try_login(port, "amy", "some-words").first, QStringLiteral("success"));

    // Stopping the cluster leaves the node running; nothing notices until it next uses the
    // database.
    pg.stop();
    // The node learns of it at its next use of the database, a login for one.
    QVERIFY(QTest::qWaitFor(
        [&] {
            // Each poll tries a login, which makes the node touch the database and find it gone.
            try_login(port, "amy", "some-words");
            return http_get(ops, "/readyz").first == 503;
        },
        30000));
    QCOMPARE(http_get(ops, "/readyz").second, QByteArray("not ready: database unreachable\n"));
    // Liveness stays 200 while readiness fails, and the database gauge drops to 0.
    QCOMPARE(http_get(ops, "/livez").first, 200);
    QCOMPARE(sample(http_get(ops, "/metrics").second, "nuvra_database_up"), 0.0);
    // Logins that met the database fault are counted under their own reason.
    QVERIFY(sample(http_get(ops, "/metrics").second,
                   "nuvra_logins_refused_total{reason=\"fault\"}") >= 1);

    const auto resumed = pg.resume();
    QVERIFY2(!resumed, resumed ? qPrintable(*resumed) : "");
    // Readiness returns without restarting the node, because it reconnects by itself.
    QVERIFY(QTest::qWaitFor([&] { return http_get(ops, "/readyz").first == 200; }, 30000));
    // After an outage and its recovery, shutdown still exits with 0.
    const int status = server.terminate();
    QVERIFY2(status == 0, qPrintable(server.log_since_start().right(3000)));
}

// The operator's commands work on the database of a running server, which sees their
// effect at the next login.
// SIGTERM drains: the listener closes at once, every user is told and closed once what
// it was sent is written, the node says it is not ready meanwhile, and exits with 0.
void TestOperator::sigterm_drains() {
    QTemporaryDir dir;
    ServerProcess server;
    // Raised per-user line and byte limits let 300 large messages through without throttling.
    const quint16 port = server.start(dir.filePath("db.sqlite"), 0,
                                      {"--metrics-listen", "0", "--line-rate", "1000/1000",
                                       "--line-bytes", "100000000/100000000"});
    QVERIFY(port);
    const quint16 ops = metrics_port(server);
    QVERIFY(register_user(port, "amy", "long-enough"));
    QVERIFY(register_user(port, "ben", "long-enough"));
    ChatPeer amy;
    QVERIFY(amy.log_in(port, login("amy", "long-enough")));
    // Ben stops reading: what he is sent stays in the server's buffers, and holds the
    // drain up to its flush deadline.
    QTcpSocket ben;
    // A 1024-byte read buffer makes Qt stop reading the socket once it is full, and the 4096-byte
    // kernel buffer then fills, so the server's writes to this connection back up.
    ben.setReadBufferSize(1024);
    ben.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    ben.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(ben.waitForConnected(5000));
    // The login is written raw and no reply is ever read from this socket.
    ben.write(nuvra::connection::write(login("ben", "long-enough")));
    // The join notice to the other user proves that the second login took effect.
    QVERIFY(amy.wait_for("notification", "ben 加入了聊天室"));
    // Each message is its index followed by big.mid(4); for i = 7 that is 1 + 3996 = 3997
    // characters.
    const QString big(4000, QChar(0x5b57));
    for (int i = 0; i < 300; ++i)
        amy.send({{"type", "message"}, {"content", QString::number(i) + big.mid(4)}});
    // All 300 returned to the sender means the server has sent them to every user, including the
    // one who does not read.
    QTRY_COMPARE_WITH_TIMEOUT(amy.count_of("message"), 300, 20000);

    QCOMPARE(::kill(server.pid(), SIGTERM), 0);
    // The user who reads is told of the shutdown before the close.
    QVERIFY(amy.wait_for("notification", QStringLiteral("服务器即将关闭，稍后将自动重新连接")));
    QVERIFY(amy.wait_closed());
    // While the unread buffers hold the drain, the metrics listener still answers, with 503 and
    // the reason.
    const auto ready = http_get(ops, "/readyz");
    QCOMPARE(ready.first, 503);
    QCOMPARE(ready.second, QByteArray("not ready: draining\n"));
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    // The listener closed at SIGTERM, so a new connection does not get through.
    QVERIFY(!late.waitForConnected(5000));
    // The drain ends with exit status 0 even though one user never read what he was sent.
    QCOMPARE(server.wait_exit(), 0);
    QVERIFY(server.log_since_start().contains("draining"));
}

void TestOperator::account_commands() {
    QTemporaryDir dir;
    const QString db = dir.filePath("db.sqlite");
    ServerProcess server;
    // High login-attempt limits keep the repeated wrong-password tries below from being throttled.
    const quint16 port =
        server.start(db, 0, {"--login-attempts", "1000", "--login-attempts-per-prefix", "1000"});
    QVERIFY(port);
    QVERIFY(register_user(port, "amy", "first-words"));
    QVERIFY(register_user(port, "bob", "other-words"));

    Run r = run({"accounts", "list", "--db", db});
    QCOMPARE(r.status, 0);
    // Each line holds the name, a non-blank second field and the state, tab-separated, with the
    // first registered account's line before the second's.
    QVERIFY2(QRegularExpression(QStringLiteral("^amy\\t\\S+\\tactive\\nbob\\t\\S+\\tactive\\n$"))
                 .match(r.out)
                 .hasMatch(),
             qPrintable(r.out));

    // The upper-case name reaches the account, as names are matched regardless of case.
    QCOMPARE(run({"accounts", "disable", "AMY", "--db", db}).status, 0);
    QCOMPARE(try_login(port, "amy", "first-words"),
             std::make_pair(QStringLiteral("error"),
                            QStringLiteral("该账号已被管理员停用，请联系管理员")));
    // Only someone who knows the password learns that the account is disabled.
    QCOMPARE(try_login(port, "amy", "wrong-words").second, QStringLiteral("用户名或密码错误"));
    QVERIFY(run({"accounts", "list", "--db", db}).out.contains("amy\t"));
    QVERIFY(run({"accounts", "list", "--db", db}).out.contains("\tdisabled\n"));
    QCOMPARE(run({"accounts", "enable", "amy", "--db", db}).status, 0);
    QCOMPARE(try_login(port, "amy", "first-words").first, QStringLiteral("success"));

    // reset-password prints a new password on stdout: exactly 16 letters and digits.
    r = run({"accounts", "reset-password", "bob", "--db", db});
    QCOMPARE(r.status, 0);
    const QString once = r.out.trimmed();
    QVERIFY2(QRegularExpression(QStringLiteral("^[A-Za-z0-9]{16}$")).match(once).hasMatch(),
             qPrintable(r.out));
    // The old password stops working at once, while the server keeps running.
    QCOMPARE(try_login(port, "bob", "other-words").second, QStringLiteral("用户名或密码错误"));
    // The printed password is accepted only to report the reset and ask for a new password; the
    // status is still "error".
    const auto reset = try_login(port, "bob", once);
    QCOMPARE(reset.first, QStringLiteral("error"));
    QVERIFY2(reset.second.contains(QStringLiteral("密码已被管理员重置")) &&
                 reset.second.contains(QStringLiteral("修改密码")),
             qPrintable(reset.second));
    QVERIFY(run({"accounts", "list", "--db", db}).out.contains("bob\t"));
    QVERIFY(run({"accounts", "list", "--db", db}).out.contains("\tpassword-reset\n"));

    // An unknown account, a missing name, an unknown subcommand, no subcommand and an unknown
    // command: each must fail with a message on stderr.
    for (const QStringList& wrong :
         {QStringList{"accounts", "disable", "nobody"}, QStringList{"accounts", "enable"},
          QStringList{"accounts", "rename", "amy"}, QStringList{"accounts"},
          QStringList{"nonsense"}}) {
        r = run(wrong + QStringList{"--db", db});
        QVERIFY2(r.status != 0, qPrintable(wrong.join(u' ')));
        QVERIFY(!r.err.isEmpty());
    }
    // A mistyped path is refused, not made into an empty database.
    r = run({"accounts", "list", "--db", dir.filePath("typo.sqlite")});
    QVERIFY(r.status != 0);
    // No file is created at the mistyped path.
    QVERIFY(!QFile::exists(dir.filePath("typo.sqlite")));
    QCOMPARE(server.terminate(), 0);
}

// A file from before the accounts had flags opens, gains them, and its users log in.
void TestOperator::older_account_table_opened() {
    // libsodium must be initialized before hashing; it returns 1 when already initialized, hence
    // >= 0.
    QVERIFY(sodium_init() >= 0);
    QTemporaryDir dir;
    const QString db = dir.filePath("old.sqlite");
    {
        QSqlDatabase old = QSqlDatabase::addDatabase("QSQLITE", "old");
        old.setDatabaseName(db);
        QVERIFY(old.open());
        QSqlQuery q(old);
        // The old layout: name, hash and creation time, with no column for an account's state.
        QVERIFY(q.exec("CREATE TABLE accounts (name TEXT PRIMARY KEY NOT NULL COLLATE NOCASE,"
                       " password_hash TEXT NOT NULL, created_at TEXT NOT NULL)"));
        char hash[crypto_pwhash_argon2id_STRBYTES];
        // 9 is the byte length of "old-words"; the minimum cost settings keep the hashing fast.
        QCOMPARE(crypto_pwhash_argon2id_str(hash, "old-words", 9,
                                            crypto_pwhash_argon2id_OPSLIMIT_MIN,
                                            crypto_pwhash_argon2id_MEMLIMIT_MIN),
                 0);
        q.prepare("INSERT INTO accounts VALUES ('cat', ?, '2024-01-01T00:00:00Z')");
        q.addBindValue(QString::fromLatin1(hash));
        QVERIFY(q.exec());
        old.close();
    }
    QSqlDatabase::removeDatabase("old");
    ServerProcess server;
    // The server opens the old file and adds what it needs to it.
    const quint16 port = server.start(db, 0);
    QVERIFY2(port, qPrintable(server.log_since_start()));
    QCOMPARE(try_login(port, "cat", "old-words").first, QStringLiteral("success"));
    QCOMPARE(server.terminate(), 0);
    QVERIFY(
        run({"accounts", "list", "--db", db}).out.startsWith("cat\t2024-01-01T00:00:00Z\tactive"));
}

// A copy taken while the server runs and writes is whole: a server started on it has the
// accounts and the history.
void TestOperator::backup_restores() {
    QTemporaryDir dir;
    const QString db = dir.filePath("db.sqlite");
    const QString copy = dir.filePath("copy.sqlite");
    ServerProcess server;
    const quint16 port = server.start(db, 0);
    QVERIFY(port);
    QVERIFY(register_user(port, "amy", "long-enough"));
    ChatPeer amy;
    QVERIFY(amy.log_in(port, login("amy", "long-enough")));
    // A line stored before the copy, which the restored server must have.
    QVERIFY(amy.round_trip("kept in the copy"));

    // The copy is taken while the server runs with a user connected.
    Run r = run({"backup", copy, "--db", db});
    QCOMPARE(r.status, 0);
    // A line stored after the copy, which must not be in it.
    QVERIFY(amy.round_trip("after the copy"));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(copy).constData(), &st), 0);
    // The copy is readable and writable by its owner only.
    QCOMPARE(int(st.st_mode & 0777), 0600);
    // Never over an existing file.
    r = run({"backup", copy, "--db", db});
    QVERIFY(r.status != 0);
    // A second backup to the same path fails and says why.
    QVERIFY(r.err.contains("exists already"));
    amy.close();
    QCOMPARE(server.terminate(), 0);

    ServerProcess restored;
    // A separate server started on the copy alone.
    const quint16 again = restored.start(copy, 0);
    QVERIFY(again);
    ChatPeer back;
    QVERIFY(back.log_in(again, login("amy", "long-enough")));
    back.send({{"type", "history"}, {"limit", 10}});
    QVERIFY(back.wait_for("message", "kept in the copy"));
    // -1 from `find`: the line sent after the copy is absent from history.
    QCOMPARE(back.find("message", "after the copy"), -1);
    QCOMPARE(restored.terminate(), 0);
}

// Through a trusted balancer the client's own address counts, for the limits and in the log;
// a trusted connection without a header is cut, and an untrusted one's header is only
// bad input.
void TestOperator::proxy_header_from_trusted_balancers() {
    QTemporaryDir dir;
    ServerProcess server;
    const QString config = dir.filePath("server.conf");
    write_file(config, "trusted-proxies = 127.0.0.2\nmax-per-address = 1\n");
    const quint16 port = server.start(dir.filePath("db.sqlite"), 0, {"--config", config});
    QVERIFY2(port, qPrintable(server.log_since_start()));
    // From addresses of their own: one connection per address is the limit.
    QVERIFY(register_user(port, "amy", "long-enough", QHostAddress("127.0.0.5")));
    QVERIFY(register_user(port, "bea", "long-enough", QHostAddress("127.0.0.6")));
    // Connections bound to this source address come from the trusted balancer.
    const QHostAddress balancer("127.0.0.2");

    ChatPeer amy;
    QVERIFY(amy.open(port, balancer));
    // In two writes, the second with the client's first bytes.
    amy.write("PROXY TCP4 203.0.113.9 127.0.0.1 40001 ");
    // The pause makes the header arrive split across writes, so the server has to wait for the
    // rest of it before reading the login.
    QTest::qWait(50);
    amy.write("14725\r\n" + nuvra::connection::write(login("amy", "long-enough")));
    // Success shows that the header was consumed and the login after it in the same write was read
    // as usual.
    auto reply = amy.next();
    QVERIFY(reply);
    QCOMPARE(reply->value("status").toString(), QStringLiteral("success"));

    // Version 2, a second client behind the same balancer: one per address is one per client.
    QByteArray v2("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16);
    v2 += QByteArray::fromHex("c6336404"
                              "7f000001"
                              "9c41"
                              "3985"); // 198.51.100.4:40001
    ChatPeer bea;
    QVERIFY(bea.open(port, balancer));
    // Both logins come from the same balancer address, yet this one succeeds: the limit counts the
    // address in the header.
    bea.write(v2 + nuvra::connection::write(login("bea", "long-enough")));
    reply = bea.next();
    QVERIFY(reply);
    QCOMPARE(reply->value("status").toString(), QStringLiteral("success"));

    ChatPeer amy_again;
    QVERIFY(amy_again.open(port, balancer));
    // The first client's address again, with another port: a second connection from that address
    // goes over the limit of 1.
    amy_again.write("PROXY TCP4 203.0.113.9 127.0.0.1 40002 14725\r\n");
    reply = amy_again.next();
    QVERIFY(reply);
    // The refusal arrives as an error message before the close.
    QCOMPARE(reply->value("type").toString(), QStringLiteral("error"));
    QCOMPARE(reply->value("message").toString(),
             QStringLiteral("来自同一地址的连接过多，请稍后再试"));
    QVERIFY(amy_again.wait_closed());

    ChatPeer bare;
    QVERIFY(bare.open(port, balancer));
    bare.send(login("amy", "long-enough"));
    // A trusted connection without a header is cut and gets no reply at all.
    QVERIFY(bare.wait_closed());
    QVERIFY(bare.raw().isEmpty());
    ChatPeer hostile;
    QVERIFY(hostile.open(port, balancer));
    hostile.write(QByteArray("\r\n\r\n\0\r\nQUIT\n\x21\x11\xff\xff", 16));
    // A malformed binary header is cut too, with no reply.
    QVERIFY(hostile.wait_closed());
    QVERIFY(hostile.raw().isEmpty());

    // Untrusted: the header is the client's own first bytes, refused as any bad input.
    ChatPeer pretender;
    QVERIFY(pretender.open(port, QHostAddress("127.0.0.3")));
    pretender.write("PROXY TCP4 192.0.2.66 127.0.0.1 40003 14725\r\n" +
                    nuvra::connection::write(login("amy", "long-enough")));
    QVERIFY(pretender.wait_closed());
    // The login after the spoofed header never succeeds.
    QVERIFY(!pretender.raw().contains("success"));

    // The malformed header's cut line is the last awaited event; the log is then checked as a
    // whole.
    QVERIFY(wait_log(server, "cut: binary header of"));
    const QString log = server.log_since_start();
    // The connected line names the client's address, then the balancer's with its port.
    QVERIFY2(log.contains(
                 QRegularExpression("203\\.0\\.113\\.9:40001 via 127\\.0\\.0\\.2:\\d+ connected")),
             qPrintable(log));
    QVERIFY(log.contains(QRegularExpression("198\\.51\\.100\\.4:40001 via 127\\.0\\.0\\.2:\\d+")));
    QVERIFY(
        log.contains(QRegularExpression("203\\.0\\.113\\.9:40002 via 127\\.0\\.0\\.2:\\d+ turned "
                                        "away: 1 connections from this address")));
    QVERIFY(log.contains("cut: no PROXY header from a trusted balancer"));
    // The untrusted connection's claimed address appears nowhere in the log; it is logged under
    // its own address.
    QVERIFY(!log.contains("192.0.2.66"));
    QVERIFY(log.contains(QRegularExpression("127\\.0\\.0\\.3:\\d+ connected")));

    // A reload that trusts no balancer: the same header is then bad input.
    write_file(config, "max-per-address = 1\n");
    ::kill(server.pid(), SIGHUP);
    // The reload reports that the trusted list became empty.
    QVERIFY(wait_log(server, "trusted-proxies: 127.0.0.2 -> (none)"));
    ChatPeer after;
    QVERIFY(after.open(port, balancer));
    after.write("PROXY TCP4 203.0.113.10 127.0.0.1 40004 14725\r\n" +
                nuvra::connection::write(login("amy", "long-enough")));
    QVERIFY(after.wait_closed());
    QVERIFY(!after.raw().contains("success"));
    // Header content from a now untrusted balancer is not logged.
    QVERIFY(!server.log_since_start().contains("203.0.113.10"));
    QCOMPARE(server.terminate(), 0);
}

// The nodes table of a first-version room gains each node's name and address; each node's
// metrics tell how far every node is behind the newest line, a stopped one falling behind.
void TestOperator::nodes_named_with_their_lag() {
    PgCluster pg;
    const auto error = pg.start();
    QVERIFY2(!error, error ? qPrintable(*error) : "");
    {
        // As the first version left it, with a node of that version still in it.
        QSqlDatabase old = pg.open("postgres", "old-nodes");
        QVERIFY2(old.isOpen(), qPrintable(old.lastError().text()));
        QSqlQuery q(old);
        // Schema version 1 for the cluster component, with the tables as that version left them.
        QVERIFY(q.exec("CREATE TABLE nuvra_schema (component text PRIMARY KEY,"
                       " version integer NOT NULL)"));
        QVERIFY(q.exec("INSERT INTO nuvra_schema VALUES ('cluster', 1)"));
        QVERIFY(q.exec("CREATE TABLE cluster_nodes (id text PRIMARY KEY,"
                       " seen timestamptz NOT NULL DEFAULT now())"));
        QVERIFY(q.exec("CREATE SEQUENCE cluster_login_order"));
        QVERIFY(q.exec("CREATE TABLE cluster_presence (folded text PRIMARY KEY, name text NOT NULL,"
                       " node text NOT NULL REFERENCES cluster_nodes(id) ON DELETE CASCADE,"
                       " login bigint NOT NULL DEFAULT nextval('cluster_login_order'))"));
        // A node row of the old version, still in the table when the new nodes start.
        QVERIFY(q.exec("INSERT INTO cluster_nodes (id, seen) VALUES ('0000old0node0000', now())"));
        old.close();
    }
    QSqlDatabase::removeDatabase("old-nodes");

    ServerProcess alpha, beta;
    alpha.set_environment(pg.environment());
    beta.set_environment(pg.environment());
    // Only alpha serves metrics; its metrics report every node, beta included.
    const quint16 a_port =
        alpha.start(pg.url(), 0, {"--node-name", "alpha", "--metrics-listen", "0"});
    QVERIFY2(a_port, qPrintable(alpha.log_since_start()));
    const quint16 b_port = beta.start(pg.url(), 0, {"--node-name", "beta"});
    QVERIFY2(b_port, qPrintable(beta.log_since_start()));
    const quint16 ops = metrics_port(alpha);
    QVERIFY(ops);
    // Each node's series is labelled with its name and its listening address.
    const QString a_labels =
        QStringLiteral("{node=\"alpha\",address=\"127.0.0.1:%1\"}").arg(a_port);
    const QString b_labels = QStringLiteral("{node=\"beta\",address=\"127.0.0.1:%1\"}").arg(b_port);
    // Each call fetches the metrics anew; -1 while a series is absent keeps the waits below
    // polling.
    const auto lag = [&](const QString& labels) {
        return sample(http_get(ops, "/metrics").second, "nuvra_node_lag_lines" + labels);
    };
    // Once both nodes have caught up, both lags read 0.
    QVERIFY(QTest::qWaitFor([&] { return lag(a_labels) == 0 && lag(b_labels) == 0; }, 60000));
    QVERIFY(http_get(ops, "/metrics").second.contains("nuvra_node_seen_seconds{node=\"beta\""));

    QVERIFY(register_user(a_port, "amy", "long-enough"));
    ChatPeer amy;
    QVERIFY(amy.log_in(a_port, login("amy", "long-enough")));
    // SIGSTOP freezes beta, so it stops sending heartbeats without leaving the cluster.
    QCOMPARE(::kill(beta.pid(), SIGSTOP), 0);
    for (int i = 0; i < 3; ++i)
        QVERIFY(amy.round_trip(QStringLiteral("line %1").arg(i)));
    // Beta's last heartbeat was before the lines; alpha is never behind itself.
    QVERIFY(QTest::qWaitFor([&] { return lag(b_labels) == 3; }, 6000));
    QCOMPARE(lag(a_labels), 0.0);
    QCOMPARE(::kill(beta.pid(), SIGCONT), 0);
    // After SIGCONT, beta catches up and its lag returns to 0.
    QVERIFY(QTest::qWaitFor([&] { return lag(b_labels) == 0; }, 15000));
    QCOMPARE(alpha.terminate(), 0);
    QCOMPARE(beta.terminate(), 0);

    // Tables of a version newer than this server's: it refuses to start, and says why.
    {
        QSqlDatabase db = pg.open("postgres", "newer");
        QSqlQuery q(db);
        // Marks the cluster tables as a version far newer than the server knows.
        QVERIFY(q.exec("UPDATE nuvra_schema SET version = 99 WHERE component = 'cluster'"));
        db.close();
    }
    QSqlDatabase::removeDatabase("newer");
    ServerProcess newer;
    newer.set_environment(pg.environment());
    // A port of 0 means it did not start; the exit status is 2, and the message gives the found
    // version and the server's own.
    QCOMPARE(newer.start(pg.url(), 0), quint16(0));
    QCOMPARE(newer.wait_exit(), 2);
    QVERIFY2(newer.log_since_start().contains(
                 "the cluster tables are of version 99, newer than this server's 2"),
             qPrintable(newer.log_since_start()));
}

// A core application without a GUI, enough for the event loops that the network calls and waits
// need.
QTEST_GUILESS_MAIN(TestOperator)
#include "tst_operator.moc"
