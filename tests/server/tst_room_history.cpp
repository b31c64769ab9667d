#include "connection/stream_decoder.h"
#include "connection/wire.h"
#include "server/account_store.h"
#include "server/room.h"
#include "server/sqlite_history_store.h"
#include "support/manual_clock.h"
#include "support/room_peer.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTest>
#include <memory>

using namespace nuvra::server;
using nuvra::connection::Message;

namespace {

const QString kTooOften = QStringLiteral("历史消息请求过于频繁，请稍后再试");
const QJsonValue kNone(QJsonValue::Undefined); // a member left out

// Every message a peer got, in order, and when among all peers' messages it came.
struct Peer_ : nuvra::support::RoomPeer {
    explicit Peer_(int* clock)
        : clock(clock) {}
    int* clock;
    QList<int> when;

    void received(const QJsonObject&) override { when << (*clock)++; }

    QStringList contents(const QString& type) const {
        QStringList out;
        for (const QJsonObject& m : of(type))
            out << m.value("content").toString();
        return out;
    }
    QStringList history_contents() const {
        QStringList out;
        for (const QJsonObject& m : got) {
            if (m.value("history").toBool())
                out << m.value("content").toString();
        }
        return out;
    }
    bool ended() const { return !of("history_end").isEmpty(); }
};

// A store that cannot store.
struct BrokenStore : HistoryStore {
    std::optional<StoredLine> append(const QString&, const QString&, const QString&, const QString&,
                                     bool, const QString& = QString()) override {
        return std::nullopt;
    }
    void after_commit(QObject*, std::function<void(bool)> then) override { then(false); }
    std::optional<qint64> last_id() override { return std::nullopt; }
    std::optional<std::vector<StoredLine>> lines(const QString&, qint64, qint64, int) override {
        return std::nullopt;
    }
    std::optional<qint64> count(const QString&, qint64, qint64) override { return std::nullopt; }
    std::optional<std::vector<StoredLine>> take_undelivered(const QString&, int) override {
        return std::nullopt;
    }
    std::optional<std::vector<StoredLine>> since(qint64, int) override { return std::nullopt; }
};

// The SQLite store, with its commits held until the test says how they end.
struct HeldStore : HistoryStore {
    SqliteHistoryStore inner{Retention{}};
    std::vector<std::function<void(bool)>> held;

    qint64 first_held = 0; // the first line appended since the commits were held

    std::optional<StoredLine> append(const QString& sender, const QString& to,
                                     const QString& content, const QString& timestamp,
                                     bool delivered, const QString& file = QString()) override {
        auto line = inner.append(sender, to, content, timestamp, delivered, file);
        if (line && first_held == 0)
            first_held = line->id;
        return line;
    }
    void after_commit(QObject*, std::function<void(bool)> then) override {
        held.push_back(std::move(then));
    }
    void end_commits(bool committed) {
        first_held = 0;
        for (auto& then : std::exchange(held, {}))
            then(committed);
    }
    std::optional<qint64> last_committed() override {
        return first_held > 0 ? std::optional<qint64>(first_held - 1) : inner.last_id();
    }
    std::optional<qint64> last_id() override { return inner.last_id(); }
    std::optional<std::vector<StoredLine>> lines(const QString& u, qint64 a, qint64 b,
                                                 int n) override {
        return inner.lines(u, a, b, n);
    }
    std::optional<qint64> count(const QString& u, qint64 a, qint64 b) override {
        return inner.count(u, a, b);
    }
    std::optional<std::vector<StoredLine>> take_undelivered(const QString& u, int n) override {
        return inner.take_undelivered(u, n);
    }
    std::optional<std::vector<StoredLine>> since(qint64 a, int n) override {
        return inner.since(a, n);
    }
};

// The other nodes, as the room sees them: what it was told, and a list the test sets.
struct FakeLink : RoomLink {
    QStringList everyone;
    QStringList elsewhere;
    QStringList events;
    std::vector<StoredLine> lines;

    QStringList users() const override { return everyone; }
    std::optional<QString> online_elsewhere(const QString& name) const override {
        for (const QString& n : elsewhere) {
            if (n.compare(name, Qt::CaseInsensitive) == 0)
                return n;
        }
        return std::nullopt;
    }
    void joined(const QString& name) override {
        events << "joined " + name;
        if (!everyone.contains(name))
            everyone << name;
        elsewhere.removeAll(name);
    }
    void left(const QString& name) override {
        events << "left " + name;
        everyone.removeAll(name);
    }
    void stored(const StoredLine& line) override { lines.push_back(line); }
    std::optional<qint64> delivered() const override { return 0; }
};

QByteArray login(const QString& name) {
    return nuvra::connection::write(
        Message{{"type", "login"}, {"username", name}, {"password", "pw-" + name.toLower()}});
}

QStringList names_in(const QJsonObject& list) {
    QStringList out;
    for (const QJsonValue& v : list.value("users").toArray())
        out << v.toString();
    return out;
}

// Runs until the store's open turn is committed: the answer.
bool committed(HistoryStore& store) {
    QObject context;
    std::optional<bool> answer;
    store.after_commit(&context, [&](bool ok) { answer = ok; });
    return QTest::qWaitFor([&] { return answer.has_value(); }, 5'000) && *answer;
}

QByteArray chat(const QString& content) {
    return nuvra::connection::write(Message{{"type", "message"}, {"content", content}});
}

QByteArray history(const QJsonValue& after, const QJsonValue& limit) {
    Message m{{"type", "history"}};
    if (!after.isUndefined())
        m.append({"after", after});
    if (!limit.isUndefined())
        m.append({"limit", limit});
    return nuvra::connection::write(m);
}

QByteArray read_up_to(qint64 id) {
    return nuvra::connection::write(Message{{"type", "read_up_to"}, {"id", double(id)}});
}

// The contents of the history lines marked unread.
QStringList unread_contents(const Peer_& peer) {
    QStringList out;
    for (const QJsonObject& m : peer.got) {
        if (m.value("history").toBool() && m.value("unread").toBool())
            out << m.value("content").toString();
    }
    return out;
}

QStringList numbers(int first, int last) {
    QStringList out;
    for (int n = first; n <= last; ++n)
        out << QString::number(n);
    return out;
}

} // namespace

class TestRoomHistory : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void lines_carry_id_and_time();
    void answer_holds_what_the_user_may_see();
    void private_line_kept_for_an_offline_user();
    void bad_requests_data();
    void bad_requests();
    void requests_at_most_about_once_a_second();
    void answers_take_turns();
    void a_line_not_stored_is_not_delivered();
    void lines_wait_for_their_commit_data();
    void lines_wait_for_their_commit();
    void answer_ends_at_the_newest_line_delivered();
    void answer_ends_where_the_session_began_live();
    void without_history_nothing_changes();
    void linked_room_follows_its_link();
    void read_up_to_kept_only_rising();
    void login_answer_starts_before_the_unread_data();
    void login_answer_starts_before_the_unread();
    void kept_lines_marked_offline();

private:
    // Alice says lines "1" to "n"; their ids.
    QList<qint64> say_numbers(int n);
    Peer_& join(const QString& name);

    int _clock = 0;
    nuvra::support::ManualClock _time;
    std::unique_ptr<AccountStore> _accounts;
    std::unique_ptr<SqliteHistoryStore> _store;
    std::unique_ptr<Room> _room;
    std::vector<std::unique_ptr<Peer_>> _peers;
    std::map<Peer_*, Room::SessionId> _ids;
};

void TestRoomHistory::initTestCase() {
    QLoggingCategory::setFilterRules(QStringLiteral("nuvra.server.info=false"));
}

void TestRoomHistory::init() {
    _accounts = std::make_unique<AccountStore>(AccountStore::HashCost::minimal(),
                                               AccountStore::Mode::Inline);
    QVERIFY(!_accounts->open(":memory:"));
    for (const QString name : {"alice", "bob", "carol"})
        _accounts->create(name, "pw-" + name, this, [](const AccountStore::Result&) {});
    _store = std::make_unique<SqliteHistoryStore>(Retention{});
    QVERIFY(!_store->open(":memory:"));
    _room = std::make_unique<Room>(*_accounts, Room::Limits{}, _time.clock());
    _room->keep_history(*_store);
}

void TestRoomHistory::cleanup() {
    _room.reset();
    _peers.clear();
    _ids.clear();
    _store.reset();
    _accounts.reset();
}

Peer_& TestRoomHistory::join(const QString& name) {
    _peers.push_back(std::make_unique<Peer_>(&_clock));
    Peer_& p = *_peers.back();
    _ids[&p] = _room->add(p);
    _room->receive(_ids[&p], login(name));
    return p;
}

void TestRoomHistory::lines_carry_id_and_time() {
    Peer_& alice = join("alice");
    Peer_& bob = join("bob");
    const QJsonObject answer = alice.got.first();
    QCOMPARE(answer.value("status").toString(), "success");
    QCOMPARE(answer.value("keeps_history"), QJsonValue(true));
    QCOMPARE(answer.value("max_length"), QJsonValue(4000));

    _room->receive(_ids[&alice], chat("hi") + chat("/msg BOB psst"));
    // Delivered once committed, which may be at the end of the turn.
    QTRY_VERIFY(!alice.of("private").isEmpty());
    const QJsonObject said = bob.of("message").first();
    const QJsonObject private_copy = bob.of("private").first();
    const QJsonObject own_copy = alice.of("private").first();
    static const QRegularExpression iso(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)");
    QVERIFY(iso.match(said.value("time").toString()).hasMatch());
    QVERIFY(said.value("id").toInteger() > 0);
    QVERIFY(!said.contains("to") && !said.contains("history"));
    QCOMPARE(alice.of("message").first(), said);
    // The same line to both ends, addressed to the name as registered.
    QCOMPARE(own_copy, private_copy);
    QCOMPARE(private_copy.value("to").toString(), "bob");
    QVERIFY(private_copy.value("id").toInteger() > said.value("id").toInteger());
    QCOMPARE(private_copy.keys(),
             (QStringList{"content", "id", "sender", "time", "timestamp", "to", "type"}));
}

void TestRoomHistory::answer_holds_what_the_user_may_see() {
    Peer_& alice = join("alice");
    Peer_& bob = join("bob");
    Peer_& carol = join("carol");
    _room->receive(_ids[&alice], chat("one") + chat("/msg bob to bob") + chat("two") +
                                     chat("/msg alice to myself") + chat("three"));
    // An answer holds what was delivered before it was asked for.
    QTRY_COMPARE(carol.contents("message").size(), 3);
    _room->receive(_ids[&carol], history(kNone, kNone));
    _room->receive(_ids[&bob], history(kNone, 3));
    _room->receive(_ids[&alice], history(kNone, 2));
    QTRY_VERIFY(carol.ended() && bob.ended() && alice.ended());
    QCOMPARE(carol.history_contents(), (QStringList{"one", "two", "three"}));
    QCOMPARE(carol.of("history_end").first().value("omitted"), QJsonValue(0));
    QCOMPARE(bob.history_contents(), (QStringList{"to bob", "two", "three"}));
    QCOMPARE(bob.of("history_end").first().value("omitted"), QJsonValue(1));
    QCOMPARE(alice.history_contents(), (QStringList{"to myself", "three"}));
    QCOMPARE(alice.of("history_end").first().value("omitted"), QJsonValue(3));

    // After an id: only what came later.
    const qint64 two = carol.of("message")[1].value("id").toInteger();
    _time.advance(HistoryFeed::kMinInterval);
    carol.got.clear();
    _room->receive(_ids[&carol], history(double(two), kNone));
    QTRY_VERIFY(carol.ended());
    QCOMPARE(carol.history_contents(), QStringList{"three"});
}

void TestRoomHistory::private_line_kept_for_an_offline_user() {
    Peer_& alice = join("alice");
    _room->receive(_ids[&alice], chat("/msg Bob 在吗") + chat("/msg zed 你好"));
    // Her own copy as when he is online, then the notice, under the name as she typed
    // it; a name nobody has is said to be one.
    QTRY_COMPARE(alice.contents("private"), QStringList{"在吗"});
    QCOMPARE(alice.of("private").first().value("to").toString(), "bob");
    QCOMPARE(alice.contents("notification"),
             (QStringList{"Bob 不在线，消息将在其上线后送达", "用户 zed 不存在，消息未发送"}));

    Peer_& carol = join("carol");
    Peer_& bob = join("bob");
    QTRY_COMPARE(bob.history_contents(), QStringList{"在吗"});
    QCOMPARE(bob.of("private").first().value("sender").toString(), "alice");
    QTest::qWait(50);
    QVERIFY(carol.of("private").isEmpty());

    // Delivered once: the next login has nothing kept.
    _room->remove(_ids[&bob]);
    Peer_& again = join("bob");
    QTest::qWait(50);
    QVERIFY(again.of("private").isEmpty());
}

void TestRoomHistory::bad_requests_data() {
    QTest::addColumn<QJsonValue>("after");
    QTest::addColumn<QJsonValue>("limit");
    const QJsonValue none = kNone;
    QTest::newRow("negative id") << QJsonValue(-1) << none;
    QTest::newRow("fractional id") << QJsonValue(1.5) << none;
    QTest::newRow("id as text") << QJsonValue("5") << none;
    QTest::newRow("huge id") << QJsonValue(1e300) << none;
    QTest::newRow("id 2^53") << QJsonValue(9007199254740992.0) << none;
    QTest::newRow("null id") << QJsonValue(QJsonValue::Null) << none;
    QTest::newRow("zero lines") << none << QJsonValue(0);
    QTest::newRow("too many lines") << none << QJsonValue(1001);
    QTest::newRow("negative lines") << none << QJsonValue(-5);
    QTest::newRow("lines as array") << none << QJsonValue(QJsonArray{5});
}

void TestRoomHistory::bad_requests() {
    QFETCH(QJsonValue, after);
    QFETCH(QJsonValue, limit);
    Peer_& alice = join("alice");
    _room->receive(_ids[&alice], chat("hi"));
    QTRY_VERIFY(!alice.of("message").isEmpty());
    alice.got.clear();
    _room->receive(_ids[&alice], history(after, limit));
    QCOMPARE(alice.of("notification").size(), 1);
    QVERIFY(alice.of("notification")
                .first()
                .value("content")
                .toString()
                .startsWith("历史消息请求无效"));
    QTest::qWait(20);
    QVERIFY(!alice.ended());
    QVERIFY(!alice.closed);
    // A refused request does not count against the next.
    _room->receive(_ids[&alice], history(0, 1000));
    QTRY_VERIFY(alice.ended());
    QCOMPARE(alice.history_contents(), QStringList{"hi"});
}

void TestRoomHistory::requests_at_most_about_once_a_second() {
    Peer_& alice = join("alice");
    _room->receive(_ids[&alice], history(kNone, kNone) + history(kNone, kNone));
    QTRY_VERIFY(alice.ended());
    QCOMPARE(alice.contents("notification").last(), kTooOften);
    QCOMPARE(alice.of("history_end").size(), 1);
    _time.advance(HistoryFeed::kMinInterval);
    _room->receive(_ids[&alice], history(kNone, kNone));
    QTRY_COMPARE(alice.of("history_end").size(), 2);
}

// Two long answers at once: the second session's answer begins before the first one's ends.
void TestRoomHistory::answers_take_turns() {
    for (int i = 0; i < 1000; ++i)
        QVERIFY(_store->append("carol", "", QString::number(i), "t", true));
    QVERIFY(committed(*_store));
    Peer_& alice = join("alice");
    Peer_& bob = join("bob");
    _room->receive(_ids[&alice], history(kNone, kNone));
    _room->receive(_ids[&bob], history(kNone, kNone));
    // Nothing is written before the event loop turns: a request costs its session's
    // input handling no read of the store.
    QVERIFY(alice.history_contents().isEmpty());
    QTRY_VERIFY(alice.ended() && bob.ended());
    QCOMPARE(alice.history_contents().size(), 1000);
    QCOMPARE(bob.history_contents().size(), 1000);
    QCOMPARE(bob.history_contents().first(), "0");
    QCOMPARE(bob.history_contents().last(), "999");
    const int alice_last = alice.when[alice.got.indexOf(alice.of("history_end").first())];
    int bob_first = -1;
    for (qsizetype i = 0; i < bob.got.size() && bob_first < 0; ++i) {
        if (bob.got[i].value("history").toBool())
            bob_first = bob.when[i];
    }
    QVERIFY(bob_first < alice_last);
}

void TestRoomHistory::a_line_not_stored_is_not_delivered() {
    BrokenStore broken;
    _room = std::make_unique<Room>(*_accounts);
    _room->keep_history(broken);
    Peer_& alice = join("alice");
    Peer_& bob = join("bob");
    _room->receive(_ids[&alice], chat("hi") + chat("/msg bob psst"));
    QVERIFY(bob.of("message").isEmpty() && bob.of("private").isEmpty());
    QVERIFY(alice.of("message").isEmpty() && alice.of("private").isEmpty());
    QCOMPARE(
        alice.contents("notification").mid(1), // after bob's join
        (QStringList{"服务器暂时无法保存消息，请稍后再试", "服务器暂时无法保存消息，请稍后再试"}));
    _room.reset();
}

void TestRoomHistory::lines_wait_for_their_commit_data() {
    QTest::addColumn<bool>("committed");
    QTest::newRow("committed") << true;
    QTest::newRow("lost") << false;
}

// Appended, but nobody sees a line until its commit is confirmed; a lost one reaches
// nobody and its sender is told, once per line, in the order said.
void TestRoomHistory::lines_wait_for_their_commit() {
    QFETCH(bool, committed);
    HeldStore store;
    QVERIFY(!store.inner.open(":memory:"));
    _room = std::make_unique<Room>(*_accounts);
    _room->keep_history(store);
    Peer_& alice = join("alice");
    Peer_& bob = join("bob");
    const qsizetype notices = alice.of("notification").size();
    _room->receive(_ids[&alice], chat("hi") + chat("/msg bob psst") + chat("/msg carol later"));
    QCOMPARE(store.held.size(), std::size_t(3));
    QVERIFY(bob.of("message").isEmpty() && alice.of("message").isEmpty());
    QVERIFY(bob.of("private").isEmpty() && alice.of("private").isEmpty());
    QCOMPARE(alice.of("notification").size(), notices);

    store.end_commits(committed);
    if (committed) {
        QCOMPARE(bob.contents("message"), QStringList{"hi"});
        QCOMPARE(bob.contents("private"), QStringList{"psst"});
        QCOMPARE(alice.contents("message"), QStringList{"hi"});
        QCOMPARE(alice.contents("private"), (QStringList{"psst", "later"}));
        QCOMPARE(alice.contents("notification").mid(notices),
                 QStringList{"carol 不在线，消息将在其上线后送达"});
    } else {
        QVERIFY(bob.of("message").isEmpty() && bob.of("private").isEmpty());
        QVERIFY(alice.of("message").isEmpty() && alice.of("private").isEmpty());
        QCOMPARE(alice.contents("notification").mid(notices),
                 QStringList(3, "服务器暂时无法保存消息，请稍后再试"));
    }
    QVERIFY(bob.contents("notification").isEmpty()); // nobody told him anything
    // A commit confirmed after its sender left harms nobody.
    _room->receive(_ids[&alice], chat("bye"));
    _room->remove(_ids[&alice]);
    store.end_commits(committed);
    QCOMPARE(bob.contents("message").size(), committed ? 2 : 0);
    _room.reset();
}

// A line stored and not yet delivered (its commit not confirmed, or on its way from
// another node) is not in a history answer: it comes live, once.
void TestRoomHistory::answer_ends_at_the_newest_line_delivered() {
    HeldStore store;
    QVERIFY(!store.inner.open(":memory:"));
    QVERIFY(store.inner.append("carol", "", "before", "t", true));
    _room = std::make_unique<Room>(*_accounts);
    _room->keep_history(store);
    Peer_& alice = join("alice");
    Peer_& bob = join("bob");
    _room->receive(_ids[&bob], chat("held"));
    QCOMPARE(store.held.size(), std::size_t(1));
    _room->receive(_ids[&alice], history(kNone, kNone));
    QTRY_VERIFY(alice.ended());
    store.end_commits(true);
    QStringList history_lines, live;
    for (const QJsonObject& m : alice.got) {
        if (m.value("type").toString() == "message")
            (m.value("history").toBool() ? history_lines : live) << m.value("content").toString();
    }
    QCOMPARE(history_lines, QStringList{"before"});
    QCOMPARE(live, QStringList{"held"});
    _room.reset();
}

// A client back after a drop asks for the lines after the last it had: those said
// between its login and the request came live already, so the answer ends where the
// session began to get lines live, and none of them comes twice.
void TestRoomHistory::answer_ends_where_the_session_began_live() {
    QVERIFY(_store->append("carol", "", "seen", "t", true));
    QVERIFY(_store->append("carol", "", "missed", "t", true));
    QTRY_COMPARE(_store->last_committed(), std::optional<qint64>(2));
    Peer_& alice = join("alice");
    Peer_& bob = join("bob");
    _room->receive(_ids[&bob], chat("meanwhile"));
    QTRY_COMPARE(alice.contents("message"), QStringList{"meanwhile"});
    _room->receive(_ids[&alice], history(1, kNone));
    QTRY_VERIFY(alice.ended());
    QCOMPARE(alice.history_contents(), QStringList{"missed"});
    QCOMPARE(alice.contents("message"), (QStringList{"meanwhile", "missed"}));
    // A later login never had it live: its answer holds it.
    Peer_& carol = join("carol");
    _room->receive(_ids[&carol], history(1, kNone));
    QTRY_VERIFY(carol.ended());
    QCOMPARE(carol.history_contents(), (QStringList{"missed", "meanwhile"}));
}

void TestRoomHistory::without_history_nothing_changes() {
    _room = std::make_unique<Room>(*_accounts);
    Peer_& alice = join("alice");
    _room->receive(_ids[&alice], chat("hi") + history(kNone, kNone) + chat("/msg bob x"));
    QTest::qWait(20);
    QVERIFY(!alice.got.first().contains("keeps_history"));
    QVERIFY(!alice.got.first().contains("last_read"));
    // Not understood here: nothing comes of it, and the session goes on.
    _room->receive(_ids[&alice], read_up_to(1));
    QCOMPARE(alice.of("message").first().keys(),
             (QStringList{"content", "sender", "timestamp", "type"}));
    QVERIFY(!alice.ended());
    QCOMPARE(alice.contents("notification").last(), "用户 bob 不在线");
}

QList<qint64> TestRoomHistory::say_numbers(int n) {
    Peer_& alice = join("alice");
    QByteArray lines;
    for (const QString& line : numbers(1, n))
        lines += chat(line);
    _room->receive(_ids[&alice], lines);
    QList<qint64> ids;
    if (!QTest::qWaitFor([&] { return alice.of("message").size() == n; }))
        return ids;
    for (const QJsonObject& m : alice.of("message"))
        ids << m.value("id").toInteger();
    _room->remove(_ids[&alice]);
    return ids;
}

// Said in the login answer, after the members there were (the store's epoch, if it has
// one, comes after it); a read line is kept only above
// the one before and never past the newest line the user could see.
void TestRoomHistory::read_up_to_kept_only_rising() {
    Peer_& alice = join("alice");
    QVERIFY(alice.out.startsWith(
        R"({"type": "login_response", "status": "success", "message": "登录成功", )"
        R"("keeps_history": true, "max_length": 4000, "last_read": true)"));
    _room->receive(_ids[&alice], chat("1") + chat("2") + chat("/msg bob 3"));
    QTRY_COMPARE(alice.contents("private").size(), 1);
    const qint64 one = alice.of("message")[0].value("id").toInteger();
    const qint64 two = alice.of("message")[1].value("id").toInteger();
    const qint64 own_private = alice.of("private")[0].value("id").toInteger();
    Peer_& carol = join("carol");
    // Carol may not see the private line: past the newest she could see.
    _room->receive(_ids[&carol], read_up_to(own_private));
    _room->receive(_ids[&alice], read_up_to(two) + read_up_to(one) + read_up_to(own_private + 5));
    QVERIFY(committed(*_store));
    QCOMPARE(_store->last_read("alice"), std::optional<qint64>(two));
    QCOMPARE(_store->last_read("carol"), std::optional<qint64>(0));
    _room->receive(_ids[&carol], read_up_to(two) + nuvra::connection::write(Message{
                                                       {"type", "read_up_to"}, {"id", "9"}}));
    _room->receive(_ids[&alice], read_up_to(own_private));
    QVERIFY(committed(*_store));
    QCOMPARE(_store->last_read("carol"), std::optional<qint64>(two));
    QCOMPARE(_store->last_read("alice"), std::optional<qint64>(own_private));
    // Nobody is answered, and nobody is ended for it.
    QTest::qWait(20);
    QVERIFY(!alice.closed && !carol.closed);
    QCOMPARE(carol.contents("notification"), QStringList{});
}

void TestRoomHistory::login_answer_starts_before_the_unread_data() {
    QTest::addColumn<int>("read"); // the line "n" read up to; 0: none
    QTest::addColumn<int>("limit");
    QTest::addColumn<QStringList>("answer");
    QTest::addColumn<QStringList>("unread");
    QTest::addColumn<int>("omitted");
    QTest::newRow("nothing read") << 0 << 50 << numbers(1, 10) << QStringList{} << 0;
    QTest::newRow("all read") << 10 << 50 << numbers(1, 10) << QStringList{} << 0;
    QTest::newRow("first read") << 1 << 50 << numbers(1, 10) << numbers(2, 10) << 0;
    QTest::newRow("three lines before the first unread")
        << 6 << 50 << numbers(4, 10) << numbers(7, 10) << 3;
    QTest::newRow("context cut by the limit") << 7 << 4 << numbers(7, 10) << numbers(8, 10) << 6;
    QTest::newRow("more unread than the limit") << 2 << 5 << numbers(6, 10) << numbers(6, 10) << 5;
}

// The answer to the login's request for the newest lines starts a few lines before the
// first unread one and marks the unread; never more lines than asked for; without anything
// unread it is byte for byte the answer of a user who never read.
void TestRoomHistory::login_answer_starts_before_the_unread() {
    QFETCH(int, read);
    QFETCH(int, limit);
    QFETCH(QStringList, answer);
    QFETCH(QStringList, unread);
    QFETCH(int, omitted);
    const QList<qint64> ids = say_numbers(10);
    QCOMPARE(ids.size(), 10);
    if (read > 0)
        QVERIFY(_store->set_last_read("bob", ids[read - 1]));
    Peer_& bob = join("bob");
    Peer_& carol = join("carol"); // has never read
    _room->receive(_ids[&bob], history(kNone, limit));
    _room->receive(_ids[&carol], history(kNone, limit));
    QTRY_VERIFY(bob.ended() && carol.ended());
    QCOMPARE(bob.history_contents(), answer);
    QCOMPARE(unread_contents(bob), unread);
    QCOMPARE(bob.of("history_end").first().value("omitted"), QJsonValue(omitted));
    QVERIFY(!carol.out.contains("unread"));
    if (unread.isEmpty()) {
        const auto answer_bytes = [](const Peer_& p) {
            return p.out.mid(p.out.indexOf(R"({"type": "message")"));
        };
        QCOMPARE(answer_bytes(bob), answer_bytes(carol));
    }
    // A request that names where it starts is answered as asked.
    _time.advance(HistoryFeed::kMinInterval);
    bob.got.clear();
    _room->receive(_ids[&bob], history(double(ids[7]), kNone));
    QTRY_VERIFY(bob.ended());
    QCOMPARE(bob.history_contents(), numbers(9, 10));
    QCOMPARE(unread_contents(bob), QStringList{});
}

// A private line kept while its recipient was away says so when it is handed over, and
// is unread when it is above what they read; the history answer's copy is not "offline".
// Nobody is told of their own join.
void TestRoomHistory::kept_lines_marked_offline() {
    Peer_& alice = join("alice");
    Peer_& bob = join("bob");
    QCOMPARE(alice.contents("notification"), QStringList{"bob 加入了聊天室"});
    QCOMPARE(bob.contents("notification"), QStringList{});
    _room->receive(_ids[&alice], chat("早"));
    QTRY_COMPARE(bob.contents("message").size(), 1);
    _room->receive(_ids[&bob], read_up_to(bob.of("message")[0].value("id").toInteger()));
    _room->remove(_ids[&bob]);
    _room->receive(_ids[&alice], chat("/msg bob 在吗"));
    QTRY_COMPARE(alice.contents("private").size(), 1);

    Peer_& back = join("bob");
    QTRY_COMPARE(back.contents("private").size(), 1);
    const QJsonObject kept = back.of("private").first();
    QCOMPARE(kept.value("offline"), QJsonValue(true));
    QCOMPARE(kept.value("unread"), QJsonValue(true));
    QVERIFY(back.out.contains(R"("to": "bob", "history": true, "unread": true, "offline": true})"));
    QVERIFY(!back.contents("notification").contains("bob 加入了聊天室"));
    _room->receive(_ids[&back], history(kNone, kNone));
    QTRY_VERIFY(back.ended());
    const QList<QJsonObject> copies = back.of("private");
    QCOMPARE(copies.size(), 2);
    QVERIFY(!copies[1].contains("offline"));
    QCOMPARE(copies[1].value("unread"), QJsonValue(true));
    QCOMPARE(unread_contents(back), (QStringList{"在吗", "在吗"}));
}

// One node of several: lines go out in the link's order, the list is the link's, and a
// take-over on another node ends the session here without a leave.
void TestRoomHistory::linked_room_follows_its_link() {
    FakeLink link;
    link.everyone = {"carol"};
    link.elsewhere = {"carol"};
    _room->link(link);
    Peer_& alice = join("alice");
    Peer_& bob = join("bob");
    QCOMPARE(link.events, (QStringList{"joined alice", "joined bob"}));
    QCOMPARE(names_in(alice.of("user_list").first()), (QStringList{"carol", "alice"}));

    _room->receive(_ids[&alice], chat("hi") + chat("/msg carol 在别处"));
    QTRY_COMPARE(link.lines.size(), std::size_t(2));
    QVERIFY(bob.of("message").isEmpty() && alice.of("private").isEmpty());
    QCOMPARE(link.lines[1].to, "carol");
    // Delivered as the link says, in its order: the private line to its sender only here.
    _room->deliver(link.lines[1]);
    _room->deliver(link.lines[0]);
    QCOMPARE(alice.contents("private"), QStringList{"在别处"});
    QVERIFY(bob.of("private").isEmpty());
    QCOMPARE(bob.contents("message"), QStringList{"hi"});
    QVERIFY(alice.got.indexOf(alice.of("private").first()) <
            alice.got.indexOf(alice.of("message").first()));

    _room->joined_elsewhere("dave");
    _room->left_elsewhere("carol");
    QCOMPARE(bob.contents("notification"),
             (QStringList{"dave 加入了聊天室", "carol 离开了聊天室"}));

    // Taken over elsewhere: the error, the end, and no leave told to anyone.
    const qsizetype bob_had = bob.got.size();
    _room->taken_elsewhere("ALICE");
    QCOMPARE(alice.of("error").first().value("message").toString(), "该账号已在别处登录");
    QVERIFY(alice.closed);
    QCOMPARE(bob.got.size(), bob_had);
    QCOMPARE(link.events, (QStringList{"joined alice", "joined bob"}));
    QCOMPARE(_room->local_users(), QStringList{"bob"});

    // A login for a user online on another node takes over: no join notice here.
    link.elsewhere = {"carol"};
    Peer_& carol = join("carol");
    QCOMPARE(carol.got.first().value("status").toString(), "success");
    QCOMPARE(link.events.last(), "joined carol");
    QCOMPARE(bob.got.size(), bob_had);
    _room->unlink();
}

QTEST_GUILESS_MAIN(TestRoomHistory)
#include "tst_room_history.moc"
