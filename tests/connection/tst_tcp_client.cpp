#include "fake_server.h"
#include "tcp_client.h"
#include "wire.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using nuvra::TcpClient;

namespace {

// Records every signal of a client in order, and whether it ran on the UI thread.
struct Recorder {
    QStringList events;
    bool off_thread = false;

    explicit Recorder(TcpClient& client)
    {
        auto note = [this](const QString& e) {
            if (QThread::currentThread() != QCoreApplication::instance()->thread())
                off_thread = true;
            events << e;
        };
        QObject::connect(&client, &TcpClient::message_received, &client,
                         [note](const QJsonObject& m) {
                             note("msg:" + QString::fromUtf8(
                                               QJsonDocument(m).toJson(QJsonDocument::Compact)));
                         });
        QObject::connect(&client, &TcpClient::connected, &client, [note] { note("connected"); });
        QObject::connect(&client, &TcpClient::disconnected, &client,
                         [note](const QString& t) { note("disc:" + t); });
    }
    QStringList messages() const { return events.filter(QRegularExpression("^msg:")); }
};

// A listening socket that never accepts: the kernel completes handshakes into its queue
// and, once the queue is full, drops further SYNs.
struct RawListener {
    int fd = -1;
    quint16 port = 0;
    explicit RawListener(int backlog)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, backlog);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~RawListener() { ::close(fd); }
};

const QByteArray kMsgA = R"({"type": "message", "sender": "a", "content": "1"})";
const QByteArray kMsgB = R"({"type": "notification", "content": "2"})";
const QString kJsonA = R"(msg:{"content":"1","sender":"a","type":"message"})";
const QString kJsonB = R"(msg:{"content":"2","type":"notification"})";

} // namespace

class TestTcpClient : public QObject {
    Q_OBJECT

private slots:
    void framing_across_reads_data();
    void framing_across_reads();
    void stream_faults_end_the_connection_data();
    void stream_faults_end_the_connection();
    void non_object_values_are_dropped();
    void server_close_comes_after_every_message();
    void close_wakes_the_loop_at_once();
    void send_writes_exact_bytes_and_serializes();
    void send_before_connect_does_nothing();
    void send_after_close_reports();
    void refused_connection();
    void bad_port_fails_without_connecting();
    void connect_times_out();
    void send_to_a_peer_that_never_reads_gives_up();
    void replaced_connection_stays_silent();
    void pings_on_a_silent_connection_only();
    void destroyed_while_the_loop_runs();
};

void TestTcpClient::framing_across_reads_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("two-in-one") << QList<QByteArray>{kMsgA + kMsgB} << QStringList{kJsonA, kJsonB};
    QTest::newRow("two-with-space") << QList<QByteArray>{kMsgA + " \n\t\r" + kMsgB}
                                    << QStringList{kJsonA, kJsonB};
    QTest::newRow("three-reads") << QList<QByteArray>{kMsgA.left(10), kMsgA.mid(10, 20),
                                                      kMsgA.mid(30)}
                                 << QStringList{kJsonA};
    QTest::newRow("leading-newline") << QList<QByteArray>{kMsgA, "\n" + kMsgB}
                                     << QStringList{kJsonA, kJsonB};
    const QByteArray zh = R"({"type": "notification", "content": "中文"})";
    const int cut = int(zh.indexOf("\xe4\xb8\xad")) + 1;
    QTest::newRow("split-utf8") << QList<QByteArray>{zh.left(cut), zh.mid(cut)}
                                << QStringList{QString::fromUtf8(
                                       R"(msg:{"content":"中文","type":"notification"})")};
}

void TestTcpClient::framing_across_reads()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QStringList, expected);

    FakeServer server;
    TcpClient client;
    Recorder rec(client);
    QCOMPARE(client.connect_to("127.0.0.1", server.port()), std::nullopt);
    QCOMPARE(rec.events, QStringList{"connected"});
    QTcpSocket* peer = server.next_peer();
    QVERIFY(peer);

    for (int i = 0; i < pieces.size(); ++i) {
        FakeServer::write(peer, pieces[i]);
        QTest::qWait(60); // lets each piece arrive as a read of its own
        if (i + 1 < pieces.size() && expected.size() == 1)
            QCOMPARE(rec.messages().size(), 0);
    }
    QTRY_COMPARE(rec.messages(), expected);
    QVERIFY(!rec.off_thread);
    QCOMPARE(rec.events.filter("disc:").size(), 0);
}

void TestTcpClient::stream_faults_end_the_connection_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("invalid-utf8") << kMsgA + "{\"type\": \"x\xff\"}";
    QTest::newRow("broken-syntax") << kMsgA + R"({"type" 1})";
    QTest::newRow("stray-bracket") << kMsgA + "]";
    QTest::newRow("over-bound") << kMsgA + R"({"type": "user_list", "users": [")" +
                                       QByteArray(17 * 1024 * 1024, 'x');
}

void TestTcpClient::stream_faults_end_the_connection()
{
    QFETCH(QByteArray, bytes);
    FakeServer server;
    TcpClient client;
    Recorder rec(client);
    QCOMPARE(client.connect_to("127.0.0.1", server.port()), std::nullopt);
    QTcpSocket* peer = server.next_peer();
    QVERIFY(peer);
    peer->write(bytes);
    QTRY_COMPARE_WITH_TIMEOUT(rec.events.last(), QString("disc:连接已断开"), 10000);
    // What came before the fault is kept, in order.
    QCOMPARE(rec.events, (QStringList{"connected", kJsonA, "disc:连接已断开"}));
}

void TestTcpClient::non_object_values_are_dropped()
{
    FakeServer server;
    TcpClient client;
    Recorder rec(client);
    QCOMPARE(client.connect_to("127.0.0.1", server.port()), std::nullopt);
    QTcpSocket* peer = server.next_peer();
    FakeServer::write(peer, R"([1, 2] "text" 42 )" + kMsgB);
    QTRY_COMPARE(rec.messages(), QStringList{kJsonB});
    QCOMPARE(rec.events.filter("disc:").size(), 0);
}

void TestTcpClient::server_close_comes_after_every_message()
{
    FakeServer server;
    TcpClient client;
    Recorder rec(client);
    QCOMPARE(client.connect_to("127.0.0.1", server.port()), std::nullopt);
    QTcpSocket* peer = server.next_peer();
    QByteArray burst;
    QStringList expected{"connected"};
    for (int i = 0; i < 200; ++i) {
        burst += kMsgA + "\n";
        expected << kJsonA;
    }
    expected << "disc:连接已断开";
    FakeServer::write(peer, burst);
    peer->disconnectFromHost();
    QTRY_COMPARE(rec.events.size(), expected.size());
    QCOMPARE(rec.events, expected);
    QVERIFY(!rec.off_thread);
}

void TestTcpClient::close_wakes_the_loop_at_once()
{
    FakeServer server;
    TcpClient client;
    Recorder rec(client);
    QCOMPARE(client.connect_to("127.0.0.1", server.port()), std::nullopt);
    QVERIFY(server.next_peer());
    QTest::qWait(100); // the loop is now waiting in its read
    QElapsedTimer t;
    t.start();
    client.close();
    QCOMPARE(rec.events, QStringList{"connected"}); // close emits nothing itself
    QTRY_COMPARE(rec.events.last(), QString("disc:连接已断开"));
    QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(client.host, QString("127.0.0.1"));
    QCOMPARE(client.port, int(server.port()));
}

void TestTcpClient::send_writes_exact_bytes_and_serializes()
{
    FakeServer server;
    TcpClient client;
    Recorder rec(client);
    QCOMPARE(client.connect_to("127.0.0.1", server.port()), std::nullopt);
    QTcpSocket* peer = server.next_peer();
    client.send({{"type", "login"}, {"username", QString::fromUtf8("小明")}, {"password", " p "}});
    client.send({{"type", "command"}, {"command", "get_users"}});
    const QByteArray expected =
        QByteArray(R"({"type": "login", "username": ")") + "\xe5\xb0\x8f\xe6\x98\x8e" +
        R"(", "password": " p "})" + R"({"type": "command", "command": "get_users"})";
    QCOMPARE(FakeServer::read_at_least(peer, expected.size()), expected);
    QCOMPARE(rec.events, QStringList{"connected"});
}

void TestTcpClient::send_before_connect_does_nothing()
{
    TcpClient client;
    Recorder rec(client);
    client.send({{"type", "message"}, {"content", "x"}});
    client.close();
    QTest::qWait(50);
    QVERIFY(rec.events.isEmpty());
}

void TestTcpClient::send_after_close_reports()
{
    FakeServer server;
    TcpClient client;
    Recorder rec(client);
    QCOMPARE(client.connect_to("127.0.0.1", server.port()), std::nullopt);
    QVERIFY(server.next_peer());
    client.close();
    QTRY_COMPARE(rec.events.last(), QString("disc:连接已断开"));
    client.send({{"type", "message"}, {"content", "x"}});
    // Reported at once, on the calling thread, with the write's own description.
    QCOMPARE(rec.events.size(), 3);
    QVERIFY(rec.events.last().startsWith("disc:"));
    QVERIFY(rec.events.last() != "disc:连接已断开");
}

void TestTcpClient::refused_connection()
{
    quint16 port;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    TcpClient client;
    Recorder rec(client);
    const auto error = client.connect_to("127.0.0.1", port);
    QVERIFY(error.has_value());
    QVERIFY(!error->isEmpty());
    QCOMPARE(client.host, QString("127.0.0.1"));
    QCOMPARE(client.port, int(port));
    QTest::qWait(50);
    QVERIFY(rec.events.isEmpty());
    // A send on the failed attempt reports, as on any closed connection.
    client.send({{"type", "message"}, {"content", "x"}});
    QCOMPARE(rec.events.size(), 1);
    QVERIFY(rec.events[0].startsWith("disc:"));
}

void TestTcpClient::bad_port_fails_without_connecting()
{
    TcpClient client;
    Recorder rec(client);
    QElapsedTimer t;
    t.start();
    for (int port : {-1, 65536, 1 << 30}) {
        const auto error = client.connect_to("127.0.0.1", port);
        QVERIFY(error.has_value());
        QCOMPARE(client.port, port);
    }
    const auto unresolvable = client.connect_to("name.invalid", 1);
    QVERIFY(unresolvable.has_value());
    QCOMPARE(client.host, QString("name.invalid"));
    QVERIFY(t.elapsed() < 6000);
    QVERIFY(rec.events.isEmpty());
}

void TestTcpClient::connect_times_out()
{
    RawListener listener(0);
    // Fill the accept queue; the kernel then drops further SYNs, so connecting hangs.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(listener.port);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    QTest::qWait(200);

    TcpClient client;
    Recorder rec(client);
    QElapsedTimer t;
    t.start();
    const auto error = client.connect_to("127.0.0.1", listener.port);
    const qint64 took = t.elapsed();
    for (int fd : fillers)
        ::close(fd);
    QVERIFY(error.has_value());
    QVERIFY2(took >= 4500 && took < 7000, qPrintable(QString::number(took)));
    QVERIFY(rec.events.isEmpty());
}

void TestTcpClient::send_to_a_peer_that_never_reads_gives_up()
{
    RawListener listener(4); // connects, never accepted, never read
    TcpClient client;
    Recorder rec(client);
    QCOMPARE(client.connect_to("127.0.0.1", listener.port), std::nullopt);
    const QString big(16 * 1024 * 1024, QChar(u'x'));
    QElapsedTimer t;
    t.start();
    client.send({{"type", "message"}, {"content", big}});
    const qint64 took = t.elapsed();
    // The bound is on the write; building 16 MB of JSON comes on top (slow under sanitizers).
    QVERIFY2(took >= 4500 && took < 10000, qPrintable(QString::number(took)));
    QCOMPARE(rec.events.size(), 2);
    QVERIFY(rec.events[1].startsWith("disc:"));
    client.close();
}

void TestTcpClient::replaced_connection_stays_silent()
{
    FakeServer first, second;
    TcpClient client;
    Recorder rec(client);
    QCOMPARE(client.connect_to("127.0.0.1", first.port()), std::nullopt);
    QTcpSocket* old_peer = first.next_peer();
    QCOMPARE(client.connect_to("127.0.0.1", second.port()), std::nullopt);
    QTcpSocket* new_peer = second.next_peer();
    QVERIFY(old_peer && new_peer);

    old_peer->write(kMsgA); // the old loop has been told to stop; nothing of it may show
    old_peer->disconnectFromHost();
    FakeServer::write(new_peer, kMsgB);
    QTRY_COMPARE(rec.messages(), QStringList{kJsonB});
    QTest::qWait(300);
    QCOMPARE(rec.events, (QStringList{"connected", "connected", kJsonB}));

    // The new connection still works both ways.
    client.send({{"type", "message"}, {"content", "ok"}});
    QCOMPARE(FakeServer::read_at_least(new_peer, 10),
             QByteArray(R"({"type": "message", "content": "ok"})"));
}

void TestTcpClient::pings_on_a_silent_connection_only()
{
    FakeServer silent, busy;
    TcpClient quiet_client, busy_client;
    QCOMPARE(quiet_client.connect_to("127.0.0.1", silent.port()), std::nullopt);
    QCOMPARE(busy_client.connect_to("127.0.0.1", busy.port()), std::nullopt);
    QTcpSocket* quiet_peer = silent.next_peer();
    QTcpSocket* busy_peer = busy.next_peer();

    QByteArray quiet_got, busy_got;
    QList<qint64> ping_times;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 11500) {
        busy_peer->write(kMsgB);
        busy_peer->flush();
        QTest::qWait(500);
        const QByteArray more = quiet_peer->readAll();
        if (!more.isEmpty())
            ping_times << t.elapsed();
        quiet_got += more;
        busy_got += busy_peer->readAll();
    }
    QCOMPARE(quiet_got, QByteArray(R"({"type": "ping"}{"type": "ping"})"));
    QCOMPARE(ping_times.size(), 2);
    QVERIFY2(ping_times[0] >= 4500 && ping_times[0] <= 6500, qPrintable(QString::number(ping_times[0])));
    QVERIFY2(ping_times[1] >= 9500 && ping_times[1] <= 11500, qPrintable(QString::number(ping_times[1])));
    QVERIFY(busy_got.isEmpty());
}

void TestTcpClient::destroyed_while_the_loop_runs()
{
    FakeServer server;
    QTcpSocket* peer = nullptr;
    {
        TcpClient client;
        QCOMPARE(client.connect_to("127.0.0.1", server.port()), std::nullopt);
        peer = server.next_peer();
        QByteArray burst;
        for (int i = 0; i < 2000; ++i)
            burst += kMsgA;
        peer->write(burst);
        peer->flush();
        QTest::qWait(5);
    } // must neither hang nor deliver into the destroyed client
    QTest::qWait(100);
}

QTEST_GUILESS_MAIN(TestTcpClient)
#include "tst_tcp_client.moc"
