#include "connection/tcp_client.h"
#include "support/stream_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <deque>
#include <thread>

using nuvra::connection::TcpClient;
using namespace nuvra::support;
using namespace std::chrono_literals;

namespace {

constexpr qint64 kReadSize = 4096;   // one read of the receive loop
constexpr qint64 kStream = 32 << 20; // well past what the kernel buffers on both sides
constexpr int kDrainMs = 180'000;    // the whole stream, under ThreadSanitizer

// Waits until the server has sent something and then nothing more for a second; returns
// its count. With turn_loop false the event loop stands still meanwhile, as when the UI
// thread is busy.
qint64 settled(const StreamServer& server, bool turn_loop) {
    qint64 last = -1;
    QElapsedTimer still, t;
    still.start();
    t.start();
    while (t.elapsed() < 60'000) {
        const qint64 now = server.sent();
        if (now != last || now == 0) {
            last = now;
            still.restart();
        } else if (still.elapsed() >= 1000) {
            break;
        }
        if (turn_loop)
            QTest::qWait(50);
        else
            std::this_thread::sleep_for(50ms);
    }
    return last;
}

// Messages of one kind, each carrying its number in the stream.
enum class Kind { Line, UserList };

QByteArray message(Kind kind, int seq, qint64 size) {
    if (kind == Kind::Line) {
        QByteArray m = R"({"type": "message", "sender": "s", "timestamp": "t", "content": ")" +
                       QByteArray::number(seq) + ' ';
        m += QByteArray(qMax<qint64>(0, size - m.size() - 2), 'x');
        return m + "\"}";
    }
    QByteArray m = R"({"type": "user_list", "users": [")" + QByteArray::number(seq) + '"';
    for (int i = 0; m.size() + 16 < size; ++i)
        m += ", \"u_" + QByteArray::number(i).rightJustified(7, '0') + '"';
    m += QByteArray(qMax<qint64>(0, size - m.size() - 2), ' ');
    return m + "]}";
}

int seq_of(const QJsonObject& m) {
    if (m.value("type") == QLatin1String("user_list"))
        return m.value("users").toArray().first().toString().toInt();
    return m.value("content").toString().section(' ', 0, 0).toInt();
}

struct Stream {
    QByteArray bytes;
    int count = 0;
    qint64 largest = 0;
};

Stream stream_of(Kind kind, qint64 size, qint64 total) {
    Stream s;
    while (s.bytes.size() < total) {
        const QByteArray m = message(kind, s.count++, size);
        s.largest = qMax(s.largest, m.size());
        s.bytes += m;
        if (s.count % 3 == 0)
            s.bytes += '\n';
    }
    return s;
}

// What reaches the UI thread, in order, and how many messages the receive thread has
// emitted so far (counted on that thread, as they are emitted). Declared before the client
// it watches, so the client's destructor joins the receive thread before the direct
// handler is freed.
struct Seen {
    QObject context;
    QList<int> seqs;
    QStringList events;
    std::atomic<qint64> emitted{0};

    void watch(TcpClient& client) {
        QObject::connect(&client, &TcpClient::message_received, &context,
                         [this](const QJsonObject& m) { seqs << seq_of(m); });
        QObject::connect(
            &client, &TcpClient::message_received, &context,
            [this](const QJsonObject&) { ++emitted; }, Qt::DirectConnection);
        QObject::connect(&client, &TcpClient::disconnected, &context,
                         [this](const QString& t) { events << "disc:" + t; });
    }
    bool in_order(int count) const {
        if (seqs.size() != count)
            return false;
        for (int i = 0; i < count; ++i) {
            if (seqs[i] != i)
                return false;
        }
        return true;
    }
};

// How much one pause can let through: the loop stops only once past the bound, and the
// read that passes it may complete one more message.
bool within_bound(qint64 messages, qint64 largest) {
    return messages * largest <= TcpClient::kMaxPendingBytes + largest + kReadSize &&
           messages <= TcpClient::kMaxPendingMessages + kReadSize / largest + 1;
}

// And that it does not stop much before: the bytes it counts for a message include the
// start of the next.
bool near_bound(qint64 messages, qint64 size) {
    return (messages + 1) * size + kReadSize > TcpClient::kMaxPendingBytes ||
           messages >= TcpClient::kMaxPendingMessages;
}

const QByteArray kPing = R"({"type": "ping"})";

} // namespace

class TestBackpressure : public QObject {
    Q_OBJECT

private slots:
    void faster_than_the_ui_data();
    void faster_than_the_ui();
    void slow_subscriber_data();
    void slow_subscriber();
    void backlog_pauses_and_resumes_data();
    void backlog_pauses_and_resumes();
    void stopped_while_paused_data();
    void stopped_while_paused();
    void no_ping_while_paused_data();
    void no_ping_while_paused();
};

void TestBackpressure::faster_than_the_ui_data() {
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<qint64>("size");
    QTest::newRow("small-lines") << Kind::Line << qint64(200); // the count bound comes first
    QTest::newRow("1-kib-lines") << Kind::Line << qint64(1024);
    QTest::newRow("1-mib-lines") << Kind::Line << qint64(1 << 20);
    QTest::newRow("user-lists") << Kind::UserList << qint64(100'000);
    QTest::newRow("lists-past-the-bound") << Kind::UserList << qint64(12 << 20);
}

// The UI thread turns no event loop while a server writes as fast as it can: the client
// stops reading once past the bound, so the server's writes stall; once the UI thread
// takes what waits, everything arrives in order and then the end.
void TestBackpressure::faster_than_the_ui() {
    QFETCH(Kind, kind);
    QFETCH(qint64, size);
    const Stream s = stream_of(kind, size, kStream);
    StreamServer server(s.bytes);
    Seen seen;
    TcpClient client;
    seen.watch(client);
    QCOMPARE(client.connect_to("127.0.0.1", server.port()), std::nullopt);

    const qint64 sent = settled(server, false);
    QVERIFY2(sent < server.total(), qPrintable(QString::number(sent)));
    const qint64 emitted = seen.emitted;
    QVERIFY2(within_bound(emitted, s.largest), qPrintable(QString::number(emitted)));
    QVERIFY2(near_bound(emitted, s.largest), qPrintable(QString::number(emitted)));
    QCOMPARE(seen.seqs.size(), 0);

    QTRY_VERIFY_WITH_TIMEOUT(!seen.events.isEmpty(), kDrainMs);
    QVERIFY(seen.in_order(s.count));
    QCOMPARE(seen.events, QStringList{"disc:连接已断开"});
    QCOMPARE(server.sent(), server.total());
}

void TestBackpressure::slow_subscriber_data() {
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<StreamServer::End>("end");
    QTest::newRow("lines-then-silence")
        << Kind::Line << qint64(1024) << StreamServer::End::StayOpen;
    QTest::newRow("lines-then-close") << Kind::Line << qint64(1024) << StreamServer::End::Close;
    QTest::newRow("lists-then-silence")
        << Kind::UserList << qint64(300'000) << StreamServer::End::StayOpen;
}

// A subscriber that holds what it receives, tells the client how much, and shows a little
// at a time: what is read and not yet shown stays within the bound, and a stream that
// stops (or ends) is shown whole, in order.
void TestBackpressure::slow_subscriber() {
    QFETCH(Kind, kind);
    QFETCH(qint64, size);
    QFETCH(StreamServer::End, end);
    const Stream s = stream_of(kind, size, 24 << 20);
    StreamServer server(s.bytes, end);
    Seen seen;
    TcpClient client;
    seen.watch(client);

    std::deque<int> held;
    std::atomic<qint64> shown{0};
    std::atomic<qint64> most_unshown{0}; // written by the receive thread only
    QObject::connect(&client, &TcpClient::message_received, &seen.context,
                     [&](const QJsonObject& m) {
                         held.push_back(seq_of(m));
                         client.set_backlog(qsizetype(held.size()) * s.largest);
                     });
    QObject::connect(
        &client, &TcpClient::message_received, &seen.context,
        [&](const QJsonObject&) {
            most_unshown = qMax<qint64>(most_unshown, seen.emitted - shown);
        },
        Qt::DirectConnection);
    QList<int> shown_seqs;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &seen.context, [&] {
        const int batch = kind == Kind::Line ? 100 : 1;
        for (int i = 0; i < batch && !held.empty(); ++i) {
            shown_seqs << held.front();
            held.pop_front();
            ++shown;
        }
        client.set_backlog(qsizetype(held.size()) * s.largest);
    });
    tick.start(5);

    QCOMPARE(client.connect_to("127.0.0.1", server.port()), std::nullopt);
    QTRY_COMPARE_WITH_TIMEOUT(shown_seqs.size(), s.count, kDrainMs);
    QCOMPARE(shown_seqs, seen.seqs);
    QVERIFY(seen.in_order(s.count));
    QVERIFY2(within_bound(most_unshown, s.largest), qPrintable(QString::number(most_unshown)));
    if (end == StreamServer::End::Close) {
        QTRY_COMPARE(seen.events, QStringList{"disc:连接已断开"});
    } else {
        QTest::qWait(200);
        QVERIFY(seen.events.isEmpty());
    }
}

void TestBackpressure::backlog_pauses_and_resumes_data() {
    QTest::addColumn<bool>("before_connect");
    QTest::newRow("set-before-connect") << true;
    QTest::newRow("set-while-streaming") << false;
}

// A backlog past the bound holds reading even with nothing queued, the event loop
// turning; set_backlog(0) lets it go on at once.
void TestBackpressure::backlog_pauses_and_resumes() {
    QFETCH(bool, before_connect);
    const Stream s = stream_of(Kind::Line, 1024, kStream);
    StreamServer server(s.bytes);
    Seen seen;
    TcpClient client;
    seen.watch(client);
    if (before_connect)
        client.set_backlog(TcpClient::kMaxPendingBytes + 1);
    QCOMPARE(client.connect_to("127.0.0.1", server.port()), std::nullopt);
    if (!before_connect) {
        QTRY_VERIFY_WITH_TIMEOUT(seen.seqs.size() > 100, 20'000);
        client.set_backlog(TcpClient::kMaxPendingBytes + 1);
    }

    const qint64 sent = settled(server, true);
    QVERIFY2(sent < server.total(), qPrintable(QString::number(sent)));
    const qsizetype held = seen.seqs.size();
    QCOMPARE(held, qsizetype(seen.emitted)); // all taken by the UI thread, and no more read
    if (before_connect)
        QCOMPARE(held, 0);
    QTest::qWait(300);
    QCOMPARE(seen.seqs.size(), held);

    client.set_backlog(0);
    QTRY_VERIFY_WITH_TIMEOUT(!seen.events.isEmpty(), kDrainMs);
    QVERIFY(seen.in_order(s.count));
    QCOMPARE(seen.events, QStringList{"disc:连接已断开"});
}

void TestBackpressure::stopped_while_paused_data() {
    QTest::addColumn<QString>("paused_by");
    QTest::addColumn<QString>("stop");
    for (const char* by : {"backlog", "in-flight"}) {
        for (const char* stop : {"close", "connect_to", "destroy"})
            QTest::addRow("%s-%s", by, stop) << by << stop;
    }
}

// close(), a new connect_to and the destructor each end a paused loop at once: the
// server sees the connection end. The destructor runs with the batches still queued, so
// the UI thread never tells them taken.
void TestBackpressure::stopped_while_paused() {
    QFETCH(QString, paused_by);
    QFETCH(QString, stop);
    const Stream s = stream_of(Kind::Line, 1024, kStream);
    StreamServer server(s.bytes, StreamServer::End::StayOpen);
    StreamServer other(QByteArray(), StreamServer::End::StayOpen);
    Seen seen;
    auto client = std::make_unique<TcpClient>();
    seen.watch(*client);
    if (paused_by == "backlog")
        client->set_backlog(TcpClient::kMaxPendingBytes + 1);
    QCOMPARE(client->connect_to("127.0.0.1", server.port()), std::nullopt);
    const bool turn_loop = paused_by == "backlog";
    QVERIFY(settled(server, turn_loop) < server.total());

    QElapsedTimer t;
    t.start();
    if (stop == "close")
        client->close();
    else if (stop == "connect_to")
        QCOMPARE(client->connect_to("127.0.0.1", other.port()), std::nullopt);
    else
        client.reset();
    QVERIFY2(t.elapsed() < 3000, qPrintable(QString::number(t.elapsed())));
    if (!turn_loop) {
        while (!server.peer_closed() && t.elapsed() < 3000)
            std::this_thread::sleep_for(10ms);
    }
    // Well before a read's 5 s: only the stop can end the loop this soon.
    QTRY_VERIFY_WITH_TIMEOUT(server.peer_closed(), 3000);
    if (stop == "close")
        QTRY_COMPARE_WITH_TIMEOUT(seen.events, QStringList{"disc:连接已断开"}, kDrainMs);
    QVERIFY(seen.in_order(int(seen.seqs.size())));
}

void TestBackpressure::no_ping_while_paused_data() {
    QTest::addColumn<bool>("by_backlog");
    QTest::newRow("backlog") << true;
    QTest::newRow("in-flight") << false;
}

// Paused with messages waiting for the UI thread, the connection is not silent: no ping
// however long the pause. Reading again, the keepalive goes on as before.
void TestBackpressure::no_ping_while_paused() {
    QFETCH(bool, by_backlog);
    const Stream s = stream_of(Kind::Line, 1024, kStream);
    StreamServer server(s.bytes, StreamServer::End::StayOpen);
    // A quiet connection is pinged after one second here: the pause lasts four of them.
    Seen seen;
    TcpClient client(nuvra::connection::ClientTiming{.read = 1s});
    seen.watch(client);
    if (by_backlog)
        client.set_backlog(TcpClient::kMaxPendingBytes + 1);
    QCOMPARE(client.connect_to("127.0.0.1", server.port()), std::nullopt);
    QVERIFY(settled(server, by_backlog) < server.total());

    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 4000) {
        if (by_backlog)
            QTest::qWait(100);
        else
            std::this_thread::sleep_for(100ms);
    }
    QCOMPARE(server.received(), QByteArray());

    if (by_backlog)
        client.set_backlog(0);
    QTRY_VERIFY_WITH_TIMEOUT(seen.in_order(s.count), kDrainMs);
    QTRY_COMPARE_WITH_TIMEOUT(server.received(), kPing, 15'000);
    QVERIFY(seen.events.isEmpty());
}

QTEST_GUILESS_MAIN(TestBackpressure)
#include "tst_backpressure.moc"
