#include "connection/protocol.h"
#include "connection/wire.h"
#include "server/session_flow.h"
#include "support/manual_clock.h"
#include "support/room_peer.h"

#include <QLoggingCategory>
#include <QTest>

using nuvra::connection::Message;
using nuvra::server::Reply;
using nuvra::server::SessionFlow;
namespace protocol = nuvra::connection::protocol;

namespace {

// A peer whose backlog the test sets; it takes nothing on a push.
struct HeldPeer : nuvra::support::RoomPeer {
    qint64 unsent = 0;
    void send(const QByteArray& bytes) override {
        RoomPeer::send(bytes);
        unsent += bytes.size();
    }
    qint64 backlog() const override { return unsent; }
};

Reply line(qint64 id) {
    return Reply::of(protocol::public_message("bob", QString(4000, u'x'), "12:00:00"), id);
}

} // namespace

// One session's bytes without a room: requests out of any cut of the input, the input and
// output bounds, and the lagging reader's skip, its "missed" and its end.
class TestSessionFlow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QLoggingCategory::setFilterRules(QStringLiteral("nuvra.server.info=false"));
    }
    void requests_from_any_cut_data();
    void requests_from_any_cut();
    void bad_input_after_the_requests_before_it();
    void output_past_its_bound_ends_the_session();
    void lagging_reader_is_told_once_then_live();
    void reader_taking_nothing_is_ended();

private:
    nuvra::support::ManualClock _time;
};

void TestSessionFlow::requests_from_any_cut_data() {
    QTest::addColumn<int>("cut");
    for (int cut : {1, 2, 7, 64, 5000})
        QTest::newRow(qPrintable(QString::number(cut))) << cut;
}

void TestSessionFlow::requests_from_any_cut() {
    QFETCH(int, cut);
    HeldPeer peer;
    SessionFlow flow(peer, _time.clock().steady, std::chrono::seconds(30));
    QByteArray input;
    for (int i = 0; i < 200; ++i)
        input += nuvra::connection::write(protocol::chat_line(QString::number(i)));
    int seen = 0;
    for (qsizetype at = 0; at < input.size(); at += cut) {
        flow.take(input.mid(at, cut));
        while (const auto request = flow.next(false)) {
            const auto* chat = std::get_if<protocol::ChatRequest>(&*request);
            QVERIFY(chat);
            QCOMPARE(chat->content.toString(), QString::number(seen++));
        }
        QVERIFY(!flow.over_input_budget());
    }
    QCOMPARE(seen, 200);
    QVERIFY(!flow.input_fault());
}

void TestSessionFlow::bad_input_after_the_requests_before_it() {
    HeldPeer peer;
    SessionFlow flow(peer, _time.clock().steady, std::chrono::seconds(30));
    flow.take(nuvra::connection::write(protocol::ping()) + "]");
    QVERIFY(flow.next(true));
    QVERIFY(!flow.input_fault());
    QVERIFY(!flow.next(true));
    QVERIFY(flow.input_fault() && flow.input_fault()->startsWith("bad input: "));

    // Input held while nothing is read (a login being answered) counts, not what was read.
    SessionFlow held(peer, _time.clock().steady, std::chrono::seconds(30));
    held.take(QByteArray(SessionFlow::kMaxInput, ' '));
    QVERIFY(!held.over_input_budget());
    held.take(" ");
    QVERIFY(held.over_input_budget());
    QVERIFY(!held.next(false));
    QVERIFY(!held.over_input_budget());
}

void TestSessionFlow::output_past_its_bound_ends_the_session() {
    HeldPeer peer;
    SessionFlow flow(peer, _time.clock().steady, std::chrono::seconds(30));
    std::optional<QString> fault;
    int written = 0;
    while (!fault && written < 10'000) {
        fault = flow.write(line(++written));
    }
    QVERIFY(fault && fault->startsWith("not reading"));
    QVERIFY(peer.unsent > SessionFlow::kMaxBacklog);
}

// Past the upper mark a session that can fetch is spared the lines; once its peer has
// taken enough it hears of them once, before the next line. Each line is counted once,
// as delivered or as skipped; notices and "missed" are no lines.
void TestSessionFlow::lagging_reader_is_told_once_then_live() {
    HeldPeer peer;
    nuvra::server::Metrics metrics;
    SessionFlow flow(peer, _time.clock().steady, std::chrono::seconds(30), &metrics);
    flow.can_fetch();
    qint64 id = 0;
    while (peer.unsent <= SessionFlow::kSkipAbove)
        QVERIFY(!flow.write(line(++id)));
    const qsizetype shown = peer.of("message").size();
    const qint64 first_skipped = id + 1;
    for (int i = 0; i < 10; ++i)
        QVERIFY(!flow.write(line(++id)));
    QCOMPARE(peer.of("message").size(), shown);
    QVERIFY(!flow.write(Reply::of(protocol::notification("n"))));
    QCOMPARE(peer.of("notification").size(), 1);

    peer.unsent = 0;
    QVERIFY(!flow.drained());
    QVERIFY(!flow.drained());
    QVERIFY(!flow.write(line(++id)));
    const QList<QJsonObject> missed = peer.of("missed");
    QCOMPARE(missed.size(), 1);
    QCOMPARE(missed.first().value("after").toInteger(), first_skipped - 1);
    QCOMPARE(missed.first().value("last").toInteger(), id - 1);
    QCOMPARE(missed.first().value("count").toInteger(), 10);
    QCOMPARE(peer.got.last().value("type").toString(), "message");
    QCOMPARE(peer.of("message").size(), shown + 1);
    QCOMPARE(metrics.lines_skipped, 10u);
    QCOMPARE(metrics.lines_delivered, quint64(shown + 1));
}

void TestSessionFlow::reader_taking_nothing_is_ended() {
    HeldPeer peer;
    SessionFlow flow(peer, _time.clock().steady, std::chrono::seconds(30));
    flow.can_fetch();
    qint64 id = 0;
    while (peer.unsent <= SessionFlow::kSkipAbove)
        QVERIFY(!flow.write(line(++id)));
    QVERIFY(!flow.write(line(++id))); // skipped: the clock starts
    _time.advance(std::chrono::seconds(20));
    peer.unsent -= 1024; // it took something
    QVERIFY(!flow.write(line(++id)));
    _time.advance(std::chrono::seconds(29));
    QVERIFY(!flow.write(line(++id)));
    _time.advance(std::chrono::seconds(2));
    const auto fault = flow.write(line(++id));
    QVERIFY(fault && fault->contains("nothing taken for 30 s"));
}

QTEST_GUILESS_MAIN(TestSessionFlow)
#include "tst_session_flow.moc"
