// The session of a chat window after its connection ends: what closes, whether it logs in
// again by itself, what the window shows of it, and that nothing typed is lost on the way.

#include "app/theme.h"
#include "connection/chat_session.h"
#include "connection/tcp_client.h"
#include "connection/wire.h"
#include "support/fake_server.h"
#include "support/ports.h"
#include "support/turning_waits.h"
#include "support/window_fixture.h"
#include "windows/chat_window.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <sys/socket.h>

using namespace nuvra::support;

using nuvra::connection::ReconnectSchedule;
using nuvra::connection::Relogin;
using nuvra::connection::TcpClient;
using nuvra::windows::ChatWindow;
using State = nuvra::connection::ChatSession::State;
using namespace std::chrono_literals;

namespace {

const QString kPassword = QStringLiteral("pw 密码");
const QByteArray kSuccess = R"({"type": "login_response", "status": "success"})";
const QString kLost = QStringLiteral("— ⚠️ 连接已断开 —");
const QString kTrying = QStringLiteral("— ⚠️ 正在重新连接… —");
const QString kBack = QStringLiteral("— ✅ 已重新连接 —");
const QString kStopped =
    QStringLiteral("— ⚠️ 已停止自动重连，发送消息可再试一次 —");

const ReconnectSchedule kFast{{100ms}, 0.2};
// Five periods of kFast: a try the schedule had started would have come by then.
constexpr int kQuietMs = 500;

QByteArray login_bytes() {
    return nuvra::connection::write(
        {{"type", "login"}, {"username", "alice"}, {"password", kPassword}});
}

// A chat window for alice that may log in again, on a client connected to a fake server.
struct Session : ChatSession {
    bool open(const ReconnectSchedule& schedule = kFast) {
        return open_with_password(kPassword, schedule);
    }
    // Takes the window's next try, checks its login and answers it; the new peer.
    QTcpSocket* answer_try(const QByteArray& reply) {
        QTcpSocket* next = next_peer_turning(server);
        if (!next || read_turning(next, login_bytes().size()) != login_bytes())
            return nullptr;
        FakeServer::write(next, reply);
        return next;
    }
    void send_keys(const QString& text) {
        win->msg_input->setPlainText(text);
        QTest::keyClick(win->msg_input, Qt::Key_Return, Qt::ControlModifier);
    }
    QString editor() const { return win->msg_input->toPlainText(); }
    // Ends the connection in one of the ways of window_shows_each_end_data(); whether the
    // refusal's try came as it should.
    bool end_shown(const QString& end) {
        if (end.startsWith("error:"))
            say(nuvra::connection::write({{"type", "error"}, {"message", end.mid(6)}}));
        peer->disconnectFromHost();
        if (end != "refusal")
            return true;
        if (!QTest::qWaitFor([this] { return transcript().contains(kLost); }))
            return false;
        send_keys(QStringLiteral("x"));
        return answer_try(R"({"type": "login_response", "status": "fail", )"
                          R"("message": "密码已改"})") != nullptr;
    }
    // Ends the connection in one of the ways of ends_data().
    void end_as(const QString& end) {
        if (end == "server-closes" || end == "refused-login") {
            peer->disconnectFromHost();
        } else if (end == "reset") {
            const linger hard{1, 0};
            ::setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            peer->abort();
        } else if (end == "bound") {
            peer->write(R"({"type": "user_list", "users": [")" + QByteArray(17 * 1024 * 1024, 'x'));
        } else if (end == "invalid-utf8") {
            FakeServer::write(peer, "{\"type\": \"message\", \"content\": \"\xff\"}");
        } else if (end == "server-error") {
            FakeServer::write(peer, R"({"type": "error", "message": "服务器维护"})");
            peer->disconnectFromHost();
        } else if (end == "user-closes") {
            win->close();
        }
    }
};

} // namespace

class TestChatSession : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void countdown_to_the_next_try();
    void tries_come_within_ten_seconds();
    void first_login_data();
    void first_login();
    void states_data();
    void states();
    void schedule_data();
    void schedule();
    void ends_data();
    void ends();
    void notices_once_per_outage();
    void sending_starts_a_waiting_try_now();
    void unanswered_login_is_a_failed_try();
    void after_a_refusal_only_the_user_tries_again();
    void window_without_password_stays_down();
    void window_shows_each_end_data();
    void window_shows_each_end();
    void read_told_rising_to_a_server_that_keeps_it_data();
    void read_told_rising_to_a_server_that_keeps_it();
    void busy_refusal_is_tried_again_data();
    void busy_refusal_is_tried_again();
};

void TestChatSession::initTestCase() {
    nuvra::app::set_theme(*qApp);
}

// The first login, made by the session from the login window's fields: the states it passes
// through, what it tells the login window, and the connection it closes itself.
void TestChatSession::first_login_data() {
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QByteArray>("answer"); // empty: none ever comes
    QTest::addColumn<QList<State>>("states");
    QTest::addColumn<QString>("failed"); // as login_failed tells it
    QTest::addColumn<QString>("error");  // as server_error tells it
    const QList<State> asked{State::Connecting, State::LoggingIn};
    // clang-format off
    QTest::newRow("success") << true << kSuccess << asked + QList<State>{State::Online}
                             << QString() << QString();
    QTest::newRow("refused") << true
        << QByteArray(R"({"type": "login_response", "status": "fail", "message": "不对"})")
        << asked + QList<State>{State::Refused} << QStringLiteral("不对") << QString();
    QTest::newRow("error") << true << QByteArray(R"({"type": "error", "message": "已满"})")
        << asked + QList<State>{State::Stopped} << QString() << QStringLiteral("已满");
    QTest::newRow("silence") << true << QByteArray() << asked + QList<State>{State::Stopped}
                             << QStringLiteral("服务器没有回应") << QString();
    QTest::newRow("no-server") << false << QByteArray()
        << QList<State>{State::Connecting, State::Stopped} << QString() << QString();
    // Busy or at fault: the same login is tried again after a wait, nothing has failed yet.
    QTest::newRow("busy") << true
        << QByteArray(R"({"type": "login_response", "status": "fail", "message": "服务器忙，请稍后再试"})")
        << asked + QList<State>{State::Waiting} << QString() << QString();
    QTest::newRow("fault") << true
        << QByteArray(R"({"type": "login_response", "status": "fail", )"
                      R"("message": "服务器内部错误，请稍后再试"})")
        << asked + QList<State>{State::Waiting} << QString() << QString();
    // clang-format on
}

void TestChatSession::first_login() {
    QFETCH(bool, listening);
    QFETCH(QByteArray, answer);
    QFETCH(QList<State>, states);
    QFETCH(QString, failed);
    QFETCH(QString, error);
    FakeServer server;
    TcpClient client;
    client.port = server.port();
    if (!listening)
        server.listener().close();
    Relogin relogin;
    relogin.schedule.answer_timeout = 300ms;
    nuvra::connection::ChatSession session(client, relogin);
    QCOMPARE(session.state(), State::Stopped);
    QList<State> seen;
    QString failed_seen, error_seen;
    connect(&session, &nuvra::connection::ChatSession::state_changed, this,
            [&](State state) { seen << state; });
    connect(&session, &nuvra::connection::ChatSession::login_failed, this,
            [&](const QString& reason) { failed_seen = reason; });
    connect(&session, &nuvra::connection::ChatSession::server_error, this,
            [&](const QString& text) { error_seen = text; });

    const auto connect_error = session.log_in(QStringLiteral("alice"), kPassword);
    if (!listening) {
        QVERIFY(connect_error);
        QCOMPARE(seen, states);
        QCOMPARE(session.why_down(), *connect_error);
        return;
    }
    QCOMPARE(connect_error, std::nullopt);
    QTcpSocket* peer = server.next_peer();
    QVERIFY(peer);
    QCOMPARE(FakeServer::read_at_least(peer, login_bytes().size()), login_bytes());
    if (!answer.isEmpty())
        FakeServer::write(peer, answer);
    QTRY_COMPARE(seen, states);
    QCOMPARE(failed_seen, failed);
    QCOMPARE(error_seen, error);
    if (states.last() != State::Online) {
        QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);
        return;
    }
    // Nothing is asked until the window is open to hear the answers.
    QCOMPARE(FakeServer::read_for(peer, 200), QByteArray());
    session.open();
    QCOMPARE(FakeServer::read_at_least(peer, kGetUsers.size()), kGetUsers);
}

// The session alone, without a window: the states it passes through, each change told
// once, for the ways a connection ends.
void TestChatSession::states_data() {
    QTest::addColumn<QString>("end");
    QTest::addColumn<bool>("started");
    QTest::addColumn<bool>("password");
    QTest::addColumn<QList<State>>("states");
    QTest::addColumn<QString>("last_reason");
    const QList<State> back{State::Waiting, State::Connecting, State::LoggingIn, State::Online};
    // clang-format off
    QTest::newRow("back")         << "back"    << true  << true  << back << QString();
    QTest::newRow("refused")      << "refused" << true  << true
        << QList<State>{State::Waiting, State::Connecting, State::LoggingIn, State::Refused}
        << QStringLiteral("<b>不对</b>");
    QTest::newRow("refused-bare") << "refused-bare" << true << true
        << QList<State>{State::Waiting, State::Connecting, State::LoggingIn, State::Refused}
        << QStringLiteral("登录失败");
    QTest::newRow("no-password")  << "down"    << true  << false
        << QList<State>{State::Stopped} << QStringLiteral("连接已断开");
    QTest::newRow("not-started")  << "down"    << false << true
        << QList<State>{State::Stopped} << QStringLiteral("连接已断开");
    QTest::newRow("after-error")  << "error"   << true  << true
        << QList<State>{State::Stopped} << QStringLiteral("连接已断开");
    QTest::newRow("stop")         << "stop"    << true  << true
        << QList<State>{State::Stopped} << QString();
    // clang-format on
}

void TestChatSession::states() {
    QFETCH(QString, end);
    QFETCH(bool, started);
    QFETCH(bool, password);
    QFETCH(QList<State>, states);
    QFETCH(QString, last_reason);

    FakeServer server;
    TcpClient client;
    QVERIFY(!client.connect_to(QStringLiteral("127.0.0.1"), server.port()));
    QTcpSocket* peer = server.next_peer();
    QVERIFY(peer);
    nuvra::connection::ChatSession session(client, QStringLiteral("alice"),
                                           password ? Relogin{kPassword, kFast} : Relogin::none());
    QList<State> seen;
    QString reason;
    connect(&session, &nuvra::connection::ChatSession::state_changed, this,
            [&](State state, const QString& why) {
                QCOMPARE(session.state(), state);
                seen << state;
                reason = why;
            });
    if (started)
        session.start();
    QCOMPARE(session.state(), State::Online);

    if (end == "stop") {
        session.stop();
        session.stop();
    } else {
        if (end == "error")
            FakeServer::write(peer, R"({"type": "error", "message": "踢出"})");
        peer->disconnectFromHost();
    }
    if (end == "back" || end.startsWith("refused")) {
        QTcpSocket* next = next_peer_turning(server);
        QVERIFY(next);
        QCOMPARE(read_turning(next, login_bytes().size()), login_bytes());
        if (end == "back") {
            FakeServer::write(next, kSuccess);
            QCOMPARE(read_turning(next, kGetUsers.size()), kGetUsers);
        } else if (end == "refused") {
            FakeServer::write(next, R"({"type": "login_response", "status": "fail", )"
                                    R"("message": "<b>不对</b>"})");
        } else {
            FakeServer::write(next, R"({"type": "login_response", "status": "fail"})");
        }
    }
    QTRY_COMPARE(seen, states);
    QCOMPARE(reason, last_reason);
    QTest::qWait(300); // three periods of the schedule: nothing more happens by itself
    QCOMPARE(seen, states);
    QVERIFY(!server.listener().hasPendingConnections());
}

void TestChatSession::schedule_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("base_ms");
    QTest::newRow("first") << 0 << 1000;
    QTest::newRow("second") << 1 << 2000;
    QTest::newRow("third") << 2 << 4000;
    QTest::newRow("fourth") << 3 << 8000;
    // The waits stop at 10 s, so a server back after a long outage is found soon.
    QTest::newRow("fifth") << 4 << 10000;
    QTest::newRow("later") << 40 << 10000;
}

void TestChatSession::schedule() {
    QFETCH(int, index);
    QFETCH(int, base_ms);
    const ReconnectSchedule s;
    QRandomGenerator random(quint32(index) + 1);
    qint64 low = base_ms * 2, high = 0;
    for (int i = 0; i < 500; ++i) {
        const qint64 d = s.delay(std::size_t(index), random).count();
        low = qMin(low, d);
        high = qMax(high, d);
    }
    QVERIFY2(low >= base_ms * 8 / 10 && high <= base_ms * 12 / 10,
             qPrintable(QStringLiteral("%1..%2").arg(low).arg(high)));
    // Varied, so that clients dropped together do not come back together.
    QVERIFY(high - low > base_ms / 10);
}

// How a connection ends, and what follows. client_closes: the client itself ends the TCP
// connection at once, so the server need not wait for a timeout to learn it.
void TestChatSession::ends_data() {
    QTest::addColumn<QString>("end");
    QTest::addColumn<bool>("client_closes");
    QTest::addColumn<bool>("reconnects");
    // clang-format off
    QTest::newRow("server-closes") << "server-closes" << false << true;
    QTest::newRow("reset")         << "reset"         << false << true;
    QTest::newRow("bound")         << "bound"         << true  << true;
    QTest::newRow("invalid-utf8")  << "invalid-utf8"  << true  << true;
    QTest::newRow("server-error")  << "server-error"  << false << false;
    QTest::newRow("refused-login") << "refused-login" << false << false;
    QTest::newRow("user-closes")   << "user-closes"   << true  << false;
    // clang-format on
}

void TestChatSession::ends() {
    QFETCH(QString, end);
    QFETCH(bool, client_closes);
    QFETCH(bool, reconnects);
    Session s;
    QVERIFY(s.open());
    s.end_as(end);
    if (client_closes)
        QTRY_COMPARE_WITH_TIMEOUT(s.peer->state(), QAbstractSocket::UnconnectedState, 20000);
    if (end == "user-closes") {
        QTest::qWait(kQuietMs);
        QVERIFY(!s.server.listener().hasPendingConnections());
        return;
    }

    QTRY_VERIFY_WITH_TIMEOUT(s.transcript().contains(kLost), 20000);
    const QString text = QStringLiteral("别丢下我");
    s.send_keys(text);
    QCOMPARE(s.editor(), text);

    if (end == "refused-login") {
        QTcpSocket* next = s.answer_try(
            R"({"type": "login_response", "status": "fail", "message": "<b>密码错误</b>"})");
        QVERIFY(next);
        QTRY_VERIFY(s.transcript().contains(kStopped));
        QVERIFY(s.transcript().contains(QStringLiteral("— ❌ <b>密码错误</b> —")));
        // The client closes the refused connection itself, as after a first login.
        QTRY_COMPARE(next->state(), QAbstractSocket::UnconnectedState);
    }
    if (!reconnects) {
        QTest::qWait(kQuietMs);
        QVERIFY(!s.server.listener().hasPendingConnections());
        QCOMPARE(s.editor(), text);
        QVERIFY(!s.transcript().contains(kBack));
        return;
    }

    QTcpSocket* next = s.answer_try(kSuccess);
    QVERIFY(next);
    QCOMPARE(read_turning(next, kGetUsers.size()), kGetUsers);
    FakeServer::write(next, R"({"type": "user_list", "users": ["alice", "bob"]})");
    QTRY_VERIFY(s.transcript().contains(kBack));
    QTRY_COMPARE(s.win->user_list->count(), 2);
    QCOMPARE(s.editor(), text);
    QCOMPARE(s.transcript().count(kTrying), 1);
    QCOMPARE(s.transcript().count(kLost), 1);

    s.send_keys(text);
    const QByteArray message = nuvra::connection::write({{"type", "message"}, {"content", text}});
    QCOMPARE(read_turning(next, message.size()), message);
    QCOMPARE(s.editor(), QString());
}

// Failed tries in a row are one outage: one notice as it begins, one when it is over.
void TestChatSession::notices_once_per_outage() {
    Session s;
    QVERIFY(s.open());
    const quint16 port = s.server.port();
    for (int outage = 1; outage <= 2; ++outage) {
        s.server.listener().close();
        s.peer->disconnectFromHost();
        QTRY_COMPARE(s.transcript().count(kTrying), outage);
        QTRY_VERIFY(s.win->session().tries() >= 3); // several tries, each refused
        QVERIFY(s.server.listener().listen(QHostAddress(QHostAddress::LocalHost), port));
        QTcpSocket* next = s.answer_try(kSuccess);
        QVERIFY(next);
        QTRY_COMPARE(s.transcript().count(kBack), outage);
        QCOMPARE(read_turning(next, kGetUsers.size()), kGetUsers);
        QCOMPARE(s.transcript().count(kTrying), outage);
        QCOMPARE(s.transcript().count(kLost), outage);
        s.peer = next;
    }
}

void TestChatSession::sending_starts_a_waiting_try_now() {
    Session s;
    QVERIFY(s.open(ReconnectSchedule{{60s}, 0.2}));
    s.peer->disconnectFromHost();
    QTRY_VERIFY(s.transcript().contains(kLost));
    QTest::qWait(300);
    QVERIFY(!s.server.listener().hasPendingConnections());

    s.send_keys(QStringLiteral("现在就连"));
    QCOMPARE(s.editor(), QStringLiteral("现在就连"));
    QTcpSocket* next = s.answer_try(kSuccess); // long before the schedule's minute
    QVERIFY(next);
    QTRY_VERIFY(s.transcript().contains(kBack));
    QCOMPARE(read_turning(next, kGetUsers.size()), kGetUsers);
    QCOMPARE(s.editor(), QStringLiteral("现在就连"));
}

void TestChatSession::unanswered_login_is_a_failed_try() {
    Session s;
    ReconnectSchedule schedule = kFast;
    schedule.answer_timeout = 300ms;
    QVERIFY(s.open(schedule));
    s.peer->disconnectFromHost();
    QTcpSocket* mute = next_peer_turning(s.server);
    QVERIFY(mute);
    QCOMPARE(read_turning(mute, login_bytes().size()), login_bytes());
    // No answer: the client gives that connection up and tries again.
    QTRY_COMPARE(mute->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(s.answer_try(kSuccess));
    QTRY_VERIFY(s.transcript().contains(kBack));
    QCOMPARE(s.transcript().count(kTrying), 1);
}

void TestChatSession::after_a_refusal_only_the_user_tries_again() {
    Session s;
    QVERIFY(s.open());
    s.peer->disconnectFromHost();
    const QByteArray refusal = R"({"type": "login_response", "status": "fail"})";
    QVERIFY(s.answer_try(refusal));
    QTRY_VERIFY(s.transcript().contains(kStopped));
    QVERIFY(s.transcript().contains(QStringLiteral("— ❌ 登录失败 —")));
    QTest::qWait(kQuietMs);
    QVERIFY(!s.server.listener().hasPendingConnections());

    // Each press of the user's is one try, announced as a new attempt.
    s.send_keys(QStringLiteral("再试一次"));
    QVERIFY(s.answer_try(kSuccess));
    QTRY_VERIFY(s.transcript().contains(kBack));
    QCOMPARE(s.transcript().count(kTrying), 2);
    QCOMPARE(s.editor(), QStringLiteral("再试一次"));
}

// Without a password to log in with, the window stays as it was left, text kept.
void TestChatSession::window_without_password_stays_down() {
    QTemporaryDir dir;
    FakeServer server;
    TcpClient client;
    QVERIFY(!client.connect_to(QStringLiteral("127.0.0.1"), server.port()));
    QTcpSocket* peer = server.next_peer();
    QVERIFY(peer);
    ChatWindow win(
        client, QStringLiteral("alice"),
        nuvra::app::Locations{dir.filePath(QStringLiteral("c.json")), closed_url(), dead_bus()});
    win.show();
    peer->disconnectFromHost();
    QTRY_VERIFY(win.chat_display->toPlainText().contains(kLost));
    win.msg_input->setPlainText(QStringLiteral("留着"));
    QTest::keyClick(win.msg_input, Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(win.msg_input->toPlainText(), QStringLiteral("留着"));
    QTest::qWait(1500); // longer than the default schedule's first wait
    QVERIFY(!server.listener().hasPendingConnections());
    QVERIFY(!win.chat_display->toPlainText().contains(kTrying));
}

// Each way a connection ends, as the window shows it: its reason in the transcript, the
// users greyed, what a press of Control+Return says and whether it tries. A try the user
// asked for after a take-over or a refusal is one try: failing, nothing follows it.
void TestChatSession::window_shows_each_end_data() {
    QTest::addColumn<QString>("end");
    QTest::addColumn<QStringList>("notices");
    QTest::addColumn<QString>("held");
    QTest::addColumn<bool>("first_press_tries");
    const QString reconnecting = QStringLiteral(
        "— ⚠️ 未发送：正在重新连接，连接后请再发送一次 —");
    const QString logging_in = QStringLiteral(
        "— ⚠️ 未发送：正在重新登录，登录后请再发送一次 —");
    // clang-format off
    QTest::newRow("drop") << "drop" << QStringList{kLost} << reconnecting << true;
    QTest::newRow("take-over") << "error:该账号已在别处登录"
        << QStringList{QStringLiteral("— ⚠️ 该账号已在别处登录 —"), kLost}
        << QStringLiteral("— ⚠️ 未发送：该账号已在别处登录，再次发送将重新登录 —") << false;
    QTest::newRow("server-error") << "error:服务器维护"
        << QStringList{QStringLiteral("— ⚠️ 服务器维护 —"), kLost}
        << QStringLiteral("— ⚠️ 未发送：服务器维护，再次发送将重新登录 —") << false;
    QTest::newRow("refusal") << "refusal"
        << QStringList{kLost, QStringLiteral("— ❌ 密码已改 —"), kStopped} << logging_in << true;
    // clang-format on
}

void TestChatSession::window_shows_each_end() {
    QFETCH(QString, end);
    QFETCH(QStringList, notices);
    QFETCH(QString, held);
    QFETCH(bool, first_press_tries);
    Session s;
    // No try comes by itself within the test: each one seen is a press's.
    QVERIFY(s.open(ReconnectSchedule{{60s}, 0.2}));
    s.say(R"({"type": "user_list", "users": ["alice", "bob"]})");
    QTRY_COMPARE(s.users(), (QStringList{"🟢 alice", "🟢 bob"}));

    QVERIFY(s.end_shown(end));
    for (const QString& notice : notices)
        QTRY_VERIFY2(s.transcript().contains(notice), qPrintable(notice));
    QCOMPARE(s.users(), (QStringList{"alice", "bob"}));
    QVERIFY(!s.win->user_list->online());

    const QString text = QStringLiteral("留着的话");
    s.send_keys(text);
    QCOMPARE(s.editor(), text);
    QCOMPARE(s.transcript().count(held), 1);
    if (!first_press_tries) {
        QTest::qWait(300);
        QVERIFY(!s.server.listener().hasPendingConnections());
        s.send_keys(text);
    }
    QTcpSocket* next = next_peer_turning(s.server);
    QVERIFY(next);
    QCOMPARE(read_turning(next, login_bytes().size()), login_bytes());
    QCOMPARE(s.editor(), text);

    if (end != "drop") {
        // The one try fails: the window is down again and says so, and only another press
        // would try (a schedule's wait would have the press say it is reconnecting).
        const qsizetype lost = s.transcript().count(kLost);
        next->disconnectFromHost();
        QTRY_COMPARE(s.transcript().count(kLost), lost + 1);
        s.send_keys(text);
        QVERIFY(
            s.transcript().endsWith(QStringLiteral("未发送：连接已断开，再次发送将重新登录 —")));
        QTest::qWait(kQuietMs); // a try started by itself would come at once
        QVERIFY(!s.server.listener().hasPendingConnections());
        QCOMPARE(s.editor(), text);
        return;
    }
    // Back: the list fills again, the focus is in the editor wherever it was, and the limit
    // is the one this login's answer named.
    s.win->user_list->setFocus();
    QCOMPARE(s.win->session().max_file_bytes(), std::nullopt);
    FakeServer::write(
        next,
        R"({"type": "login_response", "status": "success", "max_length": 5, "max_file_bytes": 1000})");
    QCOMPARE(read_turning(next, kGetUsers.size()), kGetUsers);
    FakeServer::write(next, R"({"type": "user_list", "users": ["bob"]})");
    QTRY_COMPARE(s.users(), QStringList{"🟢 bob"});
    QVERIFY(s.win->user_list->online());
    QCOMPARE(s.win->focusWidget(), s.win->msg_input);
    QCOMPARE(s.win->msg_input->limit(), std::optional<int>(5));
    QCOMPARE(s.win->session().max_file_bytes(), std::optional<qint64>(1000));
}

// Between tries the window says when the next one comes, counting down the schedule's
// wait, and "立即重连" tries at once; once back, the banner goes.
void TestChatSession::countdown_to_the_next_try() {
    Session s;
    QVERIFY(s.open(ReconnectSchedule{{5s, 3s}, 0.0}));
    QLabel* banner = s.win->reconnect_banner;
    QVERIFY(!banner->isVisible());
    s.peer->disconnectFromHost();
    QTRY_COMPARE(s.win->session().state(), State::Waiting);
    QVERIFY(banner->isVisible());
    QVERIFY2(banner->text().contains(QStringLiteral("将在 5 秒后重新连接")),
             qPrintable(banner->text()));
    QVERIFY(banner->text().contains(QStringLiteral(">立即重连</a>")));

    emit banner->linkActivated(QStringLiteral("retry"));
    QVERIFY(s.win->session().state() != State::Waiting);
    QVERIFY(!banner->isVisible());
    QVERIFY(s.answer_try(kSuccess));
    QTRY_COMPARE(s.win->session().state(), State::Online);
    QTRY_VERIFY(s.transcript().contains(kBack));
    QVERIFY(!banner->isVisible());
}

// The default waits between tries never pass 10 s.
void TestChatSession::tries_come_within_ten_seconds() {
    const ReconnectSchedule schedule;
    QRandomGenerator random(1);
    for (std::size_t i = 0; i < 20; ++i)
        QVERIFY(schedule.delay(i, random) <= 10s);
    QCOMPARE(schedule.delays.back(), std::chrono::milliseconds(10s));
}

void TestChatSession::read_told_rising_to_a_server_that_keeps_it_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("told");
    QTest::newRow("keeps what was read")
        << QByteArray(R"({"type": "login_response", "status": "success", "keeps_history": true,)"
                      R"( "last_read": true})")
        << true;
    QTest::newRow("keeps history only")
        << QByteArray(R"({"type": "login_response", "status": "success", "keeps_history": true})")
        << false;
    // Without history there are no lines to have read.
    QTest::newRow("last_read without history")
        << QByteArray(R"({"type": "login_response", "status": "success", "last_read": true})")
        << false;
    QTest::newRow("plain") << kSuccess << false;
}

// The newest line shown goes once it is seen, only ever higher, and only to a server whose
// login answer said it keeps it; what is still waiting goes when the session stops.
void TestChatSession::read_told_rising_to_a_server_that_keeps_it() {
    QFETCH(QByteArray, answer);
    QFETCH(bool, told);
    FakeServer server;
    TcpClient client;
    client.host = QStringLiteral("127.0.0.1");
    client.port = server.port();
    nuvra::connection::ChatSession session(
        client,
        Relogin{kPassword, kFast, false, nuvra::connection::HistoryPace{50ms, 1000ms, 50ms}});
    QCOMPARE(session.log_in(QStringLiteral("alice"), kPassword), std::nullopt);
    QTcpSocket* peer = server.next_peer();
    QVERIFY(peer);
    QCOMPARE(read_turning(peer, login_bytes().size()), login_bytes());
    FakeServer::write(peer, answer);
    QTRY_COMPARE(session.state(), State::Online);
    const auto line = [](int id) {
        return nuvra::connection::write({{"type", "message"},
                                         {"sender", "bob"},
                                         {"content", "x"},
                                         {"timestamp", "09:00:00"},
                                         {"id", id},
                                         {"time", "2026-12-17T01:00:00.000Z"}});
    };
    const auto told_as = [](int id) {
        return QByteArrayLiteral(R"({"type": "read_up_to", "id": )") + QByteArray::number(id) + "}";
    };
    int shown = 0;
    connect(&session.lines(), &nuvra::connection::LineFlow::line_ready, this, [&] { ++shown; });
    FakeServer::write(peer, line(3));
    QTRY_COMPARE(shown, 1);
    session.lines_seen();
    if (!told) {
        QCOMPARE(FakeServer::read_for(peer, 300), QByteArray());
        return;
    }
    QCOMPARE(read_turning(peer, told_as(3).size()), told_as(3));
    // Seen again, and a line with a lower id (dropped): the next told is the higher one.
    session.lines_seen();
    FakeServer::write(peer, line(2) + line(5));
    QTRY_COMPARE(shown, 2);
    session.lines_seen();
    QCOMPARE(read_turning(peer, told_as(5).size()), told_as(5));
    // Waiting for its time when the session stops: it goes before the end.
    FakeServer::write(peer, line(7));
    QTRY_COMPARE(shown, 3);
    session.lines_seen();
    session.stop();
    QCOMPARE(read_turning(peer, told_as(7).size()), told_as(7));
    QCOMPARE(session.read_told(), 7);
}

void TestChatSession::busy_refusal_is_tried_again_data() {
    QTest::addColumn<QString>("reason");
    QTest::newRow("busy") << QStringLiteral("服务器忙，请稍后再试");
    QTest::newRow("fault") << QStringLiteral("服务器内部错误，请稍后再试");
}

// In an outage a busy or faulty server's refusal does not stop the tries: the banner says
// why and counts down to the next one, which comes by itself.
void TestChatSession::busy_refusal_is_tried_again() {
    QFETCH(QString, reason);
    const QByteArray refusal = nuvra::connection::write(
        {{"type", "login_response"}, {"status", "fail"}, {"message", reason}});
    Session s;
    QVERIFY(s.open(ReconnectSchedule{{100ms, 5s}, 0.0}));
    QLabel* banner = s.win->reconnect_banner;
    s.peer->disconnectFromHost();
    QVERIFY(s.answer_try(refusal)); // the first try, 100 ms after the end
    QVERIFY(s.answer_try(refusal)); // 100 ms after the refusal, by itself
    QTRY_COMPARE(s.win->session().state(), State::Waiting);
    QTRY_VERIFY2(banner->isVisible() &&
                     banner->text().contains(reason + QStringLiteral("，将在 5 秒后重新连接")),
                 qPrintable(banner->text()));
    QVERIFY(!s.transcript().contains(kStopped));
    QVERIFY(!s.transcript().contains(QStringLiteral("❌")));

    emit banner->linkActivated(QStringLiteral("retry"));
    QVERIFY(s.answer_try(kSuccess));
    QTRY_COMPARE(s.win->session().state(), State::Online);
    QTRY_VERIFY(s.transcript().contains(kBack));
    QVERIFY(!banner->isVisible());
}

QTEST_MAIN(TestChatSession)
#include "tst_chat_session.moc"
