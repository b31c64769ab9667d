/*
 * Tests TlsListener, a QTcpServer that finishes the TLS handshake before handing out a connection
 * as a QSslSocket and emits handshake_failed with the peer and a reason when the handshake fails.
 * initTestCase loads one server configuration, and each test builds its own listener on a free
 * local port. Clients are either TlsSession::handshake run on a raw ClientFd, or a plain
 * QTcpSocket that sends non-TLS bytes, stays silent or closes. The tests expect one report per
 * failed client, no queued connection for it, and handshakes() back at 0 at the end.
 */
#include "connection/tls.h"
#include "server/tls_config.h"
#include "support/test_pki.h"
#include "support/tls_servers.h"

#include <QSignalSpy>
#include <QTest>

using nuvra::connection::Clock;
using nuvra::connection::TlsSession;
using nuvra::server::TlsListener;
using namespace nuvra::support;
using namespace std::chrono_literals;

class TestTlsListener : public QObject {
    Q_OBJECT

public:
    TestTlsListener()
        : _pki(std::make_unique<TestPki>()) {}

private slots:
    void initTestCase();
    void hands_out_encrypted_sockets();
    void failed_handshakes_are_reported_once_data();
    void failed_handshakes_are_reported_once();

private:
    std::unique_ptr<TestPki> _pki;
    QSslConfiguration _config;
};

void TestTlsListener::initTestCase() {
    QVERIFY2(_pki->ok(), qPrintable(_pki->error()));
    auto loaded = nuvra::server::load_tls_config(_pki->server_cert(), _pki->server_key());
    QVERIFY(std::holds_alternative<QSslConfiguration>(loaded));
    // Tests share this one configuration, so a bad certificate or key stops the run here.
    _config = std::get<QSslConfiguration>(loaded);
}

void TestTlsListener::hands_out_encrypted_sockets() {
    TlsListener listener(_config);
    // Port 0 lets the system choose the port; serverPort() reads it back for the clients.
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    QSignalSpy failed(&listener, &TlsListener::handshake_failed);
    QSignalSpy available(&listener, &QTcpServer::pendingConnectionAvailable);

    ClientFd fd(listener.serverPort());
    QString error;
    // The client handshake and write block, so they run off this thread; any failure text is
    // collected into error.
    run_off_thread([&] {
        // The client trusts only the test authority and checks the certificate against the name
        // localhost.
        auto h = TlsSession::handshake(fd.fd, "localhost", {_pki->ca_file()}, Clock::now() + 20s);
        if (auto* e = std::get_if<QString>(&h))
            error = *e;
        else if (auto w = std::get<0>(h)->write_all("{\"type\": \"ping\"}", Clock::now() + 20s))
            error = *w;
    });
    QCOMPARE(error, QString());
    QTRY_COMPARE_WITH_TIMEOUT(available.size(), 1, 20'000);
    auto* socket = qobject_cast<QSslSocket*>(listener.nextPendingConnection());
    QVERIFY(socket);
    QVERIFY(socket->isEncrypted());
    // 16 is the length of the ping JSON that the client wrote.
    QTRY_COMPARE_WITH_TIMEOUT(socket->bytesAvailable(), qint64(16), 20'000);
    QCOMPARE(socket->readAll(), QByteArray("{\"type\": \"ping\"}"));
    QCOMPARE(failed.size(), 0);
    QCOMPARE(listener.handshakes(), 0);
}

void TestTlsListener::failed_handshakes_are_reported_once_data() {
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("reason"); // a part of the reason
    // An empty reason is contained in any string, so for these rows the checks are only that the
    // reason is non-empty and one line.
    QTest::newRow("plain-client") << "plain"
                                  << "";
    QTest::newRow("silent-client") << "silent"
                                   << "handshake timed out";
    QTest::newRow("closes-at-once") << "close"
                                    << "";
    QTest::newRow("refuses-the-certificate") << "untrusting"
                                             << "bad certificate";
}

// One line's worth each, naming the peer; the client is dropped and never handed out.
void TestTlsListener::failed_handshakes_are_reported_once() {
    QFETCH(QString, client);
    QFETCH(QString, reason);
    // The 500 ms handshake limit ends the silent row's attempt, and the 700 ms wait below goes
    // past it.
    TlsListener listener(_config, 500ms);
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    QSignalSpy failed(&listener, &TlsListener::handshake_failed);

    QTcpSocket plain;
    std::unique_ptr<ClientFd> fd;
    // A real TLS client that trusts another authority refuses the server's certificate, and the
    // server reports this as "bad certificate".
    if (client == "untrusting") {
        fd = std::make_unique<ClientFd>(listener.serverPort());
        run_off_thread([&] {
            TlsSession::handshake(fd->fd, "127.0.0.1", {_pki->other_ca_file()}, Clock::now() + 20s);
        });
    } else {
        // The plain row writes a JSON login where TLS is expected, the close row disconnects at
        // once, and the silent row connects and sends nothing.
        plain.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        QVERIFY(plain.waitForConnected(20'000));
        if (client == "plain")
            plain.write("{\"type\": \"login\", \"username\": \"a\", \"password\": \"b\"}");
        else if (client == "close")
            plain.close();
    }
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 20'000);
    // The first argument of handshake_failed is the peer and the second is the reason.
    const QString peer = failed.first().at(0).toString();
    const QString why = failed.first().at(1).toString();
    QVERIFY2(peer.startsWith("127.0.0.1:"), qPrintable(peer));
    QVERIFY2(!why.isEmpty() && why.contains(reason), qPrintable(why));
    QVERIFY(!why.contains(u'\n'));
    // For these two rows the listener itself must drop the socket; the close row's client has
    // already left.
    if (client == "plain" || client == "silent")
        QTRY_COMPARE_WITH_TIMEOUT(plain.state(), QAbstractSocket::UnconnectedState, 20'000);
    QTest::qWait(700); // past the handshake timeout: no second report
    QCOMPARE(failed.size(), 1);
    // A failed client is never queued for nextPendingConnection.
    QVERIFY(!listener.hasPendingConnections());
    QCOMPARE(listener.handshakes(), 0);
}

QTEST_GUILESS_MAIN(TestTlsListener)
#include "tst_tls_listener.moc"
