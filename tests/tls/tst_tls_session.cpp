#include "connection/tls.h"
#include "server/tls_config.h"
#include "support/test_pki.h"
#include "support/tls_servers.h"

#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <memory>
#include <sys/socket.h>
#include <thread>

using nuvra::connection::Clock;
using nuvra::connection::Socket;
using nuvra::connection::TlsSession;
using nuvra::connection::TlsTrust;
using namespace nuvra::support;
using namespace std::chrono_literals;

namespace {

constexpr auto kHandshakeDeadline = 20s; // generous: the machine is shared
constexpr auto kReadTimeout = 20s;

using Handshake = std::variant<std::unique_ptr<TlsSession>, QString>;

QString error_of(const Handshake& h) {
    const QString* e = std::get_if<QString>(&h);
    return e ? *e : QString();
}

// Reads until size bytes have arrived or a read ends otherwise.
QByteArray read_exactly(TlsSession& s, qsizetype size, Socket::ReadStatus* last = nullptr) {
    QByteArray got;
    char buf[4096];
    while (got.size() < size) {
        const auto r = s.read(buf, sizeof buf, kReadTimeout);
        if (last)
            *last = r.status;
        if (r.status != Socket::ReadStatus::Data)
            break;
        got.append(buf, r.size);
    }
    return got;
}

QByteArray pattern(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 4096) & 0xff);
    return bytes;
}

QByteArray record(char type, QByteArray body) {
    QByteArray r;
    r.append(type).append('\x03').append('\x02');
    r.append(char(body.size() >> 8)).append(char(body.size() & 0xff));
    return r + body;
}

// What a server that speaks nothing newer than TLS 1.1 answers a ClientHello with:
// a ServerHello for version 3.2.
QByteArray tls11_server_hello() {
    QByteArray hello;
    hello.append("\x03\x02", 2);             // server_version: TLS 1.1
    hello.append(QByteArray(32, '\x5a'));    // random
    hello.append('\x00');                    // no session id
    hello.append("\x00\x2f", 2);             // TLS_RSA_WITH_AES_128_CBC_SHA
    hello.append('\x00');                    // no compression
    QByteArray handshake("\x02\x00\x00", 3); // server_hello, 24-bit length
    handshake.append(char(hello.size()));
    return record('\x16', handshake + hello);
}

} // namespace

class TestTlsSession : public QObject {
    Q_OBJECT

public:
    TestTlsSession();

private slots:
    void initTestCase();
    void handshake_and_echo_data();
    void handshake_and_echo();
    void certificate_refusals_data();
    void certificate_refusals();
    void authorities_read_once();
    void not_a_tls12_server_data();
    void not_a_tls12_server();
    void real_tls11_server();
    void unreadable_authorities();
    void silent_server_meets_the_deadline();
    void fd_shutdown_wakes_a_blocked_reader();
    void fd_shutdown_wakes_a_handshake();
    void fd_shutdown_wakes_a_blocked_writer();
    void one_reader_and_one_writer_at_once();
    void write_after_end_fails();

private:
    std::unique_ptr<TestPki> _pki;
    bool _misissued = false;
    QSslConfiguration server_config(const QString& cert, const QString& key);
    // Connects a fresh socket to port and runs the handshake off this thread.
    struct Client {
        std::unique_ptr<ClientFd> fd;
        Handshake result;
    };
    Client handshake_off_thread(quint16 port, const QString& host, const TlsTrust& trust);
};

TestTlsSession::TestTlsSession()
    : _pki(std::make_unique<TestPki>()) {
    _misissued = _pki->add_misissued();
}

void TestTlsSession::initTestCase() {
    QVERIFY2(_pki->ok(), qPrintable(_pki->error()));
    QVERIFY2(_misissued, qPrintable(_pki->error()));
}

QSslConfiguration TestTlsSession::server_config(const QString& cert, const QString& key) {
    auto config = nuvra::server::load_tls_config(cert, key);
    if (const QString* e = std::get_if<QString>(&config))
        qFatal("server configuration: %s", qPrintable(*e));
    return std::get<QSslConfiguration>(config);
}

TestTlsSession::Client TestTlsSession::handshake_off_thread(quint16 port, const QString& host,
                                                            const TlsTrust& trust) {
    Client c{std::make_unique<ClientFd>(port), QString()};
    const int fd = c.fd->fd;
    run_off_thread([&] {
        c.result = TlsSession::handshake(fd, host, trust, Clock::now() + kHandshakeDeadline);
    });
    return c;
}

void TestTlsSession::handshake_and_echo_data() {
    QTest::addColumn<QString>("host");
    QTest::newRow("address") << "127.0.0.1";
    QTest::newRow("name") << "localhost";
    QTest::newRow("short-address") << "127.1"; // read as an address, as the resolver does
}

// Bytes both ways, larger than a record, and an orderly end: close_notify out, the
// server closes, the reader sees Closed.
void TestTlsSession::handshake_and_echo() {
    QFETCH(QString, host);
    const QByteArray greeting = "{\"type\": \"notification\", \"content\": \"hi\"}\n";
    TlsEchoServer server(server_config(_pki->server_cert(), _pki->server_key()), greeting);

    ClientFd fd(server.port());
    QVERIFY(fd.fd >= 0);
    const QByteArray payload = pattern(300 * 1024);
    QString error, protocol;
    QByteArray got_greeting, echo;
    std::optional<QString> write_error, bye_error;
    Socket::ReadStatus end = Socket::ReadStatus::Data;

    run_off_thread([&] {
        auto h = TlsSession::handshake(fd.fd, host, {_pki->ca_file()},
                                       Clock::now() + kHandshakeDeadline);
        error = error_of(h);
        if (!error.isEmpty())
            return;
        TlsSession& s = *std::get<0>(h);
        protocol = s.protocol();
        got_greeting = read_exactly(s, greeting.size());
        write_error = s.write_all(payload, Clock::now() + kReadTimeout);
        echo = read_exactly(s, payload.size());
        bye_error = s.shutdown_write(Clock::now() + kReadTimeout);
        char buf[64];
        end = s.read(buf, sizeof buf, kReadTimeout).status;
    });

    QCOMPARE(error, QString());
    QVERIFY2(protocol == "TLS1.3" || protocol == "TLS1.2", qPrintable(protocol));
    QCOMPARE(got_greeting, greeting);
    QCOMPARE(write_error, std::nullopt);
    QCOMPARE(echo.size(), payload.size());
    QVERIFY(echo == payload);
    QCOMPARE(bye_error, std::nullopt);
    QCOMPARE(end, Socket::ReadStatus::Closed);
    QCOMPARE(server.encrypted(), 1);
}

void TestTlsSession::certificate_refusals_data() {
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("ca");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("expected");

    // Paths are names inside the test authority's folder; "" trusts the system's store.
    // clang-format off
    QTest::newRow("untrusted-authority") << "server" << "server" << "other-ca" << "127.0.0.1"
        << "TLS 证书不受信任（";
    QTest::newRow("system-store") << "server" << "server" << "" << "localhost"
        << "TLS 证书不受信任（";
    QTest::newRow("expired") << "expired" << "expired" << "ca" << "127.0.0.1"
        << "TLS 证书不受信任（";
    QTest::newRow("wrong-host-address") << "wrong-host" << "wrong-host" << "ca" << "127.0.0.1"
        << "TLS 证书与主机 127.0.0.1 不符（";
    QTest::newRow("wrong-host-name") << "server" << "server" << "ca" << "nuvra.invalid"
        << "TLS 证书与主机 nuvra.invalid 不符（";
    // A certificate made for a client is no server's, for a name as for an address.
    QTest::newRow("client-only-name") << "client-only" << "client-only" << "ca" << "localhost"
        << "TLS 证书不受信任（";
    QTest::newRow("client-only-address") << "client-only" << "client-only" << "ca" << "127.0.0.1"
        << "TLS 证书不受信任（";
    // The owner must be named in a subject alternative name.
    QTest::newRow("cn-only-name") << "cn-only" << "cn-only" << "ca" << "localhost"
        << "TLS 证书只在通用名称中写了 localhost";
    QTest::newRow("cn-only-address") << "cn-only-address" << "cn-only-address" << "ca" << "127.0.0.1"
        << "TLS 证书与主机 127.0.0.1 不符（";
    // clang-format on
}

// The server's certificate is refused with the reason; the server sees no session.
void TestTlsSession::certificate_refusals() {
    QFETCH(QString, cert);
    QFETCH(QString, key);
    QFETCH(QString, ca);
    QFETCH(QString, host);
    QFETCH(QString, expected);
    TlsEchoServer server(server_config(_pki->path(cert + ".pem"), _pki->path(key + ".key")));

    const TlsTrust trust{ca.isEmpty() ? QString() : _pki->path(ca + ".pem")};
    const Client c = handshake_off_thread(server.port(), host, trust);
    const QString error = error_of(c.result);
    QVERIFY2(error.startsWith(expected), qPrintable(error));
    QVERIFY(!error.contains(u'\n'));
    // The client says why, so the server drops the attempt at once, not at its timeout.
    QTRY_COMPARE_WITH_TIMEOUT(server.errors.isEmpty(), false, 20000);
    QVERIFY2(server.errors.first().contains("bad certificate"), qPrintable(server.errors.first()));
    QCOMPARE(server.encrypted(), 0);
}

// The authorities read at start serve every later handshake: the file is not read again.
void TestTlsSession::authorities_read_once() {
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("ca.pem"));
    QVERIFY(QFile::copy(_pki->ca_file(), copy));
    const TlsTrust trust = nuvra::connection::trust_in_ca_file(copy);
    QCOMPARE(trust.unusable, QString());
    QVERIFY(QFile::remove(copy));
    QVERIFY(QFile::copy(_pki->other_ca_file(), copy)); // had it been read again: refused

    TlsEchoServer server(server_config(_pki->server_cert(), _pki->server_key()));
    for (const char* host : {"127.0.0.1", "localhost"}) {
        const Client c = handshake_off_thread(server.port(), host, trust);
        QCOMPARE(error_of(c.result), QString());
    }
    QTRY_COMPARE_WITH_TIMEOUT(server.encrypted(), 2, 20000);
}

void TestTlsSession::not_a_tls12_server_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("close");
    QTest::addColumn<QString>("expected");

    // clang-format off
    QTest::newRow("plain-chat-server") << QByteArray("{\"type\": \"error\", \"message\": \"bad input\"}\n")
        << true << "TLS 握手失败：服务器的回答不是 TLS（";
    QTest::newRow("plain-closes") << QByteArray() << true
        << "TLS 握手失败：服务器关闭了连接";
    QTest::newRow("tls1.1-server-hello") << tls11_server_hello() << false
        << "TLS 握手失败：服务器不支持 TLS 1.2 或更新的协议（";
    QTest::newRow("warning-alerts") << record('\x15', QByteArray("\x01\x5a", 2)).repeated(4096)
        << false << "TLS 握手失败：";
    QTest::newRow("protocol-version-alert") << record('\x15', QByteArray("\x02\x46", 2)) << true
        << "TLS 握手失败：服务器不支持 TLS 1.2 或更新的协议";
    // clang-format on
}

// A peer that is not a TLS 1.2 server fails the handshake with a description; nothing
// falls back to plain bytes.
void TestTlsSession::not_a_tls12_server() {
    QFETCH(QByteArray, answer);
    QFETCH(bool, close);
    QFETCH(QString, expected);
    ScriptedPeer peer(answer, close);

    const Client c = handshake_off_thread(peer.port(), "127.0.0.1", {_pki->ca_file()});
    const QString error = error_of(c.result);
    QVERIFY2(error.startsWith(expected), qPrintable(error));
    QVERIFY(!error.contains(u'\n'));
}

// The same refusal from a real server limited to TLS 1.1, where this OpenSSL still
// agrees to be one.
void TestTlsSession::real_tls11_server() {
    QSslConfiguration config = server_config(_pki->server_cert(), _pki->server_key());
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    config.setProtocol(QSsl::TlsV1_1);
    TlsEchoServer server(config);
    QSslSocket probe;
    probe.setProtocol(QSsl::TlsV1_1);
    QT_WARNING_POP
    probe.setPeerVerifyMode(QSslSocket::VerifyNone);
    bool encrypted = false, failed = false;
    connect(&probe, &QSslSocket::encrypted, this, [&] { encrypted = true; });
    connect(&probe, &QSslSocket::errorOccurred, this, [&] { failed = true; });
    probe.connectToHostEncrypted("127.0.0.1", server.port());
    QTRY_VERIFY_WITH_TIMEOUT(encrypted || failed, 20'000);
    if (!encrypted)
        QSKIP("Qt's OpenSSL refuses to speak TLS 1.1 here: " + probe.errorString().toUtf8());
    probe.abort();

    const Client c = handshake_off_thread(server.port(), "127.0.0.1", {_pki->ca_file()});
    const QString error = error_of(c.result);
    QVERIFY2(error.startsWith("TLS 握手失败：服务器不支持 TLS 1.2 "
                              "or newer"),
             qPrintable(error));
}

void TestTlsSession::unreadable_authorities() {
    TlsEchoServer server(server_config(_pki->server_cert(), _pki->server_key()));
    const QString missing = _pki->path("no-such-ca.pem");
    const Client c = handshake_off_thread(server.port(), "127.0.0.1", {missing});
    const QString error = error_of(c.result);
    QVERIFY2(error.startsWith("TLS：无法读取 " + missing), qPrintable(error));

    const Client key_only = handshake_off_thread(server.port(), "127.0.0.1", {_pki->server_key()});
    QVERIFY2(error_of(key_only.result).startsWith("TLS："), qPrintable(error_of(key_only.result)));
    QVERIFY(!std::holds_alternative<std::unique_ptr<TlsSession>>(key_only.result));
}

// A server that accepts and never answers: the handshake ends at its deadline.
void TestTlsSession::silent_server_meets_the_deadline() {
    ScriptedPeer peer(QByteArray(), false);
    ClientFd fd(peer.port());
    QString error;
    qint64 waited = 0;
    const qint64 took = run_off_thread([&] {
        QElapsedTimer t;
        t.start();
        error = error_of(
            TlsSession::handshake(fd.fd, "127.0.0.1", {_pki->ca_file()}, Clock::now() + 1s));
        waited = t.elapsed();
    });
    QCOMPARE(error, QStringLiteral("TLS 握手超时"));
    QVERIFY2(waited >= 900, qPrintable(QString::number(waited)));
    QVERIFY2(took < 15'000, qPrintable(QString::number(took))); // a bound, not a timing
}

// Another thread shuts the descriptor down: a read waiting for a silent server returns
// long before its own timeout.
void TestTlsSession::fd_shutdown_wakes_a_blocked_reader() {
    TlsEchoServer server(server_config(_pki->server_cert(), _pki->server_key()), {}, true);
    Client c = handshake_off_thread(server.port(), "127.0.0.1", {_pki->ca_file()});
    QCOMPARE(error_of(c.result), QString());
    TlsSession& session = *std::get<0>(c.result);

    std::atomic<bool> reading{false}, done{false};
    Socket::ReadStatus status = Socket::ReadStatus::Data;
    std::thread reader([&] {
        char buf[256];
        reading = true;
        status = session.read(buf, sizeof buf, 120s).status;
        done = true;
    });
    QTRY_VERIFY(reading.load());
    QTest::qWait(200); // most likely inside poll() by now; either order must work
    ::shutdown(c.fd->fd, SHUT_RDWR);
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 30'000);
    reader.join();
    QVERIFY(status == Socket::ReadStatus::Closed || status == Socket::ReadStatus::Error);
}

void TestTlsSession::fd_shutdown_wakes_a_handshake() {
    ScriptedPeer peer(QByteArray(), false);
    ClientFd fd(peer.port());
    std::atomic<bool> started{false}, done{false};
    QString error;
    std::thread client([&] {
        started = true;
        error = error_of(
            TlsSession::handshake(fd.fd, "127.0.0.1", {_pki->ca_file()}, Clock::now() + 120s));
        done = true;
    });
    QTRY_VERIFY(started.load());
    QTest::qWait(200);
    ::shutdown(fd.fd, SHUT_RDWR);
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 30'000);
    client.join();
    QVERIFY2(error.startsWith("TLS 握手失败："), qPrintable(error));
}

// A writer stuck on a full window (the server's loop does not run, so nothing is read)
// returns once another thread shuts the descriptor down.
void TestTlsSession::fd_shutdown_wakes_a_blocked_writer() {
    TlsEchoServer server(server_config(_pki->server_cert(), _pki->server_key()), {}, true);
    Client c = handshake_off_thread(server.port(), "127.0.0.1", {_pki->ca_file()});
    QCOMPARE(error_of(c.result), QString());
    TlsSession& session = *std::get<0>(c.result);

    const QByteArray chunk = pattern(64 * 1024);
    std::atomic<bool> done{false};
    std::optional<QString> error;
    std::thread writer([&] {
        // Far more than the loopback's buffers hold.
        for (int i = 0; i < 4096 && !error; ++i)
            error = session.write_all(chunk, Clock::now() + 120s);
        done = true;
    });
    std::this_thread::sleep_for(500ms); // no event loop: the server reads nothing
    ::shutdown(c.fd->fd, SHUT_RDWR);
    for (int waited = 0; !done && waited < 30'000; waited += 10)
        std::this_thread::sleep_for(10ms);
    const bool woke = done;
    writer.join();
    QVERIFY(woke);
    QVERIFY(error.has_value());
}

// GnuTLS's rule for threads: one session, one thread sending while another receives.
void TestTlsSession::one_reader_and_one_writer_at_once() {
    TlsEchoServer server(server_config(_pki->server_cert(), _pki->server_key()));
    Client c = handshake_off_thread(server.port(), "localhost", {_pki->ca_file()});
    QCOMPARE(error_of(c.result), QString());
    TlsSession& session = *std::get<0>(c.result);

    const QByteArray payload = pattern(2 * 1024 * 1024);
    std::optional<QString> write_error;
    QByteArray echo;
    run_off_thread([&] {
        std::thread writer([&] {
            for (qsizetype at = 0; at < payload.size() && !write_error; at += 1000)
                write_error =
                    session.write_all(QByteArrayView(payload).sliced(
                                          at, std::min<qsizetype>(1000, payload.size() - at)),
                                      Clock::now() + kReadTimeout);
        });
        echo = read_exactly(session, payload.size());
        writer.join();
    });
    QCOMPARE(write_error, std::nullopt);
    QCOMPARE(echo.size(), payload.size());
    QVERIFY(echo == payload);
}

// After the session's end, or after the descriptor is gone, writes fail and keep failing.
void TestTlsSession::write_after_end_fails() {
    TlsEchoServer server(server_config(_pki->server_cert(), _pki->server_key()));
    Client c = handshake_off_thread(server.port(), "127.0.0.1", {_pki->ca_file()});
    QCOMPARE(error_of(c.result), QString());
    TlsSession& session = *std::get<0>(c.result);

    QCOMPARE(session.shutdown_write(Clock::now() + kReadTimeout), std::nullopt);
    QVERIFY(session.write_all("x", Clock::now() + kReadTimeout).has_value());

    Client d = handshake_off_thread(server.port(), "127.0.0.1", {_pki->ca_file()});
    QCOMPARE(error_of(d.result), QString());
    ::shutdown(d.fd->fd, SHUT_RDWR);
    TlsSession& cut = *std::get<0>(d.result);
    const auto first = cut.write_all("x", Clock::now() + kReadTimeout);
    QVERIFY(first.has_value());
    QCOMPARE(cut.write_all("y", Clock::now() + kReadTimeout), first);
}

QTEST_GUILESS_MAIN(TestTlsSession)
#include "tst_tls_session.moc"
