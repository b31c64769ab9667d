#include "account_store.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

using namespace nuvra::server;

class TestAccountStore : public QObject {
    Q_OBJECT

private slots:
    void one_name_registered_at_once_data();
    void one_name_registered_at_once();
    void damaged_hash_refuses_login();
    void unopenable_file();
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
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "damage");
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec("UPDATE accounts SET password_hash = '$argon2id$v=19$garbage'"));
    }
    QSqlDatabase::removeDatabase("damage");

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

QTEST_GUILESS_MAIN(TestAccountStore)
#include "tst_account_store.moc"
