#include "app/theme.h"
#include "connection/wire.h"
#include "support/window_fixture.h"
#include "windows/chat_window.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTextBlock>
#include <QWheelEvent>

using namespace nuvra::support;

namespace {

const QString kUnread = QStringLiteral("以下为新消息");

QByteArray line(const QString& content) {
    return nuvra::connection::write(
        {{"type", "message"}, {"sender", "bob"}, {"content", content}, {"timestamp", "10:00:00"}});
}

// Sends the lines and waits until the last is shown.
bool say_lines(ChatSession& s, const QStringList& contents) {
    QByteArray bytes;
    for (const QString& c : contents)
        bytes += line(c);
    s.say(bytes);
    return QTest::qWaitFor([&] { return s.transcript().endsWith(contents.last()); });
}

// The paragraphs of the transcript, as text.
QStringList paragraphs(const ChatSession& s) {
    QStringList out;
    for (QTextBlock b = s.win->chat_display->document()->begin(); b.isValid(); b = b.next())
        out << b.text();
    return out;
}

// The paragraph right after the marker, or empty without one.
QString marked_line(const ChatSession& s) {
    const int at = s.win->chat_display->unread_marker_block();
    if (at < 0)
        return QString();
    return s.win->chat_display->document()->findBlockByNumber(at + 1).text().section(QChar(0x2028),
                                                                                     -1);
}

void type_search(ChatSession& s, const QString& text) {
    s.win->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(s.win.get()));
    QTest::keyClick(s.win->msg_input, Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(s.win->search_bar->field, text);
}

} // namespace

class TestReadingAids : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void search_bar_is_labelled_and_takes_no_room_hidden();
    void search_walks_the_matches_data();
    void search_walks_the_matches();
    void no_match_is_said();
    void search_sees_through_inserted_breaks_data();
    void search_sees_through_inserted_breaks();
    void escape_ends_the_search();
    void search_survives_lines_leaving_and_coming();
    void marker_follows_activations();
    void marker_leaves_with_its_line();
    void zoom_keys_data();
    void zoom_keys();
    void zoom_with_the_wheel();

private:
    // A window the chat window loses the activation to.
    void _activate(QWidget* window) {
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
    }
    QWidget _elsewhere;
};

void TestReadingAids::initTestCase() {
    nuvra::app::set_theme(*qApp);
    _elsewhere.resize(100, 100);
    _elsewhere.show();
}

void TestReadingAids::search_bar_is_labelled_and_takes_no_room_hidden() {
    ChatSession s;
    QVERIFY(s.open());
    QVERIFY(QTest::qWaitForWindowExposed(s.win.get()));
    QLineEdit* field = s.win->search_bar->field;
    QCOMPARE(field->placeholderText(), QStringLiteral("搜索聊天记录"));
    QCOMPARE(field->accessibleName(), QStringLiteral("搜索聊天记录"));
    QVERIFY(!s.win->search_bar->isVisible());
    const QRect before = s.win->chat_display->geometry();

    type_search(s, QStringLiteral("x"));
    QTRY_VERIFY(s.win->search_bar->isVisible());
    QTRY_VERIFY(s.win->chat_display->geometry().top() > before.top());
    QTest::keyClick(field, Qt::Key_Escape);
    QTRY_COMPARE(s.win->chat_display->geometry(), before);
}

void TestReadingAids::search_walks_the_matches_data() {
    QTest::addColumn<QList<QKeyCombination>>("keys");
    QTest::addColumn<QString>("selected_line"); // the line holding the selection

    const auto older = Qt::Key_Return | Qt::NoModifier;
    const auto newer = Qt::Key_Return | Qt::ShiftModifier;
    QTest::newRow("newest first") << QList<QKeyCombination>{} << QStringLiteral("third HeLLo");
    QTest::newRow("return is older") << QList{older} << QStringLiteral("HELLO second");
    QTest::newRow("f3 is older") << QList{Qt::Key_F3 | Qt::NoModifier}
                                 << QStringLiteral("HELLO second");
    QTest::newRow("oldest") << QList{older, older} << QStringLiteral("hello first");
    QTest::newRow("older wraps to the newest")
        << QList{older, older, older} << QStringLiteral("third HeLLo");
    QTest::newRow("newer wraps to the oldest") << QList{newer} << QStringLiteral("hello first");
    QTest::newRow("shift+f3 is newer")
        << QList{older, older, Qt::Key_F3 | Qt::ShiftModifier} << QStringLiteral("HELLO second");
}

void TestReadingAids::search_walks_the_matches() {
    QFETCH(QList<QKeyCombination>, keys);
    QFETCH(QString, selected_line);
    ChatSession s;
    QVERIFY(s.open());
    QStringList lines{QStringLiteral("hello first"), QStringLiteral("HELLO second")};
    for (int i = 0; i < 60; ++i)
        lines << QStringLiteral("filler %1").arg(i);
    lines << QStringLiteral("third HeLLo") << QStringLiteral("last");
    QVERIFY(say_lines(s, lines));

    type_search(s, QStringLiteral("hello"));
    for (const QKeyCombination key : keys)
        QTest::keyClick(s.win->search_bar->field, key.key(), key.keyboardModifiers());

    const QTextCursor selection = s.win->chat_display->textCursor();
    QCOMPARE(selection.selectedText().toLower(), QStringLiteral("hello"));
    QVERIFY(selection.block().text().endsWith(selected_line));
    // Scrolled into view, and highlighted with the others in view.
    QVERIFY(s.win->chat_display->viewport()->rect().intersects(
        s.win->chat_display->cursorRect(selection)));
    const auto highlights = s.win->chat_display->extraSelections();
    QVERIFY(!highlights.isEmpty());
    QVERIFY(std::any_of(highlights.begin(), highlights.end(), [&](const auto& h) {
        return h.cursor.selectionStart() == selection.selectionStart();
    }));
    QVERIFY(s.win->search_bar->status->text().isEmpty());
}

void TestReadingAids::no_match_is_said() {
    ChatSession s;
    QVERIFY(s.open());
    QVERIFY(say_lines(s, {QStringLiteral("hello")}));
    type_search(s, QStringLiteral("hellx"));
    QCOMPARE(s.win->search_bar->status->text(), QStringLiteral("无匹配"));
    QVERIFY(!s.win->chat_display->textCursor().hasSelection());
    QVERIFY(s.win->chat_display->extraSelections().isEmpty());
    // Return with nothing to go to does nothing.
    QTest::keyClick(s.win->search_bar->field, Qt::Key_Return);
    QVERIFY(!s.win->chat_display->textCursor().hasSelection());

    QTest::keyClick(s.win->search_bar->field, Qt::Key_Backspace);
    QCOMPARE(s.win->search_bar->status->text(), QString());
    QCOMPARE(s.win->chat_display->textCursor().selectedText(), QStringLiteral("hell"));
}

void TestReadingAids::escape_ends_the_search() {
    ChatSession s;
    QVERIFY(s.open());
    QVERIFY(QTest::qWaitForWindowActive(s.win.get()));
    QVERIFY(say_lines(s, {QStringLiteral("one hello"), QStringLiteral("two hello")}));
    type_search(s, QStringLiteral("hello"));
    QTRY_VERIFY(s.win->search_bar->field->hasFocus());
    QCOMPARE(s.win->chat_display->extraSelections().size(), 2);

    QTest::keyClick(s.win->search_bar->field, Qt::Key_Escape);
    QVERIFY(!s.win->search_bar->isVisible());
    QVERIFY(s.win->chat_display->extraSelections().isEmpty());
    QTRY_VERIFY(s.win->msg_input->hasFocus());
    // A search after it starts afresh, at the newest match.
    type_search(s, QStringLiteral("one"));
    QCOMPARE(s.win->chat_display->textCursor().block().text().right(9),
             QStringLiteral("one hello"));
}

// Lines past the bound leave from the top and move every match; the walk must still land
// on matches, not on the places they had.
void TestReadingAids::search_survives_lines_leaving_and_coming() {
    ChatSession s;
    QVERIFY(s.open());
    s.win->chat_display->set_line_bound(20);
    QStringList first;
    for (int i = 0; i < 20; ++i)
        first << QStringLiteral("%1 %2").arg(i % 2 ? "match" : "other").arg(i);
    QVERIFY(say_lines(s, first));
    type_search(s, QStringLiteral("match"));
    QCOMPARE(s.win->search_bar->status->text(), QString());

    QStringList more;
    for (int i = 20; i < 30; ++i)
        more << QStringLiteral("%1 %2").arg(i % 2 ? "match" : "other").arg(i);
    QVERIFY(say_lines(s, more));
    QTRY_COMPARE(s.win->chat_display->document()->blockCount(), 20);
    QTest::qWait(400); // the lines written join the matches

    // From match 19 the walk goes older, then wraps to the newest, match 29.
    QStringList walked;
    for (int i = 0; i < 6; ++i) {
        QTest::keyClick(s.win->search_bar->field, Qt::Key_Return);
        const QTextCursor at = s.win->chat_display->textCursor();
        QCOMPARE(at.selectedText(), QStringLiteral("match"));
        walked << at.block().text().section(QLatin1Char(' '), -1);
    }
    QCOMPARE(walked, (QStringList{"17", "15", "13", "11", "29", "27"}));
}

void TestReadingAids::marker_follows_activations() {
    ChatSession s;
    QVERIFY(s.open());
    _activate(s.win.get());
    QVERIFY(say_lines(s, {QStringLiteral("seen")}));
    QCOMPARE(s.win->chat_display->unread_marker_block(), -1);

    _activate(&_elsewhere);
    QVERIFY(say_lines(s, {QStringLiteral("new 1"), QStringLiteral("new 2")}));
    QCOMPARE(marked_line(s), QStringLiteral("new 1"));
    QCOMPARE(paragraphs(s).count(kUnread), 1);
    // It is text, so screen readers and copies have it.
    QVERIFY(s.transcript().contains(kUnread));

    _activate(s.win.get());
    QVERIFY(say_lines(s, {QStringLiteral("seen 2")}));
    QCOMPARE(marked_line(s), QStringLiteral("new 1"));

    _activate(&_elsewhere);
    QVERIFY(say_lines(s, {QStringLiteral("new 3")}));
    QCOMPARE(marked_line(s), QStringLiteral("new 3"));
    QCOMPARE(paragraphs(s).count(kUnread), 1);
    // Nothing else moved or went with the old marker.
    QStringList texts = paragraphs(s);
    texts.removeAll(kUnread);
    QStringList ends;
    for (const QString& t : texts)
        ends << t.section(QChar(0x2028), -1);
    QCOMPARE(ends, (QStringList{"seen", "new 1", "new 2", "seen 2", "new 3"}));
}

void TestReadingAids::marker_leaves_with_its_line() {
    ChatSession s;
    QVERIFY(s.open());
    s.win->chat_display->set_line_bound(5);
    _activate(s.win.get());
    QVERIFY(say_lines(s, {QStringLiteral("seen")}));
    _activate(&_elsewhere);
    QVERIFY(say_lines(s, {QStringLiteral("new 1"), QStringLiteral("new 2")}));
    QCOMPARE(marked_line(s), QStringLiteral("new 1"));

    QStringList more;
    for (int i = 0; i < 8; ++i)
        more << QStringLiteral("later %1").arg(i);
    QVERIFY(say_lines(s, more));
    QTRY_COMPARE(s.win->chat_display->document()->blockCount(), 5);
    QCOMPARE(s.win->chat_display->unread_marker_block(), -1);
    QVERIFY(!s.transcript().contains(kUnread));
    QVERIFY(!s.transcript().contains(QStringLiteral("new 1")));
}

void TestReadingAids::search_sees_through_inserted_breaks_data() {
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("needle");
    QTest::addColumn<int>("found");
    const QString run = QStringLiteral("https://example.org/downloads/latest-version-for-linux-"
                                       "amd64-and-more.tar.gz");
    QTest::newRow("in-a-long-run") << run << QStringLiteral("latest-version-for-linux") << 1;
    QTest::newRow("case") << run << QStringLiteral("LATEST-VERSION-FOR-LINUX-AMD64") << 1;
    QTest::newRow("whole-run") << run << run << 1;
    QTest::newRow("chinese-run") << QString(60, QChar(0x554A)) + QStringLiteral("结尾")
                                 << QString(55, QChar(0x554A)) << 1;
    QTest::newRow("emoji-run") << QString::fromUcs4(U"\U0001F600").repeated(60)
                               << QString::fromUcs4(U"\U0001F600").repeated(55) << 1;
    QTest::newRow("not-said") << run << QStringLiteral("linux-x86") << 0;
    QTest::newRow("regex-characters") << QStringLiteral("a.b*c(d)[e]+f?g") + QString(50, u'z')
                                      << QStringLiteral("(d)[e]+f?") << 1;
}

// The transcript breaks long runs with zero-width spaces; a search finds what was said,
// and selects it whole.
void TestReadingAids::search_sees_through_inserted_breaks() {
    QFETCH(QString, content);
    QFETCH(QString, needle);
    QFETCH(int, found);
    ChatSession s;
    QVERIFY(s.open());
    s.say(line(content));
    QTRY_VERIFY(s.transcript().remove(QChar(0x200B)).endsWith(content.right(5)));
    type_search(s, QString());
    s.win->search_bar->field->insert(needle); // as an input method hands text over
    QTRY_COMPARE(s.win->search_bar->status->text().isEmpty(), found != 0);
    if (found == 0)
        return;
    QString selected = s.win->chat_display->textCursor().selectedText();
    QCOMPARE(selected.remove(QChar(0x200B)).toLower(), needle.toLower());
}

void TestReadingAids::zoom_keys_data() {
    QTest::addColumn<QList<QKeyCombination>>("keys");
    QTest::addColumn<int>("pixels"); // from the style's 14

    const auto plus = Qt::Key_Plus | Qt::ControlModifier;
    const auto equals = Qt::Key_Equal | Qt::ControlModifier;
    const auto minus = Qt::Key_Minus | Qt::ControlModifier;
    const auto zero = Qt::Key_0 | Qt::ControlModifier;
    QTest::newRow("plus") << QList{plus} << 16;
    QTest::newRow("equals") << QList{equals, equals} << 18;
    QTest::newRow("keypad plus") << QList{QKeyCombination(Qt::ControlModifier | Qt::KeypadModifier,
                                                          Qt::Key_Plus)}
                                 << 16;
    QTest::newRow("minus") << QList{minus} << 12;
    QTest::newRow("zero resets") << QList{plus, plus, zero} << 14;
    QTest::newRow("plain keys type") << QList{Qt::Key_Plus | Qt::NoModifier} << 14;
}

void TestReadingAids::zoom_keys() {
    QFETCH(QList<QKeyCombination>, keys);
    QFETCH(int, pixels);
    ChatSession s;
    QVERIFY(s.open());
    QVERIFY(QTest::qWaitForWindowActive(s.win.get()));
    QCOMPARE(s.win->chat_display->document()->defaultFont().pixelSize(), 14);
    const QFont editor_font = s.win->msg_input->document()->defaultFont();
    for (const QKeyCombination key : keys)
        QTest::keyClick(s.win->msg_input, key.key(), key.keyboardModifiers());
    QCOMPARE(s.win->chat_display->document()->defaultFont().pixelSize(), pixels);
    // The transcript's size only: the editor keeps its own, and nothing was typed with Control.
    QCOMPARE(s.win->msg_input->document()->defaultFont(), editor_font);
    const bool typed = keys.size() == 1 && keys[0].keyboardModifiers() == Qt::NoModifier;
    QCOMPARE(s.win->msg_input->toPlainText().isEmpty(), !typed);
}

void TestReadingAids::zoom_with_the_wheel() {
    ChatSession s;
    QVERIFY(s.open());
    QVERIFY(QTest::qWaitForWindowExposed(s.win.get()));
    QWidget* viewport = s.win->chat_display->viewport();
    const auto turn = [&](int delta, Qt::KeyboardModifiers modifiers) {
        const QPointF at = viewport->rect().center();
        QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                          modifiers, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &wheel);
    };
    turn(120, Qt::ControlModifier);
    QCOMPARE(s.win->chat_display->document()->defaultFont().pixelSize(), 16);
    turn(-60, Qt::ControlModifier); // half a notch: not yet
    QCOMPARE(s.win->chat_display->document()->defaultFont().pixelSize(), 16);
    turn(-60, Qt::ControlModifier);
    turn(-120, Qt::ControlModifier);
    QCOMPARE(s.win->chat_display->document()->defaultFont().pixelSize(), 12);
    turn(120, Qt::NoModifier); // scrolls, as ever
    QCOMPARE(s.win->chat_display->document()->defaultFont().pixelSize(), 12);
}

QTEST_MAIN(TestReadingAids)
#include "tst_reading_aids.moc"
