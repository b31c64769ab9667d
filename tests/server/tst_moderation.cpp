// Moderation and the change of a reset password, against the real server: who may
// moderate, what each action does to the room, the log and later logins, and what a plain
// client sees.

#include "support/chat_peer.h"
#include "support/pg_cluster.h"
#include "support/server_process.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

using nuvra::connection::Message;
using nuvra::support::ChatPeer;
using nuvra::support::PgCluster;
using nuvra::support::ServerProcess;

namespace {

// The server binary is expected beside the test binary.
QString program() {
    return QCoreApplication::applicationDirPath() + "/nuvra-server";
}

// Returns -1 when the program runs past 30 s or does not exit normally, so that comparisons with 0
// never pass by accident. Standard output is stored only after a normal exit. The environment
// defaults to the test's own; on_postgresql passes the cluster's instead.
int run(const QStringList& arguments, QString* out = nullptr,
        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program(), arguments);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit)
        return -1;
    if (out)
        *out = QString::fromUtf8(p.readAllStandardOutput());
    return p.exitCode();
}

Message login(const QString& name, const QString& password) {
    return {{"type", "login"}, {"username", name}, {"password", password}};
}

// Uses a fresh connection for each account and takes the first message within 20 s; success means
// status "ok".
bool register_user(quint16 port, const QString& name, const QString& password) {
    ChatPeer peer;
    if (!peer.open(port))
        return false;
    peer.send({{"type", "register"}, {"username", name}, {"password", password}});
    const auto reply = peer.next(20000);
    return reply && reply->value("status").toString() == QStringLiteral("ok");
}

// Logged in, with the login answer taken and the room's user list waited for (nobody is
// told of their own join).
std::optional<QJsonObject> enter(ChatPeer& peer, quint16 port, const QString& name,
                                 const QString& password) {
    // nullopt only when the connection fails; a refused login is returned as it stands, so callers
    // can read its message.
    if (!peer.open(port))
        return std::nullopt;
    peer.send(login(name, password));
    auto answer = peer.next(20000);
    if (!answer || answer->value("status").toString() != QStringLiteral("success"))
        return answer;
    // The result of this wait is not checked; a missing user list shows up later in the caller's
    // own checks.
    QTest::qWaitFor(
        [&] {
            return std::any_of(peer.inbox().begin(), peer.inbox().end(), [](const QJsonObject& m) {
                return m.value("type").toString() == QStringLiteral("user_list");
            });
        },
        20000);
    return answer;
}

// A zero seconds value or an empty reason leaves that member out entirely. moderate("mute", "amy",
// 0) therefore sends no "seconds", which the server refuses as invalid.
Message moderate(const QString& action, const QString& user, qint64 seconds = 0,
                 const QString& reason = {}) {
    Message m{{"type", "moderate"}, {"action", action}, {"user", user}};
    // Stored as a double, the way JSON numbers travel.
    if (seconds)
        m.append({"seconds", double(seconds)});
    if (!reason.isEmpty())
        m.append({"reason", reason});
    return m;
}

Message chat(const QString& content) {
    return {{"type", "message"}, {"content", content}};
}

bool wait_log(ServerProcess& server, const QString& needle) {
    return QTest::qWaitFor([&] { return server.log_since_start().contains(needle); }, 15000);
}

// Counts every matching message, so a notice that arrives twice counts as 2.
qsizetype count(const ChatPeer& peer, const QString& type, const QString& content) {
    return std::count_if(peer.inbox().begin(), peer.inbox().end(), [&](const QJsonObject& m) {
        return m.value("type").toString() == type && m.value("content").toString() == content;
    });
}

// The notice with this text reached the peer.
bool noticed(ChatPeer& peer, const QString& text) {
    return peer.wait_for("notification", text);
}

} // namespace

// Each test gets a fresh directory and a server on it with mod, amy and bob registered, mod being
// a moderator. cleanup requires the server that is current at the end to exit with 0.
class TestModeration : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void only_moderators_are_told_and_obeyed();
    void mute_and_unmute();
    void removal_and_its_lifting();
    void deletion_kept_in_history();
    void moderators_granted_and_reloaded();
    void password_changed_after_reset();
    void on_postgresql();

private:
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<ServerProcess> _server;
    // start returns 0 on failure, so every start is followed by a check of this value.
    quint16 _port = 0;
    QString _db;
    void _start(const QStringList& more = {});
};

void TestModeration::_start(const QStringList& more) {
    _server = std::make_unique<ServerProcess>();
    // The limits are raised to 1000 so that one test's many logins and registrations stay under
    // them. A restart builds a new ServerProcess, and the old one is destroyed.
    _port = _server->start(_db, 0,
                           QStringList{"--login-attempts", "1000", "--login-attempts-per-prefix",
                                       "1000", "--registrations", "1000"} +
                               more);
}

void TestModeration::init() {
    _dir = std::make_unique<QTemporaryDir>();
    _db = _dir->filePath("db.sqlite");
    // The moderator is named "Mod" while the account is "mod": the login answer at 563 shows that
    // names match regardless of letter case.
    _start({"--moderators", "Mod"});
    QVERIFY(_port);
    // Each password is the name followed by "-password".
    for (const char* name : {"mod", "amy", "bob"})
        QVERIFY(register_user(_port, name, QStringLiteral("%1-password").arg(name)));
}

void TestModeration::cleanup() {
    // terminate returns the exit code; tests that restart the server leave the newest one here to
    // be checked.
    if (_server)
        QCOMPARE(_server->terminate(), 0);
    _server.reset();
}

void TestModeration::only_moderators_are_told_and_obeyed() {
    ChatPeer mod, amy, bob;
    const auto mod_answer = enter(mod, _port, "mod", "mod-password");
    QVERIFY(mod_answer);
    QCOMPARE(mod_answer->value("moderation"), QJsonValue(true));
    // A plain user's answer is as it was: no new member.
    const auto amy_answer = enter(amy, _port, "amy", "amy-password");
    QVERIFY(amy_answer);
    QVERIFY(!amy_answer->contains("moderation"));
    QVERIFY(enter(bob, _port, "bob", "bob-password"));

    const QString refusal = QStringLiteral("你不是管理员，无法使用管理命令");
    // 600 seconds with a reason: well formed, so only amy's lack of rights causes the refusal.
    amy.send(moderate("kick", "bob", 600, "because"));
    QVERIFY(noticed(amy, refusal));
    // Typed as a chat line, it is refused too, and nobody sees it as a line.
    amy.send(chat("/kick bob 10m spam"));
    QVERIFY(noticed(amy, refusal));
    QVERIFY(amy.round_trip("after the refusals"));
    QVERIFY(bob.wait_for("message", "after the refusals"));
    // bob sees only amy's plain line and never the typed command.
    QVERIFY(bob.said_by("amy") == QStringList{"after the refusals"});
    // bob is still connected, so the kick was not carried out.
    QVERIFY(!bob.closed());

    // A malformed command or one aimed at a moderator is refused to its sender alone.
    mod.send(chat("/mute amy soon"));
    // "soon" is no duration, so the usage text comes back, with examples such as 10m, 2h and 1d.
    QVERIFY(noticed(mod, QStringLiteral("用法：/mute 用户名 时长(如 10m、2h、1d)")));
    mod.send(moderate("mute", "mod", 60));
    QVERIFY(noticed(mod, QStringLiteral("不能对管理员使用管理命令")));
    mod.send(moderate("mute", "nobody", 60));
    QVERIFY(noticed(mod, QStringLiteral("用户 nobody 不存在")));
    // No seconds member is sent at all (see moderate), so the command is invalid.
    mod.send(moderate("mute", "amy", 0));
    QVERIFY(noticed(mod, QStringLiteral("管理命令无效")));
    QVERIFY(amy.find("notification", QStringLiteral("管理命令无效")) < 0);
}

void TestModeration::mute_and_unmute() {
    ChatPeer mod, amy;
    QVERIFY(enter(mod, _port, "mod", "mod-password"));
    QVERIFY(enter(amy, _port, "amy", "amy-password"));
    // Typed by a plain client of a moderator, it works as the message does.
    mod.send(chat("/mute AMY 10m"));
    const QString muted = QStringLiteral("amy 被管理员 mod 禁言10分钟");
    QVERIFY(noticed(mod, muted));
    QVERIFY(noticed(amy, muted));
    // The typed 10m is logged as 600 s.
    QVERIFY(wait_log(*_server, "moderation: \"mod\" mute \"amy\" for 600 s"));

    const QString refused = QStringLiteral("你已被管理员禁言，10分钟后可再发言");
    amy.send(chat("let me speak"));
    QVERIFY(noticed(amy, refused));
    amy.send(chat("/msg mod privately then"));
    // The private line is refused with the same text. Counting to 2 is needed because the first
    // copy already satisfies wait_for.
    QVERIFY(QTest::qWaitFor([&] { return count(amy, "notification", refused) == 2; }));
    QVERIFY(mod.said_by("amy").isEmpty());
    QCOMPARE(mod.count_of("private"), 0);

    // Sent as a structured command this time, instead of typed.
    mod.send(moderate("unmute", "amy"));
    QVERIFY(noticed(amy, QStringLiteral("管理员 mod 解除了 amy 的禁言")));
    QVERIFY(amy.round_trip("free again"));
    // A second unmute finds nothing to lift and is answered to the moderator alone.
    mod.send(moderate("unmute", "amy"));
    QVERIFY(noticed(mod, QStringLiteral("amy 没有被禁言")));
}

void TestModeration::removal_and_its_lifting() {
    ChatPeer mod, bob;
    QVERIFY(enter(mod, _port, "mod", "mod-password"));
    QVERIFY(enter(bob, _port, "bob", "bob-password"));
    // 7200 seconds, shown in the notices as 2 hours, with a reason.
    mod.send(moderate("kick", "bob", 7200, "刷屏"));
    const QString notice = QStringLiteral("bob 被管理员 mod 移出聊天室2小时，原因：刷屏");
    QVERIFY(noticed(mod, notice));
    // The removed user hears why and is cut off; the room hears them leave.
    QVERIFY(bob.wait_for("notification", notice));
    // Exactly one error message arrives before the connection is closed.
    QVERIFY(QTest::qWaitFor([&] { return bob.count_of("error") == 1; }));
    QVERIFY(bob.wait_closed());
    QVERIFY(noticed(mod, QStringLiteral("bob 离开了聊天室")));
    QVERIFY(wait_log(*_server, "moderation: \"mod\" kick \"bob\" for 7200 s (\"\\u5237\\u5c4f\")"));

    ChatPeer again;
    const auto refused = enter(again, _port, "bob", "bob-password");
    QVERIFY(refused);
    QCOMPARE(refused->value("status").toString(), QStringLiteral("error"));
    // With the right password, the refusal gives the time left and the reason.
    QCOMPARE(refused->value("message").toString(),
             QStringLiteral("你已被管理员移出聊天室，请在2小时后再登录（原因：刷屏）"));
    // A wrong password learns nothing of the removal.
    ChatPeer guess;
    const auto wrong = enter(guess, _port, "bob", "not-the-password");
    QVERIFY(wrong);
    QCOMPARE(wrong->value("message").toString(), QStringLiteral("用户名或密码错误"));

    // Typed as a chat line by the moderator, it is obeyed just like the structured command.
    mod.send(chat("/unban bob"));
    QVERIFY(noticed(mod, QStringLiteral("管理员 mod 解除了 bob 的移出，bob 可以再登录")));
    ChatPeer back;
    const auto accepted = enter(back, _port, "bob", "bob-password");
    QVERIFY(accepted);
    QCOMPARE(accepted->value("status").toString(), QStringLiteral("success"));
    // Repeated, it finds no removal.
    mod.send(chat("/unban bob"));
    QVERIFY(noticed(mod, QStringLiteral("bob 没有被移出聊天室")));
}

void TestModeration::deletion_kept_in_history() {
    ChatPeer mod, amy, plain;
    QVERIFY(enter(mod, _port, "mod", "mod-password"));
    QVERIFY(enter(amy, _port, "amy", "amy-password"));
    QVERIFY(enter(plain, _port, "bob", "bob-password"));
    // The moderator's client fetches by id: it learns of deletions.
    mod.send({{"type", "history"}, {"limit", 10}});
    QVERIFY(QTest::qWaitFor([&] { return mod.count_of("history_end") == 1; }));
    QVERIFY(amy.round_trip("an insult"));
    QVERIFY(amy.round_trip("a kind word"));
    QVERIFY(mod.wait_for("message", "an insult"));
    // The id arrives as a JSON number and is read as a double before conversion.
    const qint64 id = qint64(mod.inbox()[mod.find("message", "an insult")].value("id").toDouble());
    QVERIFY(id > 0);

    amy.send({{"type", "moderate"}, {"action", "delete"}, {"id", double(id)}});
    QVERIFY(noticed(amy, QStringLiteral("你不是管理员，无法使用管理命令")));
    // An id 100 above a live one names no line, and the refusal repeats that number.
    mod.send({{"type", "moderate"}, {"action", "delete"}, {"id", double(id + 100)}});
    QVERIFY(noticed(mod, QStringLiteral("没有编号为 %1 的消息").arg(id + 100)));
    mod.send({{"type", "moderate"}, {"action", "delete"}, {"id", double(id)}});
    const QString notice = QStringLiteral("管理员 mod 删除了一条消息");
    QVERIFY(noticed(mod, notice));
    QVERIFY(noticed(plain, notice));
    // The moderator's client gets exactly one line_deleted event besides the notice.
    QVERIFY(QTest::qWaitFor([&] { return mod.count_of("line_deleted") == 1; }));
    // A client that never asked for lines by id hears only the notice.
    QVERIFY(plain.round_trip("still here"));
    QCOMPARE(plain.count_of("line_deleted"), 0);
    // The raw stream is checked as well, so the event is absent in any form, not just as a parsed
    // type.
    QVERIFY(!plain.raw().contains("line_deleted"));

    // History replays the deletion, also after a restart.
    QCOMPARE(_server->terminate(), 0);
    // Restarted on the same file without --moderators; only the history is under test here.
    _start();
    QVERIFY(_port);
    ChatPeer later;
    QVERIFY(enter(later, _port, "bob", "bob-password"));
    later.send({{"type", "history"}, {"limit", 10}});
    QVERIFY(QTest::qWaitFor([&] { return later.count_of("history_end") == 1; }));
    QVERIFY(later.find("message", "an insult") < 0);
    // The deleted line is replayed with placeholder text, and keeps its id and sender with deleted
    // set to true.
    const qsizetype gone = later.find("message", QStringLiteral("此消息已被管理员删除"));
    QVERIFY(gone >= 0);
    QCOMPARE(later.inbox()[gone].value("id").toDouble(), double(id));
    QCOMPARE(later.inbox()[gone].value("deleted"), QJsonValue(true));
    QCOMPARE(later.inbox()[gone].value("sender").toString(), QStringLiteral("amy"));
    QVERIFY(later.find("message", "a kind word") >= 0);
}

void TestModeration::moderators_granted_and_reloaded() {
    // The name given in capitals is stored in lowercase, as the list below shows.
    QCOMPARE(run({"accounts", "grant-moderator", "AMY", "--db", _db}), 0);
    QString out;
    QCOMPARE(run({"accounts", "moderators", "--db", _db}, &out), 0);
    QCOMPARE(out, QStringLiteral("amy\n"));
    // An account that does not exist makes the command fail with a nonzero code.
    QVERIFY(run({"accounts", "grant-moderator", "nobody", "--db", _db}) != 0);
    {
        ChatPeer amy;
        // The running server, started with only "Mod" named, sees the grant at amy's next login
        // without a restart.
        const auto answer = enter(amy, _port, "amy", "amy-password");
        QVERIFY(answer);
        QCOMPARE(answer->value("moderation"), QJsonValue(true));
    }
    QCOMPARE(run({"accounts", "revoke-moderator", "amy", "--db", _db}), 0);
    {
        ChatPeer amy;
        const auto answer = enter(amy, _port, "amy", "amy-password");
        QVERIFY(answer);
        // After the revoke, the moderation member is gone again.
        QVERIFY(!answer->contains("moderation"));
    }

    // Named in the configuration file, and changed by a reload.
    QCOMPARE(_server->terminate(), 0);
    const QString config = _dir->filePath("server.conf");
    {
        QFile f(config);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("moderators = amy\n");
    }
    // Started from the file alone, amy is a moderator even though her grant in the database was
    // revoked above.
    _start({"--config", config});
    QVERIFY(_port);
    {
        ChatPeer amy;
        QCOMPARE(enter(amy, _port, "amy", "amy-password")->value("moderation"), QJsonValue(true));
    }
    {
        QFile f(config);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Truncated and rewritten, so no trace of the old list remains.
        f.write("moderators = bob, mod\n");
    }
    ::kill(_server->pid(), SIGHUP);
    QVERIFY2(wait_log(*_server, "reload: moderators: amy -> bob,mod"),
             qPrintable(_server->log_since_start()));
    ChatPeer amy, bob;
    QVERIFY(!enter(amy, _port, "amy", "amy-password")->contains("moderation"));
    QCOMPARE(enter(bob, _port, "bob", "bob-password")->value("moderation"), QJsonValue(true));
}

void TestModeration::password_changed_after_reset() {
    QString once;
    // The one-time password is printed on standard output; trimmed drops the line end.
    QCOMPARE(run({"accounts", "reset-password", "bob", "--db", _db}, &once), 0);
    once = once.trimmed();

    // A plain client is refused with a text that says why; it closes the connection.
    ChatPeer plain;
    QVERIFY(plain.open(_port));
    plain.send(login("bob", once));
    auto answer = plain.next(20000);
    QVERIFY(answer);
    QCOMPARE(answer->value("status").toString(), QStringLiteral("error"));
    QVERIFY(answer->value("message").toString().contains(QStringLiteral("修改密码")));
    // This flag asks the client to send a new password.
    QCOMPARE(answer->value("change_password"), QJsonValue(true));
    // Nothing but the change is taken on this connection.
    plain.send({{"type", "change_password"}, {"new_password", 7}});
    answer = plain.next(20000);
    QVERIFY(answer);
    QCOMPARE(answer->value("message").toString(), QStringLiteral("新密码无效"));

    ChatPeer peer;
    QVERIFY(peer.open(_port));
    peer.send(login("bob", once));
    // The login answer is taken without being checked; the flow was already verified on the first
    // connection.
    QVERIFY(peer.next(20000));
    // "x" fails the password rules; the error is marked change_password so the client asks again.
    peer.send({{"type", "change_password"}, {"new_password", "x"}});
    answer = peer.next(20000);
    QVERIFY(answer);
    // Refused by the rules: asked again.
    QCOMPARE(answer->value("status").toString(), QStringLiteral("error"));
    QCOMPARE(answer->value("change_password"), QJsonValue(true));
    peer.send({{"type", "change_password"}, {"new_password", "a-new-password"}});
    answer = peer.next(20000);
    QVERIFY(answer);
    QCOMPARE(answer->value("status").toString(), QStringLiteral("success"));
    QVERIFY(peer.round_trip("with my own password"));

    // The one-time password is gone; the account is no longer marked.
    ChatPeer first, second;
    // The one-time password no longer works and gets the plain wrong-password answer.
    QCOMPARE(enter(first, _port, "bob", once)->value("message").toString(),
             QStringLiteral("用户名或密码错误"));
    QCOMPARE(enter(second, _port, "bob", "a-new-password")->value("status").toString(),
             QStringLiteral("success"));
    QString list;
    QCOMPARE(run({"accounts", "list", "--db", _db}, &list), 0);
    // The account list no longer shows the password-reset mark.
    QVERIFY2(!list.contains("password-reset"), qPrintable(list));
    // The second change on the first connection finds no reset to change.
    plain.send({{"type", "change_password"}, {"new_password", "another-password"}});
    answer = plain.next(20000);
    QVERIFY(answer);
    QCOMPARE(answer->value("status").toString(), QStringLiteral("error"));
    QVERIFY(!answer->contains("change_password"));
}

// The same tables and statements on the shared database of the nodes.
void TestModeration::on_postgresql() {
    PgCluster pg;
    const auto error = pg.start();
    // start returns an error text when the cluster cannot be set up, and the check prints it.
    QVERIFY2(!error, error ? qPrintable(*error) : "");
    ServerProcess server;
    server.set_environment(pg.environment());
    // The database URL is given where the other tests pass a SQLite path.
    const quint16 port = server.start(pg.url(), 0);
    QVERIFY2(port, qPrintable(server.log_since_start()));
    QVERIFY(register_user(port, "amy", "amy-password"));
    QVERIFY(register_user(port, "bob", "bob-password"));
    // The accounts commands take --database with the URL here, where the other tests use --db.
    const QStringList at{"--database", pg.url()};
    // Granted as "Amy", and listed below as "amy".
    QCOMPARE(run(QStringList{"accounts", "grant-moderator", "Amy"} + at, nullptr, pg.environment()),
             0);
    // Granted twice is granted once.
    QCOMPARE(run(QStringList{"accounts", "grant-moderator", "amy"} + at, nullptr, pg.environment()),
             0);
    QString out;
    QCOMPARE(run(QStringList{"accounts", "moderators"} + at, &out, pg.environment()), 0);
    QCOMPARE(out, QStringLiteral("amy\n"));

    ChatPeer amy, bob;
    QCOMPARE(enter(amy, port, "amy", "amy-password")->value("moderation"), QJsonValue(true));
    QVERIFY(enter(bob, port, "bob", "bob-password"));
    QVERIFY(bob.round_trip("on the shared database"));
    QVERIFY(amy.wait_for("message", "on the shared database"));
    // The id as amy, a moderator, received it live.
    const qint64 id =
        qint64(amy.inbox()[amy.find("message", "on the shared database")].value("id").toDouble());
    amy.send({{"type", "moderate"}, {"action", "delete"}, {"id", double(id)}});
    QVERIFY(noticed(bob, QStringLiteral("管理员 amy 删除了一条消息")));
    ChatPeer later;
    QVERIFY(enter(later, port, "amy", "amy-password"));
    later.send({{"type", "history"}, {"limit", 10}});
    QVERIFY(QTest::qWaitFor([&] { return later.count_of("history_end") == 1; }));
    QVERIFY(later.find("message", QStringLiteral("此消息已被管理员删除")) >= 0);
    QVERIFY(later.find("message", "on the shared database") < 0);

    QString once;
    QCOMPARE(run(QStringList{"accounts", "reset-password", "bob"} + at, &once, pg.environment()),
             0);
    ChatPeer change;
    QVERIFY(change.open(port));
    change.send(login("bob", once.trimmed()));
    // The trimmed one-time password gets the change_password answer, the same as with SQLite.
    QCOMPARE(change.next(20000)->value("change_password"), QJsonValue(true));
    change.send({{"type", "change_password"}, {"new_password", "bob-new-password"}});
    QCOMPARE(change.next(20000)->value("status").toString(), QStringLiteral("success"));
    // The server must stop cleanly here, since cleanup checks only the server the fixture started.
    QCOMPARE(server.terminate(), 0);
}

QTEST_GUILESS_MAIN(TestModeration)
#include "tst_moderation.moc"
