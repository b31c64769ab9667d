#include "server/account_store.h"
#include "server/chat_server.h"
#include "server/sqlite_history_store.h"
#include "support/chat_peer.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <vector>

using namespace nuvra::server;
using nuvra::connection::Message;
using nuvra::support::ChatPeer;

namespace {

// Rates that nothing here reaches, unless a test lowers them.
constexpr Rate kOpen{1e6, 1e6};

Message chat(const QString& content) {
    return {{"type", "message"}, {"content", content}};
}

// A loopback address in a /24 of its own.
QHostAddress in_prefix(int n) {
    return QHostAddress(QStringLiteral("127.0.%1.1").arg(n));
}

QString kept_notice(const QString& name) {
    return name + QStringLiteral(" 不在线，消息将在其上线后送达");
}

QString box_full(const QString& name) {
    return QStringLiteral("⚠️ %1 "
                          "的离线消息已满，你留给其的最早一条消息已被删除，这条已保存")
        .arg(name);
}

const QString kTooFast = QStringLiteral("发送太快，请稍后再试");

// The contents of the messages of one type in a peer's inbox, in order.
QStringList contents_of(const ChatPeer& peer, const QString& type) {
    QStringList out;
    for (const QJsonObject& m : peer.inbox()) {
        if (m.value("type").toString() == type)
            out << m.value("content").toString();
    }
    return out;
}

// The next notice that answers a line: join and leave notices and the echo of a private
// line are passed over.
QString next_answer(ChatPeer& peer) {
    while (const auto got = peer.next()) {
        const QString content = got->value("content").toString();
        if (got->value("type").toString() == QStringLiteral("notification") &&
            !content.endsWith(QStringLiteral("加入了聊天室")) &&
            !content.endsWith(QStringLiteral("离开了聊天室")))
            return content;
    }
    return QStringLiteral("(no answer)");
}

} // namespace

// What one party may cost the others, against the real server on loopback: its rates
// summed over the sessions of its address prefix and kept across reconnects, the offline
// lines it may leave for one user, and what "/msg" tells it about names.
class TestSharedLimits : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void offline_box_data();
    void offline_box();
    void rates_per_prefix_data();
    void rates_per_prefix();
    void reconnect_does_not_refill();
    void msg_about_a_name_data();
    void msg_about_a_name();
    void name_answers_throttled_per_prefix();
    void private_bytes_a_day_data();
    void private_bytes_a_day();

private:
    static constexpr int kAccounts = 10; // m0 ... m9, beside alice, bob and carol
    void start(const Room::Limits& limits);
    // `keep`: what came with the login stays in the inbox.
    std::unique_ptr<ChatPeer> log_in(const QString& name, const QHostAddress& from,
                                     bool keep = false);

    QTemporaryDir _dir;
    std::unique_ptr<AccountStore> _accounts;
    std::unique_ptr<SqliteHistoryStore> _history;
    std::unique_ptr<ChatServer> _server;
};

void TestSharedLimits::initTestCase() {
    QLoggingCategory::setFilterRules(QStringLiteral("nuvra.server.info=false"));
    QVERIFY(_dir.isValid());
    AccountStore store(AccountStore::HashCost::minimal(), AccountStore::Mode::Inline);
    QVERIFY(!store.open(_dir.filePath("accounts.sqlite")));
    QStringList names{"alice", "bob", "carol"};
    for (int i = 0; i < kAccounts; ++i)
        names << QStringLiteral("m%1").arg(i);
    int created = 0;
    for (const QString& name : names)
        store.create(name, "pw-" + name, this,
                     [&](const AccountStore::Result& r) { created += r.ok ? 1 : 0; });
    QTRY_COMPARE(created, int(names.size()));
}

void TestSharedLimits::start(const Room::Limits& limits) {
    _server.reset();
    _history.reset();
    _accounts = std::make_unique<AccountStore>(AccountStore::HashCost::minimal());
    QVERIFY(!_accounts->open(_dir.filePath("accounts.sqlite")));
    // A fresh history each time: no line of an earlier test waits for anyone.
    QFile::remove(_dir.filePath("history.sqlite"));
    _history = std::make_unique<SqliteHistoryStore>(Retention{});
    QVERIFY(!_history->open(_dir.filePath("history.sqlite")));
    ChatServer::Limits all;
    all.room = limits;
    _server = std::make_unique<ChatServer>(*_accounts, all);
    _server->keep_history(*_history);
    QVERIFY(!_server->listen(QHostAddress(QHostAddress::LocalHost), 0));
}

void TestSharedLimits::cleanup() {
    _server.reset();
    _history.reset();
    _accounts.reset();
}

std::unique_ptr<ChatPeer> TestSharedLimits::log_in(const QString& name, const QHostAddress& from,
                                                   bool keep) {
    auto peer = std::make_unique<ChatPeer>();
    const Message login{{"type", "login"}, {"username", name}, {"password", "pw-" + name}};
    if (!peer->log_in(_server->port(), login, from))
        return nullptr;
    // Whatever came with the login is not what a test looks at.
    if (!QTest::qWaitFor([&] { return peer->count_of("user_list") > 0; }, 10000))
        return nullptr;
    if (!keep)
        peer->collect(0);
    return peer;
}

void TestSharedLimits::offline_box_data() {
    QTest::addColumn<int>("senders"); // flooding carol, each from a prefix of its own
    QTest::addColumn<int>("lines");   // from each sender, before and again after bob's
    QTest::addColumn<int>("per_recipient");
    QTest::addColumn<int>("per_sender");
    QTest::newRow("one sender past its share") << 1 << 30 << 50 << 10;
    QTest::newRow("a crowd fills the box") << 8 << 10 << 20 << 10;
}

// Flooders bury nothing: bob's one line, sent between two floods, is among carol's lines
// at her next login, which hands over everything kept; no sender holds more than its
// share and what it keeps is its newest; one whose oldest line went is told so.
void TestSharedLimits::offline_box() {
    QFETCH(int, senders);
    QFETCH(int, lines);
    QFETCH(int, per_recipient);
    QFETCH(int, per_sender);
    Room::Limits limits;
    limits.lines = limits.prefix_lines = kOpen;
    limits.line_bytes = limits.prefix_line_bytes = kOpen;
    limits.offline = {per_recipient, per_sender};
    start(limits);
    std::vector<std::unique_ptr<ChatPeer>> flooders;
    for (int i = 0; i < senders; ++i) {
        flooders.push_back(log_in(QStringLiteral("m%1").arg(i), in_prefix(10 + i)));
        QVERIFY(flooders.back());
    }
    int round = 0;
    const auto flood = [&] {
        for (int i = 0; i < senders; ++i) {
            QByteArray burst;
            for (int n = 0; n < lines; ++n)
                burst += nuvra::connection::write(
                    chat(QStringLiteral("/msg carol flood %1 %2 %3").arg(i).arg(round).arg(n)));
            flooders[i]->write(burst);
        }
        ++round;
        const auto told = [&](int i) {
            const QStringList all = contents_of(*flooders[i], "notification");
            return int(all.count(kept_notice("carol")) + all.count(box_full("carol")));
        };
        for (int i = 0; i < senders; ++i)
            QTRY_COMPARE_WITH_TIMEOUT(told(i), round * lines, 20000);
    };
    flood();
    if (QTest::currentTestFailed())
        return;
    auto bob = log_in("bob", in_prefix(200));
    QVERIFY(bob);
    bob->send(chat("/msg carol 你好，我是 bob"));
    QVERIFY(bob->wait_for("notification", kept_notice("carol")));
    flood();
    if (QTest::currentTestFailed())
        return;
    for (int i = 0; i < senders; ++i) {
        const QStringList told = contents_of(*flooders[i], "notification");
        QVERIFY2(told.contains(box_full("carol")), qPrintable(told.join('\n')));
    }

    auto carol = log_in("carol", in_prefix(201), true);
    QVERIFY(carol);
    QTRY_VERIFY_WITH_TIMEOUT(contents_of(*carol, "private").contains("你好，我是 bob"), 10000);
    QTest::qWait(300);
    const QStringList got = contents_of(*carol, "private");
    QVERIFY2(got.size() <= per_recipient, qPrintable(QString::number(got.size())));
    for (int i = 0; i < senders; ++i) {
        const QStringList mine = got.filter(QStringLiteral("flood %1 ").arg(i));
        QVERIFY2(!mine.isEmpty() && mine.size() <= per_sender,
                 qPrintable(QString::number(mine.size())));
        // The newest of the last round.
        QCOMPARE(mine.last(), QStringLiteral("flood %1 1 %2").arg(i).arg(lines - 1));
    }
    // Everything kept came at once: the next login has nothing more.
    carol.reset();
    carol = log_in("carol", in_prefix(201), true);
    QVERIFY(carol);
    QTest::qWait(300);
    QCOMPARE(contents_of(*carol, "private"), QStringList());
}

void TestSharedLimits::rates_per_prefix_data() {
    QTest::addColumn<QString>("kind"); // "lines", "bytes" or "commands"
    QTest::addColumn<int>("shared");   // what one prefix's sessions get together
    // Each of six accounts could send five; their prefix gets twelve.
    QTest::newRow("lines") << "lines" << 12;
    // Lines of 1000 bytes: 12,000 bytes a prefix.
    QTest::newRow("bytes") << "bytes" << 12;
    QTest::newRow("commands") << "commands" << 12;
}

// Six accounts of one prefix share its buckets, whatever each may say alone; a session
// from another prefix is not held back by them.
void TestSharedLimits::rates_per_prefix() {
    QFETCH(QString, kind);
    QFETCH(int, shared);
    constexpr Rate kSlow{0.001, 5};
    Room::Limits limits;
    limits.lines = limits.commands = kSlow;
    limits.line_bytes = limits.command_bytes = limits.prefix_line_bytes =
        limits.prefix_command_bytes = kOpen;
    limits.prefix_lines = limits.prefix_commands = Rate{0.001, 12};
    if (kind == "bytes") {
        limits.lines = limits.prefix_lines = kOpen;
        limits.line_bytes = Rate{0.001, 5000};
        limits.prefix_line_bytes = Rate{0.001, 12000};
    }
    start(limits);
    auto listener = log_in("alice", in_prefix(50));
    QVERIFY(listener);
    std::vector<std::unique_ptr<ChatPeer>> crowd;
    for (int i = 0; i < 6; ++i) {
        crowd.push_back(log_in(QStringLiteral("m%1").arg(i), in_prefix(60)));
        QVERIFY(crowd.back());
    }
    // The user lists of the crowd's joins, which go out a little later, are not counted.
    QTest::qWait(600);
    listener->collect(0);
    for (auto& peer : crowd)
        peer->collect(0);
    const QString text = kind == "bytes" ? QString(1000, u'x') : QStringLiteral("hi");
    for (auto& peer : crowd) {
        QByteArray burst;
        for (int n = 0; n < 5; ++n)
            burst += nuvra::connection::write(
                kind == "commands" ? Message{{"type", "command"}, {"command", "get_users"}}
                                   : chat(text));
        peer->write(burst);
    }
    const auto passed_for = [&](int i) {
        return kind == "commands" ? int(crowd[i]->count_of("user_list"))
                                  : int(crowd[i]->said_by(QStringLiteral("m%1").arg(i)).size());
    };
    // Each session has all five answered, or hears of a refusal once.
    const auto settled = [&] {
        for (int i = 0; i < int(crowd.size()); ++i) {
            if (passed_for(i) < 5 && !contents_of(*crowd[i], "notification").contains(kTooFast))
                return false;
        }
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);
    crowd.back()->collect(200);
    int passed = 0;
    for (int i = 0; i < int(crowd.size()); ++i)
        passed += passed_for(i);
    QCOMPARE(passed, shared);
    if (kind != "commands")
        QCOMPARE(int(listener->count_of("message")), shared);
    // Another prefix speaks freely.
    auto other = log_in("bob", in_prefix(70));
    QVERIFY(other);
    QVERIFY(other->round_trip(text));
}

// A session's buckets belong to its account and prefix: logging in again does not refill
// them.
void TestSharedLimits::reconnect_does_not_refill() {
    Room::Limits limits;
    limits.lines = Rate{0.001, 3};
    limits.prefix_lines = kOpen;
    start(limits);
    auto alice = log_in("alice", in_prefix(80));
    QVERIFY(alice);
    for (int n = 0; n < 3; ++n)
        QVERIFY(alice->round_trip(QStringLiteral("line %1").arg(n)));
    alice->send(chat("one too many"));
    QVERIFY(alice->wait_for("notification", kTooFast));
    alice.reset();
    alice = log_in("alice", in_prefix(80));
    QVERIFY(alice);
    alice->send(chat("after a reconnect"));
    QVERIFY(alice->wait_for("notification", kTooFast));
    QCOMPARE(alice->find("message", "after a reconnect"), -1);
    // Another account from the same prefix has buckets of its own.
    auto bob = log_in("bob", in_prefix(80));
    QVERIFY(bob);
    QVERIFY(bob->round_trip("bob's own"));
}

void TestSharedLimits::msg_about_a_name_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("answer");
    QTest::newRow("no account") << "/msg wangwu 你好"
                                << "用户 wangwu 不存在，消息未发送";
    QTest::newRow("no account, odd case") << "/msg WangWu 你好"
                                          << "用户 WangWu 不存在，消息未发送";
    QTest::newRow("registered, away") << "/msg carol 你好" << kept_notice("carol");
    // The name as typed, never as registered.
    QTest::newRow("registered, away, odd case") << "/msg CaRoL 你好" << kept_notice("CaRoL");
}

void TestSharedLimits::msg_about_a_name() {
    QFETCH(QString, line);
    QFETCH(QString, answer);
    start({});
    auto alice = log_in("alice", in_prefix(90));
    QVERIFY(alice);
    alice->send(chat(line));
    QCOMPARE(next_answer(*alice), answer);
}

// Answers about names cost their prefix as registrations do, registered names or not, so
// a crowd of accounts learns no faster which names exist; asking again about a name
// just answered costs nothing, and another prefix has its own budget.
void TestSharedLimits::name_answers_throttled_per_prefix() {
    Room::Limits limits;
    limits.registrations_per_prefix = Rate{0.001, 4};
    start(limits);
    auto alice = log_in("alice", in_prefix(100));
    auto m0 = log_in("m0", in_prefix(100));
    QVERIFY(alice && m0);
    const QString refused = QStringLiteral("❌ 私聊的用户名查询过于频繁，消息未发送，请稍后再试");
    const auto ask = [](ChatPeer& peer, const QString& name) {
        peer.send(chat(QStringLiteral("/msg %1 hi").arg(name)));
        return next_answer(peer);
    };
    QCOMPARE(ask(*alice, "carol"), kept_notice("carol"));
    QCOMPARE(ask(*alice, "nobody1"), QString("用户 nobody1 不存在，消息未发送"));
    QCOMPARE(ask(*m0, "nobody2"), QString("用户 nobody2 不存在，消息未发送"));
    QCOMPARE(ask(*m0, "m9"), kept_notice("m9"));
    // The prefix's four are spent, by two accounts together.
    QCOMPARE(ask(*alice, "nobody3"), refused);
    QCOMPARE(ask(*m0, "m8"), refused);
    // Names just answered about stay free: a friend gets many lines.
    QCOMPARE(ask(*alice, "carol"), kept_notice("carol"));
    QCOMPARE(ask(*alice, "CAROL"), kept_notice("CAROL"));
    // Users online are no secret: always answered.
    auto bob = log_in("bob", in_prefix(101));
    QVERIFY(bob);
    alice->send(chat("/msg bob hello"));
    QVERIFY(bob->wait_for("private", "hello"));
    QCOMPARE(ask(*bob, "nobody4"), QString("用户 nobody4 不存在，消息未发送"));
}

void TestSharedLimits::private_bytes_a_day_data() {
    QTest::addColumn<bool>("online"); // the recipient
    QTest::newRow("to a user online") << true;
    QTest::newRow("kept for one away") << false;
}

// Private lines are stored for days: one user's bytes of them a day are bounded, online
// recipient or not, and what is refused is stored for nobody.
void TestSharedLimits::private_bytes_a_day() {
    QFETCH(bool, online);
    Room::Limits limits;
    limits.private_bytes_per_day = 2500;
    start(limits);
    auto alice = log_in("alice", in_prefix(110));
    QVERIFY(alice);
    std::unique_ptr<ChatPeer> bob;
    if (online) {
        bob = log_in("bob", in_prefix(111));
        QVERIFY(bob);
    }
    const QString text(1000, u'p');
    for (int n = 0; n < 2; ++n) {
        alice->send(chat("/msg bob " + text));
        if (online)
            QVERIFY(bob->wait_for("private", text));
        else
            QCOMPARE(next_answer(*alice), kept_notice("bob"));
    }
    alice->send(chat("/msg bob " + text));
    QCOMPARE(next_answer(*alice), QString("❌ 今天的私聊消息已达上限，消息未发送"));
    // Public lines are bounded by their count, not by this.
    QVERIFY(alice->round_trip("still public"));
    if (!online) {
        bob = log_in("bob", in_prefix(111), true);
        QVERIFY(bob);
        QTRY_COMPARE(contents_of(*bob, "private").size(), 2);
    }
    QTest::qWait(200);
    QCOMPARE(contents_of(*bob, "private").size(), 2);
}

QTEST_GUILESS_MAIN(TestSharedLimits)
#include "tst_shared_limits.moc"
