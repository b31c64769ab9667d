/*
 * Drives TcpClient against loopback peers and checks what it reports through the events a
 * ClientLog records: "connected", each delivered message as "msg:" plus compact JSON with sorted
 * keys, and each end as "disc:" plus a description. Most tests open a connected pair with
 * ConnectedClient, write bytes from the peer side, and let QTRY_* keep the test thread's event
 * loop turning until the expected events arrive. Timing tests pass a ClientTiming with a shortened
 * connect or read clock and bound the elapsed wall time around that clock. The connect_async tests
 * check that the result reaches the caller's context through the event loop, and that a cancelled
 * or replaced attempt reports nothing.
 */
#include "connection/tcp_client.h"
#include "connection/wire.h"
#include "support/connected_client.h"
#include "support/ports.h"
#include "support/sockets.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <sys/socket.h>

using nuvra::connection::TcpClient;
using namespace nuvra::support;

namespace {

// Wire forms the peer writes, and the log lines their messages must produce: the logged JSON lists
// keys in sorted order, whatever order the peer wrote them in.
const QByteArray kMsgA = R"({"type": "message", "sender": "a", "content": "1"})";
const QByteArray kMsgB = R"({"type": "notification", "content": "2"})";
const QString kJsonA = R"(msg:{"content":"1","sender":"a","type":"message"})";
const QString kJsonB = R"(msg:{"content":"2","type":"notification"})";

} // namespace

// Each slot is a QtTest case; a slot ending in _data supplies the rows for the slot of the same
// name without the suffix.
class TestTcpClient : public QObject {
    Q_OBJECT

private slots:
    void framing_across_reads_data();
    void framing_across_reads();
    void stream_faults_end_the_connection_data();
    void stream_faults_end_the_connection();
    void ended_loop_closes_its_socket_data();
    void ended_loop_closes_its_socket();
    void non_object_values_are_dropped();
    void server_close_comes_after_every_message();
    void close_wakes_the_loop_at_once();
    void send_writes_exact_bytes_and_serializes();
    void send_before_connect_does_nothing();
    void send_after_close_reports();
    void refused_connection();
    void bad_port_fails_without_connecting();
    void connect_times_out_data();
    void connect_times_out();
    void send_to_a_peer_that_never_reads_gives_up();
    void replaced_connection_stays_silent();
    void pings_on_a_silent_connection_only_data();
    void pings_on_a_silent_connection_only();
    void destroyed_while_the_loop_runs();
    void connect_async_hands_over_on_the_ui_thread();
    void connect_async_failure_changes_nothing();
    void connect_async_cancelled_data();
    void connect_async_cancelled();
    void connect_async_leaves_the_caller_free();
};

// Each row gives the chunks the peer writes one at a time and the log lines expected, in order;
// split-utf8 ends the first chunk inside a multi-byte character.
void TestTcpClient::framing_across_reads_data() {
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("two-in-one") << QList<QByteArray>{kMsgA + kMsgB} << QStringList{kJsonA, kJsonB};
    QTest::newRow("two-with-space")
        << QList<QByteArray>{kMsgA + " \n\t\r" + kMsgB} << QStringList{kJsonA, kJsonB};
    QTest::newRow("three-reads") << QList<QByteArray>{kMsgA.left(10), kMsgA.mid(10, 20),
                                                      kMsgA.mid(30)}
                                 << QStringList{kJsonA};
    QTest::newRow("leading-newline")
        << QList<QByteArray>{kMsgA, "\n" + kMsgB} << QStringList{kJsonA, kJsonB};
    const QByteArray zh = R"({"type": "notification", "content": "中文"})";
    // indexOf finds the first byte of the three-byte sequence, and +1 cuts right after it, leaving
    // two continuation bytes for the second read; the character starts at offset 37 here, so cut
    // is 38.
    const int cut = int(zh.indexOf("\xe4\xb8\xad")) + 1;
    QTest::newRow("split-utf8") << QList<QByteArray>{zh.left(cut), zh.mid(cut)}
                                << QStringList{QString::fromUtf8(
                                       R"(msg:{"content":"中文","type":"notification"})")};
}

void TestTcpClient::framing_across_reads() {
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QStringList, expected);

    ConnectedClient c;
    QVERIFY2(c.open(), qPrintable(c.error));
    QCOMPARE(c.log.events, QStringList{"connected"});

    for (int i = 0; i < pieces.size(); ++i) {
        FakeServer::write(c.peer, pieces[i]);
        QTest::qWait(60); // lets each piece arrive as a read of its own
        // Only single-message rows check this: until their last piece arrives the one value is
        // incomplete, while in other rows an earlier piece may already hold a whole message.
        if (i + 1 < pieces.size() && expected.size() == 1)
            QCOMPARE(c.log.message_events().size(), 0);
    }
    // Besides the messages, no event may have been logged off the test thread and no disconnect
    // may have happened.
    QTRY_COMPARE(c.log.message_events(), expected);
    QVERIFY(!c.log.off_thread);
    QCOMPARE(c.log.events.filter("disc:").size(), 0);
}

// Each row follows one good message with a fault: a byte that is not UTF-8, broken syntax, a
// closing bracket with nothing open, or a string that never closes and runs past 17 MiB.
void TestTcpClient::stream_faults_end_the_connection_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("invalid-utf8") << kMsgA + "{\"type\": \"x\xff\"}";
    QTest::newRow("broken-syntax") << kMsgA + R"({"type" 1})";
    QTest::newRow("stray-bracket") << kMsgA + "]";
    QTest::newRow("over-bound") << kMsgA + R"({"type": "user_list", "users": [")" +
                                       QByteArray(17 * 1024 * 1024, 'x');
}

void TestTcpClient::stream_faults_end_the_connection() {
    QFETCH(QByteArray, bytes);
    ConnectedClient c;
    QVERIFY2(c.open(), qPrintable(c.error));
    c.peer->write(bytes);
    // The 10 s timeout leaves room for writing and scanning the 17 MiB row; the fault must end the
    // connection with the fixed disconnect text.
    QTRY_COMPARE_WITH_TIMEOUT(c.log.events.last(), QString("disc:连接已断开"), 10000);
    // What came before the fault is kept, in order.
    QCOMPARE(c.log.events, (QStringList{"connected", kJsonA, "disc:连接已断开"}));
}

// However the loop ends, its socket goes with it: the peer sees the end at once (not at
// the next connect_to), and a later send fails without writing.
void TestTcpClient::ended_loop_closes_its_socket_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("half_close");
    QTest::newRow("invalid-utf8") << QByteArray("{\"type\": \"x\xff\"}") << false;
    QTest::newRow("broken-syntax") << QByteArray(R"({"type" 1})") << false;
    QTest::newRow("over-bound") << R"({"type": "user_list", "users": [")" +
                                       QByteArray(17 * 1024 * 1024, 'x')
                                << false;
    // One whole message and then a shutdown of the peer's sending side, so the loop ends on end of
    // stream, not on a fault.
    QTest::newRow("half-close") << kMsgA << true;
}

void TestTcpClient::ended_loop_closes_its_socket() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, half_close);
    ConnectedClient c;
    QVERIFY2(c.open(), qPrintable(c.error));
    c.peer->write(bytes);
    c.peer->flush();
    if (half_close) {
        // The message must have left the peer before SHUT_WR, or the shutdown could come ahead of
        // the bytes it follows.
        c.peer->waitForBytesWritten(2000);
        ::shutdown(int(c.peer->socketDescriptor()), SHUT_WR);
    }
    QTRY_COMPARE_WITH_TIMEOUT(c.log.events.last(), QString("disc:连接已断开"), 10000);
    // Well before the 5 s a read would wait: nothing but the close can end it this soon.
    QTRY_COMPARE_WITH_TIMEOUT(c.peer->state(), QAbstractSocket::UnconnectedState, 3000);

    // Sending after the end adds exactly one event, a disconnect carrying the write's own
    // description rather than the fixed text, and the peer receives no bytes.
    const qsizetype before = c.log.events.size();
    c.client.send({{"type", "message"}, {"content", "lost?"}});
    QCOMPARE(c.log.events.size(), before + 1);
    QVERIFY(c.log.events.last().startsWith("disc:"));
    QVERIFY(c.log.events.last() != "disc:连接已断开");
    QCOMPARE(c.peer->readAll(), QByteArray());
}

void TestTcpClient::non_object_values_are_dropped() {
    ConnectedClient c;
    QVERIFY2(c.open(), qPrintable(c.error));
    // A top-level array, string and number come before the object; they are parsed but not
    // delivered, only the object becomes a message, and the connection stays up.
    FakeServer::write(c.peer, R"([1, 2] "text" 42 )" + kMsgB);
    QTRY_COMPARE(c.log.message_events(), QStringList{kJsonB});
    QCOMPARE(c.log.events.filter("disc:").size(), 0);
}

// 200 newline-separated messages and then a close from the peer: the log must hold all 200 in
// order before the disconnect, 202 events in all.
void TestTcpClient::server_close_comes_after_every_message() {
    ConnectedClient c;
    QVERIFY2(c.open(), qPrintable(c.error));
    QByteArray burst;
    QStringList expected{"connected"};
    for (int i = 0; i < 200; ++i) {
        burst += kMsgA + "\n";
        expected << kJsonA;
    }
    expected << "disc:连接已断开";
    FakeServer::write(c.peer, burst);
    c.peer->disconnectFromHost();
    QTRY_COMPARE(c.log.events.size(), expected.size());
    QCOMPARE(c.log.events, expected);
    QVERIFY(!c.log.off_thread);
}

// close is called while the loop waits for data; the disconnect must still be logged within 2 s,
// and host and port keep the values they were connected with.
void TestTcpClient::close_wakes_the_loop_at_once() {
    ConnectedClient c;
    QVERIFY2(c.open(), qPrintable(c.error));
    QTest::qWait(100); // the loop is now waiting in its read
    QElapsedTimer t;
    t.start();
    c.client.close();
    QCOMPARE(c.log.events, QStringList{"connected"}); // close emits nothing itself
    QTRY_COMPARE(c.log.events.last(), QString("disc:连接已断开"));
    QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(c.client.host, QString("127.0.0.1"));
    QCOMPARE(c.client.port, int(c.server.port()));
}

void TestTcpClient::send_writes_exact_bytes_and_serializes() {
    ConnectedClient c;
    QVERIFY2(c.open(), qPrintable(c.error));
    // send returns nullopt on success; the peer must receive members in the given order, separated
    // by ": " and ", ", non-ASCII text as raw UTF-8 bytes, spaces in values kept, and the two
    // messages back to back with no separator.
    QCOMPARE(c.client.send(
                 {{"type", "login"}, {"username", QString::fromUtf8("小明")}, {"password", " p "}}),
             std::nullopt);
    QCOMPARE(c.client.send({{"type", "command"}, {"command", "get_users"}}), std::nullopt);
    const QByteArray expected = QByteArray(R"({"type": "login", "username": ")") +
                                "\xe5\xb0\x8f\xe6\x98\x8e" + R"(", "password": " p "})" +
                                R"({"type": "command", "command": "get_users"})";
    QCOMPARE(FakeServer::read_at_least(c.peer, expected.size()), expected);
    QCOMPARE(c.log.events, QStringList{"connected"});
}

void TestTcpClient::send_before_connect_does_nothing() {
    TcpClient client;
    ClientLog rec(client);
    // Nothing written is no success either; but no connection ends, so none is reported.
    QVERIFY(client.send({{"type", "message"}, {"content", "x"}}).has_value());
    client.close();
    QTest::qWait(50);
    QVERIFY(rec.events.isEmpty());
}

void TestTcpClient::send_after_close_reports() {
    ConnectedClient c;
    QVERIFY2(c.open(), qPrintable(c.error));
    c.client.close();
    QTRY_COMPARE(c.log.events.last(), QString("disc:连接已断开"));
    const auto failure = c.client.send({{"type", "message"}, {"content", "x"}});
    // Reported at once, on the calling thread, with the write's own description; the
    // same description is what send returns.
    QCOMPARE(c.log.events.size(), 3);
    QVERIFY(c.log.events.last().startsWith("disc:"));
    QVERIFY(c.log.events.last() != "disc:连接已断开");
    QVERIFY(failure.has_value());
    QCOMPARE("disc:" + *failure, c.log.events.last());
}

void TestTcpClient::refused_connection() {
    // free_port yields a port with no listener, so the connect is refused; connect_to returns
    // non-empty error text, still records host and port, and emits no event.
    const quint16 port = free_port();
    TcpClient client;
    ClientLog rec(client);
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

void TestTcpClient::bad_port_fails_without_connecting() {
    TcpClient client;
    ClientLog rec(client);
    QElapsedTimer t;
    t.start();
    // A negative port, one just past 65535 and 1073741824 each fail in connect_to itself, yet the
    // port field still takes the value given.
    for (int port : {-1, 65536, 1 << 30}) {
        const auto error = client.connect_to("127.0.0.1", port);
        QVERIFY(error.has_value());
        QCOMPARE(client.port, port);
    }
    // A name in the .invalid domain cannot resolve; the whole method must finish in under 6 s and
    // emit no event.
    const auto unresolvable = client.connect_to("name.invalid", 1);
    QVERIFY(unresolvable.has_value());
    QCOMPARE(client.host, QString("name.invalid"));
    QVERIFY(t.elapsed() < 6000);
    QVERIFY(rec.events.isEmpty());
}

// The real clock, and a short one given to the client.
void TestTcpClient::connect_times_out_data() {
    QTest::addColumn<int>("clock_ms");
    QTest::newRow("real") << 0;
    QTest::newRow("short") << 1000;
}

void TestTcpClient::connect_times_out() {
    QFETCH(int, clock_ms);
    // The kernel drops every SYN past the full queue, so connecting hangs.
    FullListener listener;

    nuvra::connection::ClientTiming timing;
    if (clock_ms > 0)
        timing.connect = std::chrono::milliseconds(clock_ms);
    // clock is the bound in milliseconds, the default for the real row; the call must take between
    // 90% of it and 2 s past it, so the 1000 ms row accepts 900 to 2999 ms.
    const qint64 clock = timing.connect.count();
    TcpClient client(timing);
    ClientLog rec(client);
    QElapsedTimer t;
    t.start();
    const auto error = client.connect_to("127.0.0.1", listener.port());
    const qint64 took = t.elapsed();
    listener.unfill();
    QVERIFY(error.has_value());
    QVERIFY2(took >= clock * 9 / 10 && took < clock + 2000, qPrintable(QString::number(took)));
    QVERIFY(rec.events.isEmpty());
}

void TestTcpClient::send_to_a_peer_that_never_reads_gives_up() {
    // The listener never accepts or reads, so once the socket buffers fill the write cannot make
    // progress.
    RawListener listener(4); // connects, never accepted, never read
    TcpClient client;
    ClientLog rec(client);
    QCOMPARE(client.connect_to("127.0.0.1", listener.port()), std::nullopt);
    const QString big(16 * 1024 * 1024, QChar(u'x'));
    QElapsedTimer t;
    t.start();
    // A 16 MB message to a peer that never reads: the send must fail after at least 4.5 s rather
    // than block for good.
    const auto failure = client.send({{"type", "message"}, {"content", big}});
    const qint64 took = t.elapsed();
    QVERIFY(failure.has_value());
    // The bound is on the write; building 16 MB of JSON comes on top, slow under sanitizers
    // on a busy machine (14.5 s seen under ThreadSanitizer): the upper end only tells a send
    // that gives up from one that never does.
    QVERIFY2(took >= 4500 && took < 30000, qPrintable(QString::number(took)));
    // Two events: the connect, then the disconnect the failed send reports.
    QCOMPARE(rec.events.size(), 2);
    QVERIFY(rec.events[1].startsWith("disc:"));
    client.close();
}

// The second connect_to replaces the first connection: what the old peer writes afterwards, and
// its close, must not reach the log, while the new connection delivers and sends.
void TestTcpClient::replaced_connection_stays_silent() {
    FakeServer first, second;
    TcpClient client;
    ClientLog rec(client);
    QCOMPARE(client.connect_to("127.0.0.1", first.port()), std::nullopt);
    QTcpSocket* old_peer = first.next_peer();
    QCOMPARE(client.connect_to("127.0.0.1", second.port()), std::nullopt);
    QTcpSocket* new_peer = second.next_peer();
    QVERIFY(old_peer && new_peer);

    old_peer->write(kMsgA); // the old loop has been told to stop; nothing of it may show
    old_peer->disconnectFromHost();
    FakeServer::write(new_peer, kMsgB);
    QTRY_COMPARE(rec.message_events(), QStringList{kJsonB});
    // 300 ms more, so late events from the old loop would have time to show before the full log is
    // compared.
    QTest::qWait(300);
    QCOMPARE(rec.events, (QStringList{"connected", "connected", kJsonB}));

    // The new connection still works both ways.
    client.send({{"type", "message"}, {"content", "ok"}});
    QCOMPARE(FakeServer::read_at_least(new_peer, 10),
             QByteArray(R"({"type": "message", "content": "ok"})"));
}

// The real clock, and a short one given to the client: a ping after each full wait of a
// read, none while messages come.
void TestTcpClient::pings_on_a_silent_connection_only_data() {
    QTest::addColumn<int>("clock_ms");
    QTest::newRow("real") << 0;
    QTest::newRow("short") << 1000;
}

void TestTcpClient::pings_on_a_silent_connection_only() {
    QFETCH(int, clock_ms);
    nuvra::connection::ClientTiming timing;
    if (clock_ms > 0)
        timing.read = std::chrono::milliseconds(clock_ms);
    const qint64 clock = timing.read.count();
    // Two clients share one timing: the busy peer writes a message every tenth of the clock, so
    // its client never waits a full read and sends nothing; the silent peer writes nothing, so its
    // client pings once per clock.
    FakeServer silent, busy;
    TcpClient quiet_client(timing), busy_client(timing);
    QCOMPARE(quiet_client.connect_to("127.0.0.1", silent.port()), std::nullopt);
    QCOMPARE(busy_client.connect_to("127.0.0.1", busy.port()), std::nullopt);
    QTcpSocket* quiet_peer = silent.next_peer();
    QTcpSocket* busy_peer = busy.next_peer();

    QByteArray quiet_got, busy_got;
    QList<qint64> ping_times;
    QElapsedTimer t;
    t.start();
    // Polling runs for 2.3 clocks in steps of a tenth, fixing each ping's time to within one step;
    // with the 1000 ms row the pings must land in 900 to 1300 ms and in 1900 to 2300 ms.
    while (t.elapsed() < clock * 23 / 10) {
        busy_peer->write(kMsgB);
        busy_peer->flush();
        QTest::qWait(int(clock / 10));
        const QByteArray more = quiet_peer->readAll();
        if (!more.isEmpty())
            ping_times << t.elapsed();
        quiet_got += more;
        busy_got += busy_peer->readAll();
    }
    QCOMPARE(quiet_got, QByteArray(R"({"type": "ping"}{"type": "ping"})"));
    QCOMPARE(ping_times.size(), 2);
    QVERIFY2(ping_times[0] >= clock * 9 / 10 && ping_times[0] <= clock * 13 / 10,
             qPrintable(QString::number(ping_times[0])));
    QVERIFY2(ping_times[1] >= clock * 19 / 10 && ping_times[1] <= clock * 23 / 10,
             qPrintable(QString::number(ping_times[1])));
    QVERIFY(busy_got.isEmpty());
}

void TestTcpClient::destroyed_while_the_loop_runs() {
    FakeServer server;
    QTcpSocket* peer = nullptr;
    {
        // 2000 messages are in flight when the client goes out of scope 5 ms after they were
        // written, so it is destroyed while its loop is still reading and delivering.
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
    // Gives any delivery into the destroyed client the chance to run before the test ends.
    QTest::qWait(100);
}

void TestTcpClient::connect_async_hands_over_on_the_ui_thread() {
    FakeServer server;
    TcpClient client;
    ClientLog rec(client);
    // Set beforehand so the check below shows connect_async leaves the client's port field alone.
    client.port = 1;
    QObject context;
    // The outer optional says whether the callback ran; the inner one is its argument, nullopt on
    // success.
    std::optional<std::optional<QString>> done;
    client.connect_async("127.0.0.1", server.port(), &context,
                         [&](const std::optional<QString>& error) {
                             done = error;
                             rec.events << "done";
                         });
    QVERIFY(rec.events.isEmpty()); // handed over by the event loop, never inside the call
    QTRY_VERIFY(done.has_value());
    QCOMPARE(*done, std::nullopt);
    // connected comes before the callback, both on the test thread.
    QCOMPARE(rec.events, (QStringList{"connected", "done"}));
    QVERIFY(!rec.off_thread);
    QCOMPARE(client.port, 1); // the address is the caller's to keep

    // A connection like any other, both ways.
    QTcpSocket* peer = server.next_peer();
    QVERIFY(peer);
    FakeServer::write(peer, kMsgA);
    QTRY_COMPARE(rec.message_events(), QStringList{kJsonA});
    client.send({{"type", "message"}, {"content", "ok"}});
    QCOMPARE(FakeServer::read_at_least(peer, 10),
             QByteArray(R"({"type": "message", "content": "ok"})"));
}

void TestTcpClient::connect_async_failure_changes_nothing() {
    const quint16 refusing = free_port();
    FakeServer server;
    TcpClient client;
    QCOMPARE(client.connect_to("127.0.0.1", server.port()), std::nullopt);
    QTcpSocket* peer = server.next_peer();
    QVERIFY(peer);
    // Attached after the first connect, so only events from the async attempt on are recorded.
    ClientLog rec(client);
    QObject context;
    std::optional<std::optional<QString>> done;
    // The refused attempt reports its error to the callback alone: no event is logged, and the
    // earlier connection stays current.
    client.connect_async("127.0.0.1", refusing, &context,
                         [&](const std::optional<QString>& error) { done = error; });
    QTRY_VERIFY(done.has_value());
    QVERIFY(done->has_value());
    QVERIFY(!(*done)->isEmpty());
    QVERIFY(rec.events.isEmpty());
    // The connection there was is still the current one.
    client.send({{"type", "message"}, {"content", "ok"}});
    QCOMPARE(FakeServer::read_at_least(peer, 10),
             QByteArray(R"({"type": "message", "content": "ok"})"));
}

void TestTcpClient::connect_async_cancelled_data() {
    QTest::addColumn<QString>("by");
    QTest::newRow("close") << "close";
    QTest::newRow("connect_to") << "connect_to";
    QTest::newRow("connect_async") << "connect_async";
    QTest::newRow("context-gone") << "context-gone";
}

// Each row cancels a pending connect_async right after starting it: by close, by a blocking
// connect_to or a second connect_async to another server, or by destroying the callback's context.
void TestTcpClient::connect_async_cancelled() {
    QFETCH(QString, by);
    FakeServer server, other;
    TcpClient client;
    ClientLog rec(client);
    auto context = std::make_unique<QObject>();
    int done = 0;
    client.connect_async("127.0.0.1", server.port(), context.get(),
                         [&](const std::optional<QString>&) { ++done; });
    if (by == "close")
        client.close();
    else if (by == "connect_to")
        QCOMPARE(client.connect_to("127.0.0.1", other.port()), std::nullopt);
    else if (by == "connect_async")
        client.connect_async("127.0.0.1", other.port(), &client,
                             [](const std::optional<QString>&) {});
    else
        context.reset();

    // The cancelled attempt's socket is dropped: its peer sees the end.
    QTcpSocket* peer = server.next_peer();
    QVERIFY(peer);
    if (by != "context-gone")
        QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);
    // close leaves no connection and no event; each other row must log exactly one connected.
    const QStringList expected = by == "close" ? QStringList{} : QStringList{"connected"};
    QTRY_COMPARE(rec.events, expected);
    // The 200 ms wait catches a late connected or callback from the cancelled attempt.
    QTest::qWait(200);
    QCOMPARE(rec.events, expected);
    QCOMPARE(done, 0);
}

// A peer that never answers: the attempt still ends at the 5 s bound, and the caller's
// event loop keeps turning all the while; a client destroyed meanwhile is not reached.
void TestTcpClient::connect_async_leaves_the_caller_free() {
    FullListener listener;

    TcpClient client;
    ClientLog rec(client);
    QObject context;
    std::optional<std::optional<QString>> done;
    qint64 max_gap = 0;
    QElapsedTimer t, tick;
    QTimer ticker;
    // Measures the longest gap between 10 ms timeouts; a blocked event loop would show as a gap of
    // seconds.
    QObject::connect(&ticker, &QTimer::timeout, &context,
                     [&] { max_gap = qMax(max_gap, tick.restart()); });
    {
        // A second client starts an attempt against the same hanging listener and is destroyed at
        // once, while that attempt is still pending.
        auto doomed = std::make_unique<TcpClient>();
        doomed->connect_async(
            "127.0.0.1", listener.port(), doomed.get(),
            [](const std::optional<QString>&) { QFAIL("reached a dead client"); });
    }
    t.start();
    tick.start();
    ticker.start(10);
    client.connect_async("127.0.0.1", listener.port(), &context,
                         [&](const std::optional<QString>& error) { done = error; });
    QTRY_VERIFY_WITH_TIMEOUT(done.has_value(), 15000);
    const qint64 took = t.elapsed();
    ticker.stop();
    listener.unfill();
    QVERIFY(done->has_value());
    // The attempt ends with an error between 4.5 and 8 s after it started.
    QVERIFY2(took >= 4500 && took < 8000, qPrintable(QString::number(took)));
    // Generous for a loaded machine; a connect on this thread would stall it for 5 s.
    QVERIFY2(max_gap < 2000, qPrintable(QString::number(max_gap)));
    QVERIFY(rec.events.isEmpty());
    QTest::qWait(300); // the destroyed client's attempt ends too, touching nothing
}

// Runs the slots under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestTcpClient)
#include "tst_tcp_client.moc"
