/*
 * Tests how the chat window marks incoming lines that name the user. The data-driven test sends
 * one line through a ChatSession, waits until the transcript ends with its content, then inspects
 * the display's last block. The mention flag, the bold runs after the line separator and the
 * background brush must all agree with the expected bold list. The away test moves activation
 * between the chat window and a separate shown widget to check that the mention counter grows only
 * while the chat window is inactive and clears when it is active again.
 */
#include "app/theme.h"
#include "connection/wire.h"
#include "support/window_fixture.h"
#include "windows/chat_window.h"
#include "windows/mentions.h"

#include <QApplication>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

using namespace nuvra::support;
using nuvra::windows::TranscriptView;

namespace {

// The bold runs of a paragraph's content, after its line break.
QStringList bold_in_content(const QTextBlock& block) {
    QStringList bold;
    // With no line separator, indexOf gives -1, so content is 0 and every fragment of the block is
    // checked.
    const int content = int(block.text().indexOf(QChar::LineSeparator)) + 1;
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment f = it.fragment();
        // Fragment positions are document-wide, so subtracting the block's start makes them
        // comparable with the in-block content offset.
        if (f.position() - block.position() >= content &&
            f.charFormat().fontWeight() >= QFont::Bold)
            bold << f.text().remove(QChar(0x200B));
    }
    return bold;
}

} // namespace

class TestMentions : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        nuvra::app::set_theme(*qApp);
        // A second visible top-level window gives the away test somewhere to move activation.
        _elsewhere.resize(100, 100);
        _elsewhere.show();
    }
    void lines_that_name_the_user_data();
    void lines_that_name_the_user();
    void counted_apart_while_away();

private:
    QWidget _elsewhere;
};

void TestMentions::lines_that_name_the_user_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("content");
    QTest::addColumn<QStringList>("bold"); // empty: the line is not marked
    const QString msg = QStringLiteral("message");
    QTest::newRow("name") << msg << "bob"
                          << "hey alice!" << QStringList{"alice"};
    QTest::newRow("at-any-case") << msg << "bob"
                                 << "@ALICE 看这个" << QStringList{"@ALICE"};
    QTest::newRow("twice") << msg << "bob"
                           << "Alice，alice" << QStringList{"Alice", "alice"};
    QTest::newRow("beside-chinese") << msg << "bob"
                                    << "你好alice吗" << QStringList{"alice"};
    // The name must stand as a whole word: "malice", "alices" and "alice_x" contain it but none is
    // marked.
    QTest::newRow("longer-word") << msg << "bob"
                                 << "malice alices alice_x" << QStringList{};
    QTest::newRow("no-name") << msg << "bob"
                             << "hi all" << QStringList{};
    QTest::newRow("own-line") << msg << "alice"
                              << "alice here" << QStringList{};
    QTest::newRow("private") << QStringLiteral("private") << "bob"
                             << "alice?" << QStringList{};
    // Sixty letters before the mention put the name far from the start of the line.
    QTest::newRow("in-a-long-run")
        << msg << "bob" << QStringLiteral("x").repeated(60) + QStringLiteral(" @alice")
        << QStringList{"@alice"};
}

// A public line from someone else that names the user, whole, in any case, with or without
// "@", is tinted with the name in bold; nothing else is.
void TestMentions::lines_that_name_the_user() {
    QFETCH(QString, type);
    QFETCH(QString, sender);
    QFETCH(QString, content);
    QFETCH(QStringList, bold);
    ChatSession s;
    QVERIFY(s.open());
    s.say(nuvra::connection::write(
        {{"type", type}, {"sender", sender}, {"content", content}, {"timestamp", "10:00"}}));
    // Zero-width spaces are stripped so the check compares only visible text.
    QTRY_VERIFY(s.transcript().remove(QChar(0x200B)).endsWith(content));
    const QTextBlock block = s.win->chat_display->document()->lastBlock();
    QCOMPARE(TranscriptView::is_mention_block(block), !bold.isEmpty());
    QCOMPARE(bold_in_content(block), bold);
    QCOMPARE(block.blockFormat().background().style() != Qt::NoBrush, !bold.isEmpty());
}

// While the window is away, a mention counts on its own besides the lines; coming back
// clears both.
void TestMentions::counted_apart_while_away() {
    ChatSession s;
    QVERIFY(s.open());
    s.win->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(s.win.get()));
    s.say(nuvra::connection::write(
        {{"type", "message"}, {"sender", "bob"}, {"content", "alice 在吗"}}));
    QTRY_VERIFY(s.transcript().endsWith(QStringLiteral("alice 在吗")));
    // The window was active when the line arrived, so the mention is not counted.
    QCOMPARE(s.win->mentions_unread(), 0); // seen as it came

    _elsewhere.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&_elsewhere));
    // Three lines arrive while away, but only the middle one names the user, so the mention count
    // is 1.
    for (const char* content : {"hi", "@alice 看", "bye"})
        s.say(nuvra::connection::write(
            {{"type", "message"}, {"sender", "bob"}, {"content", content}}));
    QTRY_VERIFY(s.transcript().endsWith(QStringLiteral("bye")));
    QCOMPARE(s.win->mentions_unread(), 1);

    s.win->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(s.win.get()));
    QCOMPARE(s.win->mentions_unread(), 0);
}

QTEST_MAIN(TestMentions)
#include "tst_mentions.moc"
