// The real server program with a certificate and a client whose configuration file says
// "tls": true: registration, login, chat, a private line and the reconnect all run
// encrypted, and a proxy that records every byte between them finds neither a password
// nor a line of text. Every refusal reaches the login window's status with its reason.

#include "app/config.h"
#include "app/startup.h"
#include "app/theme.h"
#include "connection/exchange.h"
#include "connection/tcp_client.h"
#include "connection/wire.h"
#include "support/modal_script.h"
#include "support/ports.h"
#include "support/script_server.h"
#include "support/sockets.h"
#include "support/test_pki.h"
#include "support/widgets.h"
#include "support/window_fixture.h"
#include "windows/chat_window.h"
#include "windows/login_window.h"
#include "windows/register_dialog.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <cerrno>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace nuvra::support;

namespace {

constexpr int kStartTimeoutMs = 15000;
constexpr int kStepTimeoutMs = 15000;
// The reconnect schedule's next try after a few seconds of outage, with room for a
// loaded machine.
constexpr int kBackTimeoutMs = 40000;

const QString kAlice = QStringLiteral("alice");
const QString kAlicePassword = QStringLiteral("pw-alice-密码-6697");
const QString kBob = QStringLiteral("bob");
const QString kBobPassword = QStringLiteral("hunter2-bob");
const QString kPublicLine = QStringLiteral("public words nobody else may read 公开");
const QString kPrivateLine = QStringLiteral("whispered secret 悄悄话");

// Forwards every connection to 127.0.0.1:upstream and records every byte it carries, in
// both directions. Its own threads, so that a client blocking the test's thread in a
// connect still reaches the server.
class RecordingProxy {
public:
    explicit RecordingProxy(quint16 upstream)
        : _upstream(upstream) {
        if (_listener.fd() >= 0)
            _acceptor = std::thread([this] { _accept_loop(); });
    }
    ~RecordingProxy() {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
            for (int fd : _fds)
                ::shutdown(fd, SHUT_RDWR);
        }
        if (_acceptor.joinable()) {
            ::shutdown(_listener.fd(), SHUT_RDWR);
            _acceptor.join();
        }
        for (std::thread& t : _pumps)
            t.join();
        for (int fd : _fds)
            ::close(fd);
    }

    quint16 port() const { return _listener.port(); }
    QByteArray recorded() const {
        std::lock_guard lock(_mutex);
        return _bytes;
    }
    int connections() const {
        std::lock_guard lock(_mutex);
        return _connections;
    }

private:
    void _accept_loop() {
        for (;;) {
            const int down = ::accept4(_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (down < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in a = loopback_address(_upstream);
            if (up < 0 || ::connect(up, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
                if (up >= 0)
                    ::close(up);
                ::close(down);
                continue;
            }
            std::lock_guard lock(_mutex);
            _fds.push_back(down);
            _fds.push_back(up);
            if (_stopping) {
                ::shutdown(down, SHUT_RDWR);
                ::shutdown(up, SHUT_RDWR);
                return;
            }
            ++_connections;
            _pumps.emplace_back([this, down, up] { _pump(down, up); });
            _pumps.emplace_back([this, down, up] { _pump(up, down); });
        }
    }

    void _pump(int from, int to) {
        char data[16384];
        for (;;) {
            const ssize_t n = ::recv(from, data, sizeof data, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            {
                std::lock_guard lock(_mutex);
                _bytes.append(data, n);
            }
            ssize_t sent = 0;
            while (sent < n) {
                const ssize_t m = ::send(to, data + sent, size_t(n - sent), MSG_NOSIGNAL);
                if (m < 0 && errno == EINTR)
                    continue;
                if (m <= 0)
                    break;
                sent += m;
            }
            if (sent < n)
                break;
        }
        // Either end going ends the pair, as a direct connection would.
        ::shutdown(from, SHUT_RDWR);
        ::shutdown(to, SHUT_RDWR);
    }

    static constexpr int kBacklog = 16;

    const quint16 _upstream;
    RawListener _listener{kBacklog, SOCK_CLOEXEC};
    std::thread _acceptor;
    mutable std::mutex _mutex;
    std::vector<std::thread> _pumps; // the acceptor's until it has been joined
    std::vector<int> _fds;           // guarded by _mutex
    QByteArray _bytes;               // guarded by _mutex
    int _connections = 0;            // guarded by _mutex
    bool _stopping = false;          // guarded by _mutex
};

// The configuration file's text with the given members after host and port.
QByteArray config_text(quint16 port, const QByteArray& members) {
    return "{\"host\": \"127.0.0.1\", \"port\": " + QByteArray::number(port) + members + '}';
}

nuvra::app::Locations where(const QString& config) {
    nuvra::app::Locations at;
    at.config_file = config;
    at.version_url = closed_url();
    at.notification_bus = dead_bus();
    return at;
}

bool write_file(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QStringList tls_args(const QString& cert, const QString& key) {
    return {QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"), key};
}

} // namespace

class TestEndToEndTls : public QObject {
    Q_OBJECT

public:
    // certtool runs in child processes: before any second thread exists.
    TestEndToEndTls() = default;

private slots:
    void initTestCase();
    void chat_through_a_recorder_data();
    void chat_through_a_recorder();
    void refusals_data();
    void refusals();
    void plain_client_at_a_tls_server();
    void handshakes_count_toward_the_limits();
    void much_input_is_read_through();
    void server_refuses_bad_tls_options_data();
    void server_refuses_bad_tls_options();

private:
    TestPki _pki;
};

void TestEndToEndTls::initTestCase() {
    QVERIFY2(_pki.ok(), qPrintable(_pki.error()));
    nuvra::app::set_theme(*qApp);
}

void TestEndToEndTls::chat_through_a_recorder_data() {
    QTest::addColumn<bool>("tls");
    // The plain row shows that the recorder sees what a plain connection carries.
    QTest::newRow("tls") << true;
    QTest::newRow("plain") << false;
}

void TestEndToEndTls::chat_through_a_recorder() {
    QFETCH(bool, tls);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString db = dir.filePath(QStringLiteral("accounts.sqlite"));
    ServerProcess server;
    const QStringList args = tls ? tls_args(_pki.server_cert(), _pki.server_key()) : QStringList();
    const quint16 port = server.start(db, 0, args);
    QVERIFY2(port != 0, qPrintable(server.log_since_start()));
    QCOMPARE(server.log_since_start().contains(QStringLiteral(" (TLS), accounts in")), tls);
    RecordingProxy proxy(port);
    QVERIFY(proxy.port() != 0);

    // The authorities file beside the configuration file, named relative to it.
    const QString config = dir.filePath(QStringLiteral("pc_client_config.json"));
    QVERIFY(QFile::copy(_pki.ca_file(), dir.filePath(QStringLiteral("ca.pem"))));
    QVERIFY(write_file(
        config, config_text(proxy.port(), tls ? ", \"tls\": true, \"ca\": \"ca.pem\"" : "")));
    nuvra::connection::TcpClient client;
    nuvra::app::start_up(client, config, closed_url());
    QCOMPARE(client.port, int(proxy.port()));
    QCOMPARE(client.tls.has_value(), tls);

    auto login = std::make_unique<nuvra::windows::LoginWindow>(client, where(config));
    login->show();

    // Registration through the dialog, on its own connection.
    ModalScript script;
    register_through_dialog(script, kAlice, kAlicePassword);
    QTest::mouseClick(find_button(login.get(), QStringLiteral("注册新账号")), Qt::LeftButton);
    QVERIFY2(script.finished(), qPrintable(login->reg_dialog ? login->reg_dialog->status->text()
                                                             : QStringLiteral("no dialog")));
    QCOMPARE(script.boxes, QStringList{QStringLiteral("成功|注册成功！请登录")});

    // A second user, straight through a client of its own.
    const auto reply = nuvra::connection::exchange_once(
        QStringLiteral("127.0.0.1"), proxy.port(),
        nuvra::connection::write(
            {{"type", "register"}, {"username", kBob}, {"password", kBobPassword}},
            nuvra::connection::Form::Ascii),
        std::chrono::seconds(5), client.tls ? &*client.tls : nullptr);
    QVERIFY2(std::holds_alternative<QJsonObject>(reply),
             qPrintable(std::get_if<QString>(&reply) ? *std::get_if<QString>(&reply) : QString()));
    QCOMPARE(std::get<QJsonObject>(reply).value("status").toString(), QStringLiteral("ok"));

    log_in(*login, kAlice, kAlicePassword);
    QTRY_VERIFY_WITH_TIMEOUT(login->chat_win && login->chat_win->isVisible(), kStepTimeoutMs);
    nuvra::windows::ChatWindow* chat = login->chat_win.get();
    const auto transcript = [chat] { return chat->chat_display->toPlainText(); };

    nuvra::connection::TcpClient bob;
    bob.tls = client.tls;
    QSignalSpy bob_got(&bob, &nuvra::connection::TcpClient::message_received);
    QCOMPARE(bob.connect_to(QStringLiteral("127.0.0.1"), proxy.port()), std::nullopt);
    bob.send({{"type", "login"}, {"username", kBob}, {"password", kBobPassword}});
    const auto bob_has = [&bob_got](const QString& type, const QString& content) {
        for (const auto& args : bob_got) {
            const QJsonObject m = args.at(0).toJsonObject();
            if (m.value("type").toString() == type && m.value("content").toString() == content)
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(!row_texts(chat->user_list).filter(kBob).isEmpty(), kStepTimeoutMs);

    send_line(*chat, kPublicLine);
    QTRY_VERIFY_WITH_TIMEOUT(transcript().contains(kPublicLine), kStepTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(bob_has(QStringLiteral("message"), kPublicLine), kStepTimeoutMs);

    send_line(*chat, QStringLiteral("/msg bob ") + kPrivateLine);
    QTRY_VERIFY_WITH_TIMEOUT(bob_has(QStringLiteral("private"), kPrivateLine), kStepTimeoutMs);
    bob.close();

    // The server goes and comes back on the same port: the window logs in again by
    // itself, through the same settings.
    server.kill();
    QTRY_VERIFY_WITH_TIMEOUT(
        transcript().contains(QStringLiteral("— ⚠️ 连接已断开 —")), kStepTimeoutMs);
    QCOMPARE(server.start(db, port, args), port);
    QTRY_VERIFY_WITH_TIMEOUT(transcript().contains(QStringLiteral("— ✅ 已重新连接 —")),
                             kBackTimeoutMs);
    const QString after = QStringLiteral("after the restart 之后");
    send_line(*chat, after);
    QTRY_VERIFY_WITH_TIMEOUT(transcript().endsWith(after), kStepTimeoutMs);
    login.reset();

    // Two registrations, two logins, the login again: everything passed the recorder.
    QVERIFY(proxy.connections() >= 5);
    const QByteArray seen = proxy.recorded();
    const QList<QByteArray> secrets{
        kAlicePassword.toUtf8(),
        // The registration request's ASCII-only form of it, quotes removed.
        nuvra::connection::write_string(kAlicePassword, nuvra::connection::Form::Ascii)
            .mid(1)
            .chopped(1),
        kBobPassword.toUtf8(),
        kPublicLine.toUtf8(),
        kPrivateLine.toUtf8(),
        after.toUtf8(),
        QByteArrayLiteral("\"password\""),
    };
    for (const QByteArray& secret : secrets)
        QVERIFY2(seen.contains(secret) == !tls, secret.constData());
    if (tls)
        QCOMPARE(seen.front(), '\x16'); // a TLS handshake record opens the first stream
}

void TestEndToEndTls::refusals_data() {
    QTest::addColumn<QString>("server"); // "tls", "wrong-host", "plain" or "tls-1.1"
    QTest::addColumn<QByteArray>("members");
    QTest::addColumn<QString>("shown"); // what the status line begins with
    QTest::addColumn<bool>("server_logs");

    // clang-format off
    QTest::newRow("untrusted")
        << "tls" << QByteArray(", \"tls\": true, \"ca\": \"other-ca.pem\"")
        << "❌ TLS 证书不受信任" << true;
    QTest::newRow("wrong-host")
        << "wrong-host" << QByteArray(", \"tls\": true, \"ca\": \"ca.pem\"")
        << "❌ TLS 证书与主机 127.0.0.1 不符" << true;
    QTest::newRow("plain-server")
        << "plain" << QByteArray(", \"tls\": true, \"ca\": \"ca.pem\"")
        << "❌ TLS 握手失败：" << false;
    QTest::newRow("tls-1.1-only")
        << "tls-1.1" << QByteArray(", \"tls\": true, \"ca\": \"ca.pem\"")
        << "❌ TLS 握手失败：服务器不支持 TLS 1.2 或更新的协议" << false;
    QTest::newRow("ca-missing")
        << "tls" << QByteArray(", \"tls\": true, \"ca\": \"nowhere.pem\"")
        << "❌ TLS：无法读取 " << false;
    QTest::newRow("tls-not-boolean")
        << "tls" << QByteArray(", \"tls\": \"yes\"")
        << "❌ TLS：配置文件中的 \"tls\" 既不是 true 也不是 false" << false;
    QTest::newRow("ca-not-text")
        << "tls" << QByteArray(", \"tls\": true, \"ca\": 7")
        << "❌ TLS：配置文件中的 \"ca\" 不是文件名" << false;
    // clang-format on
}

void TestEndToEndTls::refusals() {
    QFETCH(QString, server);
    QFETCH(QByteArray, members);
    QFETCH(QString, shown);
    QFETCH(bool, server_logs);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QFile::copy(_pki.ca_file(), dir.filePath(QStringLiteral("ca.pem"))));
    QVERIFY(QFile::copy(_pki.other_ca_file(), dir.filePath(QStringLiteral("other-ca.pem"))));

    ServerProcess program;
    // A server that answers a ClientHello offering TLS 1.2 and 1.3 with a protocol_version
    // alert, as one that knows nothing newer than TLS 1.1 does. (Debian's OpenSSL refuses
    // to run a real TLS 1.1 server at its default security level.)
    ScriptServer old_server([](QTcpSocket& peer, ScriptServer& self) {
        self.read_until(peer, [](const QByteArray& got) { return !got.isEmpty(); });
        ScriptServer::write(peer, QByteArray("\x15\x03\x02\x00\x02\x02\x46", 7));
        // Half-closed, and read until the client goes, so that no reset overtakes the alert.
        ::shutdown(int(peer.socketDescriptor()), SHUT_WR);
        self.wait_for_close(peer);
    });
    quint16 port = 0;
    if (server == QLatin1String("tls-1.1")) {
        port = old_server.port();
    } else {
        QStringList args;
        if (server == QLatin1String("tls"))
            args = tls_args(_pki.server_cert(), _pki.server_key());
        else if (server == QLatin1String("wrong-host"))
            args = tls_args(_pki.wrong_host_cert(), _pki.wrong_host_key());
        port = program.start(dir.filePath(QStringLiteral("accounts.sqlite")), 0, args);
        QVERIFY2(port != 0, qPrintable(program.log_since_start()));
    }
    QVERIFY(port != 0);

    const QString config = dir.filePath(QStringLiteral("pc_client_config.json"));
    QVERIFY(write_file(config, config_text(port, members)));
    nuvra::connection::TcpClient client;
    nuvra::app::load_config(config, client);
    QVERIFY(client.tls.has_value());
    QSignalSpy connected(&client, &nuvra::connection::TcpClient::connected);

    nuvra::windows::LoginWindow login(client, where(config));
    login.show();
    log_in(login, kAlice, kAlicePassword);
    QVERIFY2(login.status->text().startsWith(shown), qPrintable(login.status->text()));
    QCOMPARE(connected.count(), 0);
    QVERIFY(!login.chat_win);

    if (server_logs) {
        // The client tells the server why, and the server says so once.
        static const QRegularExpression failed(QStringLiteral("TLS handshake failed"));
        QTRY_COMPARE_WITH_TIMEOUT(program.log_since_start().count(failed), 1, kStepTimeoutMs);
    }
}

void TestEndToEndTls::plain_client_at_a_tls_server() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ServerProcess program;
    const quint16 port = program.start(dir.filePath(QStringLiteral("accounts.sqlite")), 0,
                                       tls_args(_pki.server_cert(), _pki.server_key()));
    QVERIFY2(port != 0, qPrintable(program.log_since_start()));
    const QString config = dir.filePath(QStringLiteral("pc_client_config.json"));
    QVERIFY(write_file(config, config_text(port, "")));
    nuvra::connection::TcpClient client;
    nuvra::app::load_config(config, client);
    QVERIFY(!client.tls);

    nuvra::windows::LoginWindow login(client, where(config));
    login.show();
    log_in(login, kAlice, kAlicePassword);
    // TCP connects; the server reads the login as a broken handshake and drops the client,
    // which is what the window says.
    QTRY_COMPARE_WITH_TIMEOUT(login.status->text(),
                              QStringLiteral("❌ 服务器未回应登录就关闭了连接"), kStepTimeoutMs);
    QVERIFY(!login.chat_win);
    static const QRegularExpression failed(QStringLiteral("TLS handshake failed"));
    QTRY_COMPARE_WITH_TIMEOUT(program.log_since_start().count(failed), 1, kStepTimeoutMs);
}

void TestEndToEndTls::handshakes_count_toward_the_limits() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ServerProcess program;
    const quint16 port = program.start(dir.filePath(QStringLiteral("accounts.sqlite")), 0,
                                       tls_args(_pki.server_cert(), _pki.server_key()) +
                                           QStringList{"--max-per-address", "1"});
    QVERIFY2(port != 0, qPrintable(program.log_since_start()));
    nuvra::connection::TcpClient client;
    client.tls = nuvra::connection::TlsTrust{_pki.ca_file()};

    // A client that never starts its handshake holds this address's one place...
    QTcpSocket silent;
    silent.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    QVERIFY(silent.waitForConnected(kStepTimeoutMs));
    const auto refused = client.connect_to(QStringLiteral("127.0.0.1"), port);
    QVERIFY(refused && refused->startsWith(QStringLiteral("TLS 握手失败：")));
    QTRY_VERIFY_WITH_TIMEOUT(program.log_since_start().contains(QStringLiteral("turned away")),
                             kStepTimeoutMs);

    // ...until its handshake times out, reported once.
    static const QRegularExpression timed_out(
        QStringLiteral("TLS handshake failed: handshake timed out"));
    QTRY_COMPARE_WITH_TIMEOUT(program.log_since_start().count(timed_out), 1, kStepTimeoutMs);
    QCOMPARE(client.connect_to(QStringLiteral("127.0.0.1"), port), std::nullopt);

    // The client's end frees the place again.
    static const QRegularExpression closed(QStringLiteral("127\\.0\\.0\\.1:\\d+ closed"));
    client.close();
    QTRY_COMPARE_WITH_TIMEOUT(program.log_since_start().count(closed), 1, kStepTimeoutMs);
    QCOMPARE(client.connect_to(QStringLiteral("127.0.0.1"), port), std::nullopt);
    client.close();
    QCOMPARE(program.log_since_start().count(timed_out), 1);
}

// The server reads a bounded slice ahead of the room; through TLS it must still go on
// reading once the slice has been taken, to the last message.
void TestEndToEndTls::much_input_is_read_through() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ServerProcess program;
    const quint16 port = program.start(dir.filePath(QStringLiteral("accounts.sqlite")), 0,
                                       tls_args(_pki.server_cert(), _pki.server_key()) +
                                           QStringList{"--login-deadline", "300"});
    QVERIFY2(port != 0, qPrintable(program.log_since_start()));
    nuvra::connection::TcpClient client;
    client.tls = nuvra::connection::TlsTrust{_pki.ca_file()};
    QSignalSpy got(&client, &nuvra::connection::TcpClient::message_received);
    QSignalSpy ended(&client, &nuvra::connection::TcpClient::disconnected);
    QCOMPARE(client.connect_to(QStringLiteral("127.0.0.1"), port), std::nullopt);
    // About 3 MiB in large writes; the padding is a member the server ignores.
    const QString pad(50'000, u'p');
    for (int i = 0; i < 64 && ended.isEmpty(); ++i)
        client.send({{"type", "ping"}, {"pad", pad}});
    client.send({{"type", "login"}, {"username", "nobody"}, {"password", "wrong"}});
    QTRY_VERIFY2_WITH_TIMEOUT(!got.isEmpty(), qPrintable(program.log_since_start()), 30000);
    QCOMPARE(got.first().at(0).toJsonObject().value("type").toString(),
             QStringLiteral("login_response"));
    QVERIFY2(ended.isEmpty(), qPrintable(program.log_since_start()));
    client.close();
}

void TestEndToEndTls::server_refuses_bad_tls_options_data() {
    QTest::addColumn<QStringList>("args");
    const QString missing = _pki.path(QStringLiteral("missing.pem"));
    // clang-format off
    QTest::newRow("cert-only") << QStringList{"--tls-cert", _pki.server_cert()};
    QTest::newRow("key-only") << QStringList{"--tls-key", _pki.server_key()};
    QTest::newRow("cert-missing") << tls_args(missing, _pki.server_key());
    QTest::newRow("key-missing") << tls_args(_pki.server_cert(), missing);
    QTest::newRow("key-of-another") << tls_args(_pki.server_cert(), _pki.wrong_host_key());
    QTest::newRow("key-as-cert") << tls_args(_pki.server_key(), _pki.server_key());
    QTest::newRow("cert-as-key") << tls_args(_pki.server_cert(), _pki.server_cert());
    // clang-format on
}

void TestEndToEndTls::server_refuses_bad_tls_options() {
    QFETCH(QStringList, args);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString db = dir.filePath(QStringLiteral("accounts.sqlite"));
    QProcess p;
    p.start(QStringLiteral(NUVRA_SERVER_PROGRAM),
            QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                        QStringLiteral("--db"), db} +
                args);
    QVERIFY(p.waitForFinished(kStartTimeoutMs));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 2);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(err.startsWith(QStringLiteral("nuvra-server: ")) && err.count(u'\n') == 1,
             qPrintable(err));
    QVERIFY2(!err.contains(QStringLiteral("listening")), qPrintable(err));
    QVERIFY(!QFile::exists(db)); // refused before the database was opened
}

QTEST_MAIN(TestEndToEndTls)
#include "tst_e2e_tls.moc"
