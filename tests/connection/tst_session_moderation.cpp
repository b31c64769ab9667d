// The session's part in moderation and in a reset password: what it writes to a server
// that said so and to one that did not, and the new password on the login's connection.

#include "connection/chat_session.h"
#include "connection/tcp_client.h"
#include "connection/wire.h"
#include "support/fake_server.h"

#include <QSignalSpy>
#include <QTest>

using namespace nuvra::support;
using nuvra::connection::ChatSession;
using nuvra::connection::Relogin;
using nuvra::connection::TcpClient;
using State = ChatSession::State;
using namespace std::chrono_literals;

namespace {

// The space and the non-ASCII text check that the password reaches the login bytes unchanged.
const QString kPassword = QStringLiteral("pw 密码");

// The exact login request the session must send first on a new connection.
QByteArray login_bytes(const QString& password = kPassword) {
    return nuvra::connection::write(
        {{"type", "login"}, {"username", "alice"}, {"password", password}});
}

} // namespace

class TestSessionModeration : public QObject {
    Q_OBJECT

private slots:
    void typed_commands_data();
    void typed_commands();
    void new_password_on_the_same_connection();
    void new_password_refused_by_cancel();
};

// A server that did not grant moderation gets a typed command as plain message content. A
// moderator's session sends a moderate request instead. A malformed command is never sent and
// comes back as one local notice.
void TestSessionModeration::typed_commands_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("written"); // empty: nothing
    const QByteArray plain = R"({"type": "login_response", "status": "success"})";
    const QByteArray moderator =
        R"({"type": "login_response", "status": "success", "moderation": true})";
    QTest::newRow("plain server, bytes as ever")
        << plain << "/kick bob 10m spam"
        << QByteArray(R"({"type": "message", "content": "/kick bob 10m spam"})");
    QTest::newRow("moderator, kick")
        << moderator << "/kick bob 10m spam"
        << QByteArray(R"({"type": "moderate", "action": "kick", "user": "bob", "seconds": 600, )"
                      R"("reason": "spam"})");
    QTest::newRow("moderator, a plain line")
        << moderator << "hello" << QByteArray(R"({"type": "message", "content": "hello"})");
    // "/mute bob" has no duration, so it reads as the usage text.
    QTest::newRow("moderator, malformed stays here") << moderator << "/mute bob" << QByteArray();
}

void TestSessionModeration::typed_commands() {
    QFETCH(QByteArray, answer);
    QFETCH(QString, typed);
    QFETCH(QByteArray, written);
    FakeServer server;
    TcpClient client;
    client.port = server.port();
    ChatSession session(client, Relogin{});
    QSignalSpy notices(&session.lines(), &nuvra::connection::LineFlow::notice_ready);
    QCOMPARE(session.log_in(QStringLiteral("alice"), kPassword), std::nullopt);
    QTcpSocket* peer = server.next_peer();
    QVERIFY(peer);
    QCOMPARE(FakeServer::read_at_least(peer, login_bytes().size()), login_bytes());
    FakeServer::write(peer, answer);
    // QTRY lets the event loop deliver the login reply before a line is typed.
    QTRY_COMPARE(session.state(), State::Online);
    QCOMPARE(session.send_line(typed), std::nullopt);
    if (written.isEmpty()) {
        // Waits and expects no bytes at all, then exactly one notice carrying the usage text.
        QCOMPARE(FakeServer::read_for(peer, 200), QByteArray());
        QTRY_COMPARE(notices.size(), 1);
        return;
    }
    QCOMPARE(FakeServer::read_at_least(peer, written.size()), written);
    // Deletion is a moderator's alone.
    QCOMPARE(session.delete_line(7).has_value(), !session.moderation());
}

// A change-password refusal keeps the session in LoggingIn on the same open socket. It emits
// password_change_needed with the server's message and does not emit login_failed.
void TestSessionModeration::new_password_on_the_same_connection() {
    FakeServer server;
    TcpClient client;
    client.port = server.port();
    ChatSession session(client, Relogin{});
    QSignalSpy asked(&session, &ChatSession::password_change_needed);
    QSignalSpy failed(&session, &ChatSession::login_failed);
    QCOMPARE(session.log_in(QStringLiteral("alice"), kPassword), std::nullopt);
    QTcpSocket* peer = server.next_peer();
    QVERIFY(peer);
    QCOMPARE(FakeServer::read_at_least(peer, login_bytes().size()), login_bytes());
    FakeServer::write(peer, R"({"type": "login_response", "status": "error", )"
                            R"("message": "须先修改密码", "change_password": true})");
    QTRY_COMPARE(asked.size(), 1);
    QCOMPARE(asked.first().first().toString(), QStringLiteral("须先修改密码"));
    QCOMPARE(session.state(), State::LoggingIn);
    QCOMPARE(failed.size(), 0);
    QCOMPARE(peer->state(), QAbstractSocket::ConnectedState);

    // The new password goes out on the login's connection with no second login request before it,
    // and the next success brings the session Online.
    session.change_password(QStringLiteral("新密码-1"));
    const QByteArray change = R"({"type": "change_password", "new_password": "新密码-1"})";
    QCOMPARE(FakeServer::read_at_least(peer, change.size()), change);
    FakeServer::write(peer, R"({"type": "login_response", "status": "success"})");
    QTRY_COMPARE(session.state(), State::Online);
}

// Cancelling the change turns the pending login into a refusal: the state becomes Refused,
// login_failed fires once, and the connection is closed.
void TestSessionModeration::new_password_refused_by_cancel() {
    FakeServer server;
    TcpClient client;
    client.port = server.port();
    ChatSession session(client, Relogin{});
    QSignalSpy failed(&session, &ChatSession::login_failed);
    QSignalSpy asked(&session, &ChatSession::password_change_needed);
    QCOMPARE(session.log_in(QStringLiteral("alice"), kPassword), std::nullopt);
    QTcpSocket* peer = server.next_peer();
    QVERIFY(peer);
    FakeServer::read_at_least(peer, login_bytes().size());
    FakeServer::write(peer, R"({"type": "login_response", "status": "error", )"
                            R"("message": "须先修改密码", "change_password": true})");
    QTRY_COMPARE(asked.size(), 1);
    session.cancel_password_change();
    QCOMPARE(session.state(), State::Refused);
    QCOMPARE(failed.size(), 1);
    // QTRY because the server side sees the close only after events are processed.
    QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);
}

QTEST_GUILESS_MAIN(TestSessionModeration)
#include "tst_session_moderation.moc"
