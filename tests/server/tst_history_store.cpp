#include "server/sqlite_history_store.h"

#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace nuvra::server;

namespace {

constexpr qint64 kAll = std::numeric_limits<qint64>::max();

// Ids of the newest lines `user` may see after an id, oldest first.
QList<qint64> visible(SqliteHistoryStore& store, const QString& user, qint64 after = 0,
                      int limit = 1000) {
    const auto lines = store.lines(user, after, kAll, limit);
    if (!lines)
        return {-1};
    QList<qint64> ids;
    for (const StoredLine& l : *lines)
        ids.prepend(l.id);
    return ids;
}

} // namespace

class TestHistoryStore : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void privacy_data();
    void privacy();
    void newest_and_left_out();
    void keeps_the_newest_public_lines();
    void keeps_private_lines_for_their_days();
    void ids_never_reused_across_restarts();
    void undelivered_taken_once();
    void a_turn_commits_once();
    void since_reads_every_line_in_order();

private:
    std::unique_ptr<SqliteHistoryStore> open(const Retention& retention = {});

    std::unique_ptr<QTemporaryDir> _dir;
};

void TestHistoryStore::initTestCase() {
    QLoggingCategory::setFilterRules(QStringLiteral("nuvra.server.info=false"));
}

void TestHistoryStore::init() {
    _dir = std::make_unique<QTemporaryDir>();
}

std::unique_ptr<SqliteHistoryStore> TestHistoryStore::open(const Retention& retention) {
    auto store = std::make_unique<SqliteHistoryStore>(retention);
    const auto error = store->open(_dir->filePath("db.sqlite"));
    if (error)
        qWarning() << *error;
    return error ? nullptr : std::move(store);
}

// One line of each kind: who may see it. Names match whatever their letter case.
void TestHistoryStore::privacy_data() {
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("viewer");
    QTest::addColumn<bool>("seen");
    QTest::newRow("public, anyone") << "alice"
                                    << ""
                                    << "carol" << true;
    QTest::newRow("public, its sender") << "alice"
                                        << ""
                                        << "alice" << true;
    QTest::newRow("private, sender") << "alice"
                                     << "bob"
                                     << "alice" << true;
    QTest::newRow("private, recipient") << "alice"
                                        << "bob"
                                        << "bob" << true;
    QTest::newRow("private, recipient in other case") << "alice"
                                                      << "bob"
                                                      << "BOB" << true;
    QTest::newRow("private, third user") << "alice"
                                         << "bob"
                                         << "carol" << false;
    QTest::newRow("private to oneself") << "alice"
                                        << "alice"
                                        << "alice" << true;
    QTest::newRow("private to oneself, third") << "alice"
                                               << "alice"
                                               << "bob" << false;
}

void TestHistoryStore::privacy() {
    QFETCH(QString, sender);
    QFETCH(QString, to);
    QFETCH(QString, viewer);
    QFETCH(bool, seen);
    auto store = open();
    QVERIFY(store);
    // Among lines of other pairs, so an answer that leaks any of them shows.
    QVERIFY(store->append("dave", "erin", "theirs", "00:00:00", true));
    const auto line = store->append(sender, to, "the line", "00:00:01", true);
    QVERIFY(line);
    QVERIFY(store->append("erin", "dave", "theirs too", "00:00:02", true));
    QCOMPARE(visible(*store, viewer), seen ? QList<qint64>{line->id} : QList<qint64>{});
    // Counted once, even when it is the viewer's line twice over.
    QCOMPARE(store->count(viewer, 0, kAll), seen ? 1 : 0);
}

void TestHistoryStore::newest_and_left_out() {
    auto store = open();
    QVERIFY(store);
    QList<qint64> publics;
    for (int i = 0; i < 30; ++i) {
        const auto l = i % 3 == 2 ? store->append("carol", "dave", "x", "t", true)
                                  : store->append("alice", "", QString::number(i), "t", true);
        QVERIFY(l);
        if (i % 3 != 2)
            publics << l->id;
    }
    // The newest after nothing, or after an id; and how many older ones there are.
    QCOMPARE(visible(*store, "bob", 0, 5), publics.mid(15));
    QCOMPARE(store->count("bob", 0, publics[15]), 15);
    QCOMPARE(visible(*store, "bob", publics[9], 5), publics.mid(15));
    QCOMPARE(store->count("bob", publics[9], publics[15]), 5);
    QCOMPARE(visible(*store, "bob", publics[16], 5), publics.mid(17));
    QCOMPARE(visible(*store, "bob", publics.last(), 5), QList<qint64>{});
    // Below an id: where the next slice of an answer goes on.
    const auto slice = store->lines("bob", 0, publics[4], 3);
    QVERIFY(slice);
    QCOMPARE(slice->size(), 3u);
    QCOMPARE(slice->front().id, publics[3]);
    QCOMPARE(slice->back().content, "1");
    QCOMPARE(store->last_id(), publics.last() + 1);
}

void TestHistoryStore::keeps_the_newest_public_lines() {
    const int keep = 250;
    auto store = open({keep, 30});
    QVERIFY(store);
    qint64 last = 0;
    for (int i = 0; i < 3 * SqliteHistoryStore::kPruneBatch; ++i)
        last = store->append("alice", "", "x", "t", true)->id;
    const auto privy = store->append("alice", "bob", "private", "t", true);
    // Each step removes at most one batch; private lines do not count toward the number.
    QCOMPARE(store->prune_step(), SqliteHistoryStore::kPruneBatch);
    QCOMPARE(store->prune_step(),
             3 * SqliteHistoryStore::kPruneBatch - keep - SqliteHistoryStore::kPruneBatch);
    QCOMPARE(store->prune_step(), 0);
    const QList<qint64> left = visible(*store, "bob");
    QCOMPARE(left.size(), keep + 1);
    QCOMPARE(left.first(), last - keep + 1);
    QCOMPARE(left.last(), privy->id);
}

void TestHistoryStore::keeps_private_lines_for_their_days() {
    auto store = open({100, 30});
    QVERIFY(store);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QDateTime clock = now.addDays(-31);
    store->set_clock([&] { return clock; });
    QVERIFY(store->append("alice", "bob", "too old", "t", true));
    QVERIFY(store->append("alice", "", "old but public", "t", true));
    QVERIFY(store->append("alice", "bob", "too old, never read", "t", false));
    clock = now.addDays(-29);
    const auto young = store->append("alice", "bob", "young enough", "t", true);
    clock = now;
    QCOMPARE(store->prune_step(), 2);
    const auto lines = store->lines("bob", 0, kAll, 10);
    QVERIFY(lines);
    QStringList contents;
    for (const StoredLine& l : *lines)
        contents << l.content;
    QCOMPARE(contents, (QStringList{"young enough", "old but public"}));
    QCOMPARE(lines->front().time, now.addDays(-29));
}

// Ids only grow, for the life of the file: not reused after the newest is gone, nor after
// reopening it.
void TestHistoryStore::ids_never_reused_across_restarts() {
    qint64 last = 0;
    {
        auto store = open({1, 30});
        QVERIFY(store);
        for (int i = 0; i < 3; ++i)
            last = store->append("alice", "", "x", "t", true)->id;
        QVERIFY(store->append("alice", "bob", "p", "t", true));
        ++last;
    }
    auto store = open({1, 30});
    QVERIFY(store);
    // What the file holds is counted as it was, not from this run's lines alone.
    QCOMPARE(store->count("carol", 0, kAll), 3);
    QCOMPARE(store->count("bob", 1, kAll), 3);
    const auto next = store->append("alice", "", "y", "t", true);
    QVERIFY(next);
    QVERIFY(next->id > last);
    QCOMPARE(store->count("carol", 0, kAll), 4);
    const auto lines = store->lines("alice", next->id - 1, next->id + 1, 1);
    QCOMPARE(lines->front().content, "y");
    QCOMPARE(lines->front().time.timeSpec(), Qt::UTC);
}

void TestHistoryStore::undelivered_taken_once() {
    auto store = open();
    QVERIFY(store);
    QVERIFY(store->append("alice", "bob", "read", "t", true));
    const auto first = store->append("alice", "bob", "one", "t", false);
    QVERIFY(store->append("alice", "carol", "not bob's", "t", false));
    const auto second = store->append("carol", "Bob", "two", "t", false);
    const auto taken = store->take_undelivered("BOB", 10);
    QVERIFY(taken);
    QCOMPARE(taken->size(), 2u);
    QCOMPARE(taken->at(0).id, first->id);
    QCOMPARE(taken->at(1).id, second->id);
    QCOMPARE(store->take_undelivered("bob", 10)->size(), 0u);
    QCOMPARE(store->take_undelivered("carol", 10)->size(), 1u);
    // Still part of the history of both.
    QCOMPARE(visible(*store, "bob").size(), 3);
}

// Lines stored in one turn are committed together once control is back in the event loop,
// and only then is anyone told they are stored: a line delivered is a line kept.
void TestHistoryStore::a_turn_commits_once() {
    auto store = open();
    QVERIFY(store);
    const QString reader = QStringLiteral("tst-history-reader");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), reader);
        db.setDatabaseName(_dir->filePath("db.sqlite"));
        QVERIFY(db.open());
    }
    auto committed_rows = [&] {
        QSqlQuery q(QSqlDatabase::database(reader));
        return q.exec(QStringLiteral("SELECT COUNT(*) FROM history")) && q.next()
                   ? q.value(0).toInt()
                   : -1;
    };
    QStringList told;
    QObject alive;
    auto gone = std::make_unique<QObject>();
    for (int i = 0; i < 3; ++i)
        QVERIFY(store->append("alice", "", QString::number(i), "t", true));
    store->after_commit(&alive, [&](bool ok) { told << QStringLiteral("first %1").arg(ok); });
    store->after_commit(gone.get(), [&](bool) { told << QStringLiteral("gone"); });
    QVERIFY(store->append("alice", "bob", "p", "t", true));
    store->after_commit(&alive, [&](bool ok) { told << QStringLiteral("second %1").arg(ok); });
    gone.reset();
    // Nothing is told, or visible to another connection, before the turn ends; the store's
    // own reads see the open transaction.
    QVERIFY(told.isEmpty());
    QCOMPARE(committed_rows(), 0);
    QCOMPARE(visible(*store, "alice").size(), 4);
    QTRY_COMPARE(told, (QStringList{"first 1", "second 1"}));
    QCOMPARE(committed_rows(), 4);
    // With nothing pending, the answer comes at once.
    store->after_commit(&alive, [&](bool ok) { told << QStringLiteral("idle %1").arg(ok); });
    QCOMPARE(told.last(), "idle 1");
    QSqlDatabase::removeDatabase(reader);
}

// What a node reads back after an id: every line, public or private, oldest first.
void TestHistoryStore::since_reads_every_line_in_order() {
    auto store = open();
    QVERIFY(store);
    const qint64 a = store->append("alice", "", "one", "t", true)->id;
    const qint64 b = store->append("bob", "carol", "two", "t", false)->id;
    const qint64 c = store->append("carol", "", "three", "t", true)->id;
    const auto all = store->since(0, 10);
    QVERIFY(all);
    QCOMPARE(all->size(), 3u);
    QCOMPARE((QList<qint64>{all->at(0).id, all->at(1).id, all->at(2).id}),
             (QList<qint64>{a, b, c}));
    QCOMPARE(all->at(1).to, "carol");
    const auto later = store->since(a, 1);
    QCOMPARE(later->size(), 1u);
    QCOMPARE(later->front().id, b);
    QCOMPARE(store->since(c, 10)->size(), 0u);
}

QTEST_GUILESS_MAIN(TestHistoryStore)
#include "tst_history_store.moc"
