#include "app/theme.h"
#include "connection/protocol.h"
#include "windows/message_editor.h"
#include "windows/transcript_view.h"

#include <QApplication>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

using nuvra::connection::protocol::ChatLine;
using nuvra::connection::protocol::Notice;
using nuvra::windows::TranscriptView;

namespace {

constexpr int kWriteTimeoutMs = 120'000;

// Every third message a notice, the rest public lines.
void add(TranscriptView& view, int i) {
    if (i % 3 == 0)
        view.append_message(Notice{QStringLiteral("note %1").arg(i)});
    else
        view.append_message(
            ChatLine{false, QStringLiteral("bob"), QStringLiteral("line %1").arg(i), "10:00:00"});
}

QString text_of(const QTextBlock& block) {
    return block.text().replace(QChar(0x2028), QLatin1Char('\n'));
}

QString expected_text(int i) {
    return i % 3 == 0 ? QStringLiteral("— note %1 —").arg(i)
                      : QStringLiteral("bob 10:00:00\nline %1").arg(i);
}

// The transcript as the chat window shows it, with an editor beside it to type into.
struct View {
    QWidget top;
    TranscriptView view{&top};
    nuvra::windows::MessageEditor editor{&top};

    const int bound;

    explicit View(int bound_)
        : bound(bound_) {
        if (bound != nuvra::windows::kTranscriptLines)
            view.set_line_bound(bound);
        auto* layout = new QVBoxLayout(&top);
        layout->addWidget(&view);
        layout->addWidget(&editor);
        top.resize(600, 600);
        top.show();
    }
    QTextDocument* doc() const { return view.document(); }
    // Feeds messages first..last-1 and waits until the last is written and the lines past
    // the bound are gone.
    bool feed(int first, int last) {
        for (int i = first; i < last; ++i)
            add(view, i);
        return settled(last);
    }
    bool settled(int last) {
        const QString mark = expected_text(last - 1);
        return QTest::qWaitFor(
            [&] { return text_of(doc()->lastBlock()) == mark && doc()->blockCount() <= bound; },
            kWriteTimeoutMs);
    }
    // The line at the top edge of the view.
    QString first_shown() const { return text_of(view.cursorForPosition(QPoint(0, 0)).block()); }
};

} // namespace

class TestTranscriptView : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { nuvra::app::set_theme(*qApp); }
    void newest_lines_kept_in_order_data();
    void newest_lines_kept_in_order();
    void view_kept_while_reading_older_lines_data();
    void view_kept_while_reading_older_lines();
    void view_follows_the_end();
    void flood_past_the_bound_keeps_taking_input();
    void waiting_lines_past_the_bound_are_dropped_data();
    void waiting_lines_past_the_bound_are_dropped();
};

namespace {

// The transcript holds exactly messages last-kept..last-1, in order, each paragraph with
// its own format: a notice centred, a line not, whichever became the first.
void check_newest(const View& w, int kept, int last) {
    QCOMPARE(w.doc()->blockCount(), kept);
    int i = last - kept;
    for (QTextBlock b = w.doc()->begin(); b.isValid(); b = b.next(), ++i) {
        QCOMPARE(text_of(b), expected_text(i));
        QCOMPARE(bool(b.blockFormat().alignment() & Qt::AlignHCenter), i % 3 == 0);
        QCOMPARE(b.blockFormat().topMargin(), 4.0);
    }
    QCOMPARE(i, last);
}

} // namespace

void TestTranscriptView::newest_lines_kept_in_order_data() {
    QTest::addColumn<int>("bound");
    QTest::addColumn<int>("messages");
    QTest::newRow("one-past") << 50 << 51;
    QTest::newRow("notice-becomes-first") << 50 << 54; // message 3 is a notice
    QTest::newRow("line-becomes-first") << 50 << 52;
    QTest::newRow("many-times-over") << 50 << 5000;
    QTest::newRow("bound-of-one") << 1 << 10;
    QTest::newRow("real-bound") << nuvra::windows::kTranscriptLines
                                << nuvra::windows::kTranscriptLines + 700;
}

// The oldest lines are gone, the newest are there in order, and each paragraph kept its
// own format: a notice centred, a line not, whichever became the first.
void TestTranscriptView::newest_lines_kept_in_order() {
    QFETCH(int, bound);
    QFETCH(int, messages);
    View w(bound);
    QVERIFY(w.feed(0, messages));
    check_newest(w, bound, messages);
}

void TestTranscriptView::view_kept_while_reading_older_lines_data() {
    QTest::addColumn<int>("more");
    QTest::addColumn<bool>("line_read_kept");
    QTest::newRow("a-few") << 5 << true;
    QTest::newRow("a-burst") << 100 << true;
    QTest::newRow("the-line-read-goes") << 250 << false;
}

// Scrolled up, the user keeps seeing the same line while lines arrive and old ones leave;
// once that line is gone too, the oldest line kept.
void TestTranscriptView::view_kept_while_reading_older_lines() {
    QFETCH(int, more);
    QFETCH(bool, line_read_kept);
    const int bound = 300;
    View w(bound);
    QVERIFY(w.feed(0, 2 * bound));
    QScrollBar* bar = w.view.verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    QCoreApplication::processEvents();
    const QString reading = w.first_shown();
    QVERIFY(!reading.isEmpty());

    const int last = 2 * bound + more;
    QVERIFY(w.feed(2 * bound, last));
    QCOMPARE(w.doc()->blockCount(), bound);
    QCOMPARE(w.first_shown(), line_read_kept ? reading : expected_text(last - bound));
    QVERIFY(bar->value() < bar->maximum());
}

void TestTranscriptView::view_follows_the_end() {
    const int bound = 100;
    View w(bound);
    QVERIFY(w.feed(0, 3 * bound));
    QScrollBar* bar = w.view.verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(w.feed(3 * bound, 3 * bound + 7));
    QCOMPARE(bar->value(), bar->maximum());
}

// A burst onto a full transcript: a bound's worth of lines is written, slice by slice,
// while the old ones leave; timers and keys still get their turns.
void TestTranscriptView::flood_past_the_bound_keeps_taking_input() {
    const int bound = 2000;
    const int messages = 20'000;
    View w(bound);
    QVERIFY(w.feed(0, bound));
    for (int i = bound; i < messages; ++i)
        add(w.view, i);
    const QString mark = expected_text(messages - 1);
    auto written = [&] { return text_of(w.doc()->lastBlock()) == mark; };
    int ticks_while_writing = 0;
    bool typed_while_writing = false;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &w.top, [&] {
        if (written())
            return;
        ++ticks_while_writing;
        if (ticks_while_writing == 3) {
            QTest::keyClicks(&w.editor, QStringLiteral("hi"));
            typed_while_writing = !written();
        }
    });
    tick.start(0);
    QVERIFY(w.settled(messages));
    QVERIFY2(ticks_while_writing > 3, qPrintable(QString::number(ticks_while_writing)));
    QVERIFY(typed_while_writing);
    QCOMPARE(w.editor.toPlainText(), QStringLiteral("hi"));
    QCOMPARE(w.doc()->blockCount(), bound);
}

void TestTranscriptView::waiting_lines_past_the_bound_are_dropped_data() {
    QTest::addColumn<int>("bound");
    QTest::addColumn<int>("at_rest"); // lines already shown before the burst
    QTest::addColumn<int>("burst");
    QTest::addColumn<int>("lowered_to"); // the bound set while the burst waits; 0: kept
    QTest::newRow("twice-the-bound") << 50 << 0 << 100 << 0;
    QTest::newRow("onto-a-full-transcript") << 50 << 50 << 500 << 0;
    QTest::newRow("onto-a-part-full-transcript") << 50 << 20 << 40 << 0;
    QTest::newRow("exactly-the-bound") << 50 << 50 << 50 << 0;
    QTest::newRow("bound-lowered-while-waiting") << 100 << 30 << 100 << 10;
}

// A burst larger than the bound waits as no more than the bound's newest lines, before any
// of it is written; at rest the transcript holds what writing every line would have left.
void TestTranscriptView::waiting_lines_past_the_bound_are_dropped() {
    QFETCH(int, bound);
    QFETCH(int, at_rest);
    QFETCH(int, burst);
    QFETCH(int, lowered_to);
    View w(bound);
    if (at_rest > 0)
        QVERIFY(w.feed(0, at_rest));
    QSignalSpy backlog(&w.view, &TranscriptView::backlog_changed);
    const int last = at_rest + burst;
    for (int i = at_rest; i < last; ++i)
        add(w.view, i);
    if (lowered_to > 0)
        w.view.set_line_bound(lowered_to);
    const int kept = lowered_to > 0 ? lowered_to : bound;

    // What waits weighs as much as the newest lines alone, fed to a transcript of their own.
    TranscriptView only_newest;
    only_newest.set_line_bound(kept);
    QSignalSpy newest_backlog(&only_newest, &TranscriptView::backlog_changed);
    for (int i = std::max(at_rest, last - kept); i < last; ++i)
        add(only_newest, i);
    QVERIFY(!backlog.isEmpty() && !newest_backlog.isEmpty());
    QCOMPARE(backlog.last().at(0).value<qsizetype>(),
             newest_backlog.last().at(0).value<qsizetype>());

    QVERIFY(w.settled(last));
    QTRY_COMPARE(w.doc()->blockCount(), std::min(kept, last));
    check_newest(w, std::min(kept, last), last);
    QCOMPARE(backlog.last().at(0).value<qsizetype>(), qsizetype(0));
}

QTEST_MAIN(TestTranscriptView)
#include "tst_transcript_view.moc"
