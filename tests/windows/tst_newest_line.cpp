#include "app/theme.h"
#include "connection/wire.h"
#include "support/window_fixture.h"
#include "windows/chat_window.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

using namespace nuvra::support;

namespace {

QByteArray line(const QString& content, const char* sender = "bob") {
    return nuvra::connection::write(
        {{"type", "message"}, {"sender", sender}, {"content", content}, {"timestamp", "10:00:00"}});
}

bool say_lines(ChatSession& s, int from, int to) {
    QByteArray bytes;
    for (int i = from; i < to; ++i)
        bytes += line(QStringLiteral("line %1").arg(i));
    s.say(bytes);
    const QString last = QStringLiteral("line %1").arg(to - 1);
    return QTest::qWaitFor([&] { return s.transcript().endsWith(last); });
}

QScrollBar* bar_of(const ChatSession& s) {
    return s.win->chat_display->verticalScrollBar();
}

bool at_end(const ChatSession& s) {
    return bar_of(s)->value() == bar_of(s)->maximum();
}

// The paragraph at the top of the view, and how far its top is from the view's.
QString first_shown(const ChatSession& s) {
    return s.win->chat_display->cursorForPosition(QPoint(0, 0)).block().text();
}

// Whether the newest paragraph is wholly inside the view.
bool newest_in_view(const ChatSession& s) {
    auto* view = s.win->chat_display;
    const QRectF rect =
        view->document()->documentLayout()->blockBoundingRect(view->document()->lastBlock());
    const int top = int(rect.top()) - bar_of(s)->value();
    return top >= 0 && top + rect.height() <= view->viewport()->height() + 1;
}

bool open_with_lines(ChatSession& s, int count) {
    if (!s.open() || !QTest::qWaitForWindowExposed(s.win.get()))
        return false;
    return say_lines(s, 0, count) && bar_of(s)->maximum() > 0;
}

} // namespace

class TestNewestLine : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { nuvra::app::set_theme(*qApp); }
    void lines_below_the_view_are_counted();
    void sending_goes_to_the_newest_line();
    void zoom_keeps_the_line_read_data();
    void zoom_keeps_the_line_read();
    void zoom_is_one_scale();
    void search_returns_to_the_line_read_data();
    void search_returns_to_the_line_read();
};

// Scrolled up, arriving lines show as a button over the bottom edge with their number
// (notices do not count); it jumps down, and reaching the end by hand hides it too.
void TestNewestLine::lines_below_the_view_are_counted() {
    ChatSession s;
    QVERIFY(open_with_lines(s, 60));
    QPushButton* button = s.win->chat_display->new_lines_button();
    QVERIFY(!button->isVisible());
    QVERIFY(say_lines(s, 60, 61)); // at the end, the view follows without a button
    QVERIFY(at_end(s));
    QVERIFY(!button->isVisible());

    bar_of(s)->setValue(0);
    QVERIFY(say_lines(s, 61, 64));
    s.say(nuvra::connection::write({{"type", "notification"}, {"content", "carol 加入了聊天室"}}));
    QTRY_VERIFY(s.transcript().endsWith(QStringLiteral("— carol 加入了聊天室 —")));
    QTRY_VERIFY(button->isVisible());
    QCOMPARE(button->text(), QStringLiteral("⬇ 3 条新消息"));
    QCOMPARE(bar_of(s)->value(), 0);
    const QRect area = s.win->chat_display->viewport()->geometry();
    QVERIFY(area.contains(button->geometry()));
    QVERIFY(button->geometry().bottom() > area.center().y());

    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(at_end(s));
    QVERIFY(!button->isVisible());
    QCOMPARE(s.win->chat_display->unseen_lines(), 0);

    bar_of(s)->setValue(0);
    QVERIFY(say_lines(s, 64, 65));
    QTRY_COMPARE(button->text(), QStringLiteral("⬇ 1 条新消息"));
    bar_of(s)->triggerAction(QAbstractSlider::SliderToMaximum);
    QVERIFY(!button->isVisible());
}

// The line sent is in view when it comes back, however far up the user was.
void TestNewestLine::sending_goes_to_the_newest_line() {
    ChatSession s;
    QVERIFY(open_with_lines(s, 60));
    bar_of(s)->setValue(0);
    send_line(*s.win, QStringLiteral("mine"));
    const QByteArray sent = R"({"type": "message", "content": "mine"})";
    QCOMPARE(FakeServer::read_at_least(s.peer, sent.size()), sent);
    QVERIFY(at_end(s));
    s.say(line(QStringLiteral("mine"), "alice"));
    QTRY_VERIFY(s.transcript().endsWith(QStringLiteral("mine")));
    QVERIFY(at_end(s));
    QVERIFY(newest_in_view(s));
    QVERIFY(!s.win->chat_display->new_lines_button()->isVisible());
}

void TestNewestLine::zoom_keeps_the_line_read_data() {
    QTest::addColumn<bool>("reading_older"); // scrolled up, or at the newest line
    QTest::addColumn<int>("key");
    QTest::newRow("older-in") << true << int(Qt::Key_Plus);
    QTest::newRow("older-out") << true << int(Qt::Key_Minus);
    QTest::newRow("newest-in") << false << int(Qt::Key_Plus);
    QTest::newRow("newest-out") << false << int(Qt::Key_Minus);
}

// A zoom step leaves the line at the top of the view where it was, or the newest line in
// view; the lines after it are followed as before.
void TestNewestLine::zoom_keeps_the_line_read() {
    QFETCH(bool, reading_older);
    QFETCH(int, key);
    ChatSession s;
    QVERIFY(open_with_lines(s, 80));
    if (reading_older)
        bar_of(s)->setValue(bar_of(s)->maximum() / 2);
    const QString reading = first_shown(s);
    QTest::keyClick(s.win->msg_input, Qt::Key(key), Qt::ControlModifier);
    QTest::keyClick(s.win->msg_input, Qt::Key(key), Qt::ControlModifier);
    QVERIFY(s.win->chat_display->zoom() != 0);
    if (reading_older) {
        QCOMPARE(first_shown(s), reading);
    } else {
        QVERIFY(at_end(s));
        QVERIFY(say_lines(s, 80, 81));
        QVERIFY(newest_in_view(s));
    }
}

// The pixel sizes of the fragments of a paragraph, in order, where they set one.
QList<int> sizes_in(const QTextBlock& block) {
    QList<int> sizes;
    for (auto it = block.begin(); !it.atEnd(); ++it)
        sizes << it.fragment().charFormat().font().pixelSize();
    return sizes;
}

// Times and notices grow and shrink with the text, also on lines written after a zoom, and
// come back to their own sizes.
void TestNewestLine::zoom_is_one_scale() {
    ChatSession s;
    QVERIFY(s.open());
    QVERIFY(say_lines(s, 0, 2));
    s.say(nuvra::connection::write({{"type", "notification"}, {"content", "carol 加入了聊天室"}}));
    QTRY_VERIFY(s.transcript().endsWith(QStringLiteral("— carol 加入了聊天室 —")));
    QTextDocument* doc = s.win->chat_display->document();
    const QTextBlock line = doc->firstBlock(), notice = doc->lastBlock();
    const int text = doc->defaultFont().pixelSize();
    QVERIFY(sizes_in(line).contains(12));
    QCOMPARE(sizes_in(notice), QList<int>{12});

    for (int i = 0; i < 3; ++i)
        QTest::keyClick(s.win->msg_input, Qt::Key_Plus, Qt::ControlModifier);
    const int zoomed = doc->defaultFont().pixelSize();
    QCOMPARE(zoomed, text + 6);
    const int small = qRound(12.0 * zoomed / text);
    QVERIFY(sizes_in(line).contains(small));
    QVERIFY(!sizes_in(line).contains(12));
    QCOMPARE(sizes_in(notice), QList<int>{small});
    QVERIFY(say_lines(s, 2, 3));
    QVERIFY(sizes_in(doc->lastBlock()).contains(small));

    QTest::keyClick(s.win->msg_input, Qt::Key_Minus, Qt::ControlModifier);
    QTest::keyClick(s.win->msg_input, Qt::Key_0, Qt::ControlModifier);
    QCOMPARE(sizes_in(notice), QList<int>{12});
    QVERIFY(sizes_in(doc->lastBlock()).contains(12));
    QVERIFY(!sizes_in(doc->lastBlock()).contains(small));
}

void TestNewestLine::search_returns_to_the_line_read_data() {
    QTest::addColumn<bool>("reading_older");
    QTest::newRow("at-the-newest") << false;
    QTest::newRow("older") << true;
}

// The bar opens without hiding the newest line; a search takes the view to its match, and
// closing it brings back the line read before, so the next lines are in view again.
void TestNewestLine::search_returns_to_the_line_read() {
    QFETCH(bool, reading_older);
    ChatSession s;
    QVERIFY(open_with_lines(s, 80));
    if (reading_older)
        bar_of(s)->setValue(bar_of(s)->maximum() / 2);
    const QString reading = first_shown(s);
    s.win->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(s.win.get()));
    QTest::keyClick(s.win->msg_input, Qt::Key_F, Qt::ControlModifier);
    QTRY_VERIFY(s.win->search_bar->isVisible());
    if (!reading_older)
        QTRY_VERIFY(newest_in_view(s));

    QTest::keyClicks(s.win->search_bar->field, QStringLiteral("line 1"));
    QTest::keyClick(s.win->search_bar->field, Qt::Key_Return);
    QTest::keyClick(s.win->search_bar->field, Qt::Key_Return);
    QVERIFY(first_shown(s) != reading || !at_end(s));
    QTest::keyClick(s.win->search_bar->field, Qt::Key_Escape);
    QTRY_VERIFY(!s.win->search_bar->isVisible());
    if (reading_older) {
        QTRY_COMPARE(first_shown(s), reading);
    } else {
        QTRY_VERIFY(at_end(s));
        QVERIFY(say_lines(s, 80, 81));
        QVERIFY(newest_in_view(s));
    }
}

QTEST_MAIN(TestNewestLine)
#include "tst_newest_line.moc"
