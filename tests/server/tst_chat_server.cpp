/*
 * Integration tests drive a ChatServer over localhost TCP with ChatPeer clients and check
 * registration, login, room membership, broadcast, private messages, input limits and timeouts
 * against exact JSON replies. initTestCase creates one SQLite account file with three users for
 * the whole run. Before every test, init opens a fresh AccountStore and ChatServer on that file.
 * cleanup destroys the server before the store it references. expect() takes each peer's next
 * message and compares it as compact JSON after checking and removing its timestamp, so tests must
 * consume messages in the order the server sends them.
 */
#include "connection/stream_decoder.h"
#include "connection/tcp_client.h"
#include "server/account_store.h"
#include "server/chat_server.h"
#include "support/chat_peer.h"
#include "support/sqlite_file.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace nuvra::server;
using nuvra::connection::Form;
using nuvra::connection::Message;
using nuvra::support::ChatPeer;
using nuvra::support::sql_column;

// Helpers that check with QCOMPARE return early; this stops the test after them too.
#define STEP(call)                                                                                 \
    do {                                                                                           \
        call;                                                                                      \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (0)

namespace {

// The accounts created once in initTestCase; tests log in as them with password_of(name).
const QString kUsers[] = {QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol")};

// Derived password, e.g. "alice" gives "pw-alice"; login_data spells these out literally, so
// changing the rule breaks those rows.
QString password_of(const QString& user) {
    return QStringLiteral("pw-") + user;
}

Message login_msg(const QString& name, const QString& password) {
    return {{"type", "login"}, {"username", name}, {"password", password}};
}

Message register_msg(const QString& name, const QString& password) {
    return {{"type", "register"}, {"username", name}, {"password", password}};
}

Message chat(const QString& content) {
    return {{"type", "message"}, {"content", content}};
}

// Compact serialisation used for every comparison, so a failing QCOMPARE prints both sides as
// readable JSON; QJsonObject keeps keys sorted, so member order never affects the result.
QString text(const QJsonObject& o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QJsonObject notice(const QString& content) {
    return {{"type", "notification"}, {"content", content}};
}

QJsonObject user_list(const QStringList& users) {
    return {{"type", "user_list"}, {"users", QJsonArray::fromStringList(users)}};
}

// An empty result becomes a placeholder object, so a missing reply fails the comparison with a
// readable value instead of dereferencing nothing.
QJsonObject next_of(ChatPeer& peer) {
    const auto m = peer.next();
    return m ? *m : QJsonObject{{"type", "(nothing arrived)"}};
}

// The next message, which must be `expected` apart from a well-formed timestamp.
void expect(ChatPeer& peer, const QJsonObject& expected) {
    QJsonObject got = next_of(peer);
    // Expected objects never carry a timestamp; one that arrives is validated and then dropped
    // before comparing.
    if (got.contains("timestamp")) {
        // Compiled once; the time must be exactly two digits per field, e.g. "09:05:03".
        static const QRegularExpression hms(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$"));
        QVERIFY2(hms.match(got.value("timestamp").toString()).hasMatch(), qPrintable(text(got)));
        got.remove("timestamp");
    }
    QCOMPARE(text(got), text(expected));
}

// A relayed chat or private line as expect() sees it, with no timestamp.
QJsonObject line(const QString& type, const QString& sender, const QString& content) {
    return {{"type", type}, {"sender", sender}, {"content", content}};
}

} // namespace

// Qt Test fixture: each private slot is a test, each *_data slot supplies rows for the test of the
// same name, and init/cleanup rebuild the server around every row.
class TestChatServer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void registration_data();
    void registration();
    void login_data();
    void login();
    void login_takes_over();
    void passwords_are_text();
    void login_deadline();
    void join_leave_and_user_lists();
    void input_with_the_login_waits_for_it();
    void broadcast();
    void private_message_data();
    void private_message();
    void before_login_data();
    void before_login();
    void ignored_after_login();
    void bad_input_data();
    void bad_input();
    void content_length_data();
    void content_length();
    void idle_timeout();
    void accounts_survive_a_restart();
    void with_the_real_client();

private:
    // Tests that need a short idle limit call this again; it replaces both store and server.
    void start_server(std::chrono::milliseconds idle = ChatServer::kIdleTimeout);
    void log_in(ChatPeer& peer, const QString& user, const QStringList& users_after);
    // Both logged in; what alice saw of bob's coming is dropped.
    void log_in_alice_and_bob(ChatPeer& alice, ChatPeer& bob);

    // Lives for the whole run, so accounts registered by one test stay in the file for every later
    // test.
    QTemporaryDir _dir;
    QString _db;
    std::unique_ptr<AccountStore> _store;
    // Declared after _store so it is destroyed first; the server holds a reference to *_store.
    std::unique_ptr<ChatServer> _server;
};

void TestChatServer::initTestCase() {
    QLoggingCategory::setFilterRules(QStringLiteral("nuvra.server.info=false"));
    QVERIFY(_dir.isValid());
    _db = _dir.filePath("accounts.sqlite");
    AccountStore store;
    // open() yields a false-testing value on success, hence the negation.
    QVERIFY(!store.open(_db));
    // create() reports through a callback, so the count only rises while events are processed;
    // QTRY_COMPARE pumps the event loop for up to 20 s until all three report ok.
    int created = 0;
    for (const QString& user : kUsers)
        store.create(user, password_of(user), this,
                     [&](const AccountStore::Result& r) { created += r.ok ? 1 : 0; });
    QTRY_COMPARE_WITH_TIMEOUT(created, 3, 20000);
}

void TestChatServer::start_server(std::chrono::milliseconds idle) {
    // The old server goes first because it still refers to the store being replaced.
    _server.reset();
    _store = std::make_unique<AccountStore>();
    QVERIFY(!_store->open(_db));
    ChatServer::Limits limits;
    limits.idle_timeout = idle;
    _server = std::make_unique<ChatServer>(*_store, limits);
    // Port 0 lets the system pick a free port, read back through port().
    QVERIFY(!_server->listen(QHostAddress(QHostAddress::LocalHost), 0));
}

void TestChatServer::init() {
    start_server();
}

void TestChatServer::cleanup() {
    _server.reset();
    _store.reset();
}

// Logs in and takes the two messages a new user gets: the response and the user list
// (nobody is told of their own join).
void TestChatServer::log_in(ChatPeer& peer, const QString& user, const QStringList& users_after) {
    QVERIFY(peer.open(_server->port()));
    peer.send(login_msg(user, password_of(user)));
    // max_length 4000 matches the content limit that content_length tests.
    expect(peer, {{"type", "login_response"},
                  {"status", "success"},
                  {"message", "登录成功"},
                  {"max_length", 4000}});
    expect(peer, user_list(users_after));
}

void TestChatServer::log_in_alice_and_bob(ChatPeer& alice, ChatPeer& bob) {
    // STEP ends this helper on failure; the caller's own STEP then ends the test.
    STEP(log_in(alice, "alice", {"alice"}));
    STEP(log_in(bob, "bob", {"alice", "bob"}));
    alice.collect(0);
}

void TestChatServer::registration_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("message");

    // Shared by the four rows that break the username rule.
    const QString name_rule = "用户名只能包含字母、数字和下划线，长度为1到32个字符";
    QTest::newRow("ok") << "dave_01"
                        << "secret"
                        << "ok"
                        << "注册成功";
    QTest::newRow("chinese-password") << "erin"
                                      << "密码四字"
                                      << "ok"
                                      << "注册成功";
    // 32 characters is the longest accepted name; the 33-character row is refused.
    QTest::newRow("32-chars") << QString(32, 'x') << "abcd"
                              << "ok"
                              << "注册成功";
    QTest::newRow("taken") << "alice"
                           << "another"
                           << "error"
                           << "用户名已被注册";
    // Taken-name checks ignore case, while login does not: the "other-case" login row fails.
    QTest::newRow("taken-other-case") << "ALICE"
                                      << "another"
                                      << "error"
                                      << "用户名已被注册";
    QTest::newRow("empty-name") << ""
                                << "abcd"
                                << "error" << name_rule;
    QTest::newRow("space") << "a b"
                           << "abcd"
                           << "error" << name_rule;
    QTest::newRow("33-chars") << QString(33, 'x') << "abcd"
                              << "error" << name_rule;
    QTest::newRow("non-ascii-name") << "张三"
                                    << "abcd"
                                    << "error" << name_rule;
    QTest::newRow("short-password") << "frank"
                                    << "abc"
                                    << "error"
                                    << "密码至少需要4个字符";
    // Three emoji are six UTF-16 units but still refused, so the four-character minimum counts
    // code points, not QString units.
    QTest::newRow("three-emoji") << "frank"
                                 << "😀😀😀"
                                 << "error"
                                 << "密码至少需要4个字符";
}

void TestChatServer::registration() {
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(QString, status);
    QFETCH(QString, message);

    // As the registration dialog does: its own connection, the ASCII-only form.
    ChatPeer peer;
    QVERIFY(peer.open(_server->port()));
    peer.send(register_msg(name, password), Form::Ascii);
    // Only waits for a reply to arrive; the byte-exact check below reads raw().
    QVERIFY(peer.next());

    // One object and a line feed, small enough for the dialog's single read.
    const QByteArray expected =
        nuvra::connection::write({{"status", status}, {"message", message}}) + '\n';
    // raw() holds every byte received on this connection, so any extra message or missing line
    // feed fails here.
    QCOMPARE(QString::fromUtf8(peer.raw()), QString::fromUtf8(expected));
    QVERIFY(peer.raw().size() < 4096);

    // Only a successful registration is then proven by logging in on a new connection.
    if (status == "ok") {
        ChatPeer again;
        QVERIFY(again.open(_server->port()));
        again.send(login_msg(name, password));
        QCOMPARE(next_of(again).value("status").toString(), QString("success"));
    }
}

void TestChatServer::login_data() {
    QTest::addColumn<Message>("request");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("message");

    QTest::newRow("ok") << login_msg("alice", "pw-alice") << "success"
                        << "登录成功";
    QTest::newRow("wrong-password") << login_msg("alice", "pw-bob") << "error"
                                    << "用户名或密码错误";
    QTest::newRow("unknown-user") << login_msg("zed", "pw-zed") << "error"
                                  << "用户名或密码错误";
    QTest::newRow("other-case") << login_msg("Alice", "pw-alice") << "error"
                                << "用户名或密码错误";
    QTest::newRow("empty") << login_msg("", "") << "error"
                           << "用户名或密码错误";
    // A non-string password gets the ordinary failed-login reply rather than being treated as bad
    // input.
    QTest::newRow("password-not-text")
        << Message{{"type", "login"}, {"username", "alice"}, {"password", 1234}} << "error"
        << "用户名或密码错误";
}

void TestChatServer::login() {
    QFETCH(Message, request);
    QFETCH(QString, status);
    QFETCH(QString, message);

    ChatPeer peer;
    QVERIFY(peer.open(_server->port()));
    peer.send(request);
    QJsonObject answer{{"type", "login_response"}, {"status", status}, {"message", message}};
    // max_length is only sent with a successful login.
    if (status == "success")
        answer.insert("max_length", 4000);
    expect(peer, answer);
    if (status != "success") {
        // Refused: nobody joined, and the connection is still there for another try.
        QCOMPARE(_server->room().online(), QStringList());
        peer.send(login_msg("bob", "pw-bob"));
        QCOMPARE(next_of(peer).value("status").toString(), QString("success"));
    }
}

void TestChatServer::login_takes_over() {
    ChatPeer first, bob;
    STEP(log_in(first, "alice", {"alice"}));
    STEP(log_in(bob, "bob", {"alice", "bob"}));
    first.collect(0);

    // A wrong password changes nothing.
    ChatPeer guesser;
    QVERIFY(guesser.open(_server->port()));
    guesser.send(login_msg("alice", "pw-bob"));
    expect(guesser,
           {{"type", "login_response"}, {"status", "error"}, {"message", "用户名或密码错误"}});
    first.send(chat("still mine"));
    expect(first, line("message", "alice", "still mine"));
    expect(bob, line("message", "alice", "still mine"));

    // The right one takes the name over: the newer connection is logged in, the older one
    // is told why and closed, and the room hears of no leave or join.
    ChatPeer second;
    QVERIFY(second.open(_server->port()));
    second.send(login_msg("alice", "pw-alice"));
    expect(second, {{"type", "login_response"},
                    {"status", "success"},
                    {"message", "登录成功"},
                    {"max_length", 4000}});
    expect(second, user_list({"alice", "bob"}));
    expect(first, {{"type", "error"}, {"message", "该账号已在别处登录"}});
    QVERIFY(first.wait_closed());
    // After the error nothing further reaches the displaced connection.
    QCOMPARE(first.pending(), 0);
    QCOMPARE(_server->room().online(), (QStringList{"alice", "bob"}));

    second.send(chat("back again"));
    expect(bob, line("message", "alice", "back again"));
    expect(second, line("message", "alice", "back again"));
    bob.send(chat("/msg alice to the new one"));
    expect(second, line("private", "bob", "to the new one"));
    expect(bob, line("private", "bob", "to the new one"));
    // The refused guesser is still connected but receives nothing from the room: only logged-in
    // connections get broadcasts and private lines.
    QCOMPARE(guesser.collect(100).size(), 0);

    // The new connection is the user now: when it goes, alice leaves.
    second.close();
    expect(bob, notice("alice 离开了聊天室"));
    expect(bob, user_list({"bob"}));
}

void TestChatServer::passwords_are_text() {
    // Written by hand: a lone surrogate has no UTF-8 form for the writer to make.
    const auto ask = [&](const QByteArray& json) {
        ChatPeer peer;
        if (!peer.open(_server->port()))
            return QString("(no connection)");
        peer.write(json);
        return next_of(peer).value("message").toString();
    };
    // A lone high surrogate is refused at registration.
    QCOMPARE(ask(R"({"type": "register", "username": "sam", "password": "ab\ud800cd"})"),
             QString("密码包含无效的字符"));
    // A low surrogate followed by a high one is not a pair, so it is refused too.
    QCOMPARE(ask(R"({"type": "register", "username": "sam", "password": "ab\udc00\ud800cd"})"),
             QString("密码包含无效的字符"));
    // A surrogate in the name gets the general name-rule message, not the password one.
    QCOMPARE(ask(R"({"type": "register", "username": "sam\ud800", "password": "abcd"})"),
             QString("用户名只能包含字母、数字和下划线，长度为1到32个字符"));
    QCOMPARE(ask(R"({"type": "register", "username": "sam", "password": "ab?cd"})"),
             QString("注册成功"));
    // At login the same bad password gets only the generic failure message.
    QCOMPARE(ask(R"({"type": "login", "username": "sam", "password": "ab\ud800cd"})"),
             QString("用户名或密码错误"));
    QCOMPARE(ask(R"({"type": "login", "username": "sam", "password": "ab?cd"})"),
             QString("登录成功"));
    // A pair is one character like any other.
    QCOMPARE(ask(R"({"type": "register", "username": "tam", "password": "ab\ud83d\ude00cd"})"),
             QString("注册成功"));
    QCOMPARE(ask(R"({"type": "login", "username": "tam", "password": "ab😀cd"})"),
             QString("登录成功"));
}

void TestChatServer::login_deadline() {
    // Built here instead of through start_server so it can set login_deadline; it reuses the
    // _store opened by init.
    _server.reset();
    ChatServer::Limits limits;
    limits.login_deadline = std::chrono::milliseconds(1500);
    _server = std::make_unique<ChatServer>(*_store, limits);
    QVERIFY(!_server->listen(QHostAddress(QHostAddress::LocalHost), 0));

    // The clock starts before the pinger connects: alice's login beside it may take most of
    // the deadline on a busy machine.
    QElapsedTimer t;
    t.start();
    ChatPeer pinger, alice;
    QVERIFY(pinger.open(_server->port()));
    STEP(log_in(alice, "alice", {"alice"}));
    // Pings keep a connection from going idle, not from having to log in.
    while (!pinger.closed() && t.elapsed() < 10000) {
        pinger.send({{"type", "ping"}}, Form::Ascii);
        QTest::qWait(100);
    }
    QVERIFY(pinger.closed());
    // Allows 100 ms of timer slack under the 1500 ms deadline.
    QVERIFY2(t.elapsed() >= 1400, qPrintable(QString::number(t.elapsed())));
    // The logged-in connection is not subject to the login deadline.
    QVERIFY(!alice.closed());
    alice.send(chat("past the deadline"));
    expect(alice, line("message", "alice", "past the deadline"));
}

void TestChatServer::join_leave_and_user_lists() {
    ChatPeer alice, bob, carol;
    STEP(log_in(alice, "alice", {"alice"}));
    STEP(log_in(bob, "bob", {"alice", "bob"}));
    // Members already in the room get the join notice and a new list; the joiner gets only the
    // list.
    expect(alice, notice("bob 加入了聊天室"));
    expect(alice, user_list({"alice", "bob"}));
    STEP(log_in(carol, "carol", {"alice", "bob", "carol"}));
    for (ChatPeer* p : {&alice, &bob}) {
        expect(*p, notice("carol 加入了聊天室"));
        expect(*p, user_list({"alice", "bob", "carol"}));
    }

    carol.send({{"type", "command"}, {"command", "get_users"}});
    // get_users answers the requester alone; alice and bob receive nothing here.
    expect(carol, user_list({"alice", "bob", "carol"}));

    bob.close();
    for (ChatPeer* p : {&alice, &carol}) {
        expect(*p, notice("bob 离开了聊天室"));
        expect(*p, user_list({"alice", "carol"}));
    }
    // Login order, not name order: bob comes back last.
    ChatPeer bob_again;
    // bob rejoins and is listed after carol, so the list keeps join order.
    STEP(log_in(bob_again, "bob", {"alice", "carol", "bob"}));
}

void TestChatServer::input_with_the_login_waits_for_it() {
    // Everything written with the login is handled after the password check, in order.
    ChatPeer alice;
    QVERIFY(alice.open(_server->port()));
    alice.write(nuvra::connection::write(login_msg("alice", "pw-alice")) +
                nuvra::connection::write({{"type", "command"}, {"command", "get_users"}}) +
                nuvra::connection::write(chat("first words")));
    // Three replies follow the one write: the login response, the login user list, and the
    // get_users list.
    QCOMPARE(next_of(alice).value("status").toString(), QString("success"));
    expect(alice, user_list({"alice"}));
    expect(alice, user_list({"alice"}));
    expect(alice, line("message", "alice", "first words"));
}

void TestChatServer::broadcast() {
    ChatPeer alice, bob;
    STEP(log_in_alice_and_bob(alice, bob));

    // Byte offset so the layout check covers only this broadcast, not the login traffic already
    // received.
    const qsizetype before = bob.raw().size();
    alice.send(chat("你好, \"world\"\n😀"));
    for (ChatPeer* p : {&alice, &bob})
        expect(*p, line("message", "alice", "你好, \"world\"\n😀"));

    // The layout on the wire: "type" first, members in order, a line feed after it.
    static const QRegularExpression layout(QStringLiteral(
        R"(^\{"type": "message", "sender": "alice", "content": "你好, \\"world\\"\\n😀", )"
        R"("timestamp": "\d\d:\d\d:\d\d"\}\n$)"));
    const QString wire = QString::fromUtf8(bob.raw().mid(before));
    QVERIFY2(layout.match(wire).hasMatch(), qPrintable(wire));
}

void TestChatServer::private_message_data() {
    QTest::addColumn<QString>("content");
    QTest::addColumn<bool>("to_bob");        // bob gets a "private"
    QTest::addColumn<QString>("alice_gets"); // alice's copy or notice, as compact JSON

    const QString copy = text(line("private", "alice", "psst, bob"));
    // The sender also receives a copy of the private line.
    QTest::newRow("online") << "/msg bob psst, bob" << true << copy;
    QTest::newRow("registered-offline")
        << "/msg carol hi" << false << text(notice("用户 carol 不在线"));
    QTest::newRow("unknown") << "/msg nobody hi" << false << text(notice("用户 nobody 不在线"));
    // Writing to oneself yields a single copy, not two.
    QTest::newRow("self") << "/msg alice note to self" << false
                          << text(line("private", "alice", "note to self"));
    const QString usage = text(notice("私聊格式：/msg 用户名 消息内容"));
    QTest::newRow("no-text") << "/msg bob" << false << usage;
    // A target with only spaces after it counts as no text.
    QTest::newRow("only-spaces") << "/msg bob    " << false << usage;
    QTest::newRow("bare") << "/msg" << false << usage;
}

void TestChatServer::private_message() {
    QFETCH(QString, content);
    QFETCH(bool, to_bob);
    QFETCH(QString, alice_gets);

    ChatPeer alice, bob;
    STEP(log_in_alice_and_bob(alice, bob));

    alice.send(chat(content));
    if (to_bob)
        expect(bob, line("private", "alice", "psst, bob"));
    QJsonObject got = next_of(alice);
    // Notices and copies are compared alike; remove() does nothing when no timestamp is present.
    got.remove("timestamp");
    QCOMPARE(text(got), alice_gets);

    // Nothing else reached bob: the next thing he gets is this public line.
    alice.send(chat("marker"));
    expect(bob, line("message", "alice", "marker"));
}

void TestChatServer::before_login_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("message") << nuvra::connection::write(chat("hi"));
    QTest::newRow("get_users") << QByteArray(R"({"type": "command", "command": "get_users"})");
    QTest::newRow("unknown-type") << QByteArray(R"({"type": "dance"})");
    QTest::newRow("no-type") << QByteArray(R"({"content": "hi"})");
    // Valid JSON that is not an object still counts as a request before login.
    QTest::newRow("array") << QByteArray("[1, 2]");
    // A ping alone does not trigger the error; the message after it does.
    QTest::newRow("after-ping") << QByteArray(R"({"type": "ping"} {"type": "message"})");
}

void TestChatServer::before_login() {
    QFETCH(QByteArray, bytes);
    ChatPeer alice, stranger;
    STEP(log_in(alice, "alice", {"alice"}));
    QVERIFY(stranger.open(_server->port()));
    stranger.write(bytes);
    // Any non-login request before login gets this error and the connection is closed.
    expect(stranger, {{"type", "error"}, {"message", "请先登录"}});
    QVERIFY(stranger.wait_closed());
    QCOMPARE(stranger.pending(), 0);
    // The stranger never joined, so alice hears nothing.
    QCOMPARE(alice.collect(50).size(), 0);
}

void TestChatServer::ignored_after_login() {
    ChatPeer alice;
    STEP(log_in(alice, "alice", {"alice"}));
    // Objects are written back to back with no separators. Each is parseable but ignored: unknown
    // type or command, missing, non-string or blank content, an array, a bare string, and a second
    // login.
    alice.write(R"({"type": "ping"}{"type": "dance"}{"type": "command", "command": "dance"})"
                R"({"type": "message"}{"type": "message", "content": 5})"
                R"({"type": "message", "content": "  \n "}[1]"text"{"type": "login", )"
                R"("username": "bob", "password": "pw-bob"})");
    // Registering on a logged-in connection is ignored as well.
    alice.send(register_msg("zoe", "abcd"));
    alice.send(chat("after all that"));
    expect(alice, line("message", "alice", "after all that"));
    // The second login did not add bob to the room.
    QCOMPARE(_server->room().online(), QStringList{"alice"});
}

void TestChatServer::bad_input_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("invalid-utf8") << QByteArray("{\"type\": \"message\", \"content\": \"\xff\"}");
    // An overlong encoding is rejected like any invalid UTF-8.
    QTest::newRow("overlong-utf8")
        << QByteArray("{\"type\": \"message\", \"content\": \"\xc0\xaf\"}");
    QTest::newRow("broken-json") << QByteArray(R"({"type": "message", "content": ])");
    QTest::newRow("stray-bracket") << QByteArray("}");
    QTest::newRow("not-json") << QByteArray("hello");
    // A value that never ends, past the 1 MiB bound.
    QTest::newRow("over-1MiB") << QByteArray(R"({"type": "message", "content": ")") +
                                      QByteArray(1024 * 1024 + 1, 'a');
}

void TestChatServer::bad_input() {
    QFETCH(QByteArray, bytes);
    ChatPeer alice, bob;
    STEP(log_in_alice_and_bob(alice, bob));

    bob.write(bytes);
    // Unparseable input closes the connection, and the room treats it as a leave.
    QVERIFY(bob.wait_closed());
    expect(alice, notice("bob 离开了聊天室"));
    expect(alice, user_list({"alice"}));
    alice.send(chat("unaffected"));
    expect(alice, line("message", "alice", "unaffected"));
}

void TestChatServer::content_length_data() {
    QTest::addColumn<QString>("content");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("4000") << QString(4000, 'a') << true;
    QTest::newRow("4001") << QString(4001, 'a') << false;
    // 4000 emoji are 8000 UTF-16 units yet accepted, so the limit counts code points.
    QTest::newRow("4000-emoji") << QString("😀").repeated(4000) << true;
    QTest::newRow("4001-emoji") << QString("😀").repeated(4001) << false;
    // Long, but under the input bound: refused by length, and the connection stays.
    QTest::newRow("near-1MiB") << QString(1000 * 1000, 'a') << false;
    // "/msg bob " is 9 characters, and 9 + 3992 = 4001, so the limit applies to the whole content,
    // command included.
    QTest::newRow("private-4001") << "/msg bob " + QString(3992, 'a') << false;
}

void TestChatServer::content_length() {
    QFETCH(QString, content);
    QFETCH(bool, accepted);
    ChatPeer alice, bob;
    STEP(log_in_alice_and_bob(alice, bob));

    alice.send(chat(content));
    if (accepted) {
        expect(bob, line("message", "alice", content));
    } else {
        expect(alice, notice("消息过长，最多4000个字符"));
        alice.send(chat("shorter"));
        expect(bob, line("message", "alice", "shorter"));
    }
}

void TestChatServer::idle_timeout() {
    // A one-second idle limit keeps the test short.
    STEP(start_server(std::chrono::milliseconds(1000)));
    ChatPeer silent, pinger;
    QVERIFY(silent.open(_server->port()));
    QVERIFY(pinger.open(_server->port()));

    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 3000) {
        pinger.send({{"type", "ping"}}, Form::Ascii);
        QTest::qWait(100);
    }
    // The silent connection closed within three seconds.
    QVERIFY(silent.closed());
    QVERIFY(!pinger.closed());
    // The pinger stayed open while pinging; once pings stop it goes idle and closes too.
    QVERIFY(pinger.wait_closed());
}

void TestChatServer::accounts_survive_a_restart() {
    {
        ChatPeer peer;
        QVERIFY(peer.open(_server->port()));
        peer.send(register_msg("grace", "grace-secret"), Form::Ascii);
        QCOMPARE(next_of(peer).value("status").toString(), QString("ok"));
    }
    // The new store and server open the same file, so the login below proves the account was
    // persisted.
    STEP(start_server());
    ChatPeer peer;
    QVERIFY(peer.open(_server->port()));
    peer.send(login_msg("grace", "grace-secret"));
    QCOMPARE(next_of(peer).value("status").toString(), QString("success"));
    // Closes server and store before the file is read directly.
    cleanup();

    // The file holds a hash, never the password.
    const auto hashes = sql_column(_db, "SELECT password_hash FROM accounts WHERE name = 'grace'");
    QVERIFY(hashes && hashes->size() == 1);
    const QString hash = hashes->first();
    QVERIFY2(hash.startsWith("$argon2id$"), qPrintable(hash));
    QVERIFY(!hash.contains("grace-secret"));
    QFile file(_db);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Scans the raw file bytes too, not just the hash column.
    QVERIFY(!file.readAll().contains("grace-secret"));
}

void TestChatServer::with_the_real_client() {
    nuvra::connection::TcpClient alice, bob;
    QStringList to_alice, to_bob;
    auto record = [](QStringList& into) {
        // Captures the list by reference; the timestamp is stripped so entries compare as fixed
        // text.
        return [&into](const QJsonObject& m) {
            QJsonObject o = m;
            o.remove("timestamp");
            into << text(o);
        };
    };
    connect(&alice, &nuvra::connection::TcpClient::message_received, this, record(to_alice));
    connect(&bob, &nuvra::connection::TcpClient::message_received, this, record(to_bob));

    // connect_to returns nullopt on success.
    QCOMPARE(alice.connect_to("127.0.0.1", _server->port()), std::nullopt);
    alice.send(login_msg("alice", "pw-alice"));
    // Two messages: the login response and the user list.
    QTRY_COMPARE_WITH_TIMEOUT(to_alice.size(), 2, 10000);
    QCOMPARE(bob.connect_to("127.0.0.1", _server->port()), std::nullopt);
    bob.send(login_msg("bob", "pw-bob"));
    QTRY_COMPARE_WITH_TIMEOUT(to_bob.size(), 2, 10000);
    QCOMPARE(to_bob.first(), text({{"type", "login_response"},
                                   {"status", "success"},
                                   {"message", "登录成功"},
                                   {"max_length", 4000}}));

    bob.send({{"type", "command"}, {"command", "get_users"}});
    // The third message is the get_users list.
    QTRY_COMPARE_WITH_TIMEOUT(to_bob.size(), 3, 10000);
    alice.send(chat("大家好"));
    alice.send(chat("/msg bob 悄悄话"));
    const QString private_line = text(line("private", "alice", "悄悄话"));
    QTRY_VERIFY_WITH_TIMEOUT(to_bob.contains(private_line), 10000);
    // bob is never told of his own join.
    QVERIFY(!to_bob.contains(text(notice("bob 加入了聊天室"))));
    // Past the login response and first list, bob gets, in order: the get_users list, the
    // broadcast, and the private line.
    QCOMPARE(to_bob.mid(2), (QStringList{text(user_list({"alice", "bob"})),
                                         text(line("message", "alice", "大家好")), private_line}));

    bob.close();
    QTRY_VERIFY_WITH_TIMEOUT(to_alice.contains(text(notice("bob 离开了聊天室"))), 10000);
    QTRY_COMPARE(_server->room().online(), QStringList{"alice"});
}

// Event loop without a GUI; the sockets and QTRY macros depend on it.
QTEST_GUILESS_MAIN(TestChatServer)
#include "tst_chat_server.moc"
