#include "server/account_store.h"
#include "support/sqlite_file.h"

#include <QTemporaryDir>
#include <QTest>

using namespace nuvra::server;
using nuvra::support::sql_column;

class TestAccountStore : public QObject {
    Q_OBJECT

private slots:
    void one_name_registered_at_once_data();
    void one_name_registered_at_once();
    void damaged_hash_refuses_login();
    void unopenable_file();
    void checks_shared_by_source();
};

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

// Each source has only a few checks waiting; a check cancelled before its answer is never
// answered; the others all are.
void TestAccountStore::checks_shared_by_source() {
    AccountStore store;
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

QTEST_GUILESS_MAIN(TestAccountStore)
#include "tst_account_store.moc"
