#include "server/account_store.h"
#include "server/sqlite_history_store.h"
#include "support/sqlite_file.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <thread>

using namespace nuvra::server;
using nuvra::support::sql_column;

class TestAccountStore : public QObject {
    Q_OBJECT

private slots:
    void one_name_registered_at_once_data();
    void one_name_registered_at_once();
    void damaged_hash_refuses_login();
    void unopenable_file();
    void files_are_private();
    void checks_shared_by_source();
    void longest_waiting_source_goes_first_data();
    void longest_waiting_source_goes_first();
    void pool_is_sized_from_the_machine();
    void full_queue_makes_room_for_a_newcomer();
    void lookalike_names_data();
    void lookalike_names();
    void lookalikes_of_names_from_an_older_file();
    void skeletons_of_an_older_rule_are_made_again();
    void unknown_name_costs_a_check();
    void wait_past_the_limit_is_busy();
};

namespace {
const QString kLookalike =
    QStringLiteral("用户名与已注册的用户名太相似（如 I、l、1 或 O、0），请换一个");
} // namespace

void TestAccountStore::one_name_registered_at_once_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::newRow("same") << "amy"
                          << "amy";
    QTest::newRow("other-case") << "amy"
                                << "AMY";
}

void TestAccountStore::one_name_registered_at_once() {
    QFETCH(QString, first);
    QFETCH(QString, second);
    // Both pass the early "taken?" check before either hash is done; the insert decides.
    AccountStore store(AccountStore::HashCost::minimal());
    QVERIFY(!store.open(":memory:"));
    QStringList results;
    QString winner;
    auto note = [&](const QString& name) {
        return [&, name](const AccountStore::Result& r) {
            results << (r.ok ? "ok" : r.reason);
            if (r.ok)
                winner = name;
        };
    };
    store.create(first, "pw-" + first, this, note(first));
    store.create(second, "pw-" + second, this, note(second));
    QTRY_COMPARE(results.size(), 2);
    QCOMPARE(results, (QStringList{"ok", "用户名已被注册"}));

    // Whichever finished first owns the name, with its own password.
    bool ok = false;
    store.verify(winner, "pw-" + winner, this, [&](const AccountStore::Result& r) { ok = r.ok; });
    QTRY_VERIFY(ok);
}

void TestAccountStore::damaged_hash_refuses_login() {
    QTemporaryDir dir;
    const QString path = dir.filePath("a.sqlite");
    AccountStore store(AccountStore::HashCost::minimal(), AccountStore::Mode::Inline);
    QVERIFY(!store.open(path));
    bool created = false;
    store.create("amy", "secret", this, [&](const AccountStore::Result& r) { created = r.ok; });
    QVERIFY(created);
    QVERIFY(sql_column(path, "UPDATE accounts SET password_hash = '$argon2id$v=19$garbage'"));

    QString reason;
    store.verify("amy", "secret", this,
                 [&](const AccountStore::Result& r) { reason = r.ok ? "accepted" : r.reason; });
    QCOMPARE(reason, QString("用户名或密码错误"));
}

void TestAccountStore::unopenable_file() {
    AccountStore store;
    const auto error = store.open("/nonexistent-folder/accounts.sqlite");
    QVERIFY(error);
    QVERIFY(!error->isEmpty());
}

// The file holds password hashes and private lines: it, its write-ahead log and its shared
// memory are the server's user's alone, even under a umask that takes nothing away.
void TestAccountStore::files_are_private() {
    struct Umask {
        mode_t old = ::umask(0);
        ~Umask() { ::umask(old); }
    } permissive;
    QTemporaryDir dir;
    const QString path = dir.filePath("server.sqlite");
    AccountStore accounts(AccountStore::HashCost::minimal(), AccountStore::Mode::Inline);
    QVERIFY(!accounts.open(path));
    bool created = false;
    accounts.create("amy", "secret", this, [&](const AccountStore::Result& r) { created = r.ok; });
    QVERIFY(created);
    SqliteHistoryStore history(Retention{});
    QVERIFY(!history.open(path));
    QVERIFY(history.append("amy", QString(), "hello", "12:00:00", true));

    for (const QString& name : {path, path + "-wal", path + "-shm"}) {
        struct stat info {};
        QVERIFY2(::stat(QFile::encodeName(name).constData(), &info) == 0, qPrintable(name));
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
    }
    // A file already there keeps the mode its owner gave it.
    const QString shared = dir.filePath("shared.sqlite");
    QFile existing(shared);
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.close();
    QVERIFY(existing.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    AccountStore other;
    QVERIFY(!other.open(shared));
    QCOMPARE(existing.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::ReadGroup);
}

// Each source has only a few checks waiting; a check cancelled before its answer is never
// answered; the others all are.
void TestAccountStore::checks_shared_by_source() {
    AccountStore store(AccountStore::HashCost::interactive(), AccountStore::Mode::Background,
                       AccountStore::Pool{2, 128});
    QVERIFY(!store.open(":memory:"));
    bool created = false;
    store.create("amy", "amy-secret", this, [&](const AccountStore::Result& r) { created = r.ok; });
    QTRY_VERIFY_WITH_TIMEOUT(created, 20000);

    QStringList answers;
    const auto note = [&](const QString& tag) {
        return [&answers, tag](const AccountStore::Result& r) {
            answers << tag + (r.ok                                       ? "=ok"
                              : r.refusal == AccountStore::Refusal::Busy ? "=busy"
                                                                         : "=no");
        };
    };
    const int burst = 10;
    for (int i = 0; i < burst; ++i)
        store.verify("amy", "wrong", this, note("a"), "10.0.0.2");
    // Two threads may have taken two, two more wait, the rest are refused at once.
    const qsizetype busy = answers.count("a=busy");
    QVERIFY2(busy >= burst - 2 - AccountStore::kMaxWaitingPerSource, qPrintable(answers.join(' ')));
    QVERIFY(store.waiting() <= AccountStore::kMaxWaitingPerSource);

    // Another source is not refused, and a cancelled check is never answered.
    const AccountStore::Ticket gone =
        store.verify("amy", "amy-secret", this, note("gone"), "10.0.0.3");
    store.verify("amy", "amy-secret", this, note("b"), "10.0.0.4");
    QVERIFY(gone != 0);
    store.cancel(gone);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), burst + 1, 30000);
    QTest::qWait(500);
    QCOMPARE(answers.size(), burst + 1);
    QVERIFY(answers.contains("b=ok"));
    QVERIFY(!answers.join(' ').contains("gone"));
    QCOMPARE(store.waiting(), 0);
}

void TestAccountStore::longest_waiting_source_goes_first_data() {
    QTest::addColumn<QStringList>("crowd"); // sources keeping the one thread busy
    QTest::addColumn<QString>("newcomer");
    QStringList v4, v6;
    for (int i = 0; i < 60; ++i) {
        v4 << QStringLiteral("10.0.%1.0/24").arg(i);
        // Each a /64 of its own, all in one /48.
        v6 << QStringLiteral("2001:db8:1:%1::/64").arg(i, 0, 16);
    }
    QTest::newRow("prefixes") << (v4 + v4) << "10.9.0.0/24";
    QTest::newRow("one-48") << v6 << "2001:db8:2::/64";
    QTest::newRow("v4-beside-one-48") << v6 << "10.9.0.0/24";
}

// However many sources keep the pool busy, a source that has not had a check lately is
// served next: it waits about one hash time, not a turn of every other source. A crowd of
// /64s of one /48 counts as one source.
void TestAccountStore::longest_waiting_source_goes_first() {
    QFETCH(QStringList, crowd);
    QFETCH(QString, newcomer);
    AccountStore store(AccountStore::HashCost::minimal(), AccountStore::Mode::Background,
                       AccountStore::Pool{1, 1000});
    QVERIFY(!store.open(":memory:"));
    QStringList answered;
    // Every source of the crowd has had a check, as a busy one has.
    for (const QString& source : crowd)
        store.verify(
            "amy", "wrong", this,
            [&answered](const AccountStore::Result&) { answered << QString(); }, source);
    QTRY_COMPARE_WITH_TIMEOUT(answered.size(), crowd.size(), 30000);
    answered.clear();
    for (const QString& source : crowd)
        store.verify(
            "amy", "wrong", this,
            [&answered, source](const AccountStore::Result&) { answered << source; }, source);
    store.verify(
        "amy", "wrong", this,
        [&answered](const AccountStore::Result&) { answered << QStringLiteral("new"); }, newcomer);
    // Checks only start on the thread from here on, so the newcomer had at most this many
    // ahead of it when it came, and the one running then.
    const qsizetype started = crowd.size() + 1 - store.waiting();
    QTRY_COMPARE_WITH_TIMEOUT(answered.size(), crowd.size() + 1, 30000);
    QVERIFY2(answered.indexOf("new") <= started + 1,
             qPrintable(QStringLiteral("%1 of %2, %3 started")
                            .arg(answered.indexOf("new"))
                            .arg(answered.size())
                            .arg(started)));
}

// With the queue full, a source that has not had a check lately is not refused: the request
// that would be served last is, in its place.
void TestAccountStore::full_queue_makes_room_for_a_newcomer() {
    AccountStore store(AccountStore::HashCost::interactive(), AccountStore::Mode::Background,
                       AccountStore::Pool{1, 3});
    QVERIFY(!store.open(":memory:"));
    QStringList answers;
    const auto note = [&answers](const QString& tag) {
        return [&answers, tag](const AccountStore::Result& r) {
            answers << tag + (r.refusal == AccountStore::Refusal::Busy ? "=busy" : "=checked");
        };
    };
    for (const QString source : {"10.0.1.0/24", "10.0.2.0/24"})
        store.verify("amy", "wrong", this, note("warm"), source);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 20000);
    answers.clear();
    for (const QString source : {"10.0.1.0/24", "10.0.1.0/24", "10.0.2.0/24", "10.0.2.0/24"})
        store.verify("amy", "wrong", this, note("crowd"), source);
    store.verify("amy", "wrong", this, note("new"), "10.0.3.0/24");
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 5, 30000);
    QVERIFY2(answers.contains("new=checked"), qPrintable(answers.join(' ')));
    QVERIFY2(answers.contains("crowd=busy"), qPrintable(answers.join(' ')));
}

void TestAccountStore::pool_is_sized_from_the_machine() {
    const AccountStore::Pool pool =
        AccountStore::Pool::for_machine(AccountStore::HashCost::interactive());
    QVERIFY(pool.threads >= 1);
    QVERIFY(pool.threads <= std::max(1, int(std::thread::hardware_concurrency())));
    QCOMPARE(pool.queue, pool.threads * 64);
}

void TestAccountStore::lookalike_names_data() {
    QTest::addColumn<QString>("existing");
    QTest::addColumn<QString>("wanted");
    QTest::addColumn<QString>("answer"); // "ok" or the refusal
    // clang-format off
    QTest::newRow("capital-I")      << "alice"  << "AIice"  << kLookalike;
    QTest::newRow("one")            << "alice"  << "a1ice"  << kLookalike;
    QTest::newRow("l-for-capital-I")<< "Ian"    << "lan"    << kLookalike;
    QTest::newRow("zero")           << "bob"    << "b0b"    << kLookalike;
    QTest::newRow("capital-O")      << "b0b"    << "BOB"    << kLookalike;
    QTest::newRow("rn")             << "mary"   << "rnary"  << kLookalike;
    QTest::newRow("m-for-rn")       << "burns"  << "bums"   << kLookalike;
    QTest::newRow("vv")             << "will"   << "vvill"  << kLookalike;
    QTest::newRow("several")        << "lola_01" << "IoIa_Ol" << kLookalike;
    QTest::newRow("cl-for-d")       << "dave"   << "clave"  << kLookalike;
    QTest::newRow("d-for-cl")       << "clave"  << "dave"   << kLookalike;
    QTest::newRow("cI-for-d")       << "dave"   << "cIave"  << kLookalike;
    QTest::newRow("C1-for-d")       << "Ada"    << "AC1a"   << kLookalike;
    QTest::newRow("1-for-i")        << "alice"  << "al1ce"  << kLookalike;
    QTest::newRow("digits-for-letters") << "leet_stat" << "l33t_5t4t" << kLookalike;
    QTest::newRow("1-for-i-and-l")  << "lily"   << "1i1y"   << kLookalike;
    QTest::newRow("same-but-case")  << "alice"  << "ALICE"  << "用户名已被注册";
    QTest::newRow("i-is-not-l")     << "alice"  << "aiice"  << "ok";
    QTest::newRow("r-n-apart")      << "mary"   << "r_nary" << "ok";
    QTest::newRow("c-l-apart")      << "dave"   << "c_lave" << "ok";
    QTest::newRow("digit-to-spare") << "bob"    << "bob7"   << "ok";
    QTest::newRow("single-v")       << "will"   << "vill"   << "ok";
    QTest::newRow("longer")         << "bob"    << "bobo"   << "ok";
    // clang-format on
}

// A name that reads like one already registered is refused, with a text that says so.
void TestAccountStore::lookalike_names() {
    QFETCH(QString, existing);
    QFETCH(QString, wanted);
    QFETCH(QString, answer);
    AccountStore store(AccountStore::HashCost::minimal(), AccountStore::Mode::Inline);
    QVERIFY(!store.open(":memory:"));
    QString got;
    const auto note = [&](const AccountStore::Result& r) { got = r.ok ? "ok" : r.reason; };
    store.create(existing, "pw-1", this, note);
    QCOMPARE(got, QStringLiteral("ok"));
    store.create(wanted, "pw-2", this, note);
    QCOMPARE(got, answer);
}

// A file written before names had skeletons gets them when opened, so its names are
// guarded like new ones, and its accounts still log in.
void TestAccountStore::lookalikes_of_names_from_an_older_file() {
    QTemporaryDir dir;
    const QString path = dir.filePath("old.sqlite");
    QString hash;
    {
        AccountStore store(AccountStore::HashCost::minimal(), AccountStore::Mode::Inline);
        QVERIFY(!store.open(":memory:"));
        store.create("alice", "pw-alice", this, [](const AccountStore::Result&) {});
        hash = *store.stored_hash("alice");
    }
    QVERIFY(sql_column(path, "CREATE TABLE accounts (name TEXT PRIMARY KEY NOT NULL COLLATE "
                             "NOCASE, password_hash TEXT NOT NULL, created_at TEXT NOT NULL)"));
    QVERIFY(sql_column(path, QStringLiteral("INSERT INTO accounts VALUES ('alice', '%1', "
                                            "'2026-01-01T00:00:00Z')")
                                 .arg(hash)));
    AccountStore store(AccountStore::HashCost::minimal(), AccountStore::Mode::Inline);
    QVERIFY(!store.open(path));
    QString got;
    store.create("a1ice", "pw-2", this, [&](const AccountStore::Result& r) { got = r.reason; });
    QCOMPARE(got, kLookalike);
    bool ok = false;
    store.verify("alice", "pw-alice", this, [&](const AccountStore::Result& r) { ok = r.ok; });
    QVERIFY(ok);
    QCOMPARE(sql_column(path, "SELECT skeleton FROM accounts"), QStringList{"alice"});
}

// A file whose skeletons an older rule made ("clave" as itself) gets them made again when
// opened, so that a look-alike the newer rule sees is refused beside an old account too.
void TestAccountStore::skeletons_of_an_older_rule_are_made_again() {
    QTemporaryDir dir;
    const QString path = dir.filePath("old.sqlite");
    {
        AccountStore store(AccountStore::HashCost::minimal(), AccountStore::Mode::Inline);
        QVERIFY(!store.open(path));
        store.create("clave", "pw-clave", this, [](const AccountStore::Result&) {});
    }
    QVERIFY(sql_column(path, "UPDATE accounts SET skeleton = 'clave'"));
    AccountStore store(AccountStore::HashCost::minimal(), AccountStore::Mode::Inline);
    QVERIFY(!store.open(path));
    QCOMPARE(sql_column(path, "SELECT skeleton FROM accounts"), QStringList{"dave"});
    QString got;
    store.create("dave", "pw-dave", this, [&](const AccountStore::Result& r) { got = r.reason; });
    QCOMPARE(got, kLookalike);
}

// A name without an account waits for a hashing thread like one with, so neither its
// answer nor its time tells the two apart.
void TestAccountStore::unknown_name_costs_a_check() {
    AccountStore store(AccountStore::HashCost::minimal());
    QVERIFY(!store.open(":memory:"));
    QStringList answers;
    const auto note = [&](const AccountStore::Result& r) { answers << (r.ok ? "ok" : r.reason); };
    store.create("amy", "pw-amy", this, note);
    QTRY_COMPARE(answers.size(), 1);
    answers.clear();
    QVERIFY(store.verify("amy", "wrong", this, note, "a") != 0);
    QVERIFY(store.verify("nobody", "wrong", this, note, "b") != 0);
    QVERIFY(store.verify("nobody", "pw-amy", this, note, "c") != 0);
    QTRY_COMPARE(answers.size(), 3);
    QCOMPARE(answers, QStringList(3, "用户名或密码错误"));
}

// A check that would wait longer than the peer waits for it is refused at once.
void TestAccountStore::wait_past_the_limit_is_busy() {
    AccountStore store(AccountStore::HashCost::minimal());
    QVERIFY(!store.open(":memory:"));
    QString got;
    const auto note = [&](const AccountStore::Result& r) { got = r.ok ? "ok" : r.reason; };
    store.create("amy", "pw-amy", this, note);
    QTRY_COMPARE(got, QStringLiteral("ok"));
    got.clear();
    store.set_max_login_wait(std::chrono::milliseconds(0));
    QCOMPARE(store.verify("amy", "pw-amy", this, note, "10.0.0.0/24"), AccountStore::Ticket(0));
    QCOMPARE(got, QStringLiteral("服务器忙，请稍后再试"));
    // A local caller is never refused so.
    got.clear();
    store.verify("amy", "pw-amy", this, note);
    QTRY_COMPARE(got, QStringLiteral("ok"));
    store.set_max_login_wait(AccountStore::kMaxLoginWait);
    got.clear();
    store.verify("amy", "pw-amy", this, note, "10.0.0.0/24");
    QTRY_COMPARE(got, QStringLiteral("ok"));
}

QTEST_GUILESS_MAIN(TestAccountStore)
#include "tst_account_store.moc"
