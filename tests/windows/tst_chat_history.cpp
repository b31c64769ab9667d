// What a chat window shows of a server that keeps history: the newest lines at its first
// login, what was missed after a reconnect (once each, in order, live lines after them),
// the days they were said on; and against a server that says nothing of history, the
// same bytes as ever.

#include "app/theme.h"
#include "connection/chat_session.h"
#include "connection/protocol.h"
#include "connection/tcp_client.h"
#include "connection/wire.h"
#include "support/fake_server.h"
#include "support/fixed_clock.h"
#include "support/turning_waits.h"
#include "support/window_fixture.h"
#include "windows/chat_window.h"
#include "windows/fragments.h"
#include "windows/transcript_view.h"

#include <QApplication>
#include <QDateTime>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimeZone>

using namespace nuvra::support;
using namespace std::chrono_literals;
namespace protocol = nuvra::connection::protocol;

using nuvra::connection::HistoryPace;
using nuvra::connection::ReconnectSchedule;
using nuvra::connection::Relogin;
using nuvra::windows::ChatWindow;

namespace {

const QString kPassword = QStringLiteral("pw 密码");
const QByteArray kPlainSuccess = R"({"type": "login_response", "status": "success"})";
const QByteArray kHistorySuccess =
    R"({"type": "login_response", "status": "success", "keeps_history": true})";
const QByteArray kAskNewest = R"({"type": "history", "limit": 50})";
const QString kHistoryAbove = QStringLiteral("— 以上是历史消息 —");
const QString kBack = QStringLiteral("— ✅ 已重新连接 —");
const ReconnectSchedule kFast{{100ms}, 0.2};
// The server of these tests takes a page at once; an answer that stops for a second is over.
const HistoryPace kQuickPace{50ms, 1000ms, 100ms};
const QByteArray kReadSuccess = R"({"type": "login_response", "status": "success", )"
                                R"("keeps_history": true, "last_read": true})";
const QString kUnreadMarker = QStringLiteral("以下为新消息");

// The window's "now": ten in the morning in Shanghai, whatever the machine's clock and zone.
const QDateTime kNow = fixed_now();
// A time as the server writes it (UTC, milliseconds), some seconds before kNow.
QString utc_before_now(qint64 seconds) {
    return kNow.addSecs(-seconds).toUTC().toString(Qt::ISODateWithMs);
}

QByteArray login_bytes() {
    return nuvra::connection::write(
        {{"type", "login"}, {"username", "alice"}, {"password", kPassword}});
}

QByteArray ask_after(qint64 id) {
    return QByteArrayLiteral(R"({"type": "history", "after": )") + QByteArray::number(id) +
           R"(, "limit": 1000})";
}

// A stored line as the server writes it: public unless `to` names a recipient.
QByteArray stored(qint64 id, const QString& sender, const QString& content, bool history,
                  const QString& to = QString(), const QString& time = utc_before_now(3600)) {
    const protocol::Stamp stamp{id, time, history};
    const QString at = QStringLiteral("09:00");
    return nuvra::connection::write(
        to.isEmpty() ? protocol::public_message(sender, content, at, stamp)
                     : protocol::private_message(sender, content, at, to, stamp));
}

QByteArray ask_gap(qint64 after, qint64 before) {
    return nuvra::connection::write(protocol::history_request(after, 1000, before));
}

QByteArray missed(qint64 after, qint64 last, qint64 count) {
    return nuvra::connection::write(protocol::missed(after, last, count));
}

QByteArray end_of_history(qint64 omitted) {
    return nuvra::connection::write(protocol::history_end(omitted));
}

// The transcript's paragraphs, one entry each; a line is "sender: content".
QStringList paragraphs(const QTextEdit* view) {
    QStringList shown;
    for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next()) {
        QString text = b.text();
        const qsizetype br = text.indexOf(QChar::LineSeparator);
        if (br >= 0) // "sender timestamp" LINE SEPARATOR "content"
            text = text.left(br).section(QLatin1Char(' '), 0, 0) + QStringLiteral(": ") +
                   text.mid(br + 1);
        if (!text.isEmpty())
            shown << text;
    }
    return shown;
}

// A chat window for alice that may log in again, its first login answered by a server
// that keeps history (or not).
struct HistoryWindow : ChatSession {
    bool open(bool keeps_history, bool reports_read = false) {
        if (client.connect_to(QStringLiteral("127.0.0.1"), server.port()))
            return false;
        peer = server.next_peer();
        if (!peer)
            return false;
        win = std::make_unique<ChatWindow>(
            client, QStringLiteral("alice"), locations(),
            Relogin{kPassword, kFast, keeps_history, kQuickPace, std::nullopt, reports_read});
        win->chat_display->set_clock(fixed_now);
        win->show();
        const QByteArray asked = keeps_history ? kGetUsers + kAskNewest : kGetUsers;
        return read_turning(peer, asked.size()) == asked;
    }
    // Cuts the connection and answers the window's next login; the new peer.
    QTcpSocket* reconnect(const QByteArray& reply) {
        peer->abort();
        QTcpSocket* next = next_peer_turning(server);
        if (!next || read_turning(next, login_bytes().size()) != login_bytes())
            return nullptr;
        FakeServer::write(next, reply);
        peer = next;
        return next;
    }
    QStringList shown() const { return paragraphs(win->chat_display); }
};

// A stored line with the marks of a login's answer or a line kept while away.
QByteArray marked(qint64 id, const QString& sender, const QString& content, bool unread,
                  bool offline = false, const QString& to = QString()) {
    const protocol::Stamp stamp{id, utc_before_now(3600), true, unread, offline};
    const QString at = QStringLiteral("09:00");
    return nuvra::connection::write(
        to.isEmpty() ? protocol::public_message(sender, content, at, stamp)
                     : protocol::private_message(sender, content, at, to, stamp));
}

QByteArray read_up_to(qint64 id) {
    return nuvra::connection::write(protocol::read_up_to(id));
}

QStringList lines_from(qint64 first, qint64 last) {
    QStringList out;
    for (qint64 id = first; id <= last; ++id)
        out << QStringLiteral("bob: 第 %1 句").arg(id);
    return out;
}

QByteArray history_from(qint64 first, qint64 last) {
    QByteArray out;
    for (qint64 id = first; id <= last; ++id)
        out += stored(id, QStringLiteral("bob"), QStringLiteral("第 %1 句").arg(id), true);
    return out;
}

} // namespace

class TestChatHistory : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void login_history_data();
    void login_history();
    void replay_after_reconnect_data();
    void replay_after_reconnect();
    void bytes_without_history_data();
    void bytes_without_history();
    void day_separators_data();
    void day_separators();
    void sent_private_line_names_its_recipient();
    void missed_lines_are_fetched_data();
    void missed_lines_are_fetched();
    void missed_from_a_plain_server_asks_nothing();
    void missed_page_that_never_comes();
    void plain_server_ids_are_not_trusted();
    void restarted_server_counts_afresh();
    void unread_marker_data();
    void unread_marker();
    void offline_lines_tagged_data();
    void offline_lines_tagged();
    void lines_on_screen_told_as_read_data();
    void lines_on_screen_told_as_read();
    void read_not_told_while_away_or_scrolled_up();

private:
    void _activate(QWidget* window) {
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
    }
    QWidget _elsewhere;
};

void TestChatHistory::initTestCase() {
    nuvra::app::set_theme(*qApp);
    _elsewhere.resize(100, 100);
    _elsewhere.show();
}

void TestChatHistory::login_history_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("shown");
    const QString a = QStringLiteral("bob: 早");
    const QString b = QStringLiteral("carol: 大家好");
    QTest::newRow("nothing stored") << end_of_history(0) << QStringList{};
    QTest::newRow("two lines") << stored(1, "bob", "早", true) +
                                      stored(2, "carol", "大家好", true) + end_of_history(0)
                               << QStringList{a, b, kHistoryAbove};
    QTest::newRow("more stored than asked")
        << stored(7, "bob", "早", true) + stored(9, "carol", "大家好", true) + end_of_history(40)
        << QStringList{a, b, kHistoryAbove};
    // Said while the answer was written: newer than all of it, so after the notice.
    QTest::newRow("live line within the answer")
        << stored(1, "bob", "早", true) + stored(3, "dave", "刚到", false) +
               stored(2, "carol", "大家好", true) + end_of_history(0)
        << QStringList{a, b, kHistoryAbove, QStringLiteral("dave: 刚到")};
    QTest::newRow("markup stays text")
        << stored(1, "<b>x</b>", "<img src=a>", true) + end_of_history(0)
        << QStringList{QStringLiteral("<b>x</b>: <img src=a>"), kHistoryAbove};
}

void TestChatHistory::login_history() {
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, shown);
    HistoryWindow w;
    QVERIFY(w.open(true));
    w.say(answer + stored(100, "bob", "之后", false));
    shown << QStringLiteral("bob: 之后");
    QTRY_COMPARE(w.shown(), shown);
}

void TestChatHistory::replay_after_reconnect_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("shown"); // after the notice of the reconnect
    // A live line heard before the answer that is in the answer as well.
    QTest::newRow("racing live line")
        << stored(7, "bob", "第 7 句", false) + history_from(6, 8) + end_of_history(0)
        << lines_from(6, 8);
    QTest::newRow("nothing missed") << end_of_history(0) << QStringList{};
    QTest::newRow("a line shown before is not again")
        << history_from(5, 6) + end_of_history(0) << lines_from(6, 6);
    // Kept for the user while away, handed over right after the login answer.
    QTest::newRow("kept lines before the answer")
        << history_from(8, 8) + history_from(6, 8) + end_of_history(0) << lines_from(6, 8);
    QTest::newRow("more than an answer holds")
        << history_from(256, 1255) + end_of_history(250)
        << QStringList{QStringLiteral("— 省略了 250 条较早的消息 —")} + lines_from(256, 1255);
}

void TestChatHistory::replay_after_reconnect() {
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, shown);
    HistoryWindow w;
    QVERIFY(w.open(true));
    w.say(end_of_history(0) + stored(5, "bob", "第 5 句", false));
    QTRY_COMPARE(w.shown(), lines_from(5, 5));

    QTcpSocket* next = w.reconnect(kHistorySuccess);
    QVERIFY(next);
    const QByteArray asked = kGetUsers + ask_after(5);
    QCOMPARE(read_turning(next, asked.size()), asked);
    w.say(answer + stored(5000, "bob", "第 5000 句", false));
    shown << lines_from(5000, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(w.shown().endsWith(shown.last()), 20000);
    const QStringList all = w.shown();
    const qsizetype back = all.indexOf(kBack);
    QVERIFY(back > 0);
    QCOMPARE(all.mid(back + 1), shown);
    QVERIFY(!all.contains(kHistoryAbove));
}

void TestChatHistory::bytes_without_history_data() {
    QTest::addColumn<bool>("first_keeps");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<QByteArray>("asked_after_second");
    QTest::newRow("never") << false << kPlainSuccess << QByteArray();
    // Nothing was ever shown with an id: asking would replay what came before the window.
    QTest::newRow("only the second") << false << kHistorySuccess << QByteArray();
    QTest::newRow("only the first") << true << kPlainSuccess << QByteArray();
    QTest::newRow("both, nothing seen") << true << kHistorySuccess << ask_after(0);
}

void TestChatHistory::bytes_without_history() {
    QFETCH(bool, first_keeps);
    QFETCH(QByteArray, second);
    QFETCH(QByteArray, asked_after_second);
    HistoryWindow w;
    QVERIFY(w.open(first_keeps));
    if (first_keeps)
        w.say(end_of_history(0));
    w.say(nuvra::connection::write(protocol::public_message("bob", "没有编号", "09:00")));
    QTRY_COMPARE(w.shown(), QStringList{QStringLiteral("bob: 没有编号")});
    QCOMPARE(FakeServer::read_for(w.peer, 200), QByteArray());

    QTcpSocket* next = w.reconnect(second);
    QVERIFY(next);
    const QByteArray asked = kGetUsers + asked_after_second;
    QCOMPARE(read_turning(next, asked.size()), asked);
    QTest::qWait(200);
    QCOMPARE(next->readAll(), QByteArray());
}

void TestChatHistory::day_separators_data() {
    QTest::addColumn<QStringList>("times"); // "h" or "l" (history or live), then the time
    QTest::addColumn<QStringList>("shown");
    const QString now = utc_before_now(0);
    const QString today = QStringLiteral("2026年12月17日 星期四");
    QTest::newRow("history from today") << QStringList{"h" + now} << QStringList{"a"};
    QTest::newRow("an old day, then today")
        << QStringList{"h2025-03-05T04:00:00.000Z", "h2025-03-05T05:00:00.000Z", "l" + now}
        << QStringList{"— 2025年3月5日 星期三 —", "a", "b", "— " + today + " —", "c"};
    // 23:59 and 00:01 in Shanghai, the zone of the clock.
    QTest::newRow("live lines across midnight")
        << QStringList{"l2025-03-05T15:59:00.000Z", "l2025-03-05T16:01:00.000Z"}
        << QStringList{"a", "— 2025年3月6日 星期四 —", "b"};
    QTest::newRow("no time, or a broken one")
        << QStringList{"h", "hyesterday", "l2025-03-05T15:59:00.000Z"}
        << QStringList{"a", "b", "c"};
}

void TestChatHistory::day_separators() {
    QFETCH(QStringList, times);
    QFETCH(QStringList, shown);
    nuvra::windows::TranscriptView view;
    view.set_clock(fixed_now);
    char name = 'a';
    for (const QString& t : times) {
        protocol::ChatLine line;
        line.history = t.startsWith('h');
        line.time = t.mid(1);
        line.content = QString(QChar(name++));
        view.append_message(line);
    }
    QStringList got;
    QTRY_VERIFY((got = paragraphs(&view)).size() == shown.size());
    for (QString& g : got)
        g.remove(QStringLiteral(": "));
    QCOMPARE(got, shown);
}

void TestChatHistory::sent_private_line_names_its_recipient() {
    HistoryWindow w;
    QVERIFY(w.open(true));
    w.say(stored(1, "alice", "给鲍勃", true, "bob") + stored(2, "bob", "给爱丽丝", true, "alice") +
          end_of_history(0) + stored(3, "alice", "又一句", false, "bob"));
    QTRY_COMPARE(w.shown(), (QStringList{QStringLiteral("🔒: 给鲍勃"), QStringLiteral("🔒: 给爱丽丝"),
                                         kHistoryAbove, QStringLiteral("🔒: 又一句")}));
    const QString html = w.win->chat_display->toPlainText();
    QVERIFY2(html.contains(QStringLiteral("🔒 alice → bob")), qPrintable(html));
    QCOMPARE(html.count(QStringLiteral("→")), 2);
    QVERIFY(html.contains(QStringLiteral("🔒 bob 09:00")));
    QVERIFY(nuvra::windows::private_line("alice", "09:00", "x", "<i>bob</i>")
                .contains(QStringLiteral("<b style=\"color:#f59e0b\">🔒 alice → "
                                         "&lt;i&gt;bob&lt;/i&gt;</b>")));
}

void TestChatHistory::missed_lines_are_fetched_data() {
    QTest::addColumn<qint64>("last");        // of the gap, which begins after 6
    QTest::addColumn<QList<qint64>>("tops"); // the `before` of each page asked, in turn
    QTest::newRow("one page") << qint64(300) << QList<qint64>{301};
    // Each answer holds the newest 1000 below its top, and says how many it left out.
    QTest::newRow("three pages") << qint64(2506) << QList<qint64>{2507, 1507, 507};
}

// The server skipped lines while the window was behind and says so: the window fetches
// them page by page, holds the live lines said meanwhile, and ends with every line once,
// in order.
void TestChatHistory::missed_lines_are_fetched() {
    QFETCH(qint64, last);
    QFETCH(QList<qint64>, tops);
    HistoryWindow w;
    QVERIFY(w.open(true));
    w.say(history_from(5, 6) + end_of_history(0));
    QTRY_COMPARE(w.shown(), (lines_from(5, 6) + QStringList{kHistoryAbove}));

    w.say(missed(6, last, last - 6) +
          stored(last + 1, "bob", QStringLiteral("第 %1 句").arg(last + 1), false));
    for (const qint64 top : tops) {
        const QByteArray asked = ask_gap(6, top);
        QCOMPARE(read_turning(w.peer, asked.size()), asked);
        const qint64 low = std::max<qint64>(7, top - 1000);
        // A line of the page's top or the live one again is no second line.
        w.say(history_from(low, std::min(top, last + 1)) + end_of_history(low - 7));
    }
    w.say(stored(last + 2, "bob", QStringLiteral("第 %1 句").arg(last + 2), false));
    const QStringList expected =
        lines_from(5, 6) + QStringList{kHistoryAbove} + lines_from(7, last + 2);
    QTRY_VERIFY_WITH_TIMEOUT(w.shown().size() >= expected.size(), 20000);
    QCOMPARE(w.shown(), expected);
    // Nothing more is asked (a ping may come, on a slow machine).
    QTest::qWait(200);
    QVERIFY(!w.peer->readAll().contains("history"));
}

void TestChatHistory::missed_from_a_plain_server_asks_nothing() {
    HistoryWindow w;
    QVERIFY(w.open(false));
    w.say(missed(6, 300, 294) +
          nuvra::connection::write(protocol::public_message("bob", "之后", "09:00")));
    QTRY_COMPARE(w.shown(), QStringList{QStringLiteral("bob: 之后")});
    QVERIFY(!FakeServer::read_for(w.peer, 1500).contains("history"));
}

// A page asked for and never answered: the fetch gives up, and the window shows what it
// held, with the count it could not fetch.
void TestChatHistory::missed_page_that_never_comes() {
    HistoryWindow w;
    QVERIFY(w.open(true));
    w.say(history_from(5, 6) + end_of_history(0));
    QTRY_COMPARE(w.shown(), (lines_from(5, 6) + QStringList{kHistoryAbove}));
    w.say(missed(6, 300, 294) + stored(301, "bob", QStringLiteral("第 301 句"), false));
    const QByteArray asked = ask_gap(6, 301);
    QCOMPARE(read_turning(w.peer, asked.size()), asked);
    QTest::qWait(300);             // well within the page's silence
    QCOMPARE(w.shown().size(), 3); // the live line waits for the page
    w.say(history_from(290, 300));
    QTRY_VERIFY_WITH_TIMEOUT(w.shown().size() > 3, 10000);
    QCOMPARE(w.shown().mid(3),
             QStringList{QStringLiteral("— 省略了 283 条较早的消息 —")} + lines_from(290, 301));
}

// A server that never said it keeps history may send ids all the same: no line of it is
// dropped for its id, and the days are told as ever.
void TestChatHistory::plain_server_ids_are_not_trusted() {
    HistoryWindow w;
    QVERIFY(w.open(false));
    const QString yesterday = kNow.addDays(-1).toUTC().toString(Qt::ISODateWithMs);
    w.say(stored(5, "bob", "一", false, {}, yesterday) + stored(5, "bob", "二", false) +
          stored(3, "bob", "三", false));
    // A live line says its day only where the day changes.
    QTRY_COMPARE(w.shown(), (QStringList{QStringLiteral("bob: 一"),
                                         QStringLiteral("— 2026年12月17日 星期四 —"),
                                         QStringLiteral("bob: 二"), QStringLiteral("bob: 三")}));
}

// Back after a reconnect, the server's ids start lower than the last shown: it started
// afresh, and its new lines are shown, not taken for lines seen already.
void TestChatHistory::restarted_server_counts_afresh() {
    HistoryWindow w;
    QVERIFY(w.open(true));
    w.say(end_of_history(0) + stored(50, "bob", "第 50 句", false));
    QTRY_COMPARE(w.shown(), lines_from(50, 50));

    QTcpSocket* next = w.reconnect(kHistorySuccess);
    QVERIFY(next);
    const QByteArray asked = kGetUsers + ask_after(50);
    QCOMPARE(read_turning(next, asked.size()), asked);
    w.say(end_of_history(0) + stored(1, "bob", "第 1 句", false) + history_from(1, 1) +
          stored(2, "bob", "第 2 句", false));
    QTRY_VERIFY(w.shown().endsWith(QStringLiteral("bob: 第 2 句")));
    const QStringList all = w.shown();
    QCOMPARE(all.mid(all.indexOf(kBack) + 1), lines_from(1, 2));
}

void TestChatHistory::unread_marker_data() {
    QTest::addColumn<bool>("reports_read");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("shown");
    const QByteArray answer = marked(1, "bob", "一", false) + marked(2, "bob", "二", false) +
                              marked(3, "bob", "三", true) + marked(4, "carol", "四", true) +
                              end_of_history(0);
    const QString later = QStringLiteral("dave: 又一句");
    QTest::newRow("before the first unread")
        << true << answer << QStringList{"bob: 一",   "bob: 二",     kUnreadMarker, "bob: 三",
                                         "carol: 四", kHistoryAbove, later};
    QTest::newRow("all unread") << true
                                << marked(3, "bob", "三", true) + marked(4, "carol", "四", true) +
                                       end_of_history(7)
                                << QStringList{kUnreadMarker, "bob: 三", "carol: 四", kHistoryAbove,
                                               later};
    // The first line that comes marked, whenever it comes.
    QTest::newRow("nothing unread at login")
        << true << marked(1, "bob", "一", false) + end_of_history(0)
        << QStringList{"bob: 一", kHistoryAbove, kUnreadMarker, later};
    // A server that never said it keeps what was read has no say in it.
    QTest::newRow("server that did not say")
        << false << answer
        << QStringList{"bob: 一", "bob: 二", "bob: 三", "carol: 四", kHistoryAbove, later};
}

// One marker, before the first line marked unread, whatever comes later.
void TestChatHistory::unread_marker() {
    QFETCH(bool, reports_read);
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, shown);
    HistoryWindow w;
    QVERIFY(w.open(true, reports_read));
    w.say(answer + marked(10, "dave", "又一句", true) + marked(11, "bob", "之后", true));
    shown << QStringLiteral("bob: 之后");
    QTRY_COMPARE(w.shown(), shown);
    const int marker = w.win->chat_display->unread_marker_block();
    QCOMPARE(marker >= 0, shown.contains(kUnreadMarker));
    if (marker >= 0) {
        // The marker grows with the text.
        const QTextBlock block = w.win->chat_display->document()->findBlockByNumber(marker);
        const auto size = [&] {
            return w.win->chat_display->document()
                ->findBlockByNumber(marker)
                .begin()
                .fragment()
                .charFormat()
                .property(QTextFormat::FontPixelSize)
                .toInt();
        };
        QCOMPARE(block.text(), kUnreadMarker);
        const int before = size();
        w.win->chat_display->zoom_in();
        QVERIFY2(size() > before, qPrintable(QStringLiteral("%1 → %2").arg(before).arg(size())));
    }
}

void TestChatHistory::offline_lines_tagged_data() {
    QTest::addColumn<bool>("keeps_history");
    QTest::addColumn<bool>("tagged");
    QTest::newRow("server that keeps history") << true << true;
    QTest::newRow("plain server") << false << false;
}

// A private line kept while the user was offline carries the tag after its time; a
// server of the plain kind cannot make a line look kept.
void TestChatHistory::offline_lines_tagged() {
    QFETCH(bool, keeps_history);
    QFETCH(bool, tagged);
    HistoryWindow w;
    QVERIFY(w.open(keeps_history));
    w.say(marked(5, "bob", "在吗", false, true, "alice") +
          (keeps_history ? marked(5, "bob", "在吗", false, false, "alice") + end_of_history(0)
                         : QByteArray()) +
          stored(6, "bob", "刚说的", false, "alice"));
    QTRY_VERIFY(w.win->chat_display->toPlainText().contains(QStringLiteral("刚说的")));
    const QString all = w.win->chat_display->toPlainText();
    QCOMPARE(all.count(QStringLiteral("在吗")), 1);
    QCOMPARE(all.count(nuvra::windows::kOfflineTag), tagged ? 1 : 0);
    if (tagged)
        QVERIFY2(all.contains(QStringLiteral("🔒 bob 09:00 ") + nuvra::windows::kOfflineTag +
                              QLatin1Char('\n') + QStringLiteral("在吗")),
                 qPrintable(all));
}

void TestChatHistory::lines_on_screen_told_as_read_data() {
    QTest::addColumn<QByteArray>("login");
    QTest::addColumn<bool>("told");
    QTest::newRow("server that keeps what was read") << kReadSuccess << true;
    QTest::newRow("history without it") << kHistorySuccess << false;
    QTest::newRow("plain server") << kPlainSuccess << false;
}

// Lines on screen in the active window are told, the newest id once and only ever higher,
// to a server that said it keeps them; to any other, nothing new is ever written. A later
// login's answer says anew what the server keeps.
void TestChatHistory::lines_on_screen_told_as_read() {
    QFETCH(QByteArray, login);
    QFETCH(bool, told);
    HistoryWindow w;
    QVERIFY(w.open(true, true));
    _activate(w.win.get());
    w.say(end_of_history(0) + stored(5, "bob", "第 5 句", false));
    QTRY_COMPARE(w.shown(), lines_from(5, 5));
    QCOMPARE(read_turning(w.peer, read_up_to(5).size()), read_up_to(5));
    w.say(stored(6, "bob", "第 6 句", false) + stored(8, "bob", "第 8 句", false));
    QCOMPARE(read_turning(w.peer, read_up_to(8).size()), read_up_to(8));
    // Seen again, and a line shown before: nothing more.
    w.say(stored(8, "bob", "第 8 句", false));
    _activate(&_elsewhere);
    _activate(w.win.get());
    QCOMPARE(FakeServer::read_for(w.peer, 300), QByteArray());

    QTcpSocket* next = w.reconnect(login);
    QVERIFY(next);
    const QByteArray asked = kGetUsers + (login == kPlainSuccess ? QByteArray() : ask_after(8));
    QCOMPARE(read_turning(next, asked.size()), asked);
    w.say((login == kPlainSuccess ? QByteArray() : end_of_history(0)) +
          stored(9, "bob", "第 9 句", false));
    QTRY_VERIFY(w.shown().endsWith(QStringLiteral("bob: 第 9 句")));
    if (told)
        QCOMPARE(read_turning(next, read_up_to(9).size()), read_up_to(9));
    else
        QCOMPARE(FakeServer::read_for(next, 300), QByteArray());
}

// Lines that came while the window was not active, or while the user read further up, are
// not told until they are in view in the active window.
void TestChatHistory::read_not_told_while_away_or_scrolled_up() {
    HistoryWindow w;
    QVERIFY(w.open(true, true));
    _activate(&_elsewhere);
    w.say(end_of_history(0) + history_from(1, 1) + stored(2, "bob", "第 2 句", false));
    QTRY_VERIFY(w.shown().endsWith(QStringLiteral("bob: 第 2 句")));
    QCOMPARE(FakeServer::read_for(w.peer, 300), QByteArray());
    _activate(w.win.get());
    QCOMPARE(read_turning(w.peer, read_up_to(2).size()), read_up_to(2));

    QByteArray many;
    for (qint64 id = 3; id <= 80; ++id)
        many += stored(id, "bob", QStringLiteral("第 %1 句").arg(id), false);
    w.say(many);
    QTRY_VERIFY(w.shown().endsWith(QStringLiteral("bob: 第 80 句")));
    QCOMPARE(read_turning(w.peer, read_up_to(80).size()), read_up_to(80));
    QScrollBar* bar = w.win->chat_display->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    bar->setValue(0);
    w.say(stored(81, "bob", "第 81 句", false));
    QTRY_COMPARE(w.win->chat_display->unseen_lines(), 1);
    QCOMPARE(FakeServer::read_for(w.peer, 300), QByteArray());
    w.win->chat_display->scroll_to_newest();
    QCOMPARE(read_turning(w.peer, read_up_to(81).size()), read_up_to(81));
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    TestChatHistory test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_chat_history.moc"
