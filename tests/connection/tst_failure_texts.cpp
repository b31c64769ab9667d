#include "connection/exchange.h"
#include "connection/socket.h"
#include "connection/tls.h"
#include "support/ports.h"
#include "support/sockets.h"
#include "support/tls_servers.h"

#include <QRegularExpression>
#include <QTest>
#include <atomic>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

using nuvra::connection::Socket;
using nuvra::connection::TlsTrust;
using namespace nuvra::support;
using namespace std::chrono_literals;

namespace {

// Short enough to keep the timeout rows quick; the same value is passed to every connect and
// exchange below.
constexpr auto kShortTimeout = 800ms; // the waits the timeouts below sit out

// Stored in the rows as an int and cast back with Peer(peer) in connect_failures.
enum class Peer { Nothing, FullQueue, NeverAccepts, PlainAnswer };

// Whatever the row needs to listen at 127.0.0.1, or nothing at all.
struct Listener {
    // Sets port in every case, so a row with port 0 always gets a number. Nothing only takes a
    // port from free_port and opens no listener on it.
    explicit Listener(Peer peer) {
        switch (peer) {
        case Peer::Nothing:
            port = free_port();
            break;
        case Peer::FullQueue:
            full = std::make_unique<FullListener>();
            port = full->port();
            break;
        case Peer::NeverAccepts:
            raw = std::make_unique<RawListener>(4);
            port = raw->port();
            break;
        case Peer::PlainAnswer:
            scripted = std::make_unique<ScriptedPeer>(
                QByteArray("{\"type\": \"error\", \"message\": \"x\"}"), true);
            port = scripted->port();
            break;
        }
    }
    // Only FullQueue creates full, so the other kinds skip this call.
    ~Listener() {
        if (full)
            full->unfill();
    }
    quint16 port = 0;
    std::unique_ptr<FullListener> full;
    std::unique_ptr<RawListener> raw;
    std::unique_ptr<ScriptedPeer> scripted;
};

} // namespace

class TestFailureTexts : public QObject {
    Q_OBJECT

private slots:
    void connect_failures_data();
    void connect_failures();
    void writes_and_reads_name_the_peer();
};

void TestFailureTexts::connect_failures_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port"); // 0: the listener's
    QTest::addColumn<int>("peer");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("pattern"); // %1: host:port as tried

    // clang-format off
    QTest::newRow("refused") << "127.0.0.1" << 0 << int(Peer::Nothing) << false
        << "^无法连接到 %1：连接被拒绝（请在网络设置中检查服务器地址）$";
    QTest::newRow("timed-out") << "127.0.0.1" << 0 << int(Peer::FullQueue) << false
        << "^连接 %1 超时$";
    // Port 1 keeps the listener's port out of this row. The .invalid top-level name is reserved
    // and never resolves, and the pattern escapes its dots.
    QTest::newRow("unresolvable") << "nuvra-nowhere.invalid" << 1 << int(Peer::Nothing) << false
        << "^无法解析主机名 nuvra-nowhere\\.invalid$";
    // 65536 is one past the largest TCP port, so the range check must name it.
    QTest::newRow("port-too-big") << "127.0.0.1" << 65536 << int(Peer::Nothing) << false
        << "^端口 65536 无效：端口应在 0 到 65535 之间（请在网络设置中检查服务器地址）$";
    // A host of only a space counts as empty.
    QTest::newRow("no-host") << " " << 1 << int(Peer::Nothing) << false
        << "^服务器地址为空（请在网络设置中填写服务器地址）$";
    QTest::newRow("tls-refused") << "127.0.0.1" << 0 << int(Peer::Nothing) << true
        << "^无法连接到 %1：连接被拒绝（请在网络设置中检查服务器地址）$";
    QTest::newRow("tls-silent") << "127.0.0.1" << 0 << int(Peer::NeverAccepts) << true
        << "^TLS 握手超时$";
    // The parenthesised detail comes from the TLS layer, so any non-empty text is accepted there.
    QTest::newRow("tls-plain-server") << "127.0.0.1" << 0 << int(Peer::PlainAnswer) << true
        << "^TLS 握手失败：服务器的回答不是 TLS（.+）$";
    // clang-format on
}

void TestFailureTexts::connect_failures() {
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(int, peer);
    QFETCH(bool, tls);
    QFETCH(QString, pattern);

    // Kept alive until the test ends, so the peer is still there while connect runs.
    Listener listener{Peer(peer)};
    if (port == 0)
        port = listener.port;
    // Passed only for TLS rows; nullptr asks for a plain connection.
    const TlsTrust trust{};
    std::optional<QString> error;
    Socket sock;
    // The lambda captures by reference, so error and sock are set in place for the checks that
    // follow.
    run_off_thread(
        [&] { error = sock.connect(host, port, kShortTimeout, tls ? &trust : nullptr); });

    QVERIFY(error.has_value());
    QVERIFY(!sock.is_open());
    // Escaped so the dots and colon of the address match literally.
    const QString tried = QRegularExpression::escape(host + u':' + QString::number(port));
    // Only patterns with %1 go through arg, because Qt warns when arg finds no placeholder.
    const QRegularExpression want(pattern.contains(QLatin1String("%1")) ? pattern.arg(tried)
                                                                        : pattern);
    QVERIFY2(want.match(*error).hasMatch(), qPrintable(*error));
}

// What the registration exchange shows after "❌ 连接失败: ": the read that waits in vain, a
// peer that closes first, a reply that is no JSON.
void TestFailureTexts::writes_and_reads_name_the_peer() {
    // silent never accepts the connection, so no reply comes and the read times out. The expected
    // text names the address and port.
    RawListener silent(4);
    auto result = nuvra::connection::exchange_once("127.0.0.1", silent.port(), "{}", kShortTimeout);
    QCOMPARE(std::get<QString>(result),
             QStringLiteral("等待 127.0.0.1:%1 的回复超时").arg(silent.port()));

    // An empty script, so the peer closes without sending anything.
    ScriptedPeer closes(QByteArray(), true);
    run_off_thread([&] {
        result = nuvra::connection::exchange_once("127.0.0.1", closes.port(), "{}", kShortTimeout);
    });
    QCOMPARE(std::get<QString>(result), QStringLiteral("服务器没有回复就关闭了连接"));

    // A line that is not JSON; only the fixed start of the message is checked, because the
    // parser's detail follows it.
    ScriptedPeer garbage(QByteArray("ok\n"), true);
    run_off_thread([&] {
        result = nuvra::connection::exchange_once("127.0.0.1", garbage.port(), "{}", kShortTimeout);
    });
    QVERIFY2(std::get<QString>(result).startsWith(QStringLiteral("服务器的回复无法解读（")),
             qPrintable(std::get<QString>(result)));

    // A write on a connection the peer has reset names the address it went to.
    RawListener resets(4);
    Socket sock;
    // connect returns nullopt on success.
    QCOMPARE(sock.connect("127.0.0.1", resets.port(), kShortTimeout), std::nullopt);
    const std::atomic<bool> quit{false};
    const int accepted = resets.accept_one(quit);
    QVERIFY(accepted >= 0);
    // A linger time of zero makes close send a TCP reset instead of a normal close.
    const linger abort_on_close{1, 0};
    ::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    ::close(accepted);
    // Gives the reset time to reach the client's socket.
    QTest::qWait(50);
    std::optional<QString> failure;
    // The first write after a reset may still be accepted locally, and the failure shows on a
    // later write, so the test tries up to ten times.
    for (int i = 0; i < 10 && !failure; ++i)
        failure = sock.write_all("x", nuvra::connection::Clock::now() + kShortTimeout);
    QVERIFY(failure.has_value());
    QVERIFY2(failure->startsWith(QStringLiteral("向 127.0.0.1:%1 发送失败：").arg(resets.port())),
             qPrintable(*failure));
}

QTEST_GUILESS_MAIN(TestFailureTexts)
#include "tst_failure_texts.moc"
