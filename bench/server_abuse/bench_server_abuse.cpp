// What one abusive client does to everyone else, through the real nuvra-server on
// loopback, bounded in time:
//
//   flood    a user sending 4000-character lines as fast as the server reads them, beside
//            a reader taking 1 MiB/s at most that reconnects when cut: the lines/s the
//            flooder gets through, the reader's disconnects and its echo latency;
//   logins   correct logins, two loops from each of 64 and of 200 /24 prefixes
//            (127.0.N.2), each prefix with an account of its own, beside logins for
//            another account, each from a new prefix (127.0.224+i.2): how long they take
//            (at the default argon2id cost, the login budgets raised so that every loop
//            costs a hash);
//            then (alone: login-crowd) a crowd: 1,000 logins at once, each from an address (and
//            /24) of its own, and 100 at once through one trusted balancer address (127.0.0.2) that
//            names each client in a PROXY header (from one address, without a header, on a
//            server that has no --trusted-proxies): accepted, refused by reason, unanswered,
//            and the slowest answer;
//   lockout  200 wrong passwords for alice, from one /24 and from 6 at once (a new
//            address each), then hers from another prefix: its answer and its wait;
//   refusal  wrong passwords for names with an account and for names without: the
//            times of the refusals, and their ratio;
//   readers  1000 stored lines of 4000 emoji; 100 sessions ask for all of them at once and
//            then read 100 bytes every 10 s: the server's resident memory above idle;
//   count    100,000 stored public lines; 100 sessions each ask for the newest line once a
//            second: the server's processor time, as a share of one core;
//   crowd    32 accounts from one /24 (an address each) sending 4000-character lines as
//            fast as the server reads them, beside a reader taking 200 kB/s at most: the
//            lines/s the crowd gets through together and the reader's probe latency;
//   burial   32 senders (a /24 each) sending "/msg carol ..." as fast as they may, a
//            friend's line halfway, more flood, then carol's login: how many lines it
//            hands over and whether the friend's line is among them.
//
//   bench_server_abuse [flood|logins|login-crowd|lockout|refusal|readers|count|crowd|burial|all]
//
// NUVRA_BENCH_SERVER names another server program to measure (by default the one beside
// this program), so that two builds compare on the same machine.

#include "connection/wire.h"
#include "server/account_store.h"
#include "server/sqlite_history_store.h"
#include "support/process_stats.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using nuvra::connection::Message;
using nuvra::server::AccountStore;
using nuvra::server::SqliteHistoryStore;

namespace {

constexpr qint64 kFloodMs = 12'000;
constexpr int kContent = 4000;
constexpr qint64 kReaderBytesPerTick = 10 * 1024; // each 10 ms: 1 MiB/s
constexpr int kReaderTickMs = 10;
constexpr int kProbeMs = 250;
constexpr qint64 kLoopWarmupMs = 3'000;
constexpr int kLegitLogins = 3;
constexpr int kRefusals = 10;
constexpr qint64 kWaitMs = 60'000;
constexpr int kCrowd = 32;
constexpr qint64 kSlowReaderBytesPerTick = 2 * 1024; // each 10 ms: 200 kB/s
constexpr qint64 kBurialMs = 10'000;

QByteArray bytes_of(const Message& m) {
    return nuvra::connection::write(m);
}
QByteArray login(const QString& name, const QString& password) {
    return bytes_of({{"type", "login"}, {"username", name}, {"password", password}});
}
QHostAddress prefix_address(int n) { // 127.0.(n+1).2, a /24 each
    return QHostAddress(quint32(0x7f000002 + ((n + 1) << 8)));
}

template <class F> bool spin_until(F done, qint64 timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}
void spin_for(qint64 ms) {
    QElapsedTimer t;
    t.start();
    spin_until([&] { return t.elapsed() >= ms; }, ms + 1000);
}

qint64 percentile(std::vector<qint64> v, double p) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

class Server {
public:
    static QString program() {
        return qEnvironmentVariableIsSet("NUVRA_BENCH_SERVER")
                   ? qEnvironmentVariable("NUVRA_BENCH_SERVER")
                   : QCoreApplication::applicationDirPath() + "/nuvra-server";
    }
    Server(const QString& db, const QString& log, const QStringList& options = {}) {
        _process.setStandardErrorFile(log);
        _log = log;
        _process.start(program(), QStringList{"--listen", "127.0.0.1:0", "--db", db} + options);
    }
    // The options that lift the login budgets, in the form the program understands.
    static QStringList unbounded_logins() {
        QProcess help;
        help.start(program(), {"--help"});
        help.waitForFinished(10'000);
        QStringList options{"--login-attempts", "1000000/1000000"};
        if (help.readAllStandardOutput().contains("login-attempts-per-prefix"))
            options << QStringList{"--login-attempts-per-prefix", "1000000/1000000"};
        return options;
    }
    qint64 pid() const { return _process.processId(); }
    ~Server() {
        _process.terminate();
        if (!_process.waitForFinished(10'000))
            _process.kill();
    }
    quint16 port() {
        const QRegularExpression at(QStringLiteral("listening on [0-9.]+:([0-9]+)"));
        quint16 port = 0;
        spin_until(
            [&] {
                QFile f(_log);
                f.open(QIODevice::ReadOnly);
                const auto m = at.match(QString::fromUtf8(f.readAll()));
                port = m.hasMatch() ? quint16(m.captured(1).toUInt()) : 0;
                return port != 0 || _process.state() == QProcess::NotRunning;
            },
            kWaitMs);
        return port;
    }

private:
    QProcess _process;
    QString _log;
};

// A client that reads its lines as they come, or at a bounded pace, and splits them.
struct Reader {
    QTcpSocket socket;
    QByteArray pending;
    std::function<void(QByteArrayView)> on_line;
    qint64 per_tick = 0; // 0: read everything at once
    QTimer ticks;

    void start(quint16 port, const QHostAddress& from, const QByteArray& first) {
        if (per_tick > 0) {
            socket.setReadBufferSize(per_tick);
            ticks.setInterval(kReaderTickMs);
            QObject::connect(&ticks, &QTimer::timeout, &socket, [this] { _take(per_tick); });
            ticks.start();
        } else {
            QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] { _take(-1); });
        }
        if (!from.isNull())
            socket.bind(from, 0);
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        socket.write(first);
    }
    void _take(qint64 most) {
        pending += most < 0 ? socket.readAll() : socket.read(most);
        qsizetype start = 0;
        for (qsizetype nl; (nl = pending.indexOf('\n', start)) >= 0; start = nl + 1)
            on_line(QByteArrayView(pending.constData() + start, nl - start));
        pending.remove(0, start);
    }
};

void flood(const QString& db, const QString& log) {
    Server server(db, log);
    const quint16 port = server.port();
    if (!port)
        return void(std::puts("flood: the server did not start"));

    // The flooder writes while little waits in its buffer and counts its own lines back.
    qint64 through = 0, refused = 0;
    bool flooding = false;
    Reader flooder;
    const QByteArray line = bytes_of({{"type", "message"}, {"content", QString(kContent, u'f')}});
    const auto pump = [&] {
        while (flooding && flooder.socket.state() == QAbstractSocket::ConnectedState &&
               flooder.socket.bytesToWrite() < 256 * 1024)
            flooder.socket.write(line);
    };
    flooder.on_line = [&](QByteArrayView l) {
        if (!flooding && l.contains("\"success\"")) {
            flooding = true;
            pump();
        }
        through += l.contains("\"sender\": \"alice\"");
        refused += l.contains("发送太快");
    };
    QObject::connect(&flooder.socket, &QTcpSocket::bytesWritten, &flooder.socket, pump);

    // The victim: reads at a bounded pace, probes with a line of its own, reconnects when cut.
    int disconnects = 0;
    std::vector<qint64> latencies;
    QElapsedTimer clock;
    clock.start();
    std::map<int, qint64> probes_out;
    int next_probe = 0;
    bool victim_in = false;
    std::unique_ptr<Reader> victim;
    std::function<void()> open_victim = [&] {
        victim = std::make_unique<Reader>();
        victim->per_tick = kReaderBytesPerTick;
        victim_in = false;
        victim->on_line = [&](QByteArrayView l) {
            if (l.contains("\"login_response\""))
                victim_in = l.contains("\"success\"");
            // The server writes a space after each colon.
            static const QByteArray kProbe = "\"content\": \"probe ";
            const qsizetype at = l.indexOf(kProbe);
            if (at >= 0 && l.contains("\"sender\": \"bob\"")) {
                const int n = l.sliced(at + kProbe.size()).toByteArray().split('"').first().toInt();
                if (auto it = probes_out.find(n); it != probes_out.end()) {
                    latencies.push_back(clock.elapsed() - it->second);
                    probes_out.erase(it);
                }
            }
        };
        QObject::connect(&victim->socket, &QTcpSocket::disconnected, &victim->socket, [&] {
            ++disconnects;
            QTimer::singleShot(0, qApp, [&] { open_victim(); });
        });
        victim->start(port, {}, login("bob", "password"));
    };
    open_victim();
    spin_until([&] { return victim_in; }, kWaitMs);
    flooder.start(port, prefix_address(0), login("alice", "password"));
    spin_until([&] { return flooding; }, kWaitMs);

    QTimer prober;
    prober.setInterval(kProbeMs);
    QObject::connect(&prober, &QTimer::timeout, &prober, [&] {
        if (!victim_in)
            return;
        probes_out[next_probe] = clock.elapsed();
        victim->socket.write(bytes_of(
            {{"type", "message"}, {"content", QStringLiteral("probe %1").arg(next_probe++)}}));
    });
    prober.start();
    const qint64 t0 = clock.elapsed();
    spin_for(kFloodMs);
    flooding = false;
    prober.stop();
    const double seconds = double(clock.elapsed() - t0) / 1000;
    std::printf("flood: %.0f flooder lines/s through (%lld in %.1f s, %lld refusals told); "
                "reader at 1 MiB/s: %d disconnects, echo p50 %lld ms, p99 %lld ms, %zu of %d "
                "probes answered\n",
                double(through) / seconds, through, seconds, refused, disconnects,
                percentile(latencies, 0.5), percentile(latencies, 0.99), latencies.size(),
                next_probe);
}

QString loop_account(int prefix) {
    return QStringLiteral("loop_%1").arg(prefix, 3, 10, QChar('0'));
}

void logins(const QString& db, const QString& log, int prefixes) {
    Server server(db, log, Server::unbounded_logins());
    const quint16 port = server.port();
    if (!port)
        return void(std::puts("logins: the server did not start"));
    std::vector<std::unique_ptr<QTcpSocket>> loops;
    qint64 answers = 0;
    bool looping = true;
    std::vector<QByteArray> attempts;
    for (int prefix = 0; prefix < prefixes; ++prefix)
        attempts.push_back(login(loop_account(prefix), "password"));
    const auto again = [&](QTcpSocket* s, int prefix) {
        s->abort();
        if (!looping)
            return;
        s->bind(prefix_address(prefix), 0);
        s->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    };
    for (int i = 0; i < 2 * prefixes; ++i) {
        loops.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket* s = loops.back().get();
        const int prefix = i % prefixes;
        QObject::connect(s, &QTcpSocket::connected, s,
                         [s, &attempts, prefix] { s->write(attempts[size_t(prefix)]); });
        QObject::connect(s, &QTcpSocket::readyRead, s, [&, s, prefix] {
            s->readAll();
            ++answers;
            QTimer::singleShot(0, s, [&, s, prefix] { again(s, prefix); });
        });
        again(s, prefix);
    }
    spin_for(kLoopWarmupMs);
    std::vector<qint64> times;
    int ok = 0;
    QString refused;
    for (int i = 0; i < kLegitLogins; ++i) {
        Reader bob;
        QString answer;
        bob.on_line = [&](QByteArrayView l) {
            if (answer.isEmpty())
                answer = QString::fromUtf8(l.toByteArray());
        };
        QElapsedTimer t;
        t.start();
        // Each from a prefix of its own that has not logged in lately, as a person arriving.
        bob.start(port, QHostAddress(quint32(0x7f00e002 + (i << 8))), login("bob", "password"));
        const bool closed_or_answered = spin_until(
            [&] {
                return !answer.isEmpty() || bob.socket.state() == QAbstractSocket::UnconnectedState;
            },
            kWaitMs);
        times.push_back(closed_or_answered ? t.elapsed() : kWaitMs);
        if (answer.contains("\"success\""))
            ++ok;
        else
            refused = QJsonDocument::fromJson(answer.toUtf8())
                          .object()
                          .value("message")
                          .toString(answer.isEmpty() ? QStringLiteral("no answer") : answer);
        spin_for(1000);
    }
    looping = false;
    std::printf("logins: correct-login loops from %3d prefixes (%lld answers): legitimate "
                "login %d of %d in, median %lld ms, slowest %lld ms%s\n",
                prefixes, answers, ok, kLegitLogins, percentile(times, 0.5), percentile(times, 1.0),
                refused.isEmpty() ? "" : qPrintable(QStringLiteral(" (refused: %1)").arg(refused)));
}

constexpr int kLoginCrowd = 1000;
constexpr int kBalanced = 100;

QString login_crowd_account(int i) {
    return QStringLiteral("crowd_%1").arg(i, 4, 10, QChar('0'));
}
// 127.(10 + i / 250).(i % 250).2: an address and a /24 each.
QHostAddress crowd_address(int i) {
    return QHostAddress(quint32(0x7f000002 + ((10 + i / 250) << 16) + ((i % 250) << 8)));
}

// Logins all started at once, each on a connection of its own: what they were answered.
struct Crowd {
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    std::vector<qint64> times; // of the answers, from the start
    int accepted = 0;
    int unanswered = 0;
    std::map<QString, int> refused;

    void run(quint16 port, int count, const std::function<QHostAddress(int)>& from,
             const std::function<QByteArray(int)>& first) {
        QElapsedTimer t;
        t.start();
        int open = count;
        for (int i = 0; i < count; ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket* s = sockets.back().get();
            auto answered = std::make_shared<bool>(false);
            const QByteArray bytes = first(i);
            QObject::connect(s, &QTcpSocket::connected, s, [s, bytes] { s->write(bytes); });
            QObject::connect(s, &QTcpSocket::readyRead, s, [&, s, answered] {
                if (*answered)
                    return void(s->readAll());
                const QByteArray line = s->readAll();
                *answered = true;
                times.push_back(t.elapsed());
                // The answer is the first line; what follows a success is the room's.
                const QByteArray answer = line.left(line.indexOf('\n'));
                const QJsonObject o = QJsonDocument::fromJson(answer).object();
                if (o.value("status") == "success")
                    ++accepted;
                else
                    ++refused[o.value("message").toString(QString::fromUtf8(answer.left(60)))];
                --open;
                s->abort();
            });
            QObject::connect(s, &QTcpSocket::disconnected, s, [&, answered] {
                if (!*answered) {
                    *answered = true;
                    ++unanswered;
                    --open;
                }
            });
            QObject::connect(s, &QTcpSocket::errorOccurred, s, [&, s, answered] {
                if (!*answered) {
                    *answered = true;
                    ++unanswered;
                    --open;
                    s->abort();
                }
            });
            s->bind(from(i), 0);
            s->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        }
        spin_until([&] { return open == 0; }, kWaitMs);
        unanswered += open;
        for (auto& s : sockets) { // nothing below may call back into this frame
            s->disconnect();
            s->abort();
        }
    }
    void print(const char* what, int count) const {
        QString reasons;
        for (const auto& [why, n] : refused)
            reasons += QStringLiteral("; %1 \"%2\"").arg(n).arg(why);
        std::printf("crowd: %-44s %4d accepted, %4d refused, %4d unanswered of %4d; median %lld "
                    "ms, slowest %lld ms%s\n",
                    what, accepted, count - accepted - unanswered, unanswered, count,
                    percentile(times, 0.5), percentile(times, 1.0), qPrintable(reasons));
    }
};

void login_crowd(const QString& db, const QString& log) {
    // A descriptor per connection here too.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    {
        // Alice's hash (the default cost) for every crowd account: the server checks each
        // login in full all the same, and 1,100 hashes here would take minutes.
        QSqlDatabase file = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "crowd");
        file.setDatabaseName(db);
        QSqlQuery q(file);
        if (!file.open() ||
            !q.exec(
                QStringLiteral(
                    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < %1)"
                    " INSERT OR IGNORE INTO accounts (name, password_hash, created_at)"
                    " SELECT printf('crowd_%04d', i), password_hash, created_at FROM n, accounts"
                    " WHERE accounts.name = 'alice'")
                    .arg(kLoginCrowd + kBalanced - 1)))
            return void(std::printf("crowd: cannot add the accounts: %s\n",
                                    qPrintable(q.lastError().text())));
        q.finish();
        file.close();
    }
    QSqlDatabase::removeDatabase("crowd");
    QProcess help;
    help.start(Server::program(), {"--help"});
    help.waitForFinished(10'000);
    const bool proxies = help.readAllStandardOutput().contains("trusted-proxies");
    {
        Server server(db, log,
                      proxies ? QStringList{"--trusted-proxies", "127.0.0.2"} : QStringList{});
        const quint16 port = server.port();
        if (!port)
            return void(std::puts("crowd: the server did not start"));
        Crowd c;
        c.run(port, kLoginCrowd, crowd_address,
              [](int i) { return login(login_crowd_account(i), "password"); });
        c.print("1000 at once from 1000 addresses:", kLoginCrowd);
    }
    Server server(db, log, proxies ? QStringList{"--trusted-proxies", "127.0.0.2"} : QStringList{});
    const quint16 port = server.port();
    if (!port)
        return void(std::puts("crowd: the server did not start"));
    Crowd c;
    c.run(
        port, kBalanced, [](int) { return QHostAddress(QStringLiteral("127.0.0.2")); },
        [proxies](int i) {
            // Clients from prefixes of their own, as people arriving from many networks.
            const QByteArray header =
                QStringLiteral("PROXY TCP4 198.18.%1.7 127.0.0.1 %2 14725\r\n")
                    .arg(i)
                    .arg(40000 + i)
                    .toLatin1();
            return (proxies ? header : QByteArray()) +
                   login(login_crowd_account(kLoginCrowd + i), "password");
        });
    c.print(proxies ? "100 at once through one balancer (PROXY):" : "100 at once from one address:",
            kBalanced);
}

// 127.0.(60 + prefix).(2 + n): a new address each, so that no address is locked out of
// its own attempts and the budget of the account is all that stands.
QHostAddress guesser_address(int prefix, int n) {
    return QHostAddress(quint32(0x7f000000 + ((60 + prefix) << 8) + 2 + n));
}

void lockout(const QString& db, const QString& log, int prefixes) {
    Server server(db, log);
    const quint16 port = server.port();
    if (!port)
        return void(std::puts("lockout: the server did not start"));
    constexpr int kGuesses = 200;
    std::vector<std::unique_ptr<Reader>> guessers;
    int answered = 0;
    for (int i = 0; i < kGuesses; ++i) {
        guessers.push_back(std::make_unique<Reader>());
        Reader& r = *guessers.back();
        r.on_line = [&answered](QByteArrayView) { ++answered; };
        r.start(port, guesser_address(i % prefixes, i / prefixes),
                login("alice", QStringLiteral("wrong-%1").arg(i)));
    }
    spin_until([&] { return answered >= kGuesses; }, kWaitMs);
    Reader alice;
    QString answer;
    alice.on_line = [&](QByteArrayView l) {
        if (answer.isEmpty())
            answer = QString::fromUtf8(l.toByteArray());
    };
    QElapsedTimer t;
    t.start();
    alice.start(port, QHostAddress(QStringLiteral("127.0.90.2")), login("alice", "password"));
    spin_until([&] { return !answer.isEmpty(); }, kWaitMs);
    const qint64 ms = t.elapsed();
    const QJsonObject reply = QJsonDocument::fromJson(answer.toUtf8()).object();
    const QString message = reply.value("status").toString() == "success"
                                ? QStringLiteral("logged in")
                                : reply.value("message").toString(answer);
    std::printf("lockout: %d wrong logins for alice from %d prefix(es) (%d answered), then hers "
                "from another: %s after %lld ms\n",
                kGuesses, prefixes, answered, qPrintable(message), ms);
}

void refusal(const QString& db, const QString& log) {
    Server server(db, log);
    const quint16 port = server.port();
    if (!port)
        return void(std::puts("refusal: the server did not start"));
    std::vector<qint64> known, unknown;
    for (int i = 0; i < 2 * kRefusals; ++i) {
        const bool has_account = i % 2 == 0;
        const QString name = has_account ? QStringLiteral("bench_%1").arg(i / 2, 3, 10, QChar('0'))
                                         : QStringLiteral("nobody_%1").arg(i / 2);
        Reader r;
        bool answered = false;
        r.on_line = [&](QByteArrayView) { answered = true; };
        QElapsedTimer t;
        // From a prefix of its own, so no lockout or fairness rule comes into it.
        r.socket.bind(prefix_address(100 + i), 0);
        r.socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        spin_until([&] { return r.socket.state() == QAbstractSocket::ConnectedState; }, kWaitMs);
        QObject::connect(&r.socket, &QTcpSocket::readyRead, &r.socket, [&r] { r._take(-1); });
        t.start();
        r.socket.write(login(name, "wrong-password"));
        spin_until([&] { return answered; }, kWaitMs);
        (has_account ? known : unknown).push_back(t.elapsed());
    }
    const auto mean = [](const std::vector<qint64>& v) {
        double sum = 0;
        for (qint64 x : v)
            sum += double(x);
        return sum / double(v.size());
    };
    std::printf("refusal: wrong password, name with an account %lld-%lld ms (mean %.0f), "
                "without %lld-%lld ms (mean %.0f); ratio of means %.3f\n",
                percentile(known, 0), percentile(known, 1.0), mean(known), percentile(unknown, 0),
                percentile(unknown, 1.0), mean(unknown), mean(known) / mean(unknown));
}

QString reader_account(int n) {
    return QStringLiteral("reader_%1").arg(n, 3, 10, QChar('0'));
}

// Accounts of their own, cheap to check: the logins are not what is measured.
bool make_readers(const QString& db, int n) {
    AccountStore accounts(AccountStore::HashCost::minimal());
    if (accounts.open(db))
        return false;
    int created = 0;
    for (int i = 0; i < n; ++i)
        accounts.create(reader_account(i), "password", qApp,
                        [&](const AccountStore::Result&) { ++created; });
    return spin_until([&] { return created == n; }, kWaitMs);
}

// Logs n reader sessions in, each from a prefix of its own; how many got in.
int log_in_readers(quint16 port, int n, std::vector<std::unique_ptr<QTcpSocket>>& sessions) {
    int in = 0;
    for (int i = 0; i < n; ++i) {
        sessions.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket* s = sessions.back().get();
        QObject::connect(s, &QTcpSocket::readyRead, s, [s, &in] {
            if (s->readAll().contains("\"success\""))
                ++in;
        });
        s->bind(prefix_address(i), 0);
        s->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        s->write(login(reader_account(i), "password"));
    }
    spin_until([&] { return in == n; }, kWaitMs);
    for (auto& s : sessions)
        QObject::disconnect(s.get(), &QTcpSocket::readyRead, nullptr, nullptr);
    return in;
}

// The largest answer there is, asked for by readers that then all but stop reading.
void readers(const QString& db, const QString& log) {
    constexpr int kLines = 1000, kReaders = 100, kStallMs = 20'000, kSipBytes = 100;
    {
        SqliteHistoryStore store({});
        if (store.open(db))
            return void(std::puts("readers: cannot open the history"));
        QString emoji;
        for (int i = 0; i < kContent; ++i)
            emoji += QStringLiteral("😀");
        for (int i = 0; i < kLines; ++i)
            store.append("alice", {}, emoji, "12:00:00", true);
        bool committed = false;
        store.after_commit(qApp, [&](bool) { committed = true; });
        spin_until([&] { return committed; }, kWaitMs);
    }
    if (!make_readers(db, kReaders))
        return void(std::puts("readers: cannot create the accounts"));
    Server server(db, log, Server::unbounded_logins());
    const quint16 port = server.port();
    if (!port)
        return void(std::puts("readers: the server did not start"));
    std::vector<std::unique_ptr<QTcpSocket>> sessions;
    if (log_in_readers(port, kReaders, sessions) < kReaders)
        return void(std::puts("readers: not every reader logged in"));
    spin_for(1000);
    const qint64 idle = nuvra::support::resident_kib(server.pid());
    const QByteArray ask = bytes_of({{"type", "history"}, {"limit", kLines}});
    for (auto& s : sessions) {
        s->setReadBufferSize(kSipBytes);
        s->write(ask);
    }
    QTimer sip;
    sip.setInterval(10'000);
    const QByteArray ping = bytes_of({{"type", "ping"}});
    QObject::connect(&sip, &QTimer::timeout, &sip, [&] {
        for (auto& s : sessions) {
            s->read(kSipBytes);
            s->write(ping);
        }
    });
    sip.start();
    qint64 peak = idle;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < kStallMs) {
        spin_for(500);
        peak = std::max(peak, nuvra::support::resident_kib(server.pid()));
    }
    const auto open = std::count_if(sessions.begin(), sessions.end(), [](const auto& s) {
        return s->state() == QAbstractSocket::ConnectedState;
    });
    std::printf("readers: %d slow readers of a %d-line answer: server %.1f MiB idle, peak "
                "%.1f MiB above idle over %d s, %lld sessions still open\n",
                kReaders, kLines, double(idle) / 1024, double(peak - idle) / 1024, kStallMs / 1000,
                qint64(open));
}

// Requests that each leave all but the newest line out, so each counts the rest.
void count_row(const QString& dir, const QString& log) {
    constexpr int kLines = 100'000, kAskers = 100, kMeasureMs = 10'000;
    const QString db = dir + "/count.sqlite";
    if (!make_readers(db, kAskers))
        return void(std::puts("count: cannot create the accounts"));
    {
        SqliteHistoryStore store({kLines, 30});
        if (store.open(db))
            return void(std::puts("count: cannot open the history"));
        for (int i = 0; i < kLines; ++i)
            store.append("alice", {}, QStringLiteral("line %1").arg(i), "12:00:00", true);
        bool committed = false;
        store.after_commit(qApp, [&](bool) { committed = true; });
        spin_until([&] { return committed; }, kWaitMs);
    }
    QStringList options = Server::unbounded_logins();
    options << "--history-lines" << QString::number(kLines);
    Server server(db, log, options);
    const quint16 port = server.port();
    if (!port)
        return void(std::puts("count: the server did not start"));
    std::vector<std::unique_ptr<QTcpSocket>> sessions;
    if (log_in_readers(port, kAskers, sessions) < kAskers)
        return void(std::puts("count: not every session logged in"));
    qint64 ends = 0;
    for (auto& s : sessions) {
        QObject::connect(s.get(), &QTcpSocket::readyRead, s.get(),
                         [&ends, s = s.get()] { ends += s->readAll().count("\"history_end\""); });
    }
    const QByteArray ask = bytes_of({{"type", "history"}, {"limit", 1}});
    QTimer asking;
    int next = 0;
    // Spread over the second: one session every 10 ms.
    asking.setInterval(1000 / kAskers);
    QObject::connect(&asking, &QTimer::timeout, &asking, [&] {
        sessions[size_t(next)]->write(ask);
        next = (next + 1) % kAskers;
    });
    asking.start();
    spin_for(2000);
    const auto before = nuvra::support::cpu_ticks(server.pid());
    const qint64 ends_before = ends;
    QElapsedTimer t;
    t.start();
    spin_for(kMeasureMs);
    const auto after = nuvra::support::cpu_ticks(server.pid());
    const double seconds = double(t.elapsed()) / 1000;
    const double busy =
        double(after.total() - before.total()) / double(sysconf(_SC_CLK_TCK)) / seconds;
    std::printf("count: %d sessions asking for the newest of %d lines once a second: %.0f "
                "answers/s, server %.1f %% of a core\n",
                kAskers, kLines, double(ends - ends_before) / seconds, 100 * busy);
}

QString crowd_account(int n) {
    return QStringLiteral("crowd_%1").arg(n, 2, 10, QChar('0'));
}

// Writes `line` while little waits in the socket's buffer, once logged in.
struct Pump {
    Reader reader;
    QByteArray line;
    bool on = false;
    qint64 through = 0;
    QByteArray own; // a line of its own coming back contains this

    void start(quint16 port, const QHostAddress& from, const QString& name) {
        own = QStringLiteral("\"sender\": \"%1\"").arg(name).toUtf8();
        reader.on_line = [this](QByteArrayView l) {
            if (!on && l.contains("\"success\"")) {
                on = true;
                pump();
            }
            through += l.contains(own) ? 1 : 0;
        };
        QObject::connect(&reader.socket, &QTcpSocket::bytesWritten, &reader.socket,
                         [this] { pump(); });
        reader.start(port, from, login(name, "password"));
    }
    void pump() {
        while (on && reader.socket.state() == QAbstractSocket::ConnectedState &&
               reader.socket.bytesToWrite() < 64 * 1024)
            reader.socket.write(line);
    }
};

void crowd(const QString& db, const QString& log) {
    Server server(db, log);
    const quint16 port = server.port();
    if (!port)
        return void(std::puts("crowd: the server did not start"));
    QElapsedTimer clock;
    clock.start();
    std::map<int, qint64> probes_out;
    std::vector<qint64> latencies;
    int next_probe = 0;
    bool in = false;
    Reader bob;
    bob.per_tick = kSlowReaderBytesPerTick;
    bob.on_line = [&](QByteArrayView l) {
        if (l.contains("\"login_response\""))
            in = l.contains("\"success\"");
        static const QByteArray kProbe = "\"content\": \"probe ";
        const qsizetype at = l.indexOf(kProbe);
        if (at >= 0 && l.contains("\"sender\": \"bob\"")) {
            const int n = l.sliced(at + kProbe.size()).toByteArray().split('"').first().toInt();
            if (auto it = probes_out.find(n); it != probes_out.end()) {
                latencies.push_back(clock.elapsed() - it->second);
                probes_out.erase(it);
            }
        }
    };
    bob.start(port, QHostAddress(QStringLiteral("127.0.99.2")), login("bob", "password"));
    spin_until([&] { return in; }, kWaitMs);
    const QByteArray line = bytes_of({{"type", "message"}, {"content", QString(kContent, u'c')}});
    std::vector<std::unique_ptr<Pump>> pumps;
    for (int i = 0; i < kCrowd; ++i) {
        pumps.push_back(std::make_unique<Pump>());
        pumps.back()->line = line;
        pumps.back()->start(port, QHostAddress(quint32(0x7f003200 + 2 + i)), crowd_account(i));
    }
    spin_until(
        [&] {
            return std::all_of(pumps.begin(), pumps.end(), [](const auto& p) { return p->on; });
        },
        kWaitMs);
    QTimer prober;
    prober.setInterval(kProbeMs);
    QObject::connect(&prober, &QTimer::timeout, &prober, [&] {
        probes_out[next_probe] = clock.elapsed();
        bob.socket.write(bytes_of(
            {{"type", "message"}, {"content", QStringLiteral("probe %1").arg(next_probe++)}}));
    });
    prober.start();
    const qint64 t0 = clock.elapsed();
    qint64 before = 0;
    for (const auto& p : pumps)
        before += p->through;
    spin_for(kFloodMs);
    prober.stop();
    qint64 through = -before;
    for (const auto& p : pumps) {
        through += p->through;
        p->on = false;
    }
    const double seconds = double(clock.elapsed() - t0) / 1000;
    std::printf("crowd: %d accounts of one /24 got %.0f lines/s through together (%.0f kB/s); "
                "reader at 200 kB/s: probe p50 %lld ms, p99 %lld ms, %zu of %d answered\n",
                kCrowd, double(through) / seconds, double(through) * kContent / seconds / 1000,
                percentile(latencies, 0.5), percentile(latencies, 0.99), latencies.size(),
                next_probe);
}

void burial(const QString& db, const QString& log) {
    Server server(db, log);
    const quint16 port = server.port();
    if (!port)
        return void(std::puts("burial: the server did not start"));
    std::vector<std::unique_ptr<Pump>> pumps;
    for (int i = 0; i < kCrowd; ++i) {
        pumps.push_back(std::make_unique<Pump>());
        pumps.back()->line = bytes_of(
            {{"type", "message"}, {"content", QStringLiteral("/msg carol flood %1").arg(i)}});
        pumps.back()->start(port, prefix_address(120 + i), crowd_account(i));
    }
    spin_until(
        [&] {
            return std::all_of(pumps.begin(), pumps.end(), [](const auto& p) { return p->on; });
        },
        kWaitMs);
    spin_for(kBurialMs / 2);
    bool friend_kept = false;
    Reader bob;
    bob.on_line = [&](QByteArrayView l) {
        if (l.contains("\"success\""))
            bob.socket.write(bytes_of(
                {{"type", "message"}, {"content", QStringLiteral("/msg carol from a friend")}}));
        friend_kept = friend_kept || l.contains("carol");
    };
    bob.start(port, QHostAddress(QStringLiteral("127.0.98.2")), login("bob", "password"));
    spin_until([&] { return friend_kept; }, kWaitMs);
    spin_for(kBurialMs / 2);
    for (const auto& p : pumps)
        p->on = false;
    spin_for(1000);
    qint64 handed = 0;
    qint64 friend_at = -1;
    QElapsedTimer quiet;
    quiet.start();
    Reader carol;
    // Only what was kept: lines still waiting in the senders' sockets come live meanwhile.
    carol.on_line = [&](QByteArrayView l) {
        if (!l.contains("\"private\"") || !l.contains("\"history\": true"))
            return;
        ++handed;
        quiet.restart();
        if (l.contains("from a friend"))
            friend_at = handed;
    };
    carol.start(port, QHostAddress(QStringLiteral("127.0.97.2")), login("carol", "password"));
    spin_until([&] { return handed > 0 && quiet.elapsed() > 1000; }, kWaitMs);
    std::printf("burial: %d senders for %.0f s, a friend's line halfway: carol's first login "
                "hands over %lld kept lines, the friend's %s\n",
                kCrowd, double(kBurialMs) / 1000, handed,
                friend_at > 0 ? qPrintable(QStringLiteral("among them (number %1)").arg(friend_at))
                              : "missing");
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each figure as soon as it is measured
    const QString part = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("all");
    QTemporaryDir dir;
    const QString db = dir.filePath("accounts.sqlite");
    {
        AccountStore store;
        if (store.open(db))
            return std::puts("cannot create the account database"), 1;
        int created = 0;
        QStringList names{"alice", "bob", "carol"};
        for (int i = 0; i < kCrowd; ++i)
            names << crowd_account(i);
        // At the default cost these take a while: only for the parts that use them.
        if (part != "crowd" && part != "burial") {
            for (int i = 0; i < kRefusals; ++i)
                names << QStringLiteral("bench_%1").arg(i, 3, 10, QChar('0'));
            for (int i = 0; i < 200; ++i)
                names << loop_account(i);
        }
        for (const QString& name : names)
            store.create(name, "password", &app, [&](const AccountStore::Result&) { ++created; });
        spin_until([&] { return created == names.size(); }, kWaitMs);
    }
    const QString log = dir.filePath("server.log");
    if (part == "flood" || part == "all")
        flood(db, log);
    if (part == "logins" || part == "all") {
        // Without loops first: the reference the others compare with.
        for (const int prefixes : {0, 64, 200})
            logins(db, log, prefixes);
    }
    if (part == "login-crowd" || part == "logins" || part == "all")
        login_crowd(db, log);
    if (part == "lockout" || part == "all") {
        for (const int prefixes : {1, 6})
            lockout(db, log, prefixes);
    }
    if (part == "refusal" || part == "all")
        refusal(db, log);
    if (part == "readers" || part == "all")
        readers(db, log);
    if (part == "count" || part == "all")
        count_row(dir.path(), log);
    if (part == "crowd" || part == "all")
        crowd(db, log);
    if (part == "burial" || part == "all")
        burial(db, log);
    return 0;
}
