#include "connection/stream_decoder.h"
#include "connection/wire.h"
#include "server/account_store.h"
#include "server/room.h"
#include "server/sqlite_history_store.h"
#include "support/manual_clock.h"
#include "support/room_peer.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QTest>
#include <functional>
#include <memory>

using namespace nuvra::server;
using nuvra::connection::Message;

namespace {

// A transport whose backlog the test sets: while it holds, nothing it is sent is taken;
// drain() hands everything over at once.
struct LagPeer : nuvra::support::RoomPeer {
    bool holding = false;
    qint64 unsent = 0;
    // Called from push(), as a socket reports what it wrote from within its flush.
    std::function<void()> on_push;

    void send(const QByteArray& bytes) override {
        RoomPeer::send(bytes);
        if (holding)
            unsent += bytes.size();
    }
    qint64 backlog() const override { return unsent; }
    qint64 push() override {
        if (on_push)
            on_push();
        return unsent;
    }

    // Chat lines as they came, live or replayed.
    QStringList said(bool history) const {
        QStringList out;
        for (const QJsonObject& m : got) {
            const QString type = m.value("type").toString();
            if ((type == "message" || type == "private") && m.value("history").toBool() == history)
                out << m.value("content").toString();
        }
        return out;
    }
};

QByteArray login(const QString& name) {
    return nuvra::connection::write(
        Message{{"type", "login"}, {"username", name}, {"password", "pw-" + name}});
}

QByteArray chat(const QString& content) {
    return nuvra::connection::write(Message{{"type", "message"}, {"content", content}});
}

QByteArray history(qint64 after, std::optional<qint64> before = std::nullopt) {
    Message m{{"type", "history"}, {"after", double(after)}, {"limit", 1000}};
    if (before)
        m.append({"before", double(*before)});
    return nuvra::connection::write(m);
}

// Lines reach anyone once the turn that stored them ends and its commit is in.
void end_turn() {
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// The largest line there is: the longest content, of characters of four bytes each.
QString largest(int n) {
    QString text = QStringLiteral("%1 ").arg(n, 6);
    for (qsizetype i = text.size(); i < Room::kMaxContent; ++i)
        text += QStringLiteral("😀");
    return text;
}

// What a reader takes of a history answer, in order: its lines, then its end.
QList<QJsonObject> answer(const LagPeer& peer) {
    QList<QJsonObject> out;
    for (const QJsonObject& m : peer.got) {
        if (m.value("history").toBool() || m.value("type").toString() == "history_end")
            out << m;
    }
    return out;
}

// A line of about 4 KB, numbered.
QString big(int n) {
    return QStringLiteral("%1 ").arg(n, 6) + QString(3990, QLatin1Char('x'));
}

} // namespace

class TestRoomLagging : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void lagging_reader_skips_and_is_told_data();
    void lagging_reader_skips_and_is_told();
    void old_client_is_cut_as_before();
    void stalled_reader_is_cut();
    void missed_comes_before_newer_lines();
    void bad_gap_request_is_refused();
    void answer_waits_for_its_reader();
    void stopped_reader_holds_a_slice();
    void many_slow_readers_get_the_same_answer();

private:
    LagPeer& join(const QString& name);
    Room::SessionId id(LagPeer& p) { return _ids[&p]; }
    // Bob says numbered lines from `from` on until alice's backlog passes the lower mark,
    // then `extra` more; returns the next number.
    int flood_past_mark(LagPeer& alice, LagPeer& bob, int from, int extra);
    void fetch_gap(LagPeer& alice, qint64 first, qint64 last, int shown, int n);

    std::unique_ptr<AccountStore> _accounts;
    std::unique_ptr<SqliteHistoryStore> _store;
    std::unique_ptr<Room> _room;
    std::vector<std::unique_ptr<LagPeer>> _peers;
    std::map<LagPeer*, Room::SessionId> _ids;
    Room::Limits _limits;
    nuvra::support::ManualClock _time;
};

void TestRoomLagging::initTestCase() {
    QLoggingCategory::setFilterRules(QStringLiteral("nuvra.server.info=false"));
}

void TestRoomLagging::init() {
    _accounts = std::make_unique<AccountStore>(AccountStore::HashCost::minimal(),
                                               AccountStore::Mode::Inline);
    QVERIFY(!_accounts->open(":memory:"));
    for (const QString name : {"alice", "bob", "carol"})
        _accounts->create(name, "pw-" + name, this, [](const AccountStore::Result&) {});
    _store = std::make_unique<SqliteHistoryStore>(Retention{});
    QVERIFY(!_store->open(":memory:"));
    // The flood is far past what the rates let one sender say: the delivery is tested here.
    _limits = Room::Limits{};
    _limits.lines = _limits.line_bytes = {1e9, 1e12};
    _room = std::make_unique<Room>(*_accounts, _limits, _time.clock());
    _room->keep_history(*_store);
}

void TestRoomLagging::cleanup() {
    _room.reset();
    _peers.clear();
    _ids.clear();
    _store.reset();
    _accounts.reset();
}

LagPeer& TestRoomLagging::join(const QString& name) {
    _peers.push_back(std::make_unique<LagPeer>());
    LagPeer& p = *_peers.back();
    _ids[&p] = _room->add(p);
    _room->receive(_ids[&p], login(name));
    return p;
}

int TestRoomLagging::flood_past_mark(LagPeer& alice, LagPeer& bob, int from, int extra) {
    int n = from;
    while (alice.unsent <= Room::kSkipAbove && n < from + 10'000) {
        _room->receive(id(bob), chat(big(n++)));
        end_turn();
    }
    for (int i = 0; i < extra; ++i) {
        _room->receive(id(bob), chat(big(n++)));
        end_turn();
    }
    return n;
}

void TestRoomLagging::lagging_reader_skips_and_is_told_data() {
    QTest::addColumn<QString>("resumed_by");
    QTest::newRow("drain hook") << "hook";
    QTest::newRow("next line") << "line";
    QTest::newRow("hook within a push") << "push";
}

// Past the lower mark alice is sent no chat line, public or private, but every notice and
// list; once her backlog is low she hears exactly once what she missed, then live lines,
// and the lines she missed are hers to fetch.
void TestRoomLagging::lagging_reader_skips_and_is_told() {
    QFETCH(QString, resumed_by);
    LagPeer& alice = join("alice");
    if (resumed_by == "push")
        alice.on_push = [&] { _room->drained(id(alice)); };
    LagPeer& bob = join("bob");
    _room->receive(id(alice), history(0));
    QTRY_VERIFY(!alice.of("history_end").isEmpty());
    alice.holding = true;

    int n = flood_past_mark(alice, bob, 0, 0);
    const int shown = alice.said(false).size(); // the line that passed the mark went out
    QCOMPARE(shown, n);
    n = flood_past_mark(alice, bob, n, 50);
    _room->receive(id(bob), chat("/msg alice psst"));
    end_turn();
    LagPeer& carol = join("carol");
    end_turn();
    QVERIFY(!alice.closed);
    QCOMPARE(alice.said(false).size(), shown);
    QVERIFY(alice.unsent < Room::kSkipAbove + 8 * 1024);
    QVERIFY(alice.of("notification").last().value("content").toString().contains("carol"));
    QTRY_COMPARE(alice.of("user_list").last().value("users").toArray().size(), 3);
    QVERIFY(alice.of("missed").isEmpty());

    // Bob's copies carry the ids of what alice was not sent.
    QList<QJsonObject> bobs = bob.of("message") + bob.of("private");
    const qint64 first = bobs[shown].value("id").toInteger();
    const qint64 last = bob.of("private").last().value("id").toInteger();

    alice.holding = false;
    alice.unsent = 0;
    if (resumed_by == "hook")
        _room->drained(id(alice));
    _room->receive(id(carol), chat("back live"));
    end_turn();
    _room->drained(id(alice));
    _room->receive(id(carol), chat("and again"));
    end_turn();

    const QList<QJsonObject> missed = alice.of("missed");
    QCOMPARE(missed.size(), 1);
    QCOMPARE(missed.first().keys(), (QStringList{"after", "count", "last", "type"}));
    QCOMPARE(missed.first().value("after").toInteger(), first - 1);
    QCOMPARE(missed.first().value("last").toInteger(), last);
    QCOMPARE(missed.first().value("count").toInteger(), n - shown + 1);
    QCOMPARE(alice.said(false).mid(shown), (QStringList{"back live", "and again"}));
    const qsizetype told = alice.got.indexOf(missed.first());
    QCOMPARE(alice.got[told + 1].value("content").toString(), "back live");

    fetch_gap(alice, first, last, shown, n);
    QVERIFY(!bob.closed && bob.of("missed").isEmpty());
}

// The lines alice missed, numbered from `shown` up to `n` and the private one, are hers
// to fetch by their ids.
void TestRoomLagging::fetch_gap(LagPeer& alice, qint64 first, qint64 last, int shown, int n) {
    _time.advance(HistoryFeed::kMinInterval);
    _room->receive(id(alice), history(first - 1, last + 1));
    QTRY_COMPARE(alice.of("history_end").size(), 2);
    QStringList expected;
    for (int i = shown; i < n; ++i)
        expected << big(i);
    expected << "psst";
    QCOMPARE(alice.said(true).mid(alice.said(true).size() - expected.size()), expected);
    QCOMPARE(alice.of("history_end").last().value("omitted").toInteger(), 0);
}

// A client that never asked for history cannot fetch: it is queued every line and cut at
// the hard bound, as ever.
void TestRoomLagging::old_client_is_cut_as_before() {
    LagPeer& alice = join("alice");
    LagPeer& bob = join("bob");
    alice.holding = true;
    int n = 0;
    while (!alice.closed && n < 2000) {
        _room->receive(id(bob), chat(big(n++)));
        end_turn();
    }
    QVERIFY(alice.closed);
    QVERIFY(alice.unsent > Room::kMaxBacklog);
    QCOMPARE(alice.said(false).size(), n);
    QVERIFY(alice.of("missed").isEmpty());
    QCOMPARE(_room->online(), QStringList{"bob"});
}

// Skipping spares a reader that is slow, not one that takes nothing at all: lines keep
// coming for a session whose peer took no byte for the bound, and it is ended.
void TestRoomLagging::stalled_reader_is_cut() {
    _limits.stalled_reader = std::chrono::milliseconds(1000);
    _room = std::make_unique<Room>(*_accounts, _limits, _time.clock());
    _room->keep_history(*_store);
    LagPeer& alice = join("alice");
    LagPeer& bob = join("bob");
    _room->receive(id(alice), history(0));
    alice.holding = true;
    int n = flood_past_mark(alice, bob, 0, 5);

    // Taking something, though not enough to resume, counts as reading.
    _time.advance(std::chrono::milliseconds(600));
    alice.unsent -= 64 * 1024;
    _room->drained(id(alice));
    _time.advance(std::chrono::milliseconds(600));
    _room->receive(id(bob), chat(big(n++)));
    end_turn();
    QVERIFY(!alice.closed);

    _time.advance(std::chrono::milliseconds(1200));
    _room->receive(id(bob), chat(big(n++)));
    end_turn();
    QVERIFY(alice.closed);
    QVERIFY(!bob.closed);
    QCOMPARE(_room->online(), QStringList{"bob"});
}

// Alice catches up while her own line waits for its commit: she hears what she missed at
// once, not behind that line, which is newer than every line she missed.
void TestRoomLagging::missed_comes_before_newer_lines() {
    LagPeer& alice = join("alice");
    LagPeer& bob = join("bob");
    _room->receive(id(alice), history(0));
    QTRY_VERIFY(!alice.of("history_end").isEmpty());
    alice.holding = true;
    flood_past_mark(alice, bob, 0, 5);
    _room->receive(id(alice), chat("mine"));
    alice.holding = false;
    alice.unsent = 0;
    _room->drained(id(alice));
    end_turn();
    QCOMPARE(alice.of("missed").size(), 1);
    const qsizetype told = alice.got.indexOf(alice.of("missed").first());
    const qsizetype mine = alice.got.indexOf(alice.of("message").last());
    QCOMPARE(alice.of("message").last().value("content").toString(), "mine");
    QVERIFY2(told < mine,
             qPrintable(QStringLiteral("missed at %1, mine at %2").arg(told).arg(mine)));
}

void TestRoomLagging::bad_gap_request_is_refused() {
    LagPeer& alice = join("alice");
    _room->receive(id(alice), chat("hi"));
    _room->receive(id(alice), history(5, 5));
    end_turn();
    QCOMPARE(alice.of("notification").last().value("content").toString(),
             "历史消息请求无效：before 须为大于 after 的整数");
    QVERIFY(alice.of("history_end").isEmpty());
}

// A history answer far larger than the hard bound, to a reader that takes it slowly: the
// answer goes out as fast as the reader takes it, and the reader is not cut for asking.
void TestRoomLagging::answer_waits_for_its_reader() {
    for (int i = 0; i < 1000; ++i)
        QVERIFY(_store->append("bob", "", big(i), "t", true));
    end_turn();
    LagPeer& alice = join("alice");
    alice.holding = true;
    _room->receive(id(alice), history(0));
    QTRY_VERIFY(alice.unsent > Room::kAnswerBelow);
    QTest::qWait(300);
    QVERIFY(!alice.closed);
    QVERIFY(alice.unsent < Room::kAnswerBelow + HistoryFeed::kSliceBytes + 4200);
    QVERIFY(alice.of("history_end").isEmpty());

    // Taken a slice at a time: the rest follows.
    QElapsedTimer t;
    t.start();
    while (alice.of("history_end").isEmpty() && !alice.closed && t.elapsed() < 20000) {
        alice.unsent = 0;
        QTest::qWait(int(HistoryFeed::kBehindRetry.count()) * 2);
    }
    QVERIFY(!alice.closed);
    QCOMPARE(alice.said(true).size(), 1000);
    QCOMPARE(alice.said(true).last(), big(999));
}

// A reader asks for the largest answer there is and then reads nothing: the room holds a
// slice of it, written or read, never the whole of it.
void TestRoomLagging::stopped_reader_holds_a_slice() {
    constexpr int kLines = HistoryFeed::kMaxLines;
    for (int i = 0; i < kLines; ++i)
        QVERIFY(_store->append("bob", "", largest(i), "t", true));
    end_turn();
    const qint64 line_bytes = largest(0).toUtf8().size() + 200;
    LagPeer& alice = join("alice");
    alice.holding = true;
    _room->receive(id(alice), history(0));
    QTRY_VERIFY(alice.unsent > Room::kAnswerBelow);
    for (int i = 0; i < 20; ++i)
        QTest::qWait(int(HistoryFeed::kBehindRetry.count()));
    QVERIFY(!alice.closed);
    QVERIFY(alice.of("history_end").isEmpty());
    QVERIFY2(alice.unsent <= Room::kAnswerBelow + HistoryFeed::kSliceBytes + line_bytes,
             qPrintable(QString::number(alice.unsent)));
    QVERIFY2(_room->history_held() <= HistoryFeed::kSliceBytes + line_bytes,
             qPrintable(QString::number(_room->history_held())));

    // Once it reads, all of it comes, oldest first, and the end.
    QElapsedTimer t;
    t.start();
    while (alice.of("history_end").isEmpty() && !alice.closed && t.elapsed() < 60000) {
        alice.unsent = 0;
        QTest::qWait(int(HistoryFeed::kBehindRetry.count()) * 2);
    }
    const QList<QJsonObject> got = answer(alice);
    QCOMPARE(got.size(), kLines + 1);
    QCOMPARE(got.first().value("content").toString(), largest(0));
    QCOMPARE(got[kLines - 1].value("content").toString(), largest(kLines - 1));
    QCOMPARE(got.last().value("omitted").toDouble(), 0.0);
}

// Readers taking an answer each at its own pace, one not at all for a while, get what a
// reader that takes everything at once gets, message for message; the answers held meanwhile
// stay a slice each.
void TestRoomLagging::many_slow_readers_get_the_same_answer() {
    constexpr int kReaders = 12;
    constexpr int kLines = 1500; // more than one answer holds: the rest is counted
    for (int i = 0; i < kLines; ++i) {
        // Among private lines of others, which no reader may see.
        QVERIFY(_store->append("bob", "", i % 10 ? big(i) : largest(i), "t", true));
        if (i % 10 == 0)
            QVERIFY(_store->append("bob", "carol", QStringLiteral("private %1").arg(i), "t", true));
    }
    end_turn();
    LagPeer& fast = join("alice");
    _room->receive(id(fast), history(0));
    QTRY_VERIFY(!fast.of("history_end").isEmpty());
    const QList<QJsonObject> expected = answer(fast);
    QCOMPARE(expected.size(), HistoryFeed::kMaxLines + 1);
    QCOMPARE(expected.last().value("omitted").toDouble(), double(kLines - HistoryFeed::kMaxLines));

    std::vector<LagPeer*> readers;
    for (int r = 0; r < kReaders; ++r) {
        const QString name = QStringLiteral("reader%1").arg(r);
        _accounts->create(name, "pw-" + name, this, [](const AccountStore::Result&) {});
        LagPeer& p = join(name);
        p.holding = true;
        _room->receive(id(p), history(0));
        readers.push_back(&p);
    }
    const qint64 line_bytes = largest(0).toUtf8().size() + 200;
    QElapsedTimer t;
    t.start();
    for (int round = 0; t.elapsed() < 120000; ++round) {
        QTest::qWait(int(HistoryFeed::kBehindRetry.count()));
        QVERIFY2(_room->history_held() <= kReaders * (HistoryFeed::kSliceBytes + line_bytes),
                 qPrintable(QString::number(_room->history_held())));
        bool all = true;
        for (int r = 0; r < kReaders; ++r) {
            LagPeer& p = *readers[size_t(r)];
            QVERIFY(!p.closed);
            QVERIFY(p.unsent <= Room::kAnswerBelow + HistoryFeed::kSliceBytes + line_bytes);
            // Reader r takes what waits every (r % 3) + 1 rounds; the last one only after 50.
            if ((r < kReaders - 1 || round > 50) && round % (r % 3 + 1) == 0)
                p.unsent = 0;
            all = all && !p.of("history_end").isEmpty();
        }
        if (all)
            break;
    }
    for (LagPeer* p : readers)
        QCOMPARE(answer(*p), expected);
}

QTEST_GUILESS_MAIN(TestRoomLagging)
#include "tst_room_lagging.moc"
