#include "server/account_store.h"
#include "server/database.h"
#include "server/offline_box.h"
#include "server/postgres_history_store.h"
#include "server/sqlite_history_store.h"
#include "support/pg_cluster.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>
#include <QSignalSpy>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <limits>
#include <memory>

using namespace nuvra::server;
using nuvra::support::PgCluster;

enum class Backend { Sqlite, Postgresql };
Q_DECLARE_METATYPE(Backend)

namespace {

constexpr qint64 kAll = std::numeric_limits<qint64>::max();
// A store over a stopped database answers within this; it never waits for it.
constexpr qint64 kNoHangMs = 2'000;
// How long a store may take to find the database again once it is back.
constexpr int kReopenMs = 15'000;

const QString kLookalike =
    QStringLiteral("用户名与已注册的用户名太相似（如 I、l、1 或 O、0），请换一个");
const QString kTaken = QStringLiteral("用户名已被注册");
const QString kBadCredentials = QStringLiteral("用户名或密码错误");

// Either history store, with the members that are not part of the face.
struct History {
    std::unique_ptr<SqliteHistoryStore> sqlite;
    std::unique_ptr<PostgresHistoryStore> pg;

    HistoryStore* operator->() const { return store(); }
    HistoryStore* store() const {
        return sqlite ? static_cast<HistoryStore*>(sqlite.get()) : pg.get();
    }
    explicit operator bool() const { return store() != nullptr; }
    int prune_step() { return sqlite ? sqlite->prune_step() : pg->prune_step(); }
    void set_clock(std::function<QDateTime()> clock) {
        if (sqlite)
            sqlite->set_clock(std::move(clock));
        else
            pg->set_clock(std::move(clock));
    }
};

// Ids of the newest lines `user` may see after an id, oldest first.
QList<qint64> visible(History& store, const QString& user, qint64 after = 0, int limit = 1000) {
    const auto lines = store->lines(user, after, kAll, limit);
    if (!lines)
        return {-1};
    QList<qint64> ids;
    for (const StoredLine& l : *lines)
        ids.prepend(l.id);
    return ids;
}

// What an answer is planned with: the ids of sizes(), and whether each size is the line's
// text in UTF-8 as lines() reads it.
QList<qint64> sized(History& store, const QString& user, qint64 after = 0, int limit = 1000) {
    const auto sizes = store->sizes(user, after, kAll, limit);
    const auto lines = store->lines(user, after, kAll, limit);
    if (!sizes || !lines || sizes->size() != lines->size())
        return {-1};
    QList<qint64> ids;
    for (std::size_t i = 0; i < sizes->size(); ++i) {
        const StoredLine& l = (*lines)[i];
        const qint64 bytes =
            l.sender.toUtf8().size() + l.content.toUtf8().size() + l.timestamp.toUtf8().size();
        if ((*sizes)[i].id != l.id || (*sizes)[i].bytes != bytes)
            return {-2};
        ids.prepend(l.id);
    }
    return ids;
}

QStringList contents(const std::optional<std::vector<StoredLine>>& lines) {
    if (!lines)
        return {QStringLiteral("(failed)")};
    QStringList out;
    for (const StoredLine& l : *lines)
        out << l.content;
    return out;
}

// Runs until every line appended so far is committed or lost: the answer.
bool committed(HistoryStore& store) {
    QObject context;
    std::optional<bool> answer;
    store.after_commit(&context, [&](bool ok) { answer = ok; });
    return QTest::qWaitFor([&] { return answer.has_value(); }, 5'000) && *answer;
}

// Stores a public line with the turn, as the room does: `outcome` gets its content, or
// the content and " lost".
bool store_public(HistoryStore& store, const QString& content, QStringList& outcome,
                  QObject* context) {
    return store.store("alice", "", content, "t", true, context,
                       [&outcome, content](const std::optional<StoredLine>& line) {
                           outcome << (line ? content : content + " lost");
                       });
}

// The id a line was announced with: the line itself or its id alone.
qint64 announced_id(const QString& payload) {
    if (payload.startsWith('['))
        return QJsonDocument::fromJson(payload.toUtf8()).array().at(0).toInteger();
    return payload.toLongLong();
}

DatabaseAddress address_of(const QString& url) {
    return std::get<DatabaseAddress>(parse_database_url(url));
}

} // namespace

class TestStoreBackends : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void parse_database_url_data();
    void parse_database_url();

    void registration_data();
    void registration();
    void login_data();
    void login();

    void privacy_data();
    void privacy();
    void ids_rise_in_every_read_data();
    void ids_rise_in_every_read();
    void keeps_the_newest_public_lines_data();
    void keeps_the_newest_public_lines();
    void keeps_private_lines_for_their_days_data();
    void keeps_private_lines_for_their_days();
    void keeps_the_newest_private_lines_data();
    void keeps_the_newest_private_lines();
    void undelivered_taken_once_data();
    void undelivered_taken_once();
    void offline_box_bounds_each_sender_data();
    void offline_box_bounds_each_sender();
    void text_kept_data();
    void text_kept();
    void last_read_only_rises_data();
    void last_read_only_rises();
    void last_read_table_added_to_an_older_store_data();
    void last_read_table_added_to_an_older_store();
    void file_member_kept_data();
    void file_member_kept();
    void after_commit_in_order_data();
    void after_commit_in_order();
    void failed_commit_loses_its_turn_data();
    void failed_commit_loses_its_turn();

    void lookalikes_registered_on_two_nodes_at_once();
    void refused_line_loses_only_its_turn();
    void stuck_node_holds_others_back_briefly();
    void lines_announced_in_id_order();
    void history_through_a_database_restart();
    void accounts_through_a_database_restart();
    void first_logins_after_a_restart_served();
    void nodes_opening_one_new_database_at_once();
    void tables_of_a_newer_version_refused();
    void one_retention_and_one_pruner_for_the_room();
    void kept_line_claimed_once();
    void file_member_announced_and_added_to_an_older_database();

private:
    static void add_backends();
    History history(const Retention& retention = {});
    std::unique_ptr<AccountStore> accounts();
    QString url() const { return _cluster.url(_database); }

    PgCluster _cluster;
    std::optional<QString> _cluster_error;
    int _databases = 0;
    QString _database;
    std::unique_ptr<QTemporaryDir> _dir;
};

void TestStoreBackends::initTestCase() {
    QLoggingCategory::setFilterRules(QStringLiteral("nuvra.server.info=false"));
    _cluster_error = _cluster.start();
    QVERIFY2(!_cluster_error, qPrintable(_cluster_error.value_or(QString())));
    _cluster.export_password();
}

// A fresh file and a fresh database for every test and row.
void TestStoreBackends::init() {
    _dir = std::make_unique<QTemporaryDir>();
    _database = QStringLiteral("t%1").arg(++_databases);
    const auto error = _cluster.create_database(_database);
    QVERIFY2(!error, qPrintable(error.value_or(QString())));
}

void TestStoreBackends::add_backends() {
    QTest::addColumn<Backend>("backend");
}

History TestStoreBackends::history(const Retention& retention) {
    QFETCH(Backend, backend);
    History h;
    std::optional<QString> error;
    if (backend == Backend::Sqlite) {
        h.sqlite = std::make_unique<SqliteHistoryStore>(retention);
        error = h.sqlite->open(_dir->filePath("db.sqlite"));
    } else {
        h.pg = std::make_unique<PostgresHistoryStore>(retention, address_of(url()));
        h.pg->prune_by_hand();
        error = h.pg->open();
    }
    if (error) {
        qWarning() << *error;
        return {};
    }
    return h;
}

std::unique_ptr<AccountStore> TestStoreBackends::accounts() {
    QFETCH(Backend, backend);
    auto store = std::make_unique<AccountStore>(AccountStore::HashCost::minimal(),
                                                AccountStore::Mode::Inline);
    const auto error = backend == Backend::Sqlite ? store->open(_dir->filePath("db.sqlite"))
                                                  : store->open(address_of(url()));
    if (error) {
        qWarning() << *error;
        return nullptr;
    }
    return store;
}

// A row for each backend with the same values: `row` adds the values after the backend.
template <typename Row> void for_each_backend(const char* name, Row row) {
    for (const auto& [tag, backend] :
         {std::pair{"sqlite", Backend::Sqlite}, std::pair{"postgresql", Backend::Postgresql}})
        row(QTest::addRow("%s: %s", tag, name) << backend);
}

void TestStoreBackends::parse_database_url_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("parsed"); // describe(), or the refusal's first words
    // clang-format off
    QTest::newRow("full") << "postgresql://nuvra@db.example:6543/chat"
                          << "postgresql://nuvra@db.example:6543/chat";
    QTest::newRow("short scheme") << "postgres://nuvra@10.0.0.5:5432/chat"
                                  << "postgresql://nuvra@10.0.0.5:5432/chat";
    QTest::newRow("default port") << "postgresql://nuvra@localhost/chat"
                                  << "postgresql://nuvra@localhost:5432/chat";
    QTest::newRow("no user") << "postgresql://localhost:5433/chat"
                             << "postgresql://localhost:5433/chat";
    QTest::newRow("IPv6 host") << "postgresql://nuvra@[::1]:5433/chat"
                               << "postgresql://nuvra@[::1]:5433/chat";
    QTest::newRow("password") << "postgresql://nuvra:secret@localhost/chat"
                              << "the database URL must not hold a password";
    QTest::newRow("empty password") << "postgresql://nuvra:@localhost/chat"
                                    << "postgresql://nuvra@localhost:5432/chat";
    QTest::newRow("query") << "postgresql://nuvra@localhost/chat?sslmode=disable"
                           << "the database URL takes no options";
    QTest::newRow("fragment") << "postgresql://nuvra@localhost/chat#x"
                              << "the database URL takes no options";
    QTest::newRow("no host") << "postgresql:///chat" << "the database URL has no host";
    QTest::newRow("no database") << "postgresql://nuvra@localhost/"
                                 << "the database URL names no database";
    QTest::newRow("no path") << "postgresql://nuvra@localhost"
                             << "the database URL names no database";
    QTest::newRow("nested path") << "postgresql://nuvra@localhost/a/b"
                                 << "the database URL names no database";
    QTest::newRow("port zero") << "postgresql://nuvra@localhost:0/chat"
                               << "the database port must be";
    QTest::newRow("port too big") << "postgresql://nuvra@localhost:65536/chat"
                                  << "expected postgresql://";
    QTest::newRow("port not a number") << "postgresql://nuvra@localhost:x/chat"
                                       << "expected postgresql://";
    QTest::newRow("other scheme") << "mysql://nuvra@localhost/chat" << "expected postgresql://";
    QTest::newRow("a file name") << "chat.sqlite" << "expected postgresql://";
    QTest::newRow("empty") << "" << "expected postgresql://";
    // clang-format on
}

void TestStoreBackends::parse_database_url() {
    QFETCH(QString, url);
    QFETCH(QString, parsed);
    const auto result = nuvra::server::parse_database_url(url);
    if (const auto* address = std::get_if<DatabaseAddress>(&result)) {
        QCOMPARE(address->describe(), parsed);
        QVERIFY(!address->describe().contains("secret"));
    } else {
        const QString why = std::get<QString>(result);
        QVERIFY2(why.startsWith(parsed), qPrintable(why));
        QVERIFY(!why.contains("secret"));
    }
}

// Accounts.

void TestStoreBackends::registration_data() {
    add_backends();
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("answer"); // "ok" or the refusal
    struct Case {
        const char* name;
        QString first, second, answer;
    };
    const Case cases[] = {
        {"other name", "amy", "bob", "ok"},       {"same name", "amy", "amy", kTaken},
        {"other case", "amy", "AMY", kTaken},     {"capital I for l", "alice", "AIice", kLookalike},
        {"zero for O", "bob", "b0b", kLookalike}, {"rn for m", "mary", "rnary", kLookalike},
    };
    for (const Case& c : cases)
        for_each_backend(c.name, [&](QTestData& row) { row << c.first << c.second << c.answer; });
}

void TestStoreBackends::registration() {
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, answer);
    auto store = accounts();
    QVERIFY(store);
    QString got;
    const auto note = [&](const AccountStore::Result& r) { got = r.ok ? "ok" : r.reason; };
    store->create(first, "first-secret", this, note);
    QCOMPARE(got, QString("ok"));
    store->create(second, "second-secret", this, note);
    QCOMPARE(got, answer);
    // The first account keeps its own password whatever happened to the second.
    bool ok = false;
    store->verify(first, "first-secret", this, [&](const AccountStore::Result& r) { ok = r.ok; });
    QVERIFY(ok);
}

void TestStoreBackends::login_data() {
    add_backends();
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("answer");
    struct Case {
        const char* name;
        QString user, password, answer;
    };
    const Case cases[] = {
        {"right", "Amy_7", "secret", "ok"},
        {"wrong password", "Amy_7", "Secret", kBadCredentials},
        {"other case", "amy_7", "secret", kBadCredentials},
        {"unknown", "nobody", "secret", kBadCredentials},
        {"look-alike", "AmyI7", "secret", kBadCredentials},
    };
    for (const Case& c : cases)
        for_each_backend(c.name, [&](QTestData& row) { row << c.user << c.password << c.answer; });
}

// Registered by one store, checked by another opened later on the same database.
void TestStoreBackends::login() {
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(QString, answer);
    {
        auto first = accounts();
        QVERIFY(first);
        bool created = false;
        first->create("Amy_7", "secret", this,
                      [&](const AccountStore::Result& r) { created = r.ok; });
        QVERIFY(created);
    }
    auto store = accounts();
    QVERIFY(store);
    QString got;
    store->verify(name, password, this, [&](const AccountStore::Result& r) {
        got = r.ok ? (r.name == "Amy_7" ? "ok" : "ok as " + r.name) : r.reason;
    });
    QCOMPARE(got, answer);
    QCOMPARE(store->registered_name("AMY_7"), std::optional<QString>("Amy_7"));
    QCOMPARE(store->registered_name("amy_7"), std::optional<QString>("Amy_7"));
    QCOMPARE(store->registered_name("nobody"), std::nullopt);
    QVERIFY(store->stored_hash("Amy_7").value_or(QString()).startsWith("$argon2id$"));
    QCOMPARE(store->stored_hash("amy_7"), std::nullopt);
}

// History.

void TestStoreBackends::privacy_data() {
    add_backends();
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("viewer");
    QTest::addColumn<bool>("seen");
    struct Case {
        const char* name;
        QString sender, to, viewer;
        bool seen;
    };
    const Case cases[] = {
        {"public, anyone", "alice", "", "carol", true},
        {"public, its sender", "alice", "", "alice", true},
        {"private, sender", "alice", "bob", "alice", true},
        {"private, sender in other case", "Alice", "bob", "aLICE", true},
        {"private, recipient", "alice", "bob", "bob", true},
        {"private, recipient in other case", "alice", "bob", "BOB", true},
        {"private, third user", "alice", "bob", "carol", false},
        {"private to oneself", "alice", "alice", "alice", true},
        {"private to oneself, third", "alice", "alice", "bob", false},
        // Only A to Z fold, on both: names of other scripts compare as they are.
        {"private, accented letter in other case", "alice", "émile", "Émile", false},
        {"private, accented recipient", "alice", "émile", "émile", true},
        {"private, a name with a pattern sign", "alice", "bo_", "bob", false},
        {"private, a name with a percent sign", "alice", "b%", "bob", false},
    };
    for (const Case& c : cases)
        for_each_backend(c.name,
                         [&](QTestData& row) { row << c.sender << c.to << c.viewer << c.seen; });
}

void TestStoreBackends::privacy() {
    QFETCH(QString, sender);
    QFETCH(QString, to);
    QFETCH(QString, viewer);
    QFETCH(bool, seen);
    History store = history();
    QVERIFY(store);
    // Among lines of other pairs, so an answer that leaks any of them shows.
    QVERIFY(store->append("dave", "erin", "theirs", "00:00:00", true));
    const auto line = store->append(sender, to, "the line", "00:00:01", true);
    QVERIFY(line);
    QVERIFY(store->append("erin", "dave", "theirs too", "00:00:02", true));
    QCOMPARE(visible(store, viewer), seen ? QList<qint64>{line->id} : QList<qint64>{});
    QCOMPARE(sized(store, viewer), seen ? QList<qint64>{line->id} : QList<qint64>{});
    // Counted once, even when it is the viewer's line twice over.
    QCOMPARE(store->count(viewer, 0, kAll), seen ? 1 : 0);
}

void TestStoreBackends::ids_rise_in_every_read_data() {
    add_backends();
    for_each_backend("", [](QTestData&) {});
}

// Ids rise in storing order, across kinds of line; each read gives them in its order, and
// since() gives every line, private ones too, oldest first.
void TestStoreBackends::ids_rise_in_every_read() {
    History store = history();
    QVERIFY(store);
    QList<qint64> ids;
    QList<qint64> publics;
    for (int i = 0; i < 30; ++i) {
        const bool privy = i % 3 == 2;
        const auto l = privy ? store->append("carol", "dave", QString::number(i), "t", i % 2)
                             : store->append("alice", "", QString::number(i), "t", true);
        QVERIFY(l);
        QVERIFY(ids.isEmpty() || l->id > ids.last());
        ids << l->id;
        if (!privy)
            publics << l->id;
    }
    QCOMPARE(store->last_id(), ids.last());
    QCOMPARE(visible(store, "bob", 0, 5), publics.mid(15));
    QCOMPARE(store->count("bob", 0, publics[15]), 15);
    QCOMPARE(visible(store, "bob", publics[9], 5), publics.mid(15));
    QCOMPARE(store->count("bob", publics[9], publics[15]), 5);
    QCOMPARE(visible(store, "bob", publics.last(), 5), QList<qint64>{});
    QCOMPARE(visible(store, "DAVE"), ids);
    const auto slice = store->lines("bob", 0, publics[4], 3);
    QVERIFY(slice);
    QCOMPARE(contents(slice), (QStringList{"4", "3", "1"}));

    const auto first = store->since(0, 4);
    QCOMPARE(contents(first), (QStringList{"0", "1", "2", "3"}));
    QCOMPARE(first->at(2).to, QString("dave"));
    QCOMPARE(first->at(0).to, QString());
    QCOMPARE(first->at(0).time.timeSpec(), Qt::UTC);
    const auto rest = store->since(first->back().id, 1000);
    QVERIFY(rest);
    QCOMPARE(qsizetype(rest->size()), ids.size() - 4);
    QCOMPARE(rest->front().id, ids[4]);
    QCOMPARE(rest->back().id, ids.last());
    QCOMPARE(store->since(ids.last(), 10)->size(), 0u);
}

void TestStoreBackends::keeps_the_newest_public_lines_data() {
    add_backends();
    for_each_backend("", [](QTestData&) {});
}

void TestStoreBackends::keeps_the_newest_public_lines() {
    const int keep = 250;
    const int batch = PostgresHistoryStore::kPruneBatch;
    static_assert(PostgresHistoryStore::kPruneBatch == SqliteHistoryStore::kPruneBatch);
    History store = history({keep, 30});
    QVERIFY(store);
    qint64 last = 0;
    for (int i = 0; i < 3 * batch; ++i)
        last = store->append("alice", "", "x", "t", true)->id;
    const auto privy = store->append("alice", "bob", "private", "t", true);
    // Each step removes at most one batch; private lines do not count toward the number.
    QCOMPARE(store.prune_step(), batch);
    QCOMPARE(store.prune_step(), 3 * batch - keep - batch);
    QCOMPARE(store.prune_step(), 0);
    const QList<qint64> left = visible(store, "bob");
    QCOMPARE(left.size(), keep + 1);
    QCOMPARE(left.first(), last - keep + 1);
    QCOMPARE(left.last(), privy->id);
    // Counts follow what pruning took, from the oldest kept on and from within.
    QCOMPARE(store->count("bob", 0, kAll), keep + 1);
    QCOMPARE(store->count("bob", left[9], left[keep - 1]), keep - 11);
    QCOMPARE(store->count("carol", left[9], kAll), keep - 10);
    // Ids are not given again once lines are gone.
    const auto next = store->append("alice", "", "y", "t", true);
    QVERIFY(next->id > privy->id);
    QCOMPARE(store->count("carol", 0, kAll), keep + 1);
    QCOMPARE(store->count("carol", 0, next->id), keep);
}

void TestStoreBackends::keeps_private_lines_for_their_days_data() {
    add_backends();
    for_each_backend("", [](QTestData&) {});
}

void TestStoreBackends::keeps_private_lines_for_their_days() {
    History store = history({100, 30});
    QVERIFY(store);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QDateTime clock = now.addDays(-31);
    store.set_clock([&] { return clock; });
    QVERIFY(store->append("alice", "bob", "too old", "t", true));
    QVERIFY(store->append("alice", "", "old but public", "t", true));
    QVERIFY(store->append("alice", "bob", "too old, never read", "t", false));
    clock = now.addDays(-29);
    QVERIFY(store->append("alice", "bob", "young enough", "t", true));
    clock = now;
    QCOMPARE(store.prune_step(), 2);
    const auto lines = store->lines("bob", 0, kAll, 10);
    QCOMPARE(contents(lines), (QStringList{"young enough", "old but public"}));
    QCOMPARE(lines->front().time, now.addDays(-29));
    QCOMPARE(store->take_undelivered("bob", 10)->size(), 0u);
}

void TestStoreBackends::keeps_the_newest_private_lines_data() {
    add_backends();
    for_each_backend("", [](QTestData&) {});
}

// Private lines have a bound of their own, read or not; public lines do not count.
void TestStoreBackends::keeps_the_newest_private_lines() {
    Retention retention{100, 30};
    retention.private_lines = 3;
    History store = history(retention);
    QVERIFY(store);
    for (const QString content : {"p1", "p2", "p3"})
        QVERIFY(store->append("alice", "bob", content, "t", true));
    QVERIFY(store->append("alice", "", "public", "t", true));
    QVERIFY(store->append("carol", "bob", "p4", "t", false));
    QVERIFY(store->append("alice", "carol", "p5", "t", true));
    QCOMPARE(store.prune_step(), 2);
    QCOMPARE(store.prune_step(), 0);
    QCOMPARE(contents(store->lines("bob", 0, kAll, 10)), (QStringList{"p4", "public", "p3"}));
    QCOMPARE(contents(store->lines("carol", 0, kAll, 10)), (QStringList{"p5", "p4", "public"}));
}

void TestStoreBackends::undelivered_taken_once_data() {
    add_backends();
    for_each_backend("", [](QTestData&) {});
}

void TestStoreBackends::undelivered_taken_once() {
    History store = history();
    QVERIFY(store);
    QVERIFY(store->append("alice", "bob", "read", "t", true));
    const auto first = store->append("alice", "bob", "one", "t", false);
    QVERIFY(store->append("alice", "carol", "not bob's", "t", false));
    QVERIFY(store->append("alice", "", "public", "t", false));
    const auto second = store->append("carol", "Bob", "two", "t", false);
    const auto third = store->append("dave", "bob", "three", "t", false);
    // Oldest first, a limited number at a time, and each once.
    const auto taken = store->take_undelivered("BOB", 2);
    QVERIFY(taken);
    QCOMPARE(taken->size(), 2u);
    QCOMPARE(taken->at(0).id, first->id);
    QCOMPARE(taken->at(1).id, second->id);
    QCOMPARE(taken->at(1).sender, QString("carol"));
    const auto rest = store->take_undelivered("bob", 10);
    QCOMPARE(contents(rest), QStringList{"three"});
    QCOMPARE(rest->front().id, third->id);
    QCOMPARE(store->take_undelivered("bob", 10)->size(), 0u);
    QCOMPARE(contents(store->take_undelivered("carol", 10)), QStringList{"not bob's"});
    // Still part of the history of both.
    QCOMPARE(visible(store, "bob").size(), 5);
}

void TestStoreBackends::offline_box_bounds_each_sender_data() {
    add_backends();
    for_each_backend("", [](QTestData&) {});
}

// Lines kept for one user are counted without letter case; a sender past their share
// loses their own oldest, and a full box the oldest of whoever sent the most, so a
// friend's line still finds room and every kept line is one login's worth.
void TestStoreBackends::offline_box_bounds_each_sender() {
    History store = history();
    QVERIFY(store);
    const OfflineBox box{6, 3};
    const auto send = [&](const QString& from, const QString& to, const QString& content) {
        const auto room = box.make_room(*store.store(), from, to);
        if (!room)
            return std::optional<OfflineBox::Outcome>();
        if (!store->append(from, to, content, "t", false))
            return std::optional<OfflineBox::Outcome>();
        return room;
    };
    using O = OfflineBox::Outcome;
    QCOMPARE(send("mallory", "bob", "m1"), O::Room);
    QCOMPARE(send("Mallory", "Bob", "m2"), O::Room);
    QCOMPARE(send("mallory", "bob", "m3"), O::Room);
    QCOMPARE(send("mallory", "bob", "m4"), O::DroppedOwn);
    QCOMPARE(send("trudy", "bob", "t1"), O::Room);
    QCOMPARE(send("trudy", "bob", "t2"), O::Room);
    QCOMPARE(send("trudy", "BOB", "t3"), O::Room);
    // Full at six: the heaviest, on a tie the earliest, loses its oldest.
    QCOMPARE(send("alice", "bob", "friend"), O::DroppedOther);
    const auto kept = store->kept("BOB", "ALICE");
    QVERIFY(kept);
    QCOMPARE(kept->total, 6);
    QCOMPARE(kept->from_sender, 1);
    QCOMPARE(store->kept("carol", "alice")->total, 0);
    QCOMPARE(contents(store->take_undelivered("bob", 1000)),
             (QStringList{"m3", "m4", "t1", "t2", "t3", "friend"}));
    // Delivered lines are no longer in the box.
    QCOMPARE(store->kept("bob", "alice")->total, 0);
}

void TestStoreBackends::text_kept_data() {
    add_backends();
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("postgresql"); // what PostgreSQL gives back, when it differs
    struct Case {
        const char* name;
        QString content, postgresql;
    };
    const QString kNul = QStringLiteral("a") + QChar::Null + QStringLiteral("b");
    const Case cases[] = {
        {"Chinese and emoji", "你好，世界 👋🏽 👨‍👩‍👧", {}},
        {"quotes and backslashes", "it's \\ 'quoted' \"x\" $1 ? :name", {}},
        {"SQL", "'); DROP TABLE history; --", {}},
        {"long", QString(4000, QChar(u'字')), {}},
        {"NUL", kNul, "a\uFFFDb"},
    };
    for (const Case& c : cases)
        for_each_backend(c.name, [&](QTestData& row) { row << c.content << c.postgresql; });
}

// What was said is what is read back, by every read, and what append() gave.
void TestStoreBackends::text_kept() {
    QFETCH(Backend, backend);
    QFETCH(QString, content);
    QFETCH(QString, postgresql);
    const QString expected =
        backend == Backend::Postgresql && !postgresql.isEmpty() ? postgresql : content;
    History store = history();
    QVERIFY(store);
    const auto line = store->append("alice", "", content, content, true);
    QVERIFY(line);
    QCOMPARE(line->content, expected);
    const auto privy = store->append("alice", "bob", content, "t", false);
    QVERIFY(store->append("alice", "", "next", "t", true));
    QVERIFY(committed(*store.store()));
    const auto read = store->since(0, 10);
    QVERIFY(read);
    QCOMPARE(read->size(), 3u);
    QCOMPARE(read->front().content, expected);
    QCOMPARE(read->front().timestamp, expected);
    QCOMPARE(store->lines("bob", 0, kAll, 10)->back().content, expected);
    QCOMPARE(sized(store, "bob"), visible(store, "bob"));
    QCOMPARE(contents(store->take_undelivered("bob", 10)), QStringList{expected});
    QCOMPARE(privy->content, expected);
}

void TestStoreBackends::last_read_only_rises_data() {
    add_backends();
    for_each_backend("", [](QTestData&) {});
}

// None at first; kept per user whatever the case of the name; a lower id leaves it; it
// outlives the store that kept it.
void TestStoreBackends::last_read_only_rises() {
    {
        History store = history();
        QVERIFY(store);
        QVERIFY(store->keeps_last_read());
        QCOMPARE(store->last_read("alice"), std::optional<qint64>(0));
        QVERIFY(store->set_last_read("alice", 7));
        QVERIFY(store->set_last_read("bob", 3));
        QVERIFY(committed(*store.store()));
        QCOMPARE(store->last_read("ALICE"), std::optional<qint64>(7));
        QVERIFY(store->set_last_read("Alice", 5));
        QVERIFY(store->set_last_read("bob", 9));
        QVERIFY(committed(*store.store()));
        QCOMPARE(store->last_read("alice"), std::optional<qint64>(7));
        QCOMPARE(store->last_read("bob"), std::optional<qint64>(9));
        QVERIFY(store->set_last_read("alice", 8));
        QVERIFY(committed(*store.store()));
    }
    History again = history();
    QVERIFY(again);
    QCOMPARE(again->last_read("alice"), std::optional<qint64>(8));
    QCOMPARE(again->last_read("carol"), std::optional<qint64>(0));
}

void TestStoreBackends::last_read_table_added_to_an_older_store_data() {
    add_backends();
    for_each_backend("", [](QTestData&) {});
}

// A store made before last-read lines were kept gets their table when it is opened, and
// keeps its lines.
void TestStoreBackends::last_read_table_added_to_an_older_store() {
    QFETCH(Backend, backend);
    {
        History store = history();
        QVERIFY(store);
        QVERIFY(store->append("alice", "", "before", "t", true));
        QVERIFY(committed(*store.store()));
    }
    {
        QSqlDatabase db;
        if (backend == Backend::Sqlite) {
            db = QSqlDatabase::addDatabase("QSQLITE", "older");
            db.setDatabaseName(_dir->filePath("db.sqlite"));
            QVERIFY(db.open());
        } else {
            db = _cluster.open(_database, "older");
        }
        QSqlQuery q(db);
        QVERIFY(q.exec("DROP TABLE history_read"));
        if (backend == Backend::Postgresql) {
            // The version before the table, and before the later file column.
            QVERIFY(q.exec("ALTER TABLE history DROP COLUMN file"));
            QVERIFY(q.exec("UPDATE nuvra_schema SET version = 4 WHERE component = 'history'"));
            QCOMPARE(q.numRowsAffected(), 1);
        }
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase("older");
    History store = history();
    QVERIFY(store);
    QCOMPARE(contents(store->lines("bob", 0, kAll, 10)), QStringList{"before"});
    QCOMPARE(store->last_read("bob"), std::optional<qint64>(0));
    QVERIFY(store->set_last_read("bob", 1));
    QVERIFY(committed(*store.store()));
    QCOMPARE(store->last_read("bob"), std::optional<qint64>(1));
}

void TestStoreBackends::file_member_kept_data() {
    add_backends();
    for_each_backend("", [](QTestData&) {});
}

// A file's line keeps its member on every read path: an answer, the catch-up of another
// node, a private line handed out later; the other lines have none.
void TestStoreBackends::file_member_kept() {
    History store = history();
    QVERIFY(store);
    const QString member = QStringLiteral(
        R"({"id":"0123456789abcdef0123456789abcdef","name":"图 1.png","size":5,"mime":"image/png"})");
    QVERIFY(store->append("alice", "", "📎 图 1.png (5 B)", "t", true, member));
    QVERIFY(store->append("alice", "", "plain", "t", true));
    QObject context;
    std::optional<StoredLine> stored;
    QVERIFY(store->store(
        "alice", "bob", "📎 x (5 B)", "t", false, &context,
        [&](const std::optional<StoredLine>& line) { stored = line; }, member));
    QVERIFY(committed(*store.store()));
    QTRY_VERIFY(stored);
    QCOMPARE(stored->file, member);
    const auto files = [](const std::optional<std::vector<StoredLine>>& lines) {
        QStringList out;
        for (const StoredLine& l : lines.value_or(std::vector<StoredLine>{}))
            out << l.file;
        return out;
    };
    QCOMPARE(files(store->lines("bob", 0, kAll, 10)), (QStringList{member, "", member}));
    QCOMPARE(files(store->since(0, 10)), (QStringList{member, "", member}));
    const auto later = store->since(0, 10);
    QVERIFY(later && later->size() == 3);
    // Where the other nodes read whether it still waits for its recipient.
    QFETCH(Backend, backend);
    if (backend == Backend::Postgresql)
        QVERIFY(!(*later)[2].delivered);
    QCOMPARE(files(store->take_undelivered("bob", 10)), QStringList{member});
}

// A database from before files: the column is added, older lines read without a member,
// and another node is told a file's line with its member.
void TestStoreBackends::file_member_announced_and_added_to_an_older_database() {
    {
        PostgresHistoryStore store({}, address_of(url()));
        QVERIFY(!store.open());
        QVERIFY(store.append("alice", "", "before", "t", true));
        QVERIFY(committed(store));
    }
    {
        QSqlDatabase db = _cluster.open(_database, "older");
        QSqlQuery q(db);
        QVERIFY(q.exec("ALTER TABLE history DROP COLUMN file"));
        QVERIFY(q.exec("UPDATE nuvra_schema SET version = version - 1"
                       " WHERE component = 'history'"));
        QCOMPARE(q.numRowsAffected(), 1);
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase("older");
    QSqlDatabase listener = _cluster.open(_database, "listener");
    QStringList announced;
    {
        PostgresHistoryStore store({}, address_of(url()));
        QVERIFY(!store.open());
        QVERIFY(listener.driver()->subscribeToNotification(PostgresHistoryStore::kLineChannel));
        connect(listener.driver(), &QSqlDriver::notification, this,
                [&](const QString&, QSqlDriver::NotificationSource, const QVariant& payload) {
                    announced << payload.toString();
                });
        const QString member = QStringLiteral(R"({"id":"ab","name":"a.txt","size":1})");
        QVERIFY(store.append("alice", "", "📎 a.txt (1 B)", "t", true, member));
        QVERIFY(committed(store));
        const auto lines = store.since(0, 10);
        QVERIFY(lines && lines->size() == 2);
        QCOMPARE((*lines)[0].content, QStringLiteral("before"));
        QCOMPARE((*lines)[0].file, QString());
        QCOMPARE((*lines)[1].file, member);
        QTRY_COMPARE(announced.size(), 1);
        const QJsonArray line = QJsonDocument::fromJson(announced[0].toUtf8()).array();
        QCOMPARE(line.size(), 8);
        QCOMPARE(line.at(7).toString(), member);
    }
    listener.close();
    listener = {};
    QSqlDatabase::removeDatabase("listener");
}

void TestStoreBackends::after_commit_in_order_data() {
    add_backends();
    for_each_backend("", [](QTestData&) {});
}

// Every callback once, in call order, after its lines are readable; never one whose
// context is gone.
void TestStoreBackends::after_commit_in_order() {
    History store = history();
    QVERIFY(store);
    QStringList calls;
    QVERIFY(store->append("alice", "", "one", "t", true));
    store->after_commit(this, [&](bool ok) { calls << (ok ? "1" : "1 lost"); });
    auto context = std::make_unique<QObject>();
    bool context_gone = false;
    store->after_commit(context.get(), [&](bool) {
        if (context_gone)
            calls << "after its context";
    });
    QVERIFY(store->append("alice", "bob", "two", "t", true));
    store->after_commit(this, [&](bool ok) {
        calls << (ok ? "2" : "2 lost");
        calls << contents(store->since(0, 10)).join('+');
    });
    context.reset();
    context_gone = true;
    QTRY_COMPARE(calls.size(), 3);
    QCOMPARE(calls, (QStringList{"1", "2", "one+two"}));
    // With nothing waiting, still answered.
    store->after_commit(this, [&](bool ok) { calls << (ok ? "3" : "3 lost"); });
    QTRY_COMPARE(calls.size(), 4);
    QCOMPARE(calls.last(), QString("3"));
    QTest::qWait(50);
    QCOMPARE(calls.size(), 4);
}

void TestStoreBackends::failed_commit_loses_its_turn_data() {
    add_backends();
    for_each_backend("", [](QTestData&) {});
}

// A commit the database refuses: every line of the turn is lost, and said to be; the
// next turn stores again.
void TestStoreBackends::failed_commit_loses_its_turn() {
    QFETCH(Backend, backend);
    if (backend == Backend::Sqlite)
        QSKIP("nothing outside an SQLite connection can make its commit fail");
    History store = history();
    QVERIFY(store);
    {
        // A check the database runs only at commit: it refuses any turn with a "boom".
        QSqlDatabase db = _cluster.open(_database, "refuser");
        QSqlQuery q(db);
        QVERIFY2(q.exec("CREATE FUNCTION refuse_boom() RETURNS trigger LANGUAGE plpgsql AS $$"
                        " BEGIN IF NEW.content = 'boom' THEN RAISE EXCEPTION 'refused';"
                        " END IF; RETURN NULL; END $$"),
                 qPrintable(q.lastError().text()));
        QVERIFY2(q.exec("CREATE CONSTRAINT TRIGGER refuse_boom AFTER INSERT ON history"
                        " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION"
                        " refuse_boom()"),
                 qPrintable(q.lastError().text()));
        db.close();
    }
    QSqlDatabase::removeDatabase("refuser");
    QVERIFY(store->append("alice", "", "before", "t", true));
    QVERIFY(committed(*store.store()));

    QStringList calls;
    QVERIFY(store_public(*store.store(), "fine", calls, this));
    QVERIFY(store_public(*store.store(), "boom", calls, this));
    QTRY_COMPARE(calls.size(), 2);
    QCOMPARE(calls, (QStringList{"fine lost", "boom lost"}));
    QCOMPARE(contents(store->since(0, 10)), QStringList{"before"});

    QVERIFY(store->append("alice", "", "after", "t", true));
    QVERIFY(committed(*store.store()));
    QCOMPARE(contents(store->since(0, 10)), (QStringList{"before", "after"}));
}

// PostgreSQL only.

// Two nodes each check a name and its look-alike before either has stored it (both are
// hashing): one of each pair is let through.
void TestStoreBackends::lookalikes_registered_on_two_nodes_at_once() {
    AccountStore a(AccountStore::HashCost::minimal());
    AccountStore b(AccountStore::HashCost::minimal());
    QVERIFY(!a.open(address_of(url())));
    QVERIFY(!b.open(address_of(url())));
    QStringList answers;
    const auto note = [&](const AccountStore::Result& r) { answers << (r.ok ? "ok" : r.reason); };
    a.create("alice", "secret-a", this, note);
    b.create("AIice", "secret-b", this, note);
    a.create("bob", "secret-c", this, note);
    b.create("BOB", "secret-d", this, note);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 4, 20'000);
    QCOMPARE(answers.count("ok"), 2);
    QCOMPARE(answers.count(kTaken) + answers.count(kLookalike), 2);
    QVERIFY(a.registered_name("alice") || a.registered_name("AIice"));
    QVERIFY(!(b.registered_name("alice") && b.registered_name("AIice")));
}

// A statement the database refuses spoils its turn's transaction, not the connection:
// the turn's lines are said to be lost and the next turn stores again at once.
void TestStoreBackends::refused_line_loses_only_its_turn() {
    PostgresHistoryStore store({}, address_of(url()));
    QVERIFY(!store.open());
    {
        QSqlDatabase db = _cluster.open(_database, "refuser");
        QSqlQuery q(db);
        QVERIFY2(q.exec("CREATE FUNCTION refuse_bad() RETURNS trigger LANGUAGE plpgsql AS $$"
                        " BEGIN IF NEW.content = 'bad' THEN RAISE EXCEPTION 'refused';"
                        " END IF; RETURN NEW; END $$"),
                 qPrintable(q.lastError().text()));
        QVERIFY2(q.exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON history"
                        " FOR EACH ROW EXECUTE FUNCTION refuse_bad()"),
                 qPrintable(q.lastError().text()));
        db.close();
    }
    QSqlDatabase::removeDatabase("refuser");
    QSignalSpy lost(&store.connection(), &PgConnection::lost);
    QStringList calls;
    // The turn's lines go in together at its end: the refusal comes then, for the whole
    // turn, and whoever waits hears it.
    QVERIFY(store_public(store, "fine", calls, this));
    QVERIFY(store_public(store, "bad", calls, this));
    QVERIFY(!committed(store));
    QCOMPARE(calls, (QStringList{"fine lost", "bad lost"}));
    // Stored at once, it is refused at once.
    QVERIFY(!store.append("alice", "", "bad", "t", true));
    QVERIFY(store_public(store, "next", calls, this));
    QVERIFY(committed(store));
    QCOMPARE(calls.last(), QString("next"));
    QCOMPARE(contents(store.since(0, 10)), QStringList{"next"});
    QCOMPARE(lost.size(), 0);
}

// A node whose turn has not ended holds no other node back: its lines take their ids
// only when they go in, in one statement. And a transaction left open on a node's
// connection (a node stopped in the middle of one) is ended by the database within
// PgConnection::kIdleInTransaction, so the others wait no longer than that.
void TestStoreBackends::stuck_node_holds_others_back_briefly() {
    PostgresHistoryStore stuck({}, address_of(url()));
    QVERIFY(!stuck.open());
    PostgresHistoryStore other({}, address_of(url()));
    QVERIFY(!other.open());
    QStringList calls;
    QVERIFY(store_public(stuck, "first", calls, this));
    QElapsedTimer timer;
    timer.start();
    const auto second = other.append("bob", "", "second", "t", true);
    QVERIFY(second);
    QVERIFY2(timer.elapsed() < 500, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(committed(stuck));
    QCOMPARE(contents(other.since(0, 10)), (QStringList{"second", "first"}));

    // The numbering lock taken in a transaction left idle on the store's own connection.
    QSqlDatabase db = stuck.connection().db();
    QVERIFY(db.transaction());
    QSqlQuery take(db);
    QVERIFY2(take.exec("INSERT INTO history (at_ms, sender, content, stamp)"
                       " VALUES (0, 'alice', 'held', 't')"),
             qPrintable(take.lastError().text()));
    timer.restart();
    QVERIFY(other.append("bob", "", "third", "t", true));
    const qint64 waited = timer.elapsed();
    qInfo() << "a line waited" << waited << "ms for a transaction left idle";
    QVERIFY2(waited < PgConnection::kLockTimeout.count(), qPrintable(QString::number(waited)));
    QCOMPARE(contents(other.since(0, 10)), (QStringList{"second", "first", "third"}));
}

// Every committed line is announced once, by its id, in id order, whichever node stored it.
void TestStoreBackends::lines_announced_in_id_order() {
    QSqlDatabase listener = _cluster.open(_database, "listener");
    QList<qint64> announced;
    {
        // The tables exist before anyone listens for what goes into them.
        PostgresHistoryStore first({}, address_of(url()));
        QVERIFY(!first.open());
        PostgresHistoryStore second({}, address_of(url()));
        QVERIFY(!second.open());
        QVERIFY(listener.driver()->subscribeToNotification(PostgresHistoryStore::kLineChannel));
        connect(
            listener.driver(), &QSqlDriver::notification, this,
            [&](const QString& channel, QSqlDriver::NotificationSource, const QVariant& payload) {
                if (channel == PostgresHistoryStore::kLineChannel)
                    announced << announced_id(payload.toString());
            });
        QList<qint64> stored;
        for (int turn = 0; turn < 10; ++turn) {
            PostgresHistoryStore& node = turn % 2 ? second : first;
            for (int i = 0; i < 3; ++i) {
                const auto line = node.append("alice", turn % 3 ? "" : "bob", "x", "t", true);
                QVERIFY(line);
                stored << line->id;
            }
            QVERIFY(committed(node));
        }
        // A turn that is lost is not announced.
        first.connection().db().close();
        QVERIFY(!first.append("alice", "", "lost", "t", true));
        QTRY_COMPARE(announced.size(), stored.size());
        QCOMPARE(announced, stored);
        // Either node reads back what the other stored.
        QCOMPARE(second.since(0, 100)->size(), std::size_t(stored.size()));
        QTest::qWait(200);
        QCOMPARE(announced.size(), stored.size());
    }
    listener.close();
    listener = {};
    QSqlDatabase::removeDatabase("listener");
}

// The database stops under an open store: it answers at once and loses nothing it said
// was committed; once the database is back, so is the store, by itself.
void TestStoreBackends::history_through_a_database_restart() {
    PostgresHistoryStore store({}, address_of(url()));
    QVERIFY(!store.open());
    QList<qint64> kept;
    for (int i = 0; i < 5; ++i)
        kept << store.append("alice", i % 2 ? "bob" : "", QString::number(i), "t", i != 3)->id;
    QVERIFY(committed(store));

    // Stored with its turn, not yet in, when the database goes.
    QStringList in_flight;
    QVERIFY(store_public(store, "in flight", in_flight, this));
    _cluster.stop();
    QTRY_COMPARE(in_flight.size(), 1);
    QCOMPARE(in_flight, QStringList{"in flight lost"});

    QElapsedTimer timer;
    timer.start();
    QVERIFY(!store.append("alice", "", "while down", "t", true));
    QVERIFY(!store.since(0, 10));
    QVERIFY(!store.lines("alice", 0, kAll, 10));
    QVERIFY(!store.count("alice", 0, kAll));
    QVERIFY(!store.take_undelivered("bob", 10));
    QVERIFY(!store.last_id());
    QCOMPARE(store.prune_step(), 0);
    std::optional<bool> while_down;
    store.after_commit(this, [&](bool ok) { while_down = ok; });
    QVERIFY(timer.elapsed() < kNoHangMs);

    QSignalSpy reopened(&store.connection(), &PgConnection::reopened);
    QTest::qWait(600); // a few attempts fail first
    QVERIFY(reopened.isEmpty());
    const auto resumed = _cluster.resume();
    QVERIFY2(!resumed, qPrintable(resumed.value_or(QString())));
    QVERIFY(reopened.wait(kReopenMs));

    const auto all = store.since(0, 100);
    QVERIFY(all);
    QCOMPARE(contents(all), (QStringList{"0", "1", "2", "3", "4"}));
    const auto next = store.append("alice", "", "after", "t", true);
    QVERIFY(next);
    QVERIFY(next->id > kept.last());
    QVERIFY(committed(store));
    QCOMPARE(store.since(kept.last(), 10)->size(), 1u);
    QCOMPARE(contents(store.take_undelivered("bob", 10)), QStringList{"3"});
}

void TestStoreBackends::accounts_through_a_database_restart() {
    AccountStore store(AccountStore::HashCost::minimal(), AccountStore::Mode::Inline);
    QVERIFY(!store.open(address_of(url())));
    QString got;
    const auto note = [&](const AccountStore::Result& r) {
        got = r.ok ? "ok" : r.refusal == AccountStore::Refusal::Fault ? "fault" : r.reason;
    };
    store.create("amy", "secret", this, note);
    QCOMPARE(got, QString("ok"));

    _cluster.stop();
    QElapsedTimer timer;
    timer.start();
    store.verify("amy", "secret", this, note);
    QCOMPARE(got, QString("fault"));
    store.create("bob", "secret", this, note);
    QCOMPARE(got, QString("fault"));
    QCOMPARE(store.registered_name("amy"), std::nullopt);
    QVERIFY(timer.elapsed() < kNoHangMs);

    const auto resumed = _cluster.resume();
    QVERIFY2(!resumed, qPrintable(resumed.value_or(QString())));
    QTRY_VERIFY_WITH_TIMEOUT(store.registered_name("amy").has_value(), kReopenMs);
    store.verify("amy", "secret", this, note);
    QCOMPARE(got, QString("ok"));
    store.create("bob", "secret", this, note);
    QCOMPARE(got, QString("ok"));
}

// The database restarts while the accounts' connection is idle: once another connection
// of the node has found out (the cluster's heartbeat, a line stored), the first request
// is served, not refused as a fault on a connection found dead only then.
void TestStoreBackends::first_logins_after_a_restart_served() {
    AccountStore accounts(AccountStore::HashCost::minimal(), AccountStore::Mode::Inline);
    QVERIFY(!accounts.open(address_of(url())));
    PostgresHistoryStore history({}, address_of(url()));
    QVERIFY(!history.open());
    QString got;
    const auto note = [&](const AccountStore::Result& r) {
        got = r.ok ? "ok" : r.refusal == AccountStore::Refusal::Fault ? "fault" : r.reason;
    };
    accounts.create("amy", "secret", this, note);
    QCOMPARE(got, QString("ok"));

    _cluster.stop();
    const auto resumed = _cluster.resume();
    QVERIFY2(!resumed, qPrintable(resumed.value_or(QString())));
    QSignalSpy reopened(&history.connection(), &PgConnection::reopened);
    // The history's connection is the first to be used, and finds it gone.
    QVERIFY(!history.append("alice", "", "hello", "t", true) || !reopened.isEmpty());
    for (int i = 0; i < 3; ++i) {
        got.clear();
        accounts.verify("amy", "secret", this, note);
        QCOMPARE(got, QString("ok"));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!reopened.isEmpty(), kReopenMs);
    QVERIFY(history.append("alice", "", "again", "t", true));
}

// Nodes started together on a new database: each finds the tables made once, by one of
// them, and works.
void TestStoreBackends::nodes_opening_one_new_database_at_once() {
    const DatabaseAddress address = address_of(url());
    constexpr int kNodes = 4;
    std::optional<QString> errors[kNodes];
    std::vector<std::unique_ptr<QThread>> threads;
    for (int i = 0; i < kNodes; ++i) {
        threads.emplace_back(QThread::create([i, &address, &errors] {
            if (i % 2) {
                AccountStore store(AccountStore::HashCost::minimal(), AccountStore::Mode::Inline);
                errors[i] = store.open(address);
            } else {
                PostgresHistoryStore store({}, address);
                errors[i] = store.open();
                if (!errors[i] && !store.append("alice", "", "hello", "t", true))
                    errors[i] = "cannot store a line";
            }
        }));
    }
    for (auto& t : threads)
        t->start();
    for (auto& t : threads)
        QVERIFY(t->wait(30'000));
    for (int i = 0; i < kNodes; ++i)
        QVERIFY2(!errors[i], qPrintable(QString("node %1: %2").arg(i).arg(*errors[i])));

    QSqlDatabase db = _cluster.open(_database, "look");
    {
        QSqlQuery q(db);
        QVERIFY(q.exec("SELECT component, version FROM nuvra_schema ORDER BY component"));
        QStringList versions;
        while (q.next())
            versions << q.value(0).toString() + "=" + q.value(1).toString();
        QCOMPARE(versions, (QStringList{"accounts=2", "history=6"}));
        QVERIFY(q.exec("SELECT count(*) FROM history"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), kNodes / 2);
    }
    db.close();
    db = {};
    QSqlDatabase::removeDatabase("look");
}

// A node older than the tables leaves them alone and says why it does not start.
void TestStoreBackends::tables_of_a_newer_version_refused() {
    {
        PostgresHistoryStore store({}, address_of(url()));
        QVERIFY(!store.open());
    }
    {
        QSqlDatabase db = _cluster.open(_database, "newer");
        QSqlQuery q(db);
        QVERIFY(q.exec("UPDATE nuvra_schema SET version = 99 WHERE component = 'history'"));
        QCOMPARE(q.numRowsAffected(), 1);
        db.close();
    }
    QSqlDatabase::removeDatabase("newer");
    PostgresHistoryStore store({}, address_of(url()));
    const auto error = store.open();
    QVERIFY(error);
    QVERIFY2(error->contains("version 99"), qPrintable(*error));
    // The accounts are a component of their own, still at a version this node knows.
    AccountStore accounts(AccountStore::HashCost::minimal(), AccountStore::Mode::Inline);
    QVERIFY(!accounts.open(address_of(url())));
}

// The first node sets what the room keeps; a node started with other values keeps the
// room's. Pruning runs off the nodes' event loops, on one node at a time.
void TestStoreBackends::one_retention_and_one_pruner_for_the_room() {
    PostgresHistoryStore first({5, 30}, address_of(url()));
    QVERIFY(!first.open());
    PostgresHistoryStore second({50, 7}, address_of(url()));
    QVERIFY(!second.open());
    QCOMPARE(second.retention().public_lines, 5);
    QCOMPARE(second.retention().private_days, 30);
    for (int i = 0; i < 30; ++i)
        QVERIFY((i % 2 ? first : second).append("alice", "", QString::number(i), "t", true));

    QSqlDatabase db = _cluster.open(_database, "look");
    {
        QSqlQuery q(db);
        const auto count = [&](const QString& sql) {
            return q.exec(sql) && q.next() ? q.value(0).toInt() : -1;
        };
        QTRY_COMPARE_WITH_TIMEOUT(count("SELECT count(*) FROM history"), 5, kReopenMs);
        QCOMPARE(contents(first.since(0, 10)), (QStringList{"25", "26", "27", "28", "29"}));
        // The pruning lock: "nuvrp", as two halves.
        QCOMPARE(count("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted"
                       " AND classid = 110 AND objid = 1970696816"),
                 1);
        // What the room keeps is changed in one place, for every node.
        QVERIFY(q.exec("UPDATE history_settings SET public_lines = 2"));
        QTRY_COMPARE_WITH_TIMEOUT(count("SELECT count(*) FROM history"), 2, kReopenMs);
    }
    db.close();
    db = {};
    QSqlDatabase::removeDatabase("look");
}

// A private line kept for a user on another node is taken as delivered by one node only,
// and then not handed out again at a login.
void TestStoreBackends::kept_line_claimed_once() {
    PostgresHistoryStore first({}, address_of(url()));
    QVERIFY(!first.open());
    PostgresHistoryStore second({}, address_of(url()));
    QVERIFY(!second.open());
    const auto line = first.append("alice", "bob", "for bob", "t", false);
    QVERIFY(line);
    QVERIFY(!line->delivered);
    QCOMPARE(first.is_delivered(line->id), std::optional<bool>(false));
    QCOMPARE(second.since(0, 10)->front().delivered, false);
    QCOMPARE(second.claim(line->id), std::optional<bool>(true));
    QCOMPARE(first.claim(line->id), std::optional<bool>(false));
    QCOMPARE(first.is_delivered(line->id), std::optional<bool>(true));
    QVERIFY(first.take_undelivered("bob", 10)->empty());
}

QTEST_GUILESS_MAIN(TestStoreBackends)
#include "tst_store_backends.moc"
