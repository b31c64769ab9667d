/*
 * Tests how the client starts up. It covers where the address comes from (the configuration file,
 * with a tunnel agent's reply taking precedence), how the file's TLS members are read or refused,
 * how a file that cannot be opened is reported, how the agent query is bounded in size and time
 * without following redirects, and that core dumps are turned off. Each data-driven test writes a
 * fresh ConfigFile in its own temporary folder and may start an HttpServer as the agent. It then
 * runs start_up or discover_tunnel on a TcpClient and compares the client's host, port and tls
 * fields with the row's expectations.
 */
#include "app/config.h"
#include "app/startup.h"
#include "connection/fd_wait.h"
#include "connection/tcp_client.h"
#include "support/http_server.h"
#include "support/ports.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <limits>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace nuvra::support;
using nuvra::connection::TcpClient;
using namespace std::chrono_literals;

namespace {

using Reply = HttpServer::Reply;

// Every agent URL in these tests uses this path, and sends_a_get_of_the_path checks that the
// request line carries it.
const QString kAgentPath = QStringLiteral("/api/tunnels");

QUrl agent_url(const HttpServer& agent) {
    return agent.url(kAgentPath);
}

// Rows that want no agent use this URL. agent_not_listening_returns_at_once expects a query to it
// to end long before its timeout.
QUrl no_agent() {
    return closed_url(kAgentPath);
}

// A configuration file in a folder of its own.
struct ConfigFile {
    QTemporaryDir dir;
    // The path is built from dir, so dir has to be declared first, because members are initialized
    // in declaration order.
    const QString path = dir.filePath(QStringLiteral("pc_client_config.json"));

    // Writes config into it (a null config: leaves no file); whether that worked.
    bool write(const QByteArray& config) {
        // If the temporary folder could not be made, the row fails instead of writing somewhere
        // else.
        if (!dir.isValid())
            return false;
        // kNoFile is null, but QByteArray("") is empty without being null, so the empty-file row
        // still writes a zero-byte file.
        if (config.isNull())
            return true;
        QFile file(path);
        // A short write counts as a failure, because the number of bytes written is compared with
        // the size.
        return file.open(QIODevice::WriteOnly) && file.write(config) == config.size();
    }
};

constexpr auto kGenerous = 10s;   // the bound for replies that come at once
constexpr qint64 kLooseMs = 5000; // "returned at all in reasonable time", not a figure

const QByteArray kNoFile = QByteArray(); // a null config means: no file at all
// What a "ca" file holds here; its certificates are read at the handshake, not at start.
const QByteArray kSomeAuthorities = "-----BEGIN CERTIFICATE-----\n";
// When a JSON number lies outside int's range, the port is clamped to the nearest int, so these
// two values are the expected ports in those rows.
constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr int kIntMin = std::numeric_limits<int>::min();

// text in another Unicode encoding, with or without its byte order mark.
QByteArray encoded(const char* text, QStringConverter::Encoding encoding, bool bom = true) {
    // WriteBom puts the encoding's byte order mark first. Rows built with bom false expect the
    // file not to be read, so the defaults apply.
    QStringEncoder encode(encoding,
                          bom ? QStringConverter::Flag::WriteBom : QStringConverter::Flag::Default);
    return encode(QString::fromUtf8(text));
}

QByteArray tunnels(std::initializer_list<std::pair<std::string, std::string>> list) {
    QByteArray out = R"({"tunnels": [)";
    // first keeps the ", " separator from being placed before the first entry.
    bool first = true;
    for (const auto& [proto, url] : list) {
        if (!first)
            out += ", ";
        first = false;
        out += QByteArray(R"({"proto": ")") + proto.c_str() + R"(", "public_url": ")" +
               url.c_str() + R"("})";
    }
    return out + "]}";
}

} // namespace

class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void address_data();
    void address();
    void sends_a_get_of_the_path();
    void agent_not_listening_returns_at_once();
    void bounded_by_the_timeout_data();
    void bounded_by_the_timeout();
    void reply_is_bounded_data();
    void reply_is_bounded();
    void out_of_range_port_fails_at_connect_data();
    void out_of_range_port_fails_at_connect();
    void tls_members_data();
    void tls_members();
    void unopenable_file_is_named_data();
    void unopenable_file_is_named();
    void ca_file_kinds_data();
    void ca_file_kinds();
    void core_dumps_off();
    void redirects_are_not_followed();

private:
    // _elsewhere gives the ca-absolute row a path outside the configuration file's folder, so that
    // row can check that an absolute "ca" is kept as written.
    QTemporaryDir _elsewhere; // a folder other than the configuration file's
};

void TestStartup::address_data() {
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<int>("status"); // 0: no agent listens
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    // Most agent rows use cfg as the file, so a row whose agent reply is not used expects
    // cfg.example:2000 rather than the defaults.
    const QByteArray cfg = R"({"host": "cfg.example", "port": 2000})";
    const QString d = nuvra::connection::DEFAULT_HOST;
    const int dp = nuvra::connection::DEFAULT_PORT;

    // Configuration file alone.
    QTest::newRow("no-file") << kNoFile << 0 << QByteArray() << d << dp;
    // A row with only one member takes the other one from the defaults, d or dp.
    QTest::newRow("host-only") << QByteArray(R"({"host": "h.example"})") << 0 << QByteArray()
                               << "h.example" << dp;
    QTest::newRow("port-only") << QByteArray(R"({"port": 9})") << 0 << QByteArray() << d << 9;
    QTest::newRow("both") << cfg << 0 << QByteArray() << "cfg.example" << 2000;
    QTest::newRow("empty-object") << QByteArray("{}") << 0 << QByteArray() << d << dp;
    // A file that is not valid JSON, or whose top level is not an object, yields both defaults
    // rather than partly read values.
    QTest::newRow("invalid-json") << QByteArray(R"({"host": "h)") << 0 << QByteArray() << d << dp;
    QTest::newRow("not-object") << QByteArray(R"(["h", 1])") << 0 << QByteArray() << d << dp;
    QTest::newRow("empty-file") << QByteArray("") << 0 << QByteArray() << d << dp;
    // A member of the wrong type is ignored on its own: host 5 falls back to d, while port 7 is
    // still used.
    QTest::newRow("host-not-text")
        << QByteArray(R"({"host": 5, "port": 7})") << 0 << QByteArray() << d << 7;
    QTest::newRow("port-text") << QByteArray(R"({"host": "h", "port": "80"})") << 0 << QByteArray()
                               << "h" << dp;
    // 1.5 is not a whole number, so the port stays dp.
    QTest::newRow("port-fraction")
        << QByteArray(R"({"host": "h", "port": 1.5})") << 0 << QByteArray() << "h" << dp;
    // A whole number is the port, in range or not; past int, the nearest int.
    QTest::newRow("port-too-big") << QByteArray(R"({"host": "h", "port": 70000})") << 0
                                  << QByteArray() << "h" << 70000;
    QTest::newRow("port-negative")
        << QByteArray(R"({"host": "h", "port": -1})") << 0 << QByteArray() << "h" << -1;
    // 7e4 is the whole number 70000, so it is taken even though it is written with an exponent.
    QTest::newRow("port-exponent")
        << QByteArray(R"({"host": "h", "port": 7e4})") << 0 << QByteArray() << "h" << 70000;
    // 99999999999 is larger than 2147483647, so the port is clamped to kIntMax. The negative row
    // below is clamped to kIntMin.
    QTest::newRow("port-past-int") << QByteArray(R"({"host": "h", "port": 99999999999})") << 0
                                   << QByteArray() << "h" << kIntMax;
    QTest::newRow("port-below-int") << QByteArray(R"({"host": "h", "port": -99999999999})") << 0
                                    << QByteArray() << "h" << kIntMin;
    // 1e300 fits in a double but not in an int, so it is clamped to kIntMax.
    QTest::newRow("port-huge") << QByteArray(R"({"host": "h", "port": 1e300})") << 0 << QByteArray()
                               << "h" << kIntMax;
    QTest::newRow("non-ascii-host")
        << QByteArray(R"({"host": "\u4f8b.example"})") << 0 << QByteArray() << "例.example" << dp;
    // RFC 8259 JSON: a leading BOM is skipped, a number past a double's range is a number.
    QTest::newRow("bom") << QByteArray("\xef\xbb\xbf"
                                       R"({"host": "h", "port": 9})")
                         << 0 << QByteArray() << "h" << 9;
    // A number beyond a double's range still clamps by its sign: 1e400 gives kIntMax and -1E+400
    // gives kIntMin.
    QTest::newRow("port-past-double")
        << QByteArray(R"({"host": "h", "port": 1e400})") << 0 << QByteArray() << "h" << kIntMax;
    QTest::newRow("port-below-double")
        << QByteArray(R"({"host": "h", "port": -1E+400})") << 0 << QByteArray() << "h" << kIntMin;
    // A 1 followed by 400 zeros is 1e400 written out in full, so it clamps the same way.
    QTest::newRow("port-long-digits")
        << QByteArray(R"({"host": "h", "port": 1)" + QByteArray(400, '0') + "}") << 0
        << QByteArray() << "h" << kIntMax;
    // Out-of-range numbers in other members leave the file readable, so port 9 is still read.
    QTest::newRow("other-members-past-double")
        << QByteArray(R"({"host": "h", "x": [-1e400, 0.5e-400, 123e-99999], "port": 9})") << 0
        << QByteArray() << "h" << 9;
    // Number-like text and an escaped quote inside a string leave the host exactly as written.
    QTest::newRow("number-text-in-string") << QByteArray(R"({"host": "1e400 \" 1e400", "port": 9})")
                                           << 0 << QByteArray() << "1e400 \" 1e400" << 9;
    // Only one leading mark is skipped. A second mark makes the file unreadable, so both defaults
    // apply.
    QTest::newRow("bom-twice") << QByteArray("\xef\xbb\xbf\xef\xbb\xbf"
                                             R"({"host": "h"})")
                               << 0 << QByteArray() << d << dp;
    // A trailing comma makes the file invalid JSON, so the row expects the defaults, not h and 9.
    QTest::newRow("trailing-comma")
        << QByteArray(R"({"host": "h", "port": 9,})") << 0 << QByteArray() << d << dp;
    // Any Unicode encoding a byte order mark names.
    const char* const hp = R"({"host": "例.h", "port": 9})";
    // hp has a non-ASCII host, so these rows check that the text was decoded in the encoding its
    // mark names.
    QTest::newRow("utf16le-bom") << encoded(hp, QStringConverter::Utf16LE) << 0 << QByteArray()
                                 << "例.h" << 9;
    QTest::newRow("utf16be-bom") << encoded(hp, QStringConverter::Utf16BE) << 0 << QByteArray()
                                 << "例.h" << 9;
    QTest::newRow("utf32le-bom") << encoded(hp, QStringConverter::Utf32LE) << 0 << QByteArray()
                                 << "例.h" << 9;
    QTest::newRow("utf32be-bom") << encoded(hp, QStringConverter::Utf32BE) << 0 << QByteArray()
                                 << "例.h" << 9;
    // Without a mark, UTF-16 text is not read. The row below shows that one extra byte after a
    // marked UTF-16 text makes the file unreadable as well.
    QTest::newRow("utf16-without-bom")
        << encoded(hp, QStringConverter::Utf16LE, false) << 0 << QByteArray() << d << dp;
    QTest::newRow("utf16-odd-length")
        << encoded(hp, QStringConverter::Utf16LE) + 'x' << 0 << QByteArray() << d << dp;

    // Tunnel agent over the configuration file.
    QTest::newRow("other-then-tcp")
        << cfg << 200
        << tunnels({{"https", "https://web.example"}, {"tcp", "tcp://t.example:5555"}})
        << "t.example" << 5555;
    // When there are two tcp tunnels, the last valid one is used: b.example:2, not a.example:1.
    QTest::newRow("two-tcp") << cfg << 200
                             << tunnels(
                                    {{"tcp", "tcp://a.example:1"}, {"tcp", "tcp://b.example:2"}})
                             << "b.example" << 2;
    // If there is no tcp tunnel, the agent's reply is ignored and the file's address stays.
    QTest::newRow("no-tcp") << cfg << 200 << tunnels({{"http", "http://a.example:1"}})
                            << "cfg.example" << 2000;
    QTest::newRow("no-tcp-no-file") << kNoFile << 200 << tunnels({{"http", "x:1"}}) << d << dp;
    QTest::newRow("no-prefix") << cfg << 200 << tunnels({{"tcp", "n.example:77"}}) << "n.example"
                               << 77;
    QTest::newRow("empty-list") << cfg << 200 << tunnels({}) << "cfg.example" << 2000;
    QTest::newRow("tunnels-absent")
        << cfg << 200 << QByteArray(R"({"other": 1})") << "cfg.example" << 2000;
    // A malformed entry ends the walk, but the address found before it is kept, which gives
    // a.example:1.
    QTest::newRow("bad-port-part")
        << cfg << 200 << tunnels({{"tcp", "tcp://a.example:1"}, {"tcp", "tcp://b.example:x1"}})
        << "a.example" << 1;
    // A sign before the port digits is refused. With no valid entry before it, the file's address
    // stays.
    QTest::newRow("signed-port-part")
        << cfg << 200 << tunnels({{"tcp", "tcp://b.example:+1"}}) << "cfg.example" << 2000;
    // As with the file's port, 65536 is taken as it stands. out_of_range_port_fails_at_connect
    // shows that the connect is what refuses such a port.
    QTest::newRow("port-part-too-big")
        << cfg << 200 << tunnels({{"tcp", "tcp://b.example:65536"}}) << "b.example" << 65536;
    // Leading zeros are read as decimal, so 0070 gives 70.
    QTest::newRow("port-part-leading-zeros")
        << cfg << 200 << tunnels({{"tcp", "tcp://b.example:0070"}}) << "b.example" << 70;
    // Port digits beyond int's range clamp to kIntMax, just as numbers in the file do.
    QTest::newRow("port-part-past-int")
        << cfg << 200 << tunnels({{"tcp", "tcp://b.example:99999999999"}}) << "b.example"
        << kIntMax;
    QTest::newRow("port-part-past-double")
        << cfg << 200 << tunnels({{"tcp", "tcp://b.example:" + std::string(400, '9')}})
        << "b.example" << kIntMax;
    // A space before the digits makes the entry malformed.
    QTest::newRow("port-part-space")
        << cfg << 200 << tunnels({{"tcp", "tcp://b.example: 1"}}) << "cfg.example" << 2000;
    // A third colon-separated part makes the entry malformed, so the walk stops with a.example:1.
    QTest::newRow("three-parts") << cfg << 200
                                 << tunnels({{"tcp", "tcp://a.example:1"}, {"tcp", "tcp://b:2:3"}})
                                 << "a.example" << 1;
    QTest::newRow("no-colon") << cfg << 200 << tunnels({{"tcp", "tcp://b.example"}})
                              << "cfg.example" << 2000;
    QTest::newRow("stops-at-fault")
        << cfg << 200
        << tunnels({{"tcp", "tcp://a.example:1"}, {"tcp", "bad"}, {"tcp", "tcp://c.example:3"}})
        << "a.example" << 1;
    // An entry without public_url counts as a fault, so the walk never reaches c.example:3 after
    // it.
    QTest::newRow("no-public-url")
        << cfg << 200
        << QByteArray(R"({"tunnels": [{"proto": "tcp", "public_url": "a.example:1"},)"
                      R"( {"proto": "tcp"}, {"proto": "tcp", "public_url": "c.example:3"}]})")
        << "a.example" << 1;
    // An element that is not an object does not stop the walk, so the entry after it is still
    // taken.
    QTest::newRow("non-object-element")
        << cfg << 200 << QByteArray(R"({"tunnels": [7, {"proto": "tcp", "public_url": "a:1"}]})")
        << "a" << 1;
    // The tunnel named in a 404 reply is not taken.
    QTest::newRow("http-error") << cfg << 404 << tunnels({{"tcp", "tcp://a.example:1"}})
                                << "cfg.example" << 2000;
    QTest::newRow("body-not-json") << cfg << 200 << QByteArray("<html>") << "cfg.example" << 2000;
    QTest::newRow("body-not-object") << cfg << 200 << QByteArray("[]") << "cfg.example" << 2000;
    // Status 0 starts no server, so no_agent is queried and the file's address stays.
    QTest::newRow("agent-absent") << cfg << 0 << QByteArray() << "cfg.example" << 2000;
}

void TestStartup::address() {
    QFETCH(QByteArray, config);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, host);
    QFETCH(int, port);

    // Each row gets a new folder, so no file from an earlier row can be read.
    ConfigFile file;
    QVERIFY(file.write(config));
    std::unique_ptr<HttpServer> agent;
    if (status != 0)
        agent = std::make_unique<HttpServer>(Reply::Sized, status, body);

    TcpClient client;
    // start_up reads the file and then consults the agent within kGenerous. A valid tcp tunnel
    // from the agent replaces the file's address.
    nuvra::app::start_up(client, file.path, agent ? agent_url(*agent) : no_agent(), kGenerous);
    QCOMPARE(client.host, host);
    QCOMPARE(client.port, port);
}

void TestStartup::sends_a_get_of_the_path() {
    HttpServer agent(Reply::Sized, 200, tunnels({}));
    TcpClient client;
    nuvra::app::discover_tunnel(agent_url(agent), client, kGenerous);
    // The raw request bytes must begin with an HTTP/1.1 GET of kAgentPath. On failure, the message
    // shows what actually arrived.
    QVERIFY2(agent.requests().startsWith("GET /api/tunnels HTTP/1.1\r\n"), agent.requests());
}

void TestStartup::agent_not_listening_returns_at_once() {
    TcpClient client;
    QElapsedTimer t;
    t.start();
    // The query has a 60 s timeout but must finish within kLooseMs, which shows that a refused
    // connect ends it without waiting out the timeout.
    nuvra::app::discover_tunnel(no_agent(), client, 60s);
    QVERIFY2(t.elapsed() < kLooseMs, QByteArray::number(t.elapsed()));
    QCOMPARE(client.host, nuvra::connection::DEFAULT_HOST);
}

void TestStartup::bounded_by_the_timeout_data() {
    QTest::addColumn<int>("mode");
    QTest::newRow("silent") << int(Reply::Silent);
    QTest::newRow("trickle") << int(Reply::Trickle);
}

void TestStartup::bounded_by_the_timeout() {
    QFETCH(int, mode);
    // A Silent or Trickle agent must be cut off by the 300 ms timeout, leaving the host that was
    // set before the call.
    HttpServer agent{Reply(mode)};
    TcpClient client;
    client.host = QStringLiteral("kept.example");
    QElapsedTimer t;
    t.start();
    nuvra::app::discover_tunnel(agent_url(agent), client, 300ms);
    QVERIFY2(t.elapsed() < kLooseMs, QByteArray::number(t.elapsed()));
    QCOMPARE(client.host, QStringLiteral("kept.example"));
}

// A reply of `size` bytes naming one tcp tunnel, padded with white space.
QByteArray padded_reply(qsizetype size) {
    const QByteArray head = R"({"tunnels": [{"proto": "tcp", "public_url": "tcp://t.example:1"})";
    const QByteArray tail = "]}";
    // The spaces fill the body to exactly size bytes: size minus the lengths of head and tail.
    return head + QByteArray(size - head.size() - tail.size(), ' ') + tail;
}

// Many empty tunnels: costly to parse, if it were parsed.
QByteArray flood_reply(qsizetype size) {
    QByteArray out = R"({"tunnels": [{"proto": "tcp", "public_url": "tcp://t.example:1"})";
    out.reserve(size + 16);
    // ",{}" is 3 bytes, and the loop stops once the length reaches size minus 2 or more. After
    // "]}" is added, the result is between size and size plus 2 bytes long.
    while (out.size() < size - 2)
        out += ",{}";
    return out + "]}";
}

// The rows test this bound from both sides: 65536 bytes are taken and 65537 bytes are refused.
constexpr qint64 kMaxReply = 64 * 1024;

void TestStartup::reply_is_bounded_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("timeout_ms");
    QTest::addColumn<bool>("taken");

    // Each size is run with both Reply::Sized and Reply::Unsized, so the bound has to hold for
    // both ways the test server sends a body.
    const int answer = int(Reply::Sized), unsized = int(Reply::Unsized);
    const int generous = int(std::chrono::milliseconds(kGenerous).count());
    // padded_reply(kMaxReply) is exactly 65536 bytes, so it is taken. One byte more is refused.
    QTest::newRow("just-under") << answer << padded_reply(kMaxReply) << generous << true;
    QTest::newRow("just-under-unsized") << unsized << padded_reply(kMaxReply) << generous << true;
    QTest::newRow("just-over") << answer << padded_reply(kMaxReply + 1) << generous << false;
    QTest::newRow("just-over-unsized")
        << unsized << padded_reply(kMaxReply + 1) << generous << false;
    // 20 << 20 is 20 MiB, far beyond the bound. The elapsed-time check shows that reading stops at
    // the bound.
    QTest::newRow("20-mib") << answer << flood_reply(20 << 20) << generous << false;
    QTest::newRow("20-mib-unsized") << unsized << flood_reply(20 << 20) << generous << false;
    // A whole, valid reply that would take about two seconds to arrive.
    QTest::newRow("slow-drip") << int(Reply::Drip) << padded_reply(100) << 300 << false;
}

// More than 64 KiB, or an answer past the bound, is no agent: the address stays.
void TestStartup::reply_is_bounded() {
    QFETCH(int, mode);
    QFETCH(QByteArray, body);
    QFETCH(int, timeout_ms);
    QFETCH(bool, taken);

    HttpServer agent(Reply(mode), 200, body);
    TcpClient client;
    client.host = QStringLiteral("kept.example");
    QElapsedTimer t;
    t.start();
    nuvra::app::discover_tunnel(agent_url(agent), client, std::chrono::milliseconds(timeout_ms));
    // Well before the generous bound: the size, not the timer, ended a flood.
    QVERIFY2(t.elapsed() < kLooseMs, QByteArray::number(t.elapsed()));
    // Rows that are taken expect t.example:1 from the reply. The others keep the preset host and
    // the default port.
    QCOMPARE(client.host, taken ? QStringLiteral("t.example") : QStringLiteral("kept.example"));
    QCOMPARE(client.port, taken ? 1 : nuvra::connection::DEFAULT_PORT);
}

void TestStartup::out_of_range_port_fails_at_connect_data() {
    QTest::addColumn<QByteArray>("config");
    // Every row stores a port that is a valid int but not a valid TCP port.
    QTest::newRow("above") << QByteArray(R"({"host": "127.0.0.1", "port": 70000})");
    QTest::newRow("negative") << QByteArray(R"({"host": "127.0.0.1", "port": -1})");
    QTest::newRow("past-int") << QByteArray(R"({"host": "127.0.0.1", "port": 99999999999})");
    QTest::newRow("below-int") << QByteArray(R"({"host": "127.0.0.1", "port": -99999999999})");
}

// What the settings dialog stores comes back at the next start, and the connect says what
// is wrong instead of quietly using another port.
void TestStartup::out_of_range_port_fails_at_connect() {
    QFETCH(QByteArray, config);
    ConfigFile file;
    QVERIFY(file.write(config));

    TcpClient client;
    nuvra::app::start_up(client, file.path, no_agent(), kGenerous);
    // The out-of-range port reaches the client unchanged instead of being replaced by a default.
    QVERIFY(client.port < 0 || client.port > 65535);
    const std::optional<QString> error = client.connect_to(client.host, client.port);
    QVERIFY(error);
    // The error must mention 65535, the highest TCP port, so the user can see the allowed range.
    QVERIFY2(error->contains(QStringLiteral("65535")), qPrintable(*error));
}

void TestStartup::tls_members_data() {
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QByteArray>("agent"); // a tunnel agent's reply; empty: none listens
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("ca");      // relative to the folder; empty: the system's
    QTest::addColumn<QString>("refusal"); // what every connect then fails with

    // none is a null QString. It is the expected ca when the system's authorities are used, and
    // the expected refusal when nothing is refused.
    const QString none;
    // These texts are compared exactly with what start_up stores, so they must match it character
    // for character.
    const QString tls_bad = QStringLiteral(R"(TLS：配置文件中的 "tls" 既不是 true 也不是 false)");
    const QString ca_bad = QStringLiteral(R"(TLS：配置文件中的 "ca" 不是文件名)");
    const QString unreadable = QStringLiteral("配置文件无法读取，为安全起见不连接");
    // absolute_ca lies in _elsewhere, outside the configuration file's folder.
    const QString absolute_ca = _elsewhere.filePath(QStringLiteral("ca.pem"));
    // clang-format off
    QTest::newRow("absent") << QByteArray(R"({"host": "h", "port": 1, "ca": "ca.pem"})") << QByteArray() << false << none << none;
    // When tls is false or absent, there is no TLS setting at all, and a "ca" member next to it is
    // ignored.
    QTest::newRow("false") << QByteArray(R"({"host": "h", "tls": false, "ca": "ca.pem"})") << QByteArray() << false << none << none;
    // tls true without a ca uses the system's authorities, so ca_file and ca_pem stay empty.
    QTest::newRow("true") << QByteArray(R"({"tls": true})") << QByteArray() << true << none << none;
    QTest::newRow("with-ca") << QByteArray(R"({"tls": true, "ca": "ca.pem"})") << QByteArray() << true << "ca.pem" << none;
    // A relative ca is resolved against the configuration file's folder, including any subfolder.
    QTest::newRow("ca-in-subfolder") << QByteArray(R"({"tls": true, "ca": "pki/ca.pem"})") << QByteArray() << true << "pki/ca.pem" << none;
    QTest::newRow("ca-absolute") << QByteArray(R"({"tls": true, "ca": ")" + absolute_ca.toUtf8() + R"("})") << QByteArray() << true << absolute_ca << none;
    // Only JSON true or false is accepted for tls. A string, null or 1 still produces a TLS
    // setting that carries the refusal, so no connect goes out in plain TCP.
    QTest::newRow("text-true") << QByteArray(R"({"tls": "true"})") << QByteArray() << true << none << tls_bad;
    QTest::newRow("null") << QByteArray(R"({"tls": null})") << QByteArray() << true << none << tls_bad;
    QTest::newRow("one") << QByteArray(R"({"tls": 1})") << QByteArray() << true << none << tls_bad;
    // A ca that is a number or an empty string is refused in the same way.
    QTest::newRow("ca-number") << QByteArray(R"({"tls": true, "ca": 1})") << QByteArray() << true << none << ca_bad;
    QTest::newRow("ca-empty") << QByteArray(R"({"tls": true, "ca": ""})") << QByteArray() << true << none << ca_bad;
    // A file that cannot be read asked for nothing, unless it holds "tls": then it may
    // have asked for TLS, and no connect goes out in plain TCP.
    QTest::newRow("bom") << QByteArray("\xef\xbb\xbf" R"({"tls": true, "port": 1})") << QByteArray() << true << none << none;
    // Numbers beyond a double's range do not make the file unreadable, so tls true is read.
    QTest::newRow("huge-number") << QByteArray(R"({"tls": true, "port": 1e400, "x": 1e-400})") << QByteArray() << true << none << none;
    // If an unreadable file mentions tls, every connect is refused, even when the file says false.
    QTest::newRow("trailing-comma") << QByteArray(R"({"host": "h", "tls": true,})") << QByteArray() << true << none << unreadable;
    QTest::newRow("broken") << QByteArray(R"({"tls": tr)") << QByteArray() << true << none << unreadable;
    QTest::newRow("tls-false-broken") << QByteArray(R"({"tls": false,})") << QByteArray() << true << none << unreadable;
    QTest::newRow("not-an-object") << QByteArray(R"(["tls"])") << QByteArray() << true << none << unreadable;
    QTest::newRow("broken-with-bom") << QByteArray("\xef\xbb\xbf" R"({"tls": true)") << QByteArray() << true << none << unreadable;
    // The oversized file is treated as unreadable, and because it mentions tls, connects are
    // refused.
    QTest::newRow("oversized") << QByteArray(R"({"tls": true, "x": ")" + QByteArray(70'000, 'x') + R"("})") << QByteArray() << true << none << unreadable;
    // An unreadable file that never mentions tls asks for nothing, so there is no TLS setting.
    QTest::newRow("broken-without-tls") << QByteArray(R"({"host": "h",})") << QByteArray() << false << none << none;
    // Read in the encoding its mark names; not JSON, yet mentioning tls in any form.
    QTest::newRow("utf16le-bom") << encoded(R"({"tls": true, "ca": "ca.pem"})", QStringConverter::Utf16LE) << QByteArray() << true << "ca.pem" << none;
    QTest::newRow("utf16be-bom") << encoded(R"({"tls": true})", QStringConverter::Utf16BE) << QByteArray() << true << none << none;
    QTest::newRow("utf32le-bom") << encoded(R"({"tls": true})", QStringConverter::Utf32LE) << QByteArray() << true << none << none;
    QTest::newRow("utf32be-bom") << encoded(R"({"tls": true})", QStringConverter::Utf32BE) << QByteArray() << true << none << none;
    // Once parsed, the escaped key spells tls, so this valid JSON turns TLS on.
    QTest::newRow("escaped-key") << QByteArray(R"({"\u0074ls": true})") << QByteArray() << true << none << none;
    // Without a mark these bytes are not read as text, but they still count as mentioning tls, so
    // connects are refused.
    QTest::newRow("utf16le-no-bom") << encoded(R"({"tls": true})", QStringConverter::Utf16LE, false) << QByteArray() << true << none << unreadable;
    QTest::newRow("utf32be-no-bom") << encoded(R"({"tls": true})", QStringConverter::Utf32BE, false) << QByteArray() << true << none << unreadable;
    QTest::newRow("utf16-bom-odd-length") << encoded(R"({"tls": true})", QStringConverter::Utf16LE) + 'x' << QByteArray() << true << none << unreadable;
    // Broken JSON that names tls in any form, whether in single quotes, unquoted, in upper case or
    // escaped, refuses connects.
    QTest::newRow("single-quotes") << QByteArray(R"({'tls': true})") << QByteArray() << true << none << unreadable;
    QTest::newRow("unquoted-key") << QByteArray(R"({tls: true})") << QByteArray() << true << none << unreadable;
    QTest::newRow("upper-case") << QByteArray(R"({TLS: true})") << QByteArray() << true << none << unreadable;
    QTest::newRow("escaped-broken") << QByteArray(R"({"\u0074ls": true,})") << QByteArray() << true << none << unreadable;
    QTest::newRow("escaped-upper-broken") << QByteArray(R"({"\u0054\u004Cs": true,})") << QByteArray() << true << none << unreadable;
    QTest::newRow("braced-escape-broken") << QByteArray(R"({"\u{74}ls": true})") << QByteArray() << true << none << unreadable;
    QTest::newRow("hex-escape-broken") << QByteArray(R"({'\x74ls': true})") << QByteArray() << true << none << unreadable;
    QTest::newRow("utf16-bom-single-quotes") << encoded(R"({'tls': true})", QStringConverter::Utf16LE) << QByteArray() << true << none << unreadable;
    QTest::newRow("utf32-bom-escaped-broken") << encoded(R"({"\u0074ls": true,})", QStringConverter::Utf32BE) << QByteArray() << true << none << unreadable;
    // Valid JSON is read as it is: its keys are exact.
    QTest::newRow("upper-case-key") << QByteArray(R"({"TLS": true})") << QByteArray() << false << none << none;
    // The agent's address does not lift the refusal.
    QTest::newRow("broken-under-tunnel") << QByteArray(R"({"tls": true,})")
        << tunnels({{"tcp", "tcp://0.tcp.example:12345"}}) << true << none << unreadable;
    // The agent's "tcp://" names the address, not the protocol.
    QTest::newRow("tunnel-keeps-tls") << QByteArray(R"({"host": "h", "port": 1, "tls": true, "ca": "ca.pem"})")
        << tunnels({{"tcp", "tcp://0.tcp.example:12345"}}) << true << "ca.pem" << none;
    // The agent's tcp scheme does not turn TLS on for a file that never asked for it.
    QTest::newRow("tunnel-stays-plain") << QByteArray(R"({"host": "h", "port": 1})")
        << tunnels({{"tcp", "tcp://0.tcp.example:12345"}}) << false << none << none;
    // clang-format on
}

void TestStartup::tls_members() {
    QFETCH(QByteArray, config);
    QFETCH(QByteArray, agent);
    QFETCH(bool, tls);
    QFETCH(QString, ca);
    QFETCH(QString, refusal);

    ConfigFile file;
    QVERIFY(file.write(config));
    // The authorities are read with the file: make the one it names.
    if (!ca.isEmpty() && refusal.isEmpty()) {
        const QString path = QDir(file.dir.path()).filePath(ca);
        // mkpath creates the pki subfolder needed by the ca-in-subfolder row.
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile pem(path);
        QVERIFY(pem.open(QIODevice::WriteOnly) && pem.write(kSomeAuthorities) > 0);
    }
    std::unique_ptr<HttpServer> tunnel_agent;
    if (!agent.isEmpty())
        tunnel_agent = std::make_unique<HttpServer>(Reply::Sized, 200, agent);

    TcpClient client;
    nuvra::app::start_up(client, file.path, tunnel_agent ? agent_url(*tunnel_agent) : no_agent(),
                         kGenerous);
    // In both tunnel rows the agent's address replaces the file's, even when a refusal stands.
    if (tunnel_agent) {
        QCOMPARE(client.host, QStringLiteral("0.tcp.example"));
        QCOMPARE(client.port, 12345);
    }
    QCOMPARE(client.tls.has_value(), tls);
    if (!client.tls)
        return;
    // The expected path is resolved against the file's folder. QDir::filePath returns an absolute
    // path unchanged, so ca-absolute expects absolute_ca back.
    QCOMPARE(client.tls->ca_file, ca.isEmpty() ? QString() : QDir(file.dir.path()).filePath(ca));
    QCOMPARE(client.tls->unusable, refusal);
    if (refusal.isEmpty()) {
        // ca_pem holds the bytes that were read at start_up.
        QCOMPARE(client.tls->ca_pem, ca.isEmpty() ? QByteArray() : kSomeAuthorities);
        return;
    }
    // A setting that cannot be used fails the connect with its reason, never plain, and
    // before asking anything of the server.
    QTcpServer listener;
    // Port 0 lets the system pick a free port.
    QVERIFY(listener.listen(QHostAddress(QHostAddress::LocalHost), 0));
    QCOMPARE(client.connect_to(QStringLiteral("127.0.0.1"), listener.serverPort()),
             std::optional<QString>(refusal));
    // If waitForNewConnection times out, the client never opened a TCP connection.
    QVERIFY(!listener.waitForNewConnection(500)); // without so much as a TCP connect
}

void TestStartup::unopenable_file_is_named_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why");
    // The expected reasons are the errno text for a link loop and for denied permission, and a
    // fixed text for a folder.
    QTest::newRow("link-loop") << "link-loop" << nuvra::connection::errno_text(ELOOP);
    QTest::newRow("folder") << "folder"
                            << "不是普通文件";
    QTest::newRow("no-permission") << "no-permission" << nuvra::connection::errno_text(EACCES);
}

// A file that is there but gives no bytes may have asked for anything: the login window
// names it, and the address is the defaults'.
void TestStartup::unopenable_file_is_named() {
    QFETCH(QString, kind);
    QFETCH(QString, why);
    ConfigFile file;
    QVERIFY(file.dir.isValid());
    if (kind == "link-loop") {
        // A link that points to itself makes the open fail with ELOOP.
        QVERIFY(QFile::link(file.path, file.path));
    } else if (kind == "folder") {
        QVERIFY(QDir().mkdir(file.path));
    } else {
        QVERIFY(file.write(R"({"host": "h", "port": 1, "tls": true})"));
        QVERIFY(QFile::setPermissions(file.path, QFileDevice::Permissions()));
        // Root can open the file despite its cleared permissions, so the row is skipped when the
        // probe succeeds.
        QFile probe(file.path);
        if (probe.open(QIODevice::ReadOnly))
            QSKIP("this user reads files without read permission (root)");
    }
    TcpClient client;
    const std::optional<QString> notice =
        nuvra::app::start_up(client, file.path, no_agent(), kGenerous);
    // CONFIG_NOT_OPENED is filled with the file's path first and the reason second.
    QCOMPARE(notice, std::optional<QString>(nuvra::app::CONFIG_NOT_OPENED.arg(file.path, why)));
    // The notice starts with a warning sign and a space.
    QVERIFY(notice->startsWith(QStringLiteral("⚠️ ")));
    QCOMPARE(client.host, nuvra::connection::DEFAULT_HOST);
    QCOMPARE(client.port, nuvra::connection::DEFAULT_PORT);

    // A missing file, or a plain readable one, says nothing.
    ConfigFile missing;
    // A missing file does not produce a notice: start_up returns nullopt.
    QCOMPARE(nuvra::app::start_up(client, missing.path, no_agent(), kGenerous), std::nullopt);
    ConfigFile plain;
    // A readable file does not produce a notice either.
    QVERIFY(plain.write(R"({"host": "h", "port": 1})"));
    QCOMPARE(nuvra::app::start_up(client, plain.path, no_agent(), kGenerous), std::nullopt);
}

void TestStartup::ca_file_kinds_data() {
    QTest::addColumn<QString>("ca");     // as the file names it
    QTest::addColumn<QString>("reason"); // what every connect fails with; empty: none
    // For rows that name a relative file, %1 is left in the text and filled in later with the
    // resolved path. The device rows fill it in here.
    const QString prefix = QStringLiteral("TLS：无法读取 %1 中的证书颁发机构：");
    // clang-format off
    QTest::newRow("good") << "ca.pem" << QString();
    QTest::newRow("endless-device") << "/dev/zero" << prefix.arg("/dev/zero") + "不是普通文件";
    QTest::newRow("random-device") << "/dev/urandom" << prefix.arg("/dev/urandom") + "不是普通文件";
    QTest::newRow("fifo") << "fifo" << prefix + "不是普通文件";
    QTest::newRow("folder") << "folder" << prefix + "不是普通文件";
    // big.pem holds the PEM header followed by 1 MiB of padding, which puts it just over the 1 MiB
    // bound.
    QTest::newRow("over-1-mib") << "big.pem" << prefix + "大于 1 MiB";
    QTest::newRow("missing") << "missing.pem" << prefix + "没有那个文件或目录";
    // An empty regular file is read, but it holds no certificate, so a different message applies.
    QTest::newRow("empty") << "empty.pem" << QStringLiteral("TLS：%1 中没有证书");
    // clang-format on
}

// The authorities are read once, at start, and only from a regular file of at most 1 MiB;
// anything else fails every connect at once with its reason. A FIFO without a writer or an
// endless device once held the UI thread without end.
void TestStartup::ca_file_kinds() {
    QFETCH(QString, ca);
    QFETCH(QString, reason);
    ConfigFile file;
    QVERIFY(file.write(R"({"tls": true, "ca": ")" + ca.toUtf8() + R"("})"));
    const QDir dir(file.dir.path());
    // Every row creates the FIFO and the folder, because any row may name them. The FIFO has no
    // writer, so a blocking open of it for reading would wait.
    QVERIFY(::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600) == 0);
    QVERIFY(dir.mkdir("folder"));
    const auto write = [&dir](const QString& name, const QByteArray& bytes) {
        QFile f(dir.filePath(name));
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    QVERIFY(write("ca.pem", kSomeAuthorities));
    QVERIFY(write("big.pem", kSomeAuthorities + QByteArray(1024 * 1024, 'x')));
    QVERIFY(write("empty.pem", QByteArray()));
    // Device rows name absolute paths. Other names are resolved against the folder.
    const QString path = ca.startsWith(u'/') ? ca : dir.filePath(ca);

    QElapsedTimer clock;
    clock.start();
    TcpClient client;
    nuvra::app::start_up(client, file.path, no_agent(), kGenerous);
    // start_up has to return quickly, even for the FIFO and the endless devices.
    QVERIFY2(clock.elapsed() < kLooseMs, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(client.tls);
    // A reason that still contains %1 is filled in here with the resolved path.
    QCOMPARE(client.tls->unusable, reason.contains(u'%') ? reason.arg(path) : reason);
    if (reason.isEmpty()) {
        // Kept: the file is not read again, whatever becomes of it.
        QCOMPARE(client.tls->ca_pem, kSomeAuthorities);
        return;
    }
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress(QHostAddress::LocalHost), 0));
    clock.restart();
    // The connect returns the stored reason unchanged.
    QCOMPARE(client.connect_to(QStringLiteral("127.0.0.1"), listener.serverPort()),
             std::optional<QString>(client.tls->unusable));
    QVERIFY2(clock.elapsed() < kLooseMs, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!listener.waitForNewConnection(200));
}

// A redirect names another server; neither it nor the reply that carries it is believed.
void TestStartup::redirects_are_not_followed() {
    // elsewhere would answer with a tcp tunnel if anything ever reached it.
    HttpServer elsewhere(Reply::Sized, 200, tunnels({{"tcp", "tcp://elsewhere.example:1"}}));
    // The agent answers with a 302 that points at elsewhere, and the body names a different
    // tunnel.
    HttpServer agent(Reply::Sized, 302, tunnels({{"tcp", "tcp://redirect.example:2"}}),
                     agent_url(elsewhere).toEncoded());
    ConfigFile file;
    QVERIFY(file.write(kNoFile));
    TcpClient client;
    nuvra::app::start_up(client, file.path, agent_url(agent), kGenerous);
    QCOMPARE(client.host, nuvra::connection::DEFAULT_HOST);
    QCOMPARE(client.port, nuvra::connection::DEFAULT_PORT);
    // One connection to the agent and none to elsewhere shows that the redirect was not followed.
    // The default address shows that the 302 body was ignored too.
    QCOMPARE(agent.connections(), 1);
    QCOMPARE(elsewhere.connections(), 0);
}

void TestStartup::core_dumps_off() {
    QVERIFY(nuvra::app::disable_core_dumps());
    // PR_GET_DUMPABLE returns 0 once the process has been marked as not dumpable.
    QCOMPARE(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    rlimit core{};
    QCOMPARE(::getrlimit(RLIMIT_CORE, &core), 0);
    // Both the soft and the hard core limit are 0, and an unprivileged process cannot raise a hard
    // limit again.
    QCOMPARE(core.rlim_cur, rlim_t(0));
    QCOMPARE(core.rlim_max, rlim_t(0));
}

// QTEST_GUILESS_MAIN runs these tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
