#include "server/account_store.h"
#include "server/database.h"
#include "server/postgres_history_store.h"
#include "support/chat_peer.h"
#include "support/cutting_proxy.h"
#include "support/pg_cluster.h"
#include "support/ports.h"
#include "support/server_process.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QSet>
#include <QSqlQuery>
#include <QTest>
#include <QTimer>
#include <map>
#include <memory>
#include <signal.h>

using namespace nuvra::server;
using nuvra::connection::Message;
using nuvra::support::ChatPeer;
using nuvra::support::PgCluster;
using nuvra::support::ServerProcess;

namespace {

const QString kNotStored = QStringLiteral("服务器暂时无法保存消息，请稍后再试");
const QString kTakenOver = QStringLiteral("该账号已在别处登录");
const QString kGoingAway = QStringLiteral("服务器即将关闭，稍后将自动重新连接");
// The grace period a node on a shared database holds a leave for, by default.
constexpr int kPresenceGraceMs = 10'000;
// A node killed leaves the lists within about 10 s; this much leaves room for a slow machine.
constexpr int kGoneWithinMs = 15'000;
constexpr int kListWaitMs = 10'000;
constexpr int kReopenMs = 20'000;

Message login(const QString& name) {
    return {{"type", "login"}, {"username", name}, {"password", "pw-" + name}};
}

Message say(const QString& content) {
    return {{"type", "message"}, {"content", content}};
}

QStringList names(const QJsonObject& list) {
    QStringList out;
    for (const QJsonValue& v : list.value("users").toArray())
        out << v.toString();
    return out;
}

// The users in the last list a peer got.
QStringList last_list(const ChatPeer& peer) {
    const auto& inbox = peer.inbox();
    for (auto it = inbox.rbegin(); it != inbox.rend(); ++it) {
        if (it->value("type").toString() == QLatin1String("user_list"))
            return names(*it);
    }
    return {};
}

QStringList notices(const ChatPeer& peer) {
    QStringList out;
    for (const QJsonObject& m : peer.inbox()) {
        if (m.value("type").toString() == QLatin1String("notification"))
            out << m.value("content").toString();
    }
    return out;
}

// The chat lines a peer got, by id, with how often each came.
struct Received {
    QList<qint64> ids; // in order of arrival
    std::map<qint64, QString> content;
};

Received lines_of(const ChatPeer& peer) {
    Received r;
    for (const QJsonObject& m : peer.inbox()) {
        const QString type = m.value("type").toString();
        if ((type == QLatin1String("message") || type == QLatin1String("private")) &&
            !m.value("history").toBool()) {
            r.ids << m.value("id").toInteger();
            r.content[r.ids.back()] = m.value("content").toString();
        }
    }
    return r;
}

} // namespace

// Two real nuvra-server processes on one throwaway PostgreSQL, real clients on each.
class TestCluster : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void lines_and_lists_across_nodes();
    void private_lines_across_nodes();
    void take_over_across_nodes();
    void killed_node_leaves_the_lists();
    void stopped_node_leaves_at_once();
    void database_restarted_under_load();
    void stopped_process_holds_no_one_back();
    void private_line_to_a_user_whose_node_died();
    void short_outage_without_flaps_or_refusals();
    void moved_database_found_again();
    void back_within_the_grace_period_after_a_kill();
    void back_within_the_grace_period_after_a_stop();
    void node_restarted_under_load();
    void connections_per_node();
    void unreachable_database_exits_2();

private:
    // Starts a node on this test's database.
    bool start(ServerProcess& node, const QStringList& options = {});
    // Logs in and waits until the user list shows `expected`.
    bool join(ChatPeer& peer, const ServerProcess& node, const QString& name);
    // Every line said as "a<n>" by alice and "b<n>" by bob, n below `said`, is in the
    // database or was refused with the notice; each got what the database holds, once, in
    // id order.
    void expect_stored_or_refused(const ChatPeer& alice, const ChatPeer& bob, int said);
    // No session of a node holds the numbering lock or an open transaction while idle.
    void expect_no_lock_held();

    PgCluster _pg;
    int _databases = 0;
    QString _url;
    DatabaseAddress _address;
    std::unique_ptr<ServerProcess> _a, _b;
};

void TestCluster::initTestCase() {
    QLoggingCategory::setFilterRules(QStringLiteral("nuvra.server.info=false"));
    if (const auto error = _pg.start())
        QFAIL(qPrintable(*error));
    _pg.export_password();
}

// A database of its own per test: a node killed by a test leaves rows that only time
// would clear.
void TestCluster::init() {
    const QString name = QStringLiteral("room%1").arg(++_databases);
    if (const auto error = _pg.create_database(name))
        QFAIL(qPrintable(*error));
    _url = _pg.url(name);
    _address = std::get<DatabaseAddress>(parse_database_url(_url));
    AccountStore accounts(AccountStore::HashCost::minimal(), AccountStore::Mode::Inline);
    QVERIFY(!accounts.open(_address));
    for (const QString who : {"alice", "bob", "carol", "dave", "erin", "frank"})
        accounts.create(who, "pw-" + who, this,
                        [](const AccountStore::Result& r) { QVERIFY(r.ok); });
    _a = std::make_unique<ServerProcess>();
    _b = std::make_unique<ServerProcess>();
}

void TestCluster::cleanup() {
    if (QTest::currentTestFailed()) {
        qWarning().noquote() << "node A:" << _a->log_since_start();
        qWarning().noquote() << "node B:" << _b->log_since_start();
    }
    _a.reset();
    _b.reset();
}

bool TestCluster::start(ServerProcess& node, const QStringList& options) {
    node.set_environment(_pg.environment());
    return node.start(_url, 0, QStringList{"--line-rate", "200/400"} + options) != 0;
}

bool TestCluster::join(ChatPeer& peer, const ServerProcess& node, const QString& name) {
    if (!peer.log_in(node.port(), login(name)))
        return false;
    peer.send({{"type", "command"}, {"command", "get_users"}});
    return QTest::qWaitFor([&] { return last_list(peer).contains(name); }, kListWaitMs);
}

void TestCluster::lines_and_lists_across_nodes() {
    QVERIFY(start(*_a));
    QVERIFY(start(*_b));
    ChatPeer alice, bob, carol;
    QVERIFY(join(alice, *_a, "alice"));
    QVERIFY(join(bob, *_b, "bob"));
    QVERIFY(join(carol, *_a, "carol"));
    // One list, in login order, on both nodes; joins on the other node are announced.
    const QStringList all{"alice", "bob", "carol"};
    QTRY_COMPARE_WITH_TIMEOUT(last_list(alice), all, kListWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(last_list(bob), all, kListWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(last_list(carol), all, kListWaitMs);
    QVERIFY(alice.wait_for("notification", "bob 加入了聊天室"));
    QVERIFY(bob.wait_for("notification", "carol 加入了聊天室"));

    // Said on either node, each line reaches everyone once, in one order.
    for (int i = 0; i < 20; ++i) {
        (i % 2 ? bob : alice).send(say(QStringLiteral("第%1句").arg(i)));
        if (i % 5 == 0)
            carol.send(say(QStringLiteral("carol %1").arg(i)));
    }
    for (ChatPeer* p : {&alice, &bob, &carol})
        QVERIFY(p->wait_for("message", "第19句") && p->wait_for("message", "carol 15"));
    QTest::qWait(300);
    const Received seen = lines_of(alice);
    QCOMPARE(seen.ids.size(), 24);
    QVERIFY(std::is_sorted(seen.ids.begin(), seen.ids.end()));
    QCOMPARE(QSet<qint64>(seen.ids.begin(), seen.ids.end()).size(), seen.ids.size());
    QCOMPARE(lines_of(bob).ids, seen.ids);
    QCOMPARE(lines_of(carol).ids, seen.ids);

    // A user leaving one node leaves every list, with a notice on the other node.
    bob.close();
    QVERIFY(alice.wait_for("notification", "bob 离开了聊天室"));
    QTRY_COMPARE_WITH_TIMEOUT(last_list(alice), (QStringList{"alice", "carol"}), kListWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(last_list(carol), (QStringList{"alice", "carol"}), kListWaitMs);
}

void TestCluster::private_lines_across_nodes() {
    QVERIFY(start(*_a));
    QVERIFY(start(*_b));
    ChatPeer alice, bob, carol;
    QVERIFY(join(alice, *_a, "alice"));
    QVERIFY(join(bob, *_b, "bob"));
    QVERIFY(join(carol, *_b, "carol"));
    QTRY_VERIFY_WITH_TIMEOUT(last_list(alice).contains("carol"), kListWaitMs);

    alice.send(say("/msg BOB 只给你"));
    QVERIFY(bob.wait_for("private", "只给你"));
    QVERIFY(alice.wait_for("private", "只给你"));
    const QJsonObject got = bob.inbox()[bob.find("private", "只给你")];
    QCOMPARE(got.value("sender").toString(), "alice");
    QCOMPARE(got.value("to").toString(), "bob");
    QCOMPARE(alice.inbox()[alice.find("private", "只给你")], got);
    // Back across, and to oneself on the same node.
    bob.send(say("/msg alice 收到"));
    bob.send(say("/msg bob 备忘"));
    QVERIFY(alice.wait_for("private", "收到"));
    QVERIFY(bob.wait_for("private", "备忘"));
    QTest::qWait(300);
    QCOMPARE(bob.count_of("private"), 3);
    QCOMPARE(alice.count_of("private"), 2);
    QCOMPARE(carol.count_of("private"), 0);

    // To a user offline everywhere: kept, and handed over at login on either node.
    alice.send(say("/msg dave 上线后看"));
    QVERIFY(alice.wait_for("notification", "dave 不在线，消息将在其上线后送达"));
    ChatPeer dave;
    QVERIFY(dave.log_in(_b->port(), login("dave")));
    QTRY_VERIFY_WITH_TIMEOUT(dave.find("private", "上线后看") >= 0, kListWaitMs);
    QVERIFY(dave.inbox()[dave.find("private", "上线后看")].value("history").toBool());
    QTest::qWait(300);
    QCOMPARE(dave.count_of("private"), 1);
}

void TestCluster::take_over_across_nodes() {
    QVERIFY(start(*_a));
    QVERIFY(start(*_b));
    ChatPeer alice, bob, carol;
    QVERIFY(join(alice, *_a, "alice"));
    QVERIFY(join(bob, *_a, "bob"));
    QVERIFY(join(carol, *_b, "carol"));
    const QStringList all{"alice", "bob", "carol"};
    QTRY_COMPARE_WITH_TIMEOUT(last_list(bob), all, kListWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(last_list(carol), all, kListWaitMs);
    const qsizetype bob_before = bob.inbox().size();
    const qsizetype carol_before = carol.inbox().size();

    ChatPeer again;
    QVERIFY(again.log_in(_b->port(), login("alice")));
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(alice.inbox().begin(), alice.inbox().end(),
                                         [](const QJsonObject& m) {
                                             return m.value("type").toString() == "error" &&
                                                    m.value("message").toString() == kTakenOver;
                                         }),
                             kListWaitMs);
    QVERIFY(alice.wait_closed());
    QTRY_COMPARE_WITH_TIMEOUT(last_list(again), all, kListWaitMs);
    // Nobody else hears of it: no leave, no join, no new list.
    QTest::qWait(1000);
    QCOMPARE(bob.inbox().size(), bob_before);
    QCOMPARE(carol.inbox().size(), carol_before);
    // The new session is the one the room knows.
    again.send(say("/msg bob 换了地方"));
    QVERIFY(bob.wait_for("private", "换了地方"));
    carol.send(say("还在"));
    QVERIFY(again.wait_for("message", "还在"));
}

void TestCluster::killed_node_leaves_the_lists() {
    QVERIFY(start(*_a));
    QVERIFY(start(*_b));
    ChatPeer alice, bob, carol;
    QVERIFY(join(alice, *_a, "alice"));
    QVERIFY(join(bob, *_b, "bob"));
    QVERIFY(join(carol, *_b, "carol"));
    QTRY_COMPARE_WITH_TIMEOUT(last_list(alice), (QStringList{"alice", "bob", "carol"}),
                              kListWaitMs);

    QElapsedTimer since;
    since.start();
    _b->kill();
    QVERIFY(
        QTest::qWaitFor([&] { return last_list(alice) == QStringList{"alice"}; }, kGoneWithinMs));
    qInfo() << "users of a killed node left the list after" << since.elapsed() << "ms";
    QVERIFY(alice.find("notification", "bob 离开了聊天室") >= 0);
    QVERIFY(alice.find("notification", "carol 离开了聊天室") >= 0);
    // The room goes on, and its users can come back through the node that is left.
    ChatPeer back;
    QVERIFY(join(back, *_a, "bob"));
    QVERIFY(alice.wait_for("notification", "bob 加入了聊天室"));
    QVERIFY(alice.round_trip("还有人吗"));
    QVERIFY(back.wait_for("message", "还有人吗"));
}

// A node shut down (SIGTERM) tells its users and closes them, and its users leave the
// lists at once, not when its heartbeat is missed; their leave is told once the grace
// period is over, for they may be back by then. SIGHUP before it ends nothing.
void TestCluster::stopped_node_leaves_at_once() {
    QVERIFY(start(*_a));
    QVERIFY(start(*_b));
    ChatPeer alice, bob;
    QVERIFY(join(alice, *_a, "alice"));
    QVERIFY(join(bob, *_b, "bob"));
    QTRY_COMPARE_WITH_TIMEOUT(last_list(alice), (QStringList{"alice", "bob"}), kListWaitMs);
    QCOMPARE(::kill(_b->pid(), SIGHUP), 0);
    QTRY_VERIFY(_b->log_since_start().contains("reload:"));
    QVERIFY(bob.round_trip("还在"));
    QVERIFY(_b->running());

    QElapsedTimer since;
    since.start();
    QCOMPARE(_b->terminate(), 0);
    QVERIFY(bob.wait_for("notification", kGoingAway));
    QVERIFY(bob.wait_closed());
    QVERIFY(_b->log_since_start().contains("drained"));
    QVERIFY(QTest::qWaitFor([&] { return last_list(alice) == QStringList{"alice"}; }, 4000));
    qInfo() << "users of a stopped node left the list after" << since.elapsed() << "ms";
    QCOMPARE(alice.find("notification", "bob 离开了聊天室"), -1);
    QVERIFY(alice.wait_for("notification", "bob 离开了聊天室"));
    QVERIFY(since.elapsed() >= kPresenceGraceMs);
    QCOMPARE(notices(alice).count("bob 离开了聊天室"), 1);
}

// Lines said on both nodes while the database stops and comes back: every line is
// stored and reaches everyone once, in id order, or its sender is told it was not
// stored; nobody is disconnected.
void TestCluster::database_restarted_under_load() {
    QVERIFY(start(*_a));
    QVERIFY(start(*_b));
    ChatPeer alice, bob;
    QVERIFY(join(alice, *_a, "alice"));
    QVERIFY(join(bob, *_b, "bob"));
    QTRY_VERIFY_WITH_TIMEOUT(last_list(alice).contains("bob"), kListWaitMs);

    int said = 0;
    QElapsedTimer clock;
    clock.start();
    bool stopped = false, resumed = false;
    while (!resumed || clock.elapsed() < 8000) {
        alice.send(say(QStringLiteral("a%1").arg(said)));
        bob.send(say(QStringLiteral("b%1").arg(said)));
        ++said;
        QTest::qWait(20);
        if (!stopped && clock.elapsed() > 1500) {
            _pg.stop();
            stopped = true;
        } else if (stopped && !resumed && clock.elapsed() > 3500) {
            QVERIFY2(!_pg.resume(), qPrintable(_pg.log()));
            resumed = true;
        }
    }
    // After the outage both nodes deliver again: a line said now reaches both ends.
    bool through = false;
    for (int i = 0; i < 10 && !through; ++i) {
        const QString end = QStringLiteral("end%1").arg(i);
        alice.send(say(end));
        through = QTest::qWaitFor([&] { return bob.find("message", end) >= 0; }, 3000);
    }
    QVERIFY(through);
    QTest::qWait(1000);
    QVERIFY(!alice.closed() && !bob.closed());

    expect_stored_or_refused(alice, bob, said);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(_a->log_since_start().contains("reconnected"));
    QVERIFY(_b->log_since_start().contains("reconnected"));
}

void TestCluster::expect_stored_or_refused(const ChatPeer& alice, const ChatPeer& bob, int said) {
    PostgresHistoryStore store(Retention{}, _address);
    QVERIFY(!store.open());
    const auto stored = store.since(0, 100'000);
    QVERIFY(stored);
    std::map<qint64, QString> in_store;
    QSet<QString> stored_texts;
    for (const StoredLine& line : *stored) {
        in_store[line.id] = line.content;
        stored_texts.insert(line.content);
    }
    for (const ChatPeer* p : {&alice, &bob}) {
        const Received got = lines_of(*p);
        QVERIFY(std::is_sorted(got.ids.begin(), got.ids.end()));
        QCOMPARE(QSet<qint64>(got.ids.begin(), got.ids.end()).size(), got.ids.size());
        QCOMPARE(got.content, in_store);
    }
    // Every line said is stored, or refused with the notice: nothing lost in silence.
    const int refused_a = int(notices(alice).count(kNotStored));
    const int refused_b = int(notices(bob).count(kNotStored));
    int stored_a = 0, stored_b = 0;
    for (int i = 0; i < said; ++i) {
        stored_a += stored_texts.contains(QStringLiteral("a%1").arg(i));
        stored_b += stored_texts.contains(QStringLiteral("b%1").arg(i));
    }
    qInfo() << said << "lines said by each;" << refused_a + refused_b
            << "refused while the database was down";
    // At least: a commit cut off by the crash is refused, yet may have been made.
    QVERIFY(stored_a + refused_a >= said);
    QVERIFY(stored_b + refused_b >= said);
    QVERIFY(refused_a + refused_b > 0);
}

// A node stopped (SIGSTOP) while it stores lines under load holds nothing the others
// need: no lock of the database stays taken by it, the other node's lines are stored and
// delivered at once all along, and once it goes on, its users get every line once and in
// order, and nobody was told it left.
void TestCluster::stopped_process_holds_no_one_back() {
    QVERIFY(start(*_a));
    QVERIFY(start(*_b));
    ChatPeer alice, carol, bob;
    QVERIFY(join(alice, *_a, "alice"));
    QVERIFY(join(carol, *_a, "carol"));
    QVERIFY(join(bob, *_b, "bob"));
    QTRY_VERIFY_WITH_TIMEOUT(last_list(alice).contains("bob"), kListWaitMs);

    // Bob's node stores all the time; it is stopped wherever it is.
    QTimer load;
    int bob_said = 0;
    connect(&load, &QTimer::timeout, &bob,
            [&] { bob.send(say(QStringLiteral("b%1").arg(bob_said++))); });
    load.start(2);
    QTest::qWait(500);
    QCOMPARE(::kill(_b->pid(), SIGSTOP), 0);
    const auto resume = qScopeGuard([&] { ::kill(_b->pid(), SIGCONT); });
    load.stop();

    // What the stopped node's sessions hold in the database while it stands still.
    expect_no_lock_held();
    if (QTest::currentTestFailed())
        return;

    // Alice's lines go through her node at once, all the while.
    QElapsedTimer stopped;
    stopped.start();
    qint64 slowest = 0;
    for (int i = 0; stopped.elapsed() < 3000; ++i) {
        const QString line = QStringLiteral("a%1").arg(i);
        QElapsedTimer t;
        t.start();
        alice.send(say(line));
        QVERIFY2(QTest::qWaitFor([&] { return carol.find("message", line) >= 0; }, 1000),
                 qPrintable(line));
        slowest = std::max(slowest, t.elapsed());
        QTest::qWait(20);
    }
    qInfo() << "slowest line through the running node while the other was stopped:" << slowest
            << "ms";

    ::kill(_b->pid(), SIGCONT);
    QVERIFY(alice.round_trip("after"));
    QVERIFY(bob.wait_for("message", "after"));
    QTRY_VERIFY_WITH_TIMEOUT(carol.find("message", QStringLiteral("b%1").arg(bob_said - 1)) >= 0 ||
                                 notices(bob).contains(kNotStored),
                             kListWaitMs);
    for (ChatPeer* p : {&alice, &carol, &bob}) {
        const Received got = lines_of(*p);
        QVERIFY(std::is_sorted(got.ids.begin(), got.ids.end()));
        QCOMPARE(QSet<qint64>(got.ids.begin(), got.ids.end()).size(), got.ids.size());
    }
    QCOMPARE(lines_of(alice).ids, lines_of(carol).ids);
    QCOMPARE(alice.find("notification", "bob 离开了聊天室"), -1);
}

void TestCluster::expect_no_lock_held() {
    // Not the numbering lock ("nuvrl", as two halves), nor an open transaction.
    QSqlDatabase look = _pg.open(_url.section('/', -1), "look");
    QSqlQuery q(look);
    QVERIFY(q.exec("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a USING (pid)"
                   " WHERE l.locktype = 'advisory' AND l.granted AND a.state <> 'active'"
                   " AND l.classid = 110 AND l.objid = 1970696812"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 0);
    QVERIFY(q.exec("SELECT count(*) FROM pg_stat_activity WHERE state LIKE 'idle in transaction%'"
                   " AND application_name = 'nuvra-server'"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 0);
    look.close();
    look = {};
    QSqlDatabase::removeDatabase("look");
}

// A private line to a user whose node was just killed, before the room knows it: the
// sender is told it is kept, and the user gets it at their next login, once.
void TestCluster::private_line_to_a_user_whose_node_died() {
    QVERIFY(start(*_a));
    QVERIFY(start(*_b));
    ChatPeer alice, bob;
    QVERIFY(join(alice, *_a, "alice"));
    QVERIFY(join(bob, *_b, "bob"));
    QTRY_VERIFY_WITH_TIMEOUT(last_list(alice).contains("bob"), kListWaitMs);
    // While bob's node is alive, a line reaches him live and nothing more is said.
    alice.send(say("/msg bob 在吗"));
    QVERIFY(bob.wait_for("private", "在吗"));

    _b->kill();
    alice.send(say("/msg bob 你的节点不在了"));
    QVERIFY(alice.wait_for("private", "你的节点不在了"));
    QVERIFY(alice.wait_for("notification", "bob 不在线，消息将在其上线后送达"));
    QCOMPARE(notices(alice).count("bob 不在线，消息将在其上线后送达"), 1);

    ChatPeer back;
    QVERIFY(back.log_in(_a->port(), login("bob")));
    QVERIFY(back.wait_for("private", "你的节点不在了"));
    QTest::qWait(500);
    int copies = 0;
    for (const QJsonObject& m : back.inbox())
        copies += m.value("content").toString() == QStringLiteral("你的节点不在了");
    QCOMPARE(copies, 1);
    QVERIFY(back.find("private", "在吗") < 0 ||
            back.inbox()[back.find("private", "在吗")].value("history").toBool());
}

// The database stops for longer than the grace period and comes back: no node takes the
// others for gone (no leave or join notice anywhere), and the first logins once it is
// back are served on every node.
void TestCluster::short_outage_without_flaps_or_refusals() {
    QVERIFY(start(*_a));
    QVERIFY(start(*_b));
    ChatPeer alice, bob, carol, dave;
    QVERIFY(join(alice, *_a, "alice"));
    QVERIFY(join(bob, *_a, "bob"));
    QVERIFY(join(carol, *_b, "carol"));
    QVERIFY(join(dave, *_b, "dave"));
    QTRY_COMPARE_WITH_TIMEOUT(last_list(alice).size(), 4, kListWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(last_list(carol).size(), 4, kListWaitMs);
    std::map<ChatPeer*, qsizetype> joins_before;
    for (ChatPeer* p : {&alice, &bob, &carol, &dave})
        joins_before[p] = notices(*p).filter("加入了聊天室").size();

    _pg.stop();
    // Past the grace period by the wall clock, so every node's last sign of life is older.
    QTest::qWait(9000);
    QVERIFY2(!_pg.resume(), qPrintable(_pg.log()));
    QTRY_VERIFY_WITH_TIMEOUT(_a->log_since_start().contains("cluster: back on the database"),
                             kReopenMs);
    QTRY_VERIFY_WITH_TIMEOUT(_b->log_since_start().contains("cluster: back on the database"),
                             kReopenMs);

    ChatPeer erin, frank;
    QVERIFY(erin.log_in(_a->port(), login("erin")));
    QVERIFY(frank.log_in(_b->port(), login("frank")));
    QVERIFY(alice.wait_for("notification", "frank 加入了聊天室"));
    QVERIFY(carol.wait_for("notification", "erin 加入了聊天室"));

    // Long enough for a node that took another for gone to have said so.
    const auto flapped = [&] {
        for (ChatPeer* p : {&alice, &bob, &carol, &dave}) {
            for (const QString& n : notices(*p)) {
                if (n.contains("离开了聊天室"))
                    return true;
            }
        }
        return false;
    };
    QVERIFY(!QTest::qWaitFor(flapped, 12'000));
    for (ChatPeer* p : {&alice, &bob, &carol, &dave}) {
        QCOMPARE(notices(*p).filter("加入了聊天室").size(), joins_before[p] + 2); // erin, frank
        QVERIFY(!p->closed());
    }
    QCOMPARE(last_list(alice).size(), 6);
    QCOMPARE(last_list(dave).size(), 6);
}

// The database moves while the nodes run: what its address leads to changes (here a
// relay in front of it, as a name or a virtual address would), and the nodes find it
// there by themselves, with no restart.
void TestCluster::moved_database_found_again() {
    nuvra::support::CuttingProxy relay(_pg.port());
    const QString name = _url.section('/', -1);
    const QString behind = QStringLiteral("postgresql://%1@127.0.0.1:%2/%3")
                               .arg(QString::fromLatin1(PgCluster::kUser))
                               .arg(relay.port())
                               .arg(name);
    _a->set_environment(_pg.environment());
    QVERIFY(_a->start(behind, 0, {"--line-rate", "200/400"}) != 0);
    ChatPeer alice;
    QVERIFY(join(alice, *_a, "alice"));
    QVERIFY(alice.round_trip("before"));

    relay.cut_and_refuse();
    const quint16 old_port = _pg.port();
    QVERIFY2(!_pg.move(), qPrintable(_pg.log()));
    QVERIFY(_pg.port() != old_port);
    relay.retarget(_pg.port());
    relay.let_through();
    QTRY_VERIFY_WITH_TIMEOUT(_a->log_since_start().contains("cluster: back on the database"),
                             kReopenMs);
    bool through = false;
    for (int i = 0; i < 10 && !through; ++i) {
        const QString line = QStringLiteral("after%1").arg(i);
        alice.send(say(line));
        through = QTest::qWaitFor([&] { return alice.find("message", line) >= 0; }, 2000);
    }
    QVERIFY(through);
    ChatPeer bob;
    QVERIFY(bob.log_in(_a->port(), login("bob")));
    QVERIFY(!alice.closed());
}

// Users of a killed node who log in again on another node within the grace period are
// not announced as leaving and joining: they take their place over.
void TestCluster::back_within_the_grace_period_after_a_kill() {
    QVERIFY(start(*_a));
    QVERIFY(start(*_b));
    ChatPeer alice, bob, carol;
    QVERIFY(join(alice, *_a, "alice"));
    QVERIFY(join(bob, *_b, "bob"));
    QVERIFY(join(carol, *_b, "carol"));
    QTRY_COMPARE_WITH_TIMEOUT(last_list(alice), (QStringList{"alice", "bob", "carol"}),
                              kListWaitMs);
    const qsizetype notices_before = notices(alice).size();

    _b->kill();
    ChatPeer bob_again;
    QVERIFY(bob_again.log_in(_a->port(), login("bob")));
    // Carol does not come back: she leaves once the grace period is over.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return last_list(alice) == QStringList{"alice", "bob"};
        },
        kGoneWithinMs));
    QCOMPARE(notices(alice).mid(notices_before), QStringList{"carol 离开了聊天室"});
    QVERIFY(bob_again.round_trip("回来了"));
    QVERIFY(alice.wait_for("message", "回来了"));
}

// Users of a node shut down who log in again on another node within the grace period are
// not announced as leaving and joining; one who does not come back leaves once it is over.
void TestCluster::back_within_the_grace_period_after_a_stop() {
    QVERIFY(start(*_a));
    QVERIFY(start(*_b));
    ChatPeer alice, bob, carol;
    QVERIFY(join(alice, *_a, "alice"));
    QVERIFY(join(bob, *_b, "bob"));
    QVERIFY(join(carol, *_b, "carol"));
    QTRY_COMPARE_WITH_TIMEOUT(last_list(alice), (QStringList{"alice", "bob", "carol"}),
                              kListWaitMs);
    const qsizetype notices_before = notices(alice).size();

    QCOMPARE(_b->terminate(), 0);
    QVERIFY(bob.wait_for("notification", kGoingAway));
    QVERIFY(carol.wait_for("notification", kGoingAway));
    ChatPeer bob_again;
    QVERIFY(join(bob_again, *_a, "bob"));
    QVERIFY(QTest::qWaitFor(
        [&] { return notices(alice).mid(notices_before).contains("carol 离开了聊天室"); },
        kPresenceGraceMs + kGoneWithinMs));
    QCOMPARE(notices(alice).mid(notices_before), QStringList{"carol 离开了聊天室"});
    QCOMPARE(last_list(alice), (QStringList{"alice", "bob"}));
    QVERIFY(bob_again.round_trip("换了节点"));
    QVERIFY(alice.wait_for("message", "换了节点"));
}

// A node restarted while the room talks: its users come back, some on the other node and
// some on it once it is up again, each asking for what they missed. Nobody hears of
// leaves or joins, no line is refused, and each returning user gets each line once.
void TestCluster::node_restarted_under_load() {
    QVERIFY(start(*_a));
    QVERIFY(start(*_b));
    ChatPeer alice, bob;
    QVERIFY(join(alice, *_a, "alice"));
    QVERIFY(join(bob, *_a, "bob"));
    const QStringList moving{"carol", "dave", "erin", "frank"};
    std::map<QString, std::unique_ptr<ChatPeer>> on_b;
    for (const QString& name : moving) {
        on_b[name] = std::make_unique<ChatPeer>();
        QVERIFY(join(*on_b[name], *_b, name));
    }
    QTRY_COMPARE_WITH_TIMEOUT(last_list(bob).size(), 6, kListWaitMs);
    const qsizetype bob_before = notices(bob).size();

    QTimer load;
    int said = 0;
    connect(&load, &QTimer::timeout, &alice,
            [&] { alice.send(say(QStringLiteral("a%1").arg(said++))); });
    load.start(20);
    QTest::qWait(500);
    QCOMPARE(_b->terminate(), 0);
    // Half come back on the node left, half on the one restarted, each after what it had.
    std::map<QString, std::unique_ptr<ChatPeer>> back;
    for (const QString& name : moving.mid(0, 2)) {
        back[name] = std::make_unique<ChatPeer>();
        QVERIFY(back[name]->log_in(_a->port(), login(name)));
    }
    QVERIFY(start(*_b));
    for (const QString& name : moving.mid(2)) {
        back[name] = std::make_unique<ChatPeer>();
        QVERIFY(back[name]->log_in(_b->port(), login(name)));
    }
    for (const QString& name : moving) {
        const QList<qint64> had = lines_of(*on_b[name]).ids;
        Message ask{{"type", "history"}};
        if (!had.isEmpty())
            ask.append({"after", double(had.last())});
        back[name]->send(ask);
    }
    // Past the grace period, so every leave that was held has been told by now.
    QTest::qWait(kPresenceGraceMs + 2000);
    load.stop();
    const QString last = QStringLiteral("a%1").arg(said - 1);
    QVERIFY(bob.wait_for("message", last));

    const QStringList heard = notices(bob).mid(bob_before);
    const qsizetype leaves = heard.filter("离开了聊天室").size();
    const qsizetype joins = heard.filter("加入了聊天室").size();
    const qsizetype refused = notices(alice).count(kNotStored);
    int twice = 0, missing = 0;
    for (const QString& name : moving) {
        ChatPeer& p = *back[name];
        QVERIFY(p.wait_for("message", last));
        QTRY_VERIFY_WITH_TIMEOUT(p.count_of("history_end") == 1, kListWaitMs);
        const QList<qint64> had = lines_of(*on_b[name]).ids;
        QList<qint64> got;
        for (const QJsonObject& m : p.inbox()) {
            if (m.value("type").toString() == QLatin1String("message"))
                got << m.value("id").toInteger();
        }
        QSet<qint64> seen(had.begin(), had.end());
        for (const qint64 id : std::as_const(got)) {
            if (seen.contains(id))
                ++twice;
            seen.insert(id);
        }
        // Every line alice got, from the first this user had on, once.
        const qint64 first = had.isEmpty() ? 0 : had.first();
        for (const qint64 id : lines_of(alice).ids)
            missing += id >= first && !seen.contains(id) ? 1 : 0;
    }
    qInfo() << "node restarted under load:" << said << "lines said," << refused << "refused;"
            << leaves << "leave and" << joins << "join notices heard;" << twice << "lines twice and"
            << missing << "missing for the users who came back";
    QCOMPARE(refused, 0);
    QCOMPARE(leaves, 0);
    QCOMPARE(joins, 0);
    QCOMPARE(twice, 0);
    QCOMPARE(missing, 0);
    QCOMPARE(last_list(bob).size(), 6);
}

// Each node holds five connections to the database, as the README says: accounts,
// history, the cluster's, pruning and files.
void TestCluster::connections_per_node() {
    QVERIFY(start(*_a));
    QVERIFY(start(*_b));
    ChatPeer alice;
    QVERIFY(join(alice, *_a, "alice"));
    QSqlDatabase look = _pg.open(_url.section('/', -1), "look");
    {
        QSqlQuery q(look);
        const auto held = [&] {
            return q.exec("SELECT count(*) FROM pg_stat_activity"
                          " WHERE application_name = 'nuvra-server'") &&
                           q.next()
                       ? q.value(0).toInt()
                       : -1;
        };
        QTRY_COMPARE_WITH_TIMEOUT(held(), 10, kListWaitMs);
        QTest::qWait(300);
        QCOMPARE(held(), 10);
    }
    look.close();
    look = {};
    QSqlDatabase::removeDatabase("look");
}

void TestCluster::unreachable_database_exits_2() {
    ServerProcess node;
    node.set_environment(_pg.environment());
    const QString nowhere =
        QStringLiteral("postgresql://nuvra@127.0.0.1:%1/room").arg(nuvra::support::free_port());
    QCOMPARE(node.start(nowhere, 0), quint16(0));
    QCOMPARE(node.wait_exit(), 2);
    const QString log = node.log_since_start().trimmed();
    QVERIFY2(!log.contains('\n'), qPrintable(log));
    QVERIFY2(log.startsWith("nuvra-server: cannot use the database " + nowhere), qPrintable(log));
    QVERIFY(!log.contains(_pg.password()));
}

QTEST_GUILESS_MAIN(TestCluster)
#include "tst_cluster.moc"
