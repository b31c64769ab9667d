// The nuvra-server program under faults, over real sockets: a crowd connecting at once,
// a client spewing garbage, a client that never reads, and kill -9 in the middle of a
// burst of registrations.

#include "connection/protocol.h"
#include "connection/stream_decoder.h"
#include "connection/wire.h"
#include "server/account_store.h"
#include "server/room.h"
#include "support/chat_peer.h"
#include "support/server_process.h"
#include "support/sockets.h"
#include "support/sqlite_file.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <functional>
#include <memory>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using nuvra::connection::Message;
using nuvra::server::AccountStore;
using nuvra::server::Room;
using nuvra::support::ChatPeer;
using nuvra::support::ServerProcess;
using nuvra::support::sql_column;

// The n-th chunk a garbage connection writes, from 0.
using Chunk = std::function<QByteArray(int n)>;
Q_DECLARE_METATYPE(Chunk)

namespace {

constexpr int kStepTimeoutMs = 20000;
constexpr int kCrowd = 500;
constexpr int kCrowdAddresses = 20;    // 25 connections from each, under the cap of 32
constexpr int kChatRounds = 20;        // rounds of chat while garbage flows, at least
constexpr int kGarbageConnections = 3; // garbage connections closed by the server, at least
constexpr int kFloodMessages = 8000;   // of kFloodContent characters, at most: 32 MB to each
constexpr int kFloodContent = Room::kMaxContent;
constexpr int kFloodWindow = 64; // messages in flight while flooding
constexpr int kStallMs = 1000;
constexpr qint64 kMemoryMarginKib = 8 * 1024;
// A sanitizer keeps freed blocks (quarantine) or shadows every byte, so the server's
// resident size says nothing about what it holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr int kRegistrations = 12;
constexpr int kFlooders = 4;
constexpr qint64 kFloodMs = 8000; // NUVRA_FLOOD_SECONDS for a longer run
constexpr int kHeldConnections = 1100;
constexpr rlim_t kServerFdLimit = 1024;
constexpr int kCpuWindowMs = 5000;
constexpr int kBurstConnections = 25;
constexpr int kBurstLogins = 200;
constexpr int kListCrowd = 1000;
constexpr int kListAddresses = 32; // 32 clients from each at most, the cap per address

// The fixture's server takes lines, commands and logins at any rate, as before there were
// limits: its tests are about what the server does with more than it can send on. The
// tests of the limits start servers of their own.
const QStringList kAnyRate{"--line-rate",
                           "1e9",
                           "--line-bytes",
                           "1e12",
                           "--command-rate",
                           "1e9",
                           "--command-bytes",
                           "1e12",
                           "--login-attempts",
                           "1e9",
                           "--login-attempts-per-prefix",
                           "1e9",
                           "--registrations",
                           "1e9"};
constexpr qint64 kAbuseMs = 4000;  // how long a flooder or the login loops go on
constexpr int kLoginPrefixes = 32; // each with two loops of correct logins
constexpr qint64 kLegitLoginMs = kSanitized ? 10'000 : 2'000;
constexpr qint64 kReaderLatencyMs = kSanitized ? 10'000 : 2'000;

// A flooder at the rate the server allows it, beside a reader that stops reading a while.
// A sanitized server takes in far fewer lines a second.
constexpr int kPacedRate = kSanitized ? 200 : 1000;   // lines a second
constexpr int kPacedContent = Room::kMaxContent - 10; // characters a line
// Fewer lines than the server keeps (10,000), so that every missed one can be fetched.
constexpr qint64 kPacedFloodMs = kSanitized ? 11000 : 7000;
// A sanitized server writes slower, and needs longer to fill what the kernel buffers.
constexpr qint64 kReaderPauseMs = kSanitized ? 8000 : 3000;
constexpr qint64 kPageIntervalMs = 1200; // the server answers one history request a second

const QStringList kAccounts{"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"};

// Spins the event loop until done() holds. QTRY_ checks only every 50 ms, which adds up
// over the many short waits of a flood.
template <typename F> bool soon(F done) {
    return QTest::qWaitFor(done, kStepTimeoutMs);
}

QString password_of(const QString& user) {
    return QStringLiteral("pw-") + user;
}

QByteArray bytes_of(const Message& m) {
    return nuvra::connection::write(m);
}

Message login_msg(const QString& user) {
    return {{"type", "login"}, {"username", user}, {"password", password_of(user)}};
}

Message register_msg(const QString& user) {
    return {{"type", "register"}, {"username", user}, {"password", password_of(user)}};
}

Message chat(const QString& content) {
    return {{"type", "message"}, {"content", content}};
}

// Connection after connection of garbage: each one writes whatever `chunk` makes until
// the server closes it, then the next one begins. The first one may log in first.
class GarbageSource : public QObject {
public:
    static constexpr qint64 kHighWater = 256 * 1024;

    GarbageSource(quint16 port, Chunk chunk)
        : _port(port)
        , _chunk(std::move(chunk)) {}

    void start(const QString& login_as) {
        _login_as = login_as;
        next();
    }
    void stop() {
        _stopped = true;
        if (_socket)
            _socket->abort();
    }
    int closed_by_server = 0;
    bool logged_in = false;

private:
    void next() {
        if (_stopped)
            return;
        _socket = std::make_unique<QTcpSocket>();
        _written = 0;
        QTcpSocket* s = _socket.get();
        connect(s, &QTcpSocket::connected, this, [this, s] {
            if (_login_as.isEmpty())
                return pump(s);
            s->write(bytes_of(login_msg(_login_as)));
        });
        connect(s, &QTcpSocket::readyRead, this, [this, s] {
            const QByteArray got = s->readAll();
            // Garbage starts once the login is through, so the server has a user to
            // throw out.
            if (!_login_as.isEmpty() && got.contains("\"success\"")) {
                _login_as.clear();
                logged_in = true;
                pump(s);
            }
        });
        connect(s, &QTcpSocket::bytesWritten, this, [this, s] {
            if (_login_as.isEmpty())
                pump(s);
        });
        connect(s, &QTcpSocket::disconnected, this, [this, s] { ended(s); });
        connect(s, &QTcpSocket::errorOccurred, this, [this, s] {
            if (s->state() != QAbstractSocket::ConnectedState)
                ended(s);
        });
        s->connectToHost(QHostAddress(QHostAddress::LocalHost), _port);
    }
    void pump(QTcpSocket* s) {
        while (s->state() == QAbstractSocket::ConnectedState && s->bytesToWrite() < kHighWater)
            s->write(_chunk(_written++));
    }
    void ended(QTcpSocket* s) {
        if (s != _socket.get() || _stopped)
            return;
        ++closed_by_server;
        // Not from inside the socket's own signal.
        _socket.release()->deleteLater();
        QMetaObject::invokeMethod(
            this, [this] { next(); }, Qt::QueuedConnection);
    }

    quint16 _port;
    Chunk _chunk;
    int _written = 0; // chunks on the current connection
    QString _login_as;
    std::unique_ptr<QTcpSocket> _socket;
    bool _stopped = false;
};

// A client that logs in and then never reads a byte, with the smallest receive buffer the
// system allows, so whatever the server sends it piles up at the server.
class DeafClient {
public:
    bool open_and_log_in(quint16 port, const QString& user) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (_fd < 0)
            return false;
        const int small = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const sockaddr_in to = nuvra::support::loopback_address(port);
        if (::connect(_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
            return false;
        const QByteArray login = bytes_of(login_msg(user));
        return ::send(_fd, login.constData(), size_t(login.size()), MSG_NOSIGNAL) == login.size();
    }
    ~DeafClient() {
        if (_fd >= 0)
            ::close(_fd);
    }

private:
    int _fd = -1;
};

// 127.0.1.2, 127.0.2.2 and on: other places than the 127.0.0.1 of the well-behaved
// clients, each in a /24 of its own, since the server shares its password checks out
// by address prefix.
QHostAddress source_address(int n) {
    return QHostAddress(quint32(0x7f000002 + ((n + 1) << 8)));
}

void raise_fd_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

class TestFaultsServer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void crowd_connecting_at_once();
    void garbage_while_others_chat_data();
    void garbage_while_others_chat();
    void client_that_never_reads_is_dropped();
    void burst_reaches_readers_that_keep_up_data();
    void burst_reaches_readers_that_keep_up();
    void kill_during_registrations_data();
    void kill_during_registrations();
    void flood_before_login_is_bounded_data();
    void flood_before_login_is_bounded();
    void connection_limits_data();
    void connection_limits();
    void hashing_stays_fair_data();
    void hashing_stays_fair();
    void user_lists_for_a_crowd();
    void commands_are_never_broadcast();
    void flooder_beside_a_reader_data();
    void flooder_beside_a_reader();
    void login_loops_beside_a_login();
    void reader_that_pauses_misses_nothing();

private:
    QTemporaryDir _dir;
    QString _db;
    QString _log;
    std::unique_ptr<ServerProcess> _server;
};

void TestFaultsServer::initTestCase() {
    raise_fd_limit();
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < rlim_t(kCrowd + 100))
        QSKIP("too few file descriptors for the crowd and its server");
    QVERIFY(_dir.isValid());
    _db = _dir.filePath("accounts.sqlite");
    _log = _dir.filePath("server.log");

    ServerProcess setup(_db, _log);
    const quint16 port = setup.wait_listening();
    QVERIFY2(port, qPrintable(setup.log_since_start()));
    std::vector<std::unique_ptr<ChatPeer>> peers;
    for (const QString& user : kAccounts) {
        // One after the other: a registration that would wait past the client's 5 s is
        // refused as busy, and a sanitized server hashes slowly.
        peers.push_back(std::make_unique<ChatPeer>());
        QVERIFY(peers.back()->open(port, source_address(int(peers.size()))));
        peers.back()->send(register_msg(user));
        QVERIFY(soon([&] { return !peers.back()->inbox().isEmpty(); }));
        QCOMPARE(peers.back()->inbox().first().value("message").toString(),
                 QStringLiteral("注册成功"));
    }
    QCOMPARE(setup.terminate(), 0);
}

void TestFaultsServer::init() {
    _server = std::make_unique<ServerProcess>(_db, _log, kAnyRate);
    QVERIFY2(_server->wait_listening(), qPrintable(_server->log_since_start()));
}

void TestFaultsServer::cleanup() {
    // Whatever the test did, the server is still there and ends cleanly.
    QVERIFY2(_server->running(), qPrintable(_server->log_since_start().right(2000)));
    QCOMPARE(_server->terminate(), 0);
    _server.reset();
}

void TestFaultsServer::crowd_connecting_at_once() {
    ChatPeer alice;
    QVERIFY(alice.log_in(_server->port(), login_msg("alice")));

    struct Member {
        std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
        QByteArray got;
        bool closed = false;
    };
    std::vector<Member> crowd(kCrowd);
    for (Member& m : crowd) {
        QTcpSocket* s = m.socket.get();
        connect(s, &QTcpSocket::readyRead, this, [&m, s] { m.got += s->readAll(); });
        connect(s, &QTcpSocket::disconnected, this, [&m] { m.closed = true; });
        // A crowd comes from many places; one address may hold only a few connections.
        s->bind(source_address(int(&m - crowd.data()) % kCrowdAddresses), 0);
        s->connectToHost(QHostAddress(QHostAddress::LocalHost), _server->port());
    }
    const auto connected = [&] {
        return std::count_if(crowd.begin(), crowd.end(), [](const Member& m) {
            return m.socket->state() == QAbstractSocket::ConnectedState;
        });
    };
    QVERIFY(soon([&] { return connected() == kCrowd; }));
    const auto closed = [&] {
        return std::count_if(crowd.begin(), crowd.end(), [](const Member& m) { return m.closed; });
    };
    const auto answered = [&] {
        return std::count_if(crowd.begin(), crowd.end(),
                             [](const Member& m) { return !m.got.isEmpty(); });
    };

    // All of them open and talking without logging in; a ping is allowed and unanswered.
    for (Member& m : crowd)
        m.socket->write(bytes_of({{"type", "ping"}}));
    QVERIFY(alice.round_trip("with 500 others connected"));
    QTest::qWait(200); // time for a wrong answer or close to arrive
    QCOMPARE(closed(), 0);
    QCOMPARE(answered(), 0);

    // Anything else before a login is refused, and the connection closed.
    for (Member& m : crowd)
        m.socket->write(bytes_of({{"type", "command"}, {"command", "get_users"}}));
    QVERIFY(alice.round_trip("while 500 are refused"));
    QVERIFY(soon([&] { return closed() == kCrowd; }));
    const QJsonObject refusal{{"type", "error"}, {"message", "请先登录"}};
    int refused = 0;
    for (const Member& m : crowd) {
        QJsonValue v;
        QString error;
        if (nuvra::connection::parse_one(m.got, &v, &error) && v.toObject() == refusal)
            ++refused;
    }
    QCOMPARE(refused, kCrowd);

    QVERIFY(alice.round_trip("after the crowd"));
    QVERIFY(!alice.closed());
    QCOMPARE(alice.count_of("error"), 0);
}

void TestFaultsServer::garbage_while_others_chat_data() {
    QTest::addColumn<QString>("login_as"); // empty: garbage from the first byte
    QTest::addColumn<Chunk>("chunk");

    const Chunk random = [](int) {
        static QRandomGenerator generator(20240601);
        QByteArray b(64 * 1024, Qt::Uninitialized);
        generator.fillRange(reinterpret_cast<quint32*>(b.data()), b.size() / 4);
        return b;
    };
    const auto endless = [](QByteArray head, char body) {
        return Chunk([head, body](int n) {
            QByteArray b(64 * 1024, body);
            return n == 0 ? head + b : b;
        });
    };
    QTest::newRow("random-bytes") << QString() << random;
    QTest::newRow("random-bytes-after-login") << "carol" << random;
    QTest::newRow("broken-json") << "carol" << Chunk([](int) {
        return QByteArray(R"({"type": "message", "content": "x"]] {"type": )");
    });
    QTest::newRow("invalid-utf8") << "carol" << Chunk([](int) {
        return QByteArray("{\"type\": \"message\", \"content\": \"\xff\xfe\xc0\xaf\"}");
    });
    QTest::newRow("endless-string")
        << "carol" << endless(R"({"type": "message", "content": ")", 'a');
    QTest::newRow("endless-number") << QString() << endless("", '7');
    QTest::newRow("endless-nesting") << "carol" << endless("", '[');
    QTest::newRow("deep-nesting") << "carol" << Chunk([](int) {
        return QByteArray(100'000, '[') + QByteArray(100'000, ']');
    });
    QTest::newRow("huge-message") << "carol" << Chunk([](int) {
        return bytes_of(chat(QString(Room::kMaxInput, QLatin1Char('h'))));
    });
}

void TestFaultsServer::garbage_while_others_chat() {
    QFETCH(QString, login_as);
    QFETCH(Chunk, chunk);

    ChatPeer alice, bob;
    QVERIFY(alice.log_in(_server->port(), login_msg("alice")));
    QVERIFY(bob.log_in(_server->port(), login_msg("bob")));

    GarbageSource garbage(_server->port(), chunk);
    garbage.start(login_as);
    QStringList said_alice, said_bob;
    for (int round = 0; round < kChatRounds || garbage.closed_by_server < kGarbageConnections;
         ++round) {
        QVERIFY2(round < 50 * kChatRounds, "the garbage connections are not being closed");
        for (int i = 0; i < 10; ++i) {
            said_alice << QStringLiteral("a %1.%2 你好").arg(round).arg(i);
            said_bob << QStringLiteral("b %1.%2 👋").arg(round).arg(i);
            alice.send(chat(said_alice.last()));
            bob.send(chat(said_bob.last()));
        }
        for (ChatPeer* p : {&alice, &bob}) {
            QVERIFY(soon([&] {
                return p->find("message", said_alice.last()) >= 0 &&
                       p->find("message", said_bob.last()) >= 0;
            }));
        }
    }
    garbage.stop();

    for (ChatPeer* p : {&alice, &bob}) {
        QCOMPARE(p->said_by("alice"), said_alice);
        QCOMPARE(p->said_by("bob"), said_bob);
        QCOMPARE(p->said_by("carol"), QStringList());
        QCOMPARE(p->count_of("error"), 0);
        QVERIFY(!p->closed());
    }
    if (!login_as.isEmpty()) {
        QVERIFY(garbage.logged_in);
        QVERIFY(alice.wait_for("notification", "carol 离开了聊天室"));
    }
    QVERIFY(alice.round_trip("still here"));
}

void TestFaultsServer::client_that_never_reads_is_dropped() {
    ChatPeer alice, bob;
    alice.keep_summaries();
    bob.keep_summaries();
    QVERIFY(alice.log_in(_server->port(), login_msg("alice")));
    QVERIFY(bob.log_in(_server->port(), login_msg("bob")));
    DeafClient carol;
    QVERIFY(carol.open_and_log_in(_server->port(), "carol"));
    QVERIFY(alice.wait_for("notification", "carol 加入了聊天室"));

    const qint64 baseline = _server->resident_kib();
    QVERIFY(baseline > 0);
    qint64 peak = baseline;
    const QString filler(kFloodContent - 16, QLatin1Char('x'));
    QStringList said_alice, said_bob;
    // Until the server gives up on carol, and as much again after that.
    int dropped_at = -1;
    for (int i = 0; dropped_at < 0 ? i < kFloodMessages : i < 2 * dropped_at; ++i) {
        ChatPeer& from = i % 2 ? bob : alice;
        const QString content = QStringLiteral("%1 ").arg(i, 6) + filler;
        (i % 2 ? said_bob : said_alice) << ChatPeer::summary(content);
        from.send(chat(content));
        if (i % kFloodWindow == kFloodWindow - 1) {
            for (ChatPeer* p : {&alice, &bob})
                QVERIFY(soon([&] { return p->count_of("message") == i + 1; }));
            peak = std::max(peak, _server->resident_kib());
            if (dropped_at < 0 && alice.find("notification", "carol 离开了聊天室") >= 0)
                dropped_at = i + 1;
        }
    }
    qInfo("carol dropped after %d messages of %d characters", dropped_at, kFloodContent);
    QVERIFY(alice.wait_for("notification", "carol 离开了聊天室"));
    QVERIFY(bob.wait_for("notification", "carol 离开了聊天室"));
    QVERIFY2(_server->log_since_start().contains(
                 QStringLiteral("not reading: over %1 bytes of output pending (user \"carol\")")
                     .arg(Room::kMaxBacklog)),
             qPrintable(_server->log_since_start().right(2000)));

    // The readers lost nothing and kept their connections.
    for (ChatPeer* p : {&alice, &bob}) {
        QCOMPARE(p->said_by("alice"), said_alice);
        QCOMPARE(p->said_by("bob"), said_bob);
        QCOMPARE(p->count_of("error"), 0);
        QVERIFY(!p->closed());
    }
    qInfo("server resident memory: %lld KiB before the flood, %lld KiB at most during it", baseline,
          peak);
    if (kSanitized)
        return;
    QVERIFY2(peak - baseline < Room::kMaxBacklog / 1024 + kMemoryMarginKib,
             qPrintable(QStringLiteral("grew by %1 KiB").arg(peak - baseline)));
}

void TestFaultsServer::burst_reaches_readers_that_keep_up_data() {
    QTest::addColumn<int>("senders");
    QTest::addColumn<int>("messages"); // from each sender, of kFloodContent characters
    QTest::newRow("one sender, 6 MB") << 1 << 1500;
    QTest::newRow("eight senders, 560 KB each") << 8 << 140;
}

// The server stalls for a moment (a busy host, a page-in) while clients keep writing;
// afterwards it finds megabytes waiting at once. Every client reads all the time, so
// nobody may be cut off.
void TestFaultsServer::burst_reaches_readers_that_keep_up() {
    QFETCH(int, senders);
    QFETCH(int, messages);
    std::vector<std::unique_ptr<ChatPeer>> peers;
    for (const QString& user : kAccounts) {
        peers.push_back(std::make_unique<ChatPeer>());
        peers.back()->keep_summaries();
        QVERIFY(peers.back()->log_in(_server->port(), login_msg(user)));
    }
    const QString filler(kFloodContent - 16, QLatin1Char('y'));
    std::vector<QStringList> said(senders);

    ::kill(_server->pid(), SIGSTOP);
    for (int i = 0; i < messages; ++i) {
        for (int k = 0; k < senders; ++k) {
            const QString content = QStringLiteral("%1 ").arg(i, 6) + filler;
            said[k] << ChatPeer::summary(content);
            peers[k]->send(chat(content));
        }
    }
    QTest::qWait(kStallMs);
    ::kill(_server->pid(), SIGCONT);

    const int total = senders * messages;
    // Everyone has every message, or someone was cut off (and the rest never will).
    const auto done = [&] {
        return std::all_of(peers.begin(), peers.end(),
                           [&](const auto& p) { return p->count_of("message") == total; }) ||
               std::any_of(peers.begin(), peers.end(), [](const auto& p) { return p->closed(); });
    };
    QVERIFY(soon(done));
    const bool nobody_closed =
        std::none_of(peers.begin(), peers.end(), [](const auto& p) { return p->closed(); });
    // Who was cut off, and why, goes to the output even where a failure is expected.
    for (const QString& line : _server->log_since_start().split(u'\n')) {
        if (line.contains(QStringLiteral(" closed: ")))
            qInfo("%s", qPrintable(line));
    }
    // A read that brings more than 1 MiB of whole messages at once is no fault of the
    // sender, and readers that keep up are not dropped for what one turn of the event
    // loop has yet to hand to the kernel.
    QVERIFY(nobody_closed);
    for (const auto& p : peers) {
        for (int k = 0; k < senders; ++k)
            QCOMPARE(p->said_by(kAccounts[k]), said[k]);
    }
}

void TestFaultsServer::kill_during_registrations_data() {
    QTest::addColumn<int>("acks_before_kill");
    QTest::newRow("after the first") << 1;
    QTest::newRow("after a few") << 3;
    QTest::newRow("after most") << kRegistrations - 4;
}

void TestFaultsServer::kill_during_registrations() {
    QFETCH(int, acks_before_kill);
    // A database of its own, so every account in it comes from this burst.
    const QTemporaryDir dir;
    const QString db = dir.filePath("burst.sqlite");
    const QString log = dir.filePath("burst.log");
    const QString prefix = QStringLiteral("u%1_").arg(acks_before_kill);

    std::set<QString> acknowledged;
    {
        ServerProcess burst(db, log);
        QVERIFY(burst.wait_listening());
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        int ended = 0;
        for (int i = 0; i < kRegistrations; ++i) {
            const QString user = prefix + QString::number(i);
            auto s = std::make_unique<QTcpSocket>();
            QTcpSocket* raw = s.get();
            auto got = std::make_shared<QByteArray>();
            connect(raw, &QTcpSocket::readyRead, this, [&, raw, got, user] {
                *got += raw->readAll();
                QJsonValue v;
                QString error;
                if (nuvra::connection::parse_one(*got, &v, &error) &&
                    v.toObject().value("status").toString() == QStringLiteral("ok")) {
                    acknowledged.insert(user);
                    if (int(acknowledged.size()) == acks_before_kill)
                        ::kill(burst.pid(), SIGKILL);
                }
            });
            connect(raw, &QTcpSocket::stateChanged, this, [&ended](auto state) {
                if (state == QAbstractSocket::UnconnectedState)
                    ++ended;
            });
            connect(raw, &QTcpSocket::connected, this,
                    [raw, user] { raw->write(bytes_of(register_msg(user))); });
            raw->bind(source_address(i), 0);
            raw->connectToHost(QHostAddress(QHostAddress::LocalHost), burst.port());
            sockets.push_back(std::move(s));
        }
        QVERIFY(soon([&] { return ended == kRegistrations; }));
        QVERIFY(soon([&] { return !burst.running(); }));
    }
    QVERIFY(int(acknowledged.size()) >= acks_before_kill);
    qInfo("%zu of %d registrations acknowledged before the kill", acknowledged.size(),
          kRegistrations);

    // The file is sound and holds every acknowledged account.
    QCOMPARE(sql_column(db, "PRAGMA integrity_check"), QStringList{"ok"});
    const auto names = sql_column(db, "SELECT name FROM accounts");
    QVERIFY(names);
    const std::set<QString> stored(names->begin(), names->end());
    for (const QString& user : acknowledged)
        QVERIFY2(stored.count(user), qPrintable(user));

    // The program starts again on it, and every acknowledged account can log in.
    ServerProcess again(db, log);
    QVERIFY2(again.wait_listening(), qPrintable(again.log_since_start()));
    std::vector<std::unique_ptr<ChatPeer>> logins;
    for (const QString& user : acknowledged) {
        logins.push_back(std::make_unique<ChatPeer>());
        QVERIFY(logins.back()->open(again.port(), source_address(int(logins.size()))));
        logins.back()->send(login_msg(user));
    }
    auto it = acknowledged.begin();
    for (auto& p : logins) {
        QVERIFY(soon([&] { return !p->inbox().isEmpty(); }));
        QVERIFY2(p->inbox().first().value("status").toString() == QStringLiteral("success"),
                 qPrintable(*it));
        ++it;
    }
    // And it takes new accounts.
    ChatPeer fresh;
    QVERIFY(fresh.open(again.port()));
    fresh.send(register_msg(prefix + "after"));
    QVERIFY(soon([&] { return !fresh.inbox().isEmpty(); }));
    QCOMPARE(fresh.inbox().first().value("status").toString(), QStringLiteral("ok"));
    QCOMPARE(again.terminate(), 0);
}

void TestFaultsServer::flood_before_login_is_bounded_data() {
    QTest::addColumn<QByteArray>("filler");
    QTest::newRow("spaces") << QByteArray(64 * 1024, ' ');
    QTest::newRow("pings") << bytes_of({{"type", "ping"}}).repeated(4096);
}

// Connections that never log in and write valid filler as fast as the server takes it:
// what the server has not read stays in the kernel, so its memory stays put, and a login
// meanwhile is answered as usual.
void TestFaultsServer::flood_before_login_is_bounded() {
    QFETCH(QByteArray, filler);
    const qint64 flood_ms = qEnvironmentVariableIntValue("NUVRA_FLOOD_SECONDS") > 0
                                ? qEnvironmentVariableIntValue("NUVRA_FLOOD_SECONDS") * 1000LL
                                : kFloodMs;
    const qint64 baseline = _server->resident_kib();
    qint64 sent = 0;
    std::vector<std::unique_ptr<QTcpSocket>> flooders;
    // The context of every handler below, gone before the sockets and the locals they use,
    // so an early return (a failed check) leaves nothing queued that would reach them.
    QObject scope;
    // Each one writes while less than a chunk waits in its own buffer; a closed one (the
    // login deadline) is replaced.
    std::function<void(int)> open_flooder = [&](int k) {
        auto s = std::make_unique<QTcpSocket>();
        QTcpSocket* raw = s.get();
        const auto pump = [&, raw] {
            while (raw->state() == QAbstractSocket::ConnectedState &&
                   raw->bytesToWrite() < filler.size()) {
                raw->write(filler);
                sent += filler.size();
            }
        };
        connect(raw, &QTcpSocket::connected, &scope, pump);
        connect(raw, &QTcpSocket::bytesWritten, &scope, pump);
        connect(raw, &QTcpSocket::disconnected, &scope, [&, k] {
            QMetaObject::invokeMethod(
                &scope, [&, k] { open_flooder(k); }, Qt::QueuedConnection);
        });
        raw->bind(source_address(0), 0);
        raw->connectToHost(QHostAddress(QHostAddress::LocalHost), _server->port());
        if (flooders.size() <= size_t(k))
            flooders.resize(k + 1);
        if (flooders[k])
            flooders[k].release()->deleteLater();
        flooders[k] = std::move(s);
    };
    for (int k = 0; k < kFlooders; ++k)
        open_flooder(k);

    QElapsedTimer t;
    t.start();
    qint64 peak = baseline, slowest_login = 0;
    int logins = 0;
    while (t.elapsed() < flood_ms) {
        QTest::qWait(500);
        peak = std::max(peak, _server->resident_kib());
        ChatPeer alice;
        QElapsedTimer answer;
        answer.start();
        QVERIFY(alice.log_in(_server->port(), login_msg("alice")));
        slowest_login = std::max(slowest_login, answer.elapsed());
        ++logins;
    }
    for (auto& f : flooders) {
        f->disconnect();
        f->abort();
    }
    qInfo("flood of %s: %.1f MB written by %d connections in %.1f s; server resident memory "
          "%lld KiB before, %lld KiB at most (+%lld KiB); %d logins meanwhile, the slowest "
          "answered in %lld ms",
          QTest::currentDataTag(), sent / 1e6, kFlooders, t.elapsed() / 1000.0, baseline, peak,
          peak - baseline, logins, slowest_login);
    if (kSanitized)
        return;
    QVERIFY2(peak - baseline <= 64 * 1024,
             qPrintable(QStringLiteral("grew by %1 KiB").arg(peak - baseline)));
}

void TestFaultsServer::connection_limits_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>(
        "shrink_after_start");             // lower the descriptor limit of the running server
    QTest::addColumn<int>("held");         // connections from 127.0.1.2 the server keeps
    QTest::addColumn<bool>("login_waits"); // the login from 127.0.0.1 needs a release first
    // clang-format off
    QTest::newRow("per-address")      << QStringList{}                          << false << 32  << false;
    QTest::newRow("descriptor-limit") << QStringList{"--max-per-address", "5000"} << false << -1 << true;
    QTest::newRow("out-of-descriptors") << QStringList{"--max-per-address", "5000"} << true << -1 << true;
    // clang-format on
}

// 1,100 connections held open from 127.0.1.2 against a limit of 1,024 descriptors: the
// server keeps what its limits allow, turns the rest away or lets them wait, uses no CPU
// while doing so, and takes a login from 127.0.0.1.
void TestFaultsServer::connection_limits() {
    QFETCH(QStringList, options);
    QFETCH(bool, shrink_after_start);
    QFETCH(int, held);
    QFETCH(bool, login_waits);
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's runtime needs descriptors of its own: a server built with it ends,
    // without a report, once accept() has taken them all. The other builds run this row.
    if (shrink_after_start)
        QSKIP("a server built with AddressSanitizer does not survive running out of descriptors");
#endif
    // The crowd never logs in: on a slow machine settling it can outlast the 30 s login
    // deadline, whose closings would free descriptors and change the counts.
    _server =
        std::make_unique<ServerProcess>(_db, _log, options + QStringList{"--login-deadline", "600"},
                                        shrink_after_start ? 0 : kServerFdLimit);
    QVERIFY(_server->wait_listening());
    if (shrink_after_start) {
        // The connection limit was set from a higher descriptor limit, so accept() is what
        // runs out.
        rlimit limit{kServerFdLimit, kServerFdLimit};
        QCOMPARE(::prlimit(_server->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    }

    struct Member {
        std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
        bool turned_away = false;
    };
    std::vector<Member> crowd(kHeldConnections);
    for (Member& m : crowd) {
        QTcpSocket* s = m.socket.get();
        connect(s, &QTcpSocket::readyRead, this,
                [&m, s] { m.turned_away = m.turned_away || s->readAll().contains("\"error\""); });
        s->bind(source_address(0), 0);
        s->connectToHost(QHostAddress(QHostAddress::LocalHost), _server->port());
    }
    const auto settled = [&] {
        return std::count_if(crowd.begin(), crowd.end(), [](const Member& m) {
            return m.turned_away || m.socket->state() == QAbstractSocket::ConnectedState;
        });
    };
    // Until nothing changes for three seconds: the kernel's queue holds what is not
    // accepted, and a server starved of processor time may pause for a second or more.
    qint64 last = -1;
    for (int i = 0, still = 0; i < 90 && still < 3; ++i) {
        const qint64 now = settled();
        still = now == last ? still + 1 : 0;
        last = now;
        QTest::qWait(1000);
    }
    const qint64 turned_away =
        std::count_if(crowd.begin(), crowd.end(), [](const Member& m) { return m.turned_away; });
    const qint64 open = std::count_if(crowd.begin(), crowd.end(), [](const Member& m) {
        return !m.turned_away && m.socket->state() == QAbstractSocket::ConnectedState;
    });

    const qint64 ticks = _server->cpu_ticks();
    QTest::qWait(kCpuWindowMs);
    const double cpu = 100.0 * double(_server->cpu_ticks() - ticks) / double(sysconf(_SC_CLK_TCK)) /
                       (kCpuWindowMs / 1000.0);

    auto alice = std::make_unique<ChatPeer>();
    QElapsedTimer answer;
    answer.start();
    QVERIFY(alice->open(_server->port()));
    alice->send(login_msg("alice"));
    QString first_answer;
    if (login_waits) {
        // Everything is taken: no answer, or a clear refusal at once, until 127.0.1.2
        // lets go.
        QTest::qWait(500);
        first_answer = alice->inbox().isEmpty()
                           ? QStringLiteral("(none yet)")
                           : alice->inbox().first().value("message").toString();
        QVERIFY2(alice->inbox().isEmpty() ||
                     first_answer == QStringLiteral("服务器连接已满，请稍后再试"),
                 qPrintable(first_answer));
        for (size_t i = 0; i < crowd.size(); i += 2)
            crowd[i].socket->abort();
        answer.restart();
        if (!alice->inbox().isEmpty()) {
            alice = std::make_unique<ChatPeer>();
            QVERIFY(alice->open(_server->port()));
            alice->send(login_msg("alice"));
        }
    }
    QVERIFY(soon([&] { return !alice->inbox().isEmpty(); }));
    const qint64 login_ms = answer.elapsed();
    QCOMPARE(alice->inbox().first().value("status").toString(), QStringLiteral("success"));
    qInfo("%s: %lld open (accepted, or waiting in the kernel's queue), %lld turned away, %lld "
          "not yet connected; server CPU %.1f %% "
          "over %d s; login from 127.0.0.1 answered in %lld ms%s",
          QTest::currentDataTag(), open, turned_away, qint64(crowd.size()) - open - turned_away,
          cpu, kCpuWindowMs / 1000, login_ms,
          login_waits
              ? qPrintable(
                    QStringLiteral(" after half the others closed (before: %1)").arg(first_answer))
              : "");
    if (held >= 0)
        QCOMPARE(open, qint64(held));
    QVERIFY2(cpu < 50, "accepting spins");
    if (shrink_after_start)
        QVERIFY(_server->log_since_start().contains("cannot accept:"));
    for (Member& m : crowd)
        m.socket->abort();
}

void TestFaultsServer::hashing_stays_fair_data() {
    QTest::addColumn<bool>("wrong_passwords"); // else correct ones, each connection leaving at once
    QTest::newRow("200 wrong passwords") << true;
    QTest::newRow("200 logins that leave") << false;
}

// A burst of password checks from 127.0.1.2 does not keep a login from 127.0.0.1 waiting.
void TestFaultsServer::hashing_stays_fair() {
    QFETCH(bool, wrong_passwords);
    QElapsedTimer alone;
    alone.start();
    {
        ChatPeer bob;
        QVERIFY(bob.log_in(_server->port(), login_msg("bob")));
    }
    const qint64 alone_ms = alone.elapsed();

    std::vector<std::unique_ptr<QTcpSocket>> burst;
    QMap<QString, int> answers;
    const QByteArray wrong =
        bytes_of({{"type", "login"}, {"username", "alice"}, {"password", "guess"}});
    for (int c = 0; c < kBurstConnections; ++c) {
        auto s = std::make_unique<QTcpSocket>();
        QTcpSocket* raw = s.get();
        connect(raw, &QTcpSocket::connected, this, [&, raw] {
            if (wrong_passwords) {
                raw->write(wrong.repeated(kBurstLogins / kBurstConnections));
            } else {
                raw->write(bytes_of(login_msg("carol")));
                raw->flush();
                raw->abort();
            }
        });
        connect(raw, &QTcpSocket::readyRead, this, [&, raw] {
            for (const QByteArray& line : raw->readAll().split('\n')) {
                QJsonValue v;
                QString error;
                if (nuvra::connection::parse_one(line, &v, &error))
                    ++answers[v.toObject().value("message").toString()];
            }
        });
        raw->bind(wrong_passwords ? source_address(0) : source_address(c % 8), 0);
        raw->connectToHost(QHostAddress(QHostAddress::LocalHost), _server->port());
        burst.push_back(std::move(s));
    }
    QVERIFY(soon([&] {
        return std::all_of(burst.begin(), burst.end(), [](const auto& s) {
            return s->state() == QAbstractSocket::ConnectedState ||
                   s->state() == QAbstractSocket::UnconnectedState;
        });
    }));
    QElapsedTimer answer;
    answer.start();
    ChatPeer bob;
    QVERIFY(bob.log_in(_server->port(), login_msg("bob")));
    const qint64 login_ms = answer.elapsed();

    if (wrong_passwords) {
        // Every guess gets its answer: refused as wrong (a second each), as locked out, or
        // as busy at once.
        const auto total = [&] {
            int n = 0;
            for (int k : answers)
                n += k;
            return n;
        };
        QVERIFY(QTest::qWaitFor([&] { return total() == kBurstLogins; }, 120'000));
        QVERIFY(answers.value("用户名或密码错误") <= 5 + AccountStore::kMaxWaitingPerSource + 2);
    } else {
        QTest::qWait(1000);
    }
    const QString log = _server->log_since_start();
    QStringList seen;
    for (auto it = answers.begin(); it != answers.end(); ++it)
        seen << QStringLiteral("%1 × %2").arg(it.value()).arg(it.key());
    qInfo("%s from 127.0.1.2, 127.0.2.2 and on: a correct login from 127.0.0.1 answered in %lld ms "
          "(%lld ms without the burst); answers to the burst: %s; password checks dropped "
          "unrun because their connection had gone: %lld",
          QTest::currentDataTag(), login_ms, alone_ms, qPrintable(seen.join(", ")),
          qint64(log.count(QStringLiteral("password check dropped"))));
    QVERIFY2(login_ms < 10'000, "the burst kept the login waiting");
}

// A thousand users logging in as fast as the server takes them (retrying when it is busy):
// the user lists after the joins are merged, so what the clients receive in all stays a
// small part of the square, and every client ends with the true list.
void TestFaultsServer::user_lists_for_a_crowd() {
    const QTemporaryDir dir(QStringLiteral("/dev/shm/nuvra-faults-XXXXXX"));
    QVERIFY(dir.isValid());
    const QString db = dir.filePath("crowd.sqlite");
    QStringList names;
    {
        // The cheapest hashes: this is about lists, not passwords.
        AccountStore store(AccountStore::HashCost::minimal(), AccountStore::Mode::Inline);
        QVERIFY(!store.open(db));
        for (int i = 0; i < kListCrowd; ++i) {
            names << QStringLiteral("user_%1").arg(i, 4, 10, QLatin1Char('0'));
            store.create(names.last(), "password", nullptr, [](const AccountStore::Result&) {});
        }
    }
    ServerProcess crowd_server(db, dir.filePath("server.log"));
    const quint16 port = crowd_server.wait_listening();
    QVERIFY(port);

    struct Member {
        std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
        QByteArray pending;
        QByteArray last_list;
        bool in = false;
        int busy = 0;
    };
    std::vector<Member> crowd(kListCrowd);
    qint64 received = 0;
    for (int i = 0; i < kListCrowd; ++i) {
        Member& m = crowd[i];
        QTcpSocket* s = m.socket.get();
        const QByteArray login =
            bytes_of({{"type", "login"}, {"username", names[i]}, {"password", "password"}});
        connect(s, &QTcpSocket::connected, this, [s, login] { s->write(login); });
        connect(s, &QTcpSocket::readyRead, this, [&, s, login] {
            const QByteArray got = s->readAll();
            received += got.size();
            m.pending += got;
            qsizetype start = 0;
            for (qsizetype nl; (nl = m.pending.indexOf('\n', start)) >= 0; start = nl + 1) {
                const QByteArrayView line(m.pending.constData() + start, nl - start);
                if (line.startsWith(R"({"type": "user_list")"))
                    m.last_list = line.toByteArray();
                else if (line.contains(R"("status": "success")"))
                    m.in = true;
                else if (line.startsWith(R"({"type": "login_response")")) {
                    ++m.busy;
                    QTimer::singleShot(100, s, [s, login] { s->write(login); });
                }
            }
            m.pending.remove(0, start);
        });
        s->bind(source_address(i % kListAddresses), 0);
        s->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    }
    QElapsedTimer t;
    t.start();
    const auto all_in = [&] {
        return std::all_of(crowd.begin(), crowd.end(), [](const Member& m) { return m.in; });
    };
    QVERIFY(QTest::qWaitFor(all_in, 120'000));
    const double login_s = t.elapsed() / 1000.0;
    // The true list: everyone, once each. All clients end with the same one.
    const auto true_list = [&](const Member& m) {
        QJsonValue v;
        QString error;
        if (!nuvra::connection::parse_one(m.last_list, &v, &error))
            return false;
        QStringList got = v.toObject().value("users").toVariant().toStringList();
        got.sort();
        return got == names;
    };
    QVERIFY(QTest::qWaitFor(
        [&] {
            return std::all_of(crowd.begin(), crowd.end(), [&](const Member& m) {
                return m.last_list == crowd.front().last_list && true_list(m);
            });
        },
        60'000));
    int busy = 0;
    for (const Member& m : crowd)
        busy += m.busy;
    // Every join sending the whole list to everyone: the sum over k of k lists of k names.
    double square = 0;
    const double per_name = double(names.first().size() + 4);
    for (int k = 1; k <= kListCrowd; ++k)
        square += double(k) * (k * per_name + 40);
    qInfo("%d users logged in within %.1f s (%d refusals as busy, retried); %.1f MB received "
          "in all, against %.1f MB if every join sent the whole list to everyone (%.1f %%)",
          kListCrowd, login_s, busy, received / 1e6, square / 1e6, 100.0 * received / square);
    QVERIFY2(received <= 0.05 * square, "user lists grow with the square of the room");
    for (Member& m : crowd)
        m.socket->abort();
    QCOMPARE(crowd_server.terminate(), 0);
}

// Near misses of a private message reach the one they were meant for or nobody; what
// the room sees is only what was meant for it.
void TestFaultsServer::commands_are_never_broadcast() {
    ChatPeer alice, bob, carol;
    QVERIFY(alice.log_in(_server->port(), login_msg("alice")));
    QVERIFY(bob.log_in(_server->port(), login_msg("bob")));
    QVERIFY(carol.log_in(_server->port(), login_msg("carol")));
    const QStringList near_misses{"/MSG bob s1", "/msg\tbob s2",    "/msg\nbob s3", "/msg  BOB s4",
                                  "/msgbob s5",  "/whisper bob s6", "/msg bob",     "/m bob s8"};
    for (const QString& content : near_misses)
        alice.send(chat(content));
    alice.send(chat("//s9"));
    QVERIFY(carol.wait_for("message", "/s9"));
    QCOMPARE(carol.said_by("alice"), QStringList{"/s9"});
    QCOMPARE(carol.count_of("private"), 0);
    QVERIFY(bob.wait_for("message", "/s9"));
    QVERIFY(alice.wait_for("message", "/s9"));
    QStringList privates;
    for (const QJsonObject& m : bob.inbox()) {
        if (m.value("type").toString() == "private")
            privates << m.value("content").toString();
    }
    QCOMPARE(privates, (QStringList{"s1", "s2", "s3", "s4"}));
    QCOMPARE(alice.count_of("notification") - 2, qsizetype(4)); // two joins, four usages
}

void TestFaultsServer::flooder_beside_a_reader_data() {
    QTest::addColumn<QString>("kind"); // "line" or "command"
    QTest::newRow("long-lines") << "line";
    QTest::newRow("get-users") << "command";
}

// One user sends as fast as the server reads, at the default limits: it gets through at
// the limit and is told so, and a user beside it who reads as any client does stays
// connected and sees its own lines come back soon.
void TestFaultsServer::flooder_beside_a_reader() {
    QFETCH(QString, kind);
    ServerProcess limited(_db, _log);
    QVERIFY(limited.wait_listening());
    const QByteArray flood = kind == "line"
                                 ? bytes_of(chat(QString(kFloodContent, u'f')))
                                 : bytes_of({{"type", "command"}, {"command", "get_users"}});
    QTcpSocket flooder;
    int too_fast = 0;
    QByteArray flooder_got;
    bool flooding = false;
    const auto pump = [&] {
        while (flooding && flooder.state() == QAbstractSocket::ConnectedState &&
               flooder.bytesToWrite() < 256 * 1024)
            flooder.write(flood);
    };
    connect(&flooder, &QTcpSocket::bytesWritten, this, pump);
    connect(&flooder, &QTcpSocket::readyRead, this, [&] {
        flooder_got += flooder.readAll();
        if (!flooding && flooder_got.contains("\"success\"")) {
            flooding = true;
            pump();
        }
        too_fast += int(flooder_got.count("发送太快，请稍后再试"));
        flooder_got = flooder_got.right(64);
    });
    ChatPeer bob;
    QVERIFY(bob.log_in(limited.port(), login_msg("bob")));
    flooder.connectToHost(QHostAddress(QHostAddress::LocalHost), limited.port());
    QVERIFY(flooder.waitForConnected(5000));
    flooder.write(bytes_of(login_msg("alice")));

    QVERIFY(soon([&] { return flooding; }));
    QElapsedTimer t;
    t.start();
    qint64 worst = 0;
    int probes = 0, flood_lines = 0;
    while (t.elapsed() < kAbuseMs && !bob.closed()) {
        const QString probe = QStringLiteral("probe %1").arg(probes++);
        QElapsedTimer sent;
        sent.start();
        bob.send(chat(probe));
        if (!soon([&] { return bob.find("message", probe) >= 0 || bob.closed(); }))
            break;
        worst = std::max(worst, sent.elapsed());
        QTest::qWait(200);
        for (const QJsonObject& m : bob.collect(0))
            flood_lines += m.value("sender").toString() == QStringLiteral("alice");
    }
    flooding = false;
    const qint64 ms = t.elapsed();
    qInfo("%s flood for %lld ms: %d lines of alice reached bob, %d refusals told, bob's "
          "slowest echo %lld ms",
          qPrintable(kind), ms, flood_lines, too_fast, worst);
    QVERIFY2(!bob.closed(), qPrintable(limited.log_since_start().right(2000)));
    QVERIFY2(worst < kReaderLatencyMs, qPrintable(QString::number(worst)));
    QVERIFY(too_fast >= 1);
    // The burst, then the rate, and no more.
    QVERIFY2(flood_lines <= 20 + 5 * (ms / 1000 + 2), qPrintable(QString::number(flood_lines)));
    flooder.abort();
    QVERIFY(limited.running());
    QCOMPARE(limited.terminate(), 0);
}

// Correct logins for one account in a loop, two loops from each of many /24 prefixes,
// beside a login for another account from elsewhere: the loops get the account's few
// password checks a minute and no more, and that other login is answered. Without the
// limits it waited behind every loop's check, for 10 s and more. The account's cap for
// the whole room is set to those few, and each prefix may have two checks (bob logs in
// twice from his).
void TestFaultsServer::login_loops_beside_a_login() {
    ServerProcess limited(_db, _log,
                          {QStringLiteral("--login-attempts"), QStringLiteral("10/10"),
                           QStringLiteral("--login-attempts-per-prefix"), QStringLiteral("1/2")});
    QVERIFY(limited.wait_listening());
    QElapsedTimer all;
    all.start();
    QElapsedTimer alone;
    alone.start();
    {
        ChatPeer bob;
        QVERIFY(bob.log_in(limited.port(), login_msg("bob")));
    }
    const qint64 alone_ms = alone.elapsed();
    std::vector<std::unique_ptr<QTcpSocket>> loops;
    int answers = 0;
    bool looping = true;
    const auto again = [&](QTcpSocket* s, int prefix) {
        s->abort();
        if (!looping)
            return;
        s->bind(source_address(prefix), 0);
        s->connectToHost(QHostAddress(QHostAddress::LocalHost), limited.port());
    };
    for (int i = 0; i < 2 * kLoginPrefixes; ++i) {
        loops.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket* s = loops.back().get();
        const int prefix = i % kLoginPrefixes;
        const auto later = [&, s, prefix] {
            QMetaObject::invokeMethod(
                this, [&, s, prefix] { again(s, prefix); }, Qt::QueuedConnection);
        };
        connect(s, &QTcpSocket::connected, this, [s] { s->write(bytes_of(login_msg("carol"))); });
        // Every login is answered, and the answer is its end.
        connect(s, &QTcpSocket::readyRead, this, [&answers, s, later] {
            s->readAll();
            ++answers;
            later();
        });
        again(s, prefix);
    }
    // Long enough for the loops to have spent the account's attempts.
    QTest::qWait(int(kAbuseMs / 2));
    QElapsedTimer t;
    t.start();
    ChatPeer bob;
    const bool in = bob.log_in(limited.port(), login_msg("bob"));
    const qint64 ms = t.elapsed();
    QTest::qWait(int(kAbuseMs / 2));
    looping = false;
    for (auto& s : loops)
        s->abort();
    qInfo("%d answers to %d loops from %d prefixes; bob logged in after %lld ms (alone %lld ms)",
          answers, 2 * kLoginPrefixes, kLoginPrefixes, ms, alone_ms);
    QVERIFY(in);
    // A busy machine makes even a login alone slow; the bound is the one of the hashing
    // test above, the figure goes to the output.
    QVERIFY2(ms < std::max(kLegitLoginMs, qint64(10'000)), qPrintable(QString::number(ms)));
    const QString log = limited.log_since_start();
    const qsizetype checks = log.count(QStringLiteral("logged in as \"carol\""));
    // The room's burst of 10, one more each 6 s; a prefix a success made the account's own
    // has its second check from its own budget.
    QVERIFY2(checks <= 2 * (10 + all.elapsed() / 6000 + 1), qPrintable(QString::number(checks)));
    QCOMPARE(limited.terminate(), 0);
}

namespace {

// A client that takes what the server says a slice at a time, can stop taking it for a
// while, and fetches by id what the server says it skipped, a page at a time from the top
// of each gap down, as the chat client does.
class PausingReader : public QObject {
public:
    PausingReader() {
        // What Qt reads ahead is small, so a pause backs up at the server, not here.
        _socket.setReadBufferSize(64 * 1024);
        connect(&_socket, &QTcpSocket::readyRead, this, [this] { take(); });
        connect(&_socket, &QTcpSocket::disconnected, this, [this] { closed = true; });
        _pacer.setSingleShot(true);
        connect(&_pacer, &QTimer::timeout, this, [this] { ask(); });
    }
    bool log_in(quint16 port, const Message& login) {
        // A receive buffer of a fixed small size: the kernel's own would grow to megabytes
        // and take the whole pause in.
        _socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
        _socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
        _socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        if (!_socket.waitForConnected(5000))
            return false;
        _socket.write(bytes_of(login));
        // One history request says this client fetches by id.
        _socket.write(bytes_of(nuvra::connection::protocol::history_request(std::nullopt, 1)));
        _asked.start();
        return soon([this] { return ends >= 1 || closed; }) && !closed;
    }
    void pause(bool paused) {
        _paused = paused;
        if (!paused)
            take();
    }
    bool fetching() const { return !_gaps.empty() || _page; }

    bool closed = false;
    int ends = 0;
    int missed = 0;
    qint64 missed_lines = 0;
    QList<qint64> live;    // ids of live lines, in order
    std::set<qint64> seen; // every id, live or fetched
    qint64 duplicates_live = 0;

private:
    void take() {
        if (_paused)
            return;
        for (const QJsonValue& v : _decoder.feed(_socket.readAll())) {
            const auto incoming = nuvra::connection::protocol::parse(v.toObject());
            if (const auto* line = std::get_if<nuvra::connection::protocol::ChatLine>(&incoming)) {
                if (!line->id)
                    continue;
                if (line->history) {
                    _lowest = std::min(_lowest.value_or(*line->id), *line->id);
                } else {
                    duplicates_live += seen.count(*line->id);
                    live << *line->id;
                }
                seen.insert(*line->id);
            } else if (const auto* m =
                           std::get_if<nuvra::connection::protocol::Missed>(&incoming)) {
                ++missed;
                missed_lines += m->count;
                _gaps.push_back({m->after, m->last + 1});
                ask();
            } else if (const auto* end =
                           std::get_if<nuvra::connection::protocol::HistoryEnd>(&incoming)) {
                ++ends;
                if (_page) {
                    _page = false;
                    if (end->omitted > 0 && _lowest && *_lowest > _gaps.front().first)
                        _gaps.front().second = *_lowest;
                    else
                        _gaps.pop_front();
                    ask();
                }
            }
        }
    }
    void ask() {
        if (_page || _gaps.empty())
            return;
        const qint64 wait = kPageIntervalMs - _asked.elapsed();
        if (wait > 0)
            return _pacer.start(int(wait));
        _page = true;
        _lowest.reset();
        _asked.start();
        _socket.write(bytes_of(nuvra::connection::protocol::history_request(
            _gaps.front().first, 1000, _gaps.front().second)));
    }

    QTcpSocket _socket;
    nuvra::connection::StreamDecoder _decoder;
    bool _paused = false;
    std::deque<std::pair<qint64, qint64>> _gaps; // after, before
    bool _page = false;
    std::optional<qint64> _lowest;
    QElapsedTimer _asked;
    QTimer _pacer;
};

} // namespace

// A flooder at the highest rate the server is set to allow, beside a reader that stops
// reading for a few seconds: the reader is not cut; the server skips what it cannot take,
// says so once it is caught up, and the reader fetches it by id, so it ends with every
// line the flooder said. Before, it was cut at 4 MiB pending.
void TestFaultsServer::reader_that_pauses_misses_nothing() {
    ServerProcess paced(
        _db, _log,
        {"--line-rate", QStringLiteral("%1/%1").arg(kPacedRate), "--line-bytes", "1e12"});
    QVERIFY(paced.wait_listening());
    PausingReader bob;
    QVERIFY(bob.log_in(paced.port(), login_msg("bob")));

    ChatPeer alice;
    alice.keep_summaries();
    QVERIFY(alice.log_in(paced.port(), login_msg("alice")));
    const QString filler(kPacedContent, u'f');
    int said = 0;
    QTimer pace;
    constexpr int kTickMs = 20;
    connect(&pace, &QTimer::timeout, this, [&] {
        for (int i = 0; i < kPacedRate * kTickMs / 1000; ++i)
            alice.send(chat(QString::number(said++) + filler));
    });
    QElapsedTimer t;
    t.start();
    pace.start(kTickMs);
    QTest::qWait(1000);
    bob.pause(true);
    QTest::qWait(int(kReaderPauseMs));
    bob.pause(false);
    QTest::qWait(int(kPacedFloodMs - t.elapsed()));
    pace.stop();
    const qint64 flood_ms = t.elapsed();

    // Alice reads all she is sent: her own lines' ids are what the room heard.
    std::set<qint64> heard;
    const auto echoed = [&] {
        for (const QJsonObject& m : alice.collect(0)) {
            if (m.value("type").toString() == "message")
                heard.insert(m.value("id").toInteger());
        }
        return heard.size();
    };
    QVERIFY(soon([&] { return echoed() == std::size_t(said) || alice.closed(); }));
    QVERIFY(
        soon([&] { return (!bob.fetching() && bob.seen.size() >= heard.size()) || bob.closed; }));
    qInfo("%d lines in %lld ms at %d lines/s; the reader paused %lld ms, was told %d times of "
          "%lld skipped lines, fetched them, and holds %zu of %zu",
          said, flood_ms, kPacedRate, kReaderPauseMs, bob.missed, bob.missed_lines, bob.seen.size(),
          heard.size());
    QVERIFY2(!bob.closed, qPrintable(paced.log_since_start().right(2000)));
    QVERIFY(!alice.closed());
    QCOMPARE(heard.size(), std::size_t(said));
    // A sanitized run is there for its races: it may fall short of lagging.
    QVERIFY2(bob.missed >= 1 || kSanitized, "the pause made the reader no lag: nothing was tested");
    QCOMPARE(bob.duplicates_live, 0);
    QVERIFY(std::is_sorted(bob.live.begin(), bob.live.end()));
    QVERIFY(std::includes(bob.seen.begin(), bob.seen.end(), heard.begin(), heard.end()));
    QVERIFY(!paced.log_since_start().contains("not reading"));
    QCOMPARE(paced.terminate(), 0);
}

QTEST_GUILESS_MAIN(TestFaultsServer)
#include "tst_faults_server.moc"
