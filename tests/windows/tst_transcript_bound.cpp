#include "app/theme.h"
#include "connection/tcp_client.h"
#include "support/ports.h"
#include "windows/chat_window.h"

#include <QApplication>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

using namespace nuvra::support;

using nuvra::connection::TcpClient;
using nuvra::windows::ChatWindow;

namespace {

// Nothing listens there: no notification ever reaches a real desktop.
const QString kNoBus = QStringLiteral("unix:path=/nonexistent");
constexpr int kWriteTimeoutMs = 120'000;

QJsonObject line(int i) {
    return {{"type", "message"},
            {"sender", "bob"},
            {"content", QStringLiteral("line %1").arg(i)},
            {"timestamp", "10:00:00"}};
}

QJsonObject note(int i) {
    return {{"type", "notification"}, {"content", QStringLiteral("note %1").arg(i)}};
}

// Every third message a notice, the rest public lines.
QJsonObject nth(int i) {
    return i % 3 == 0 ? note(i) : line(i);
}

QString text_of(const QTextBlock& block) {
    return block.text().replace(QChar(0x2028), QLatin1Char('\n'));
}

QString expected_text(int i) {
    return i % 3 == 0 ? QStringLiteral("— note %1 —").arg(i)
                      : QStringLiteral("bob 10:00:00\nline %1").arg(i);
}

struct Window {
    TcpClient client;
    QTemporaryDir dir;
    ChatWindow win{client, QStringLiteral("alice"),
                   nuvra::app::Locations{dir.filePath("c.json"), closed_url(), kNoBus}};

    const int bound;

    explicit Window(int bound_)
        : bound(bound_) {
        if (bound != nuvra::windows::kTranscriptLines)
            win.set_line_bound(bound);
        win.show();
    }
    QTextDocument* doc() const { return win.chat_display->document(); }
    // Feeds messages first..last-1 and waits until the last is written and the lines past
    // the bound are gone.
    bool feed(int first, int last) {
        for (int i = first; i < last; ++i)
            win.on_message(nth(i));
        return settled(last);
    }
    bool settled(int last) {
        const QString mark = expected_text(last - 1);
        return QTest::qWaitFor(
            [&] { return text_of(doc()->lastBlock()) == mark && doc()->blockCount() <= bound; },
            kWriteTimeoutMs);
    }
    // The line at the top edge of the view.
    QString first_shown() const {
        return text_of(win.chat_display->cursorForPosition(QPoint(0, 0)).block());
    }
};

} // namespace

class TestTranscriptBound : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { nuvra::app::set_theme(*qApp); }
    void newest_lines_kept_in_order_data();
    void newest_lines_kept_in_order();
    void view_kept_while_reading_older_lines_data();
    void view_kept_while_reading_older_lines();
    void view_follows_the_end();
    void flood_past_the_bound_keeps_taking_input();
};

void TestTranscriptBound::newest_lines_kept_in_order_data() {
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
void TestTranscriptBound::newest_lines_kept_in_order() {
    QFETCH(int, bound);
    QFETCH(int, messages);
    Window w(bound);
    QVERIFY(w.feed(0, messages));
    QCOMPARE(w.doc()->blockCount(), bound);
    int i = messages - bound;
    for (QTextBlock b = w.doc()->begin(); b.isValid(); b = b.next(), ++i) {
        QCOMPARE(text_of(b), expected_text(i));
        QCOMPARE(bool(b.blockFormat().alignment() & Qt::AlignHCenter), i % 3 == 0);
        QCOMPARE(b.blockFormat().topMargin(), 4.0);
    }
    QCOMPARE(i, messages);
}

void TestTranscriptBound::view_kept_while_reading_older_lines_data() {
    QTest::addColumn<int>("more");
    QTest::addColumn<bool>("line_read_kept");
    QTest::newRow("a-few") << 5 << true;
    QTest::newRow("a-burst") << 100 << true;
    QTest::newRow("the-line-read-goes") << 250 << false;
}

// Scrolled up, the user keeps seeing the same line while lines arrive and old ones leave;
// once that line is gone too, the oldest line kept.
void TestTranscriptBound::view_kept_while_reading_older_lines() {
    QFETCH(int, more);
    QFETCH(bool, line_read_kept);
    const int bound = 300;
    Window w(bound);
    QVERIFY(w.feed(0, 2 * bound));
    QScrollBar* bar = w.win.chat_display->verticalScrollBar();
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

void TestTranscriptBound::view_follows_the_end() {
    const int bound = 100;
    Window w(bound);
    QVERIFY(w.feed(0, 3 * bound));
    QScrollBar* bar = w.win.chat_display->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(w.feed(3 * bound, 3 * bound + 7));
    QCOMPARE(bar->value(), bar->maximum());
}

// Past the bound every slice also drops lines; timers and keys still get their turns.
void TestTranscriptBound::flood_past_the_bound_keeps_taking_input() {
    const int bound = 200;
    const int messages = 20'000;
    Window w(bound);
    for (int i = 0; i < messages; ++i)
        w.win.on_message(nth(i));
    const QString mark = expected_text(messages - 1);
    auto written = [&] { return text_of(w.doc()->lastBlock()) == mark; };
    int ticks_while_writing = 0;
    bool typed_while_writing = false;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &w.win, [&] {
        if (written())
            return;
        ++ticks_while_writing;
        if (ticks_while_writing == 3) {
            QTest::keyClicks(w.win.msg_input, QStringLiteral("hi"));
            typed_while_writing = !written();
        }
    });
    tick.start(0);
    QVERIFY(w.settled(messages));
    QVERIFY2(ticks_while_writing > 3, qPrintable(QString::number(ticks_while_writing)));
    QVERIFY(typed_while_writing);
    QCOMPARE(w.win.msg_input->toPlainText(), QStringLiteral("hi"));
    QCOMPARE(w.doc()->blockCount(), bound);
}

QTEST_MAIN(TestTranscriptBound)
#include "tst_transcript_bound.moc"
