#include "app/theme.h"
#include "windows/message_editor.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMimeData>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <optional>

using nuvra::windows::MessageEditor;
using nuvra::windows::SendKey;

class TestMessageEditor : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { nuvra::app::set_theme(*qApp); }
    void keys_data();
    void keys();
    void blank_text_is_not_handed_on();
    void text_stays_until_accepted();
    void limit_data();
    void limit();
    void count_beside_scrollbar();
    void paste_reads_text_once_data();
    void paste_reads_text_once();
};

namespace {

// A clipboard whose owner answers one request for data and is gone after it: later
// requests get nothing, and are counted.
class OneAnswerMime : public QMimeData {
public:
    explicit OneAnswerMime(QString text)
        : _text(std::move(text)) {}
    mutable int requests = 0;

    QStringList formats() const override { return {QStringLiteral("text/plain")}; }
    bool hasFormat(const QString& type) const override {
        return type == QStringLiteral("text/plain");
    }

protected:
    QVariant retrieveData(const QString& type, QMetaType) const override {
        if (type != QStringLiteral("text/plain"))
            return {}; // not offered: no request goes to the owner
        if (++requests > 1)
            return {};
        return _text;
    }

private:
    const QString _text;
};

} // namespace

void TestMessageEditor::keys_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("sends");
    QTest::addColumn<bool>("on_enter"); // Return sends rather than Control+Return
    constexpr int ctrl = int(Qt::ControlModifier), shift = int(Qt::ShiftModifier);
    constexpr int keypad = int(Qt::KeypadModifier);
    constexpr int ret = int(Qt::Key_Return), enter = int(Qt::Key_Enter);
    QTest::newRow("ctrl-return") << ret << ctrl << true << false;
    QTest::newRow("return") << ret << 0 << false << false;
    QTest::newRow("shift-return") << ret << shift << false << false;
    QTest::newRow("ctrl-shift-return") << ret << (ctrl | shift) << false << false;
    QTest::newRow("ctrl-keypad-enter") << enter << (ctrl | keypad) << false << false;
    QTest::newRow("enter:return") << ret << 0 << true << true;
    QTest::newRow("enter:keypad-enter") << enter << keypad << true << true;
    QTest::newRow("enter:shift-return") << ret << shift << false << true;
    QTest::newRow("enter:ctrl-return") << ret << ctrl << false << true;
    QTest::newRow("enter:shift-keypad-enter") << enter << (shift | keypad) << false << true;
}

// On its own, without a window filtering its keys, the editor keeps the same rule: only
// the send key hands the text on, trimmed; the other keys edit as usual.
void TestMessageEditor::keys() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, sends);
    QFETCH(bool, on_enter);
    MessageEditor editor;
    if (on_enter)
        editor.set_send_key(SendKey::Return);
    editor.show();
    editor.setFocus();
    QSignalSpy sent(&editor, &MessageEditor::send_requested);
    QTest::keyClicks(&editor, QStringLiteral("  hi there "));
    QTest::keyClick(&editor, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    if (sends) {
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.at(0).at(0).toString(), QStringLiteral("hi there"));
        QCOMPARE(editor.toPlainText(), QStringLiteral("  hi there "));
    } else {
        QCOMPARE(sent.size(), 0);
        QVERIFY(editor.toPlainText().startsWith(QStringLiteral("  hi there ")));
        // Where Return sends, the other Returns are the line break.
        if (on_enter)
            QCOMPARE(editor.toPlainText(), QStringLiteral("  hi there \n"));
    }
}

void TestMessageEditor::blank_text_is_not_handed_on() {
    MessageEditor editor;
    QSignalSpy sent(&editor, &MessageEditor::send_requested);
    const QString blank = QStringLiteral("  \n \u3000\t\n");
    editor.setPlainText(blank);
    QTest::keyClick(&editor, Qt::Key_Return, Qt::ControlModifier);
    editor.submit();
    QCOMPARE(sent.size(), 0);
    QCOMPARE(editor.toPlainText(), blank);
}

// A send that failed leaves the text for the next try; a taken one clears the editor.
void TestMessageEditor::text_stays_until_accepted() {
    MessageEditor editor;
    QSignalSpy sent(&editor, &MessageEditor::send_requested);
    editor.setPlainText(QStringLiteral("重要的话"));
    editor.submit();
    editor.submit();
    QCOMPARE(sent.size(), 2);
    QCOMPARE(editor.toPlainText(), QStringLiteral("重要的话"));
    editor.accept_sent();
    QCOMPARE(editor.toPlainText(), QString());
    editor.submit();
    QCOMPARE(sent.size(), 2);
}

// The limit counts characters as the server does (code points, so an emoji is one), on the
// trimmed text that would be sent. Past it the text is kept and not handed on.
void TestMessageEditor::limit_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("most"); // 0: the server named no limit
    QTest::addColumn<bool>("handed_on");
    QTest::addColumn<QString>("count");
    const QString ten(10, QChar(u'字'));
    QString emoji;
    for (int i = 0; i < 10; ++i)
        emoji += QStringLiteral("😀");
    // clang-format off
    QTest::newRow("no-limit")       << QString(5000, QChar(u'a')) << 0  << true  << QString();
    QTest::newRow("far-below")      << QStringLiteral("短")       << 10 << true  << QString();
    QTest::newRow("near")           << QString(9, QChar(u'a'))    << 10 << true  << "9/10";
    QTest::newRow("at-limit")       << ten                        << 10 << true  << "10/10";
    QTest::newRow("one-past")       << ten + u'!'                 << 10 << false << "11/10";
    QTest::newRow("emoji-count-1")  << emoji                      << 10 << true  << "10/10";
    QTest::newRow("emoji-past")     << emoji + QStringLiteral("😀") << 10 << false << "11/10";
    QTest::newRow("spaces-trimmed") << "   " + ten + "\n\n  "     << 10 << true  << "10/10";
    // clang-format on
}

void TestMessageEditor::limit() {
    QFETCH(QString, text);
    QFETCH(int, most);
    QFETCH(bool, handed_on);
    QFETCH(QString, count);
    MessageEditor editor;
    editor.show();
    editor.set_limit(most > 0 ? std::optional<int>(most) : std::nullopt);
    QSignalSpy sent(&editor, &MessageEditor::send_requested);
    QSignalSpy refused(&editor, &MessageEditor::too_long);
    editor.setPlainText(text);
    QCOMPARE(editor.count_text(), count);
    QTest::keyClick(&editor, Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(sent.size(), handed_on ? 1 : 0);
    QCOMPARE(refused.size(), handed_on ? 0 : 1);
    if (!handed_on)
        QCOMPARE(refused.at(0), (QVariantList{11, 10}));
    QCOMPARE(editor.toPlainText(), text);
}

// Near the limit the count shows at the editor's lower right, beside the scrollbar once
// the text is long enough for one, never under it.
void TestMessageEditor::count_beside_scrollbar() {
    MessageEditor editor;
    editor.resize(400, 80);
    editor.set_limit(40);
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    auto* count = editor.findChild<QLabel*>();
    QVERIFY(count);

    editor.setPlainText(QStringLiteral("x").repeated(39));
    QTRY_VERIFY(count->isVisible());
    QVERIFY(!editor.verticalScrollBar()->isVisible());
    QVERIFY(editor.rect().contains(count->geometry()));

    editor.setPlainText(QStringLiteral("x\n").repeated(20) + QStringLiteral("x"));
    QTRY_VERIFY(editor.verticalScrollBar()->isVisible());
    QCOMPARE(editor.count_text(), QStringLiteral("41/40"));
    const QRect bar(editor.verticalScrollBar()->mapTo(&editor, QPoint(0, 0)),
                    editor.verticalScrollBar()->size());
    QTRY_VERIFY2(count->geometry().right() < bar.left(),
                 qPrintable(QStringLiteral("count right %1, scrollbar left %2")
                                .arg(count->geometry().right())
                                .arg(bar.left())));
    QVERIFY(!count->geometry().intersects(bar));

    // Shorter again, the scrollbar goes and the count moves back to the edge.
    editor.setPlainText(QStringLiteral("x").repeated(39));
    QTRY_VERIFY(!editor.verticalScrollBar()->isVisible());
    QTRY_VERIFY(count->geometry().right() > bar.left());
}

void TestMessageEditor::paste_reads_text_once_data() {
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QString>("pasted");
    QTest::newRow("plain") << QStringLiteral("你好 world") << QStringLiteral("你好 world");
    QTest::newRow("tab") << QStringLiteral("a\tb") << QStringLiteral("a    b");
    QTest::newRow("crlf") << QStringLiteral("one\r\ntwo\rthree")
                          << QStringLiteral("one\ntwo\nthree");
    QTest::newRow("markup-stays-text") << QStringLiteral("<b>x</b>") << QStringLiteral("<b>x</b>");
    QTest::newRow("empty") << QString() << QString();
}

// The clipboard's owner is asked for the text once; whatever it does after that, the
// paste has what it needs and asks nothing more.
void TestMessageEditor::paste_reads_text_once() {
    QFETCH(QString, clipboard);
    QFETCH(QString, pasted);
    MessageEditor editor;
    editor.show();
    editor.setFocus();
    auto* mime = new OneAnswerMime(clipboard);
    QGuiApplication::clipboard()->setMimeData(mime); // the clipboard owns it
    QTest::keyClick(&editor, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(editor.toPlainText(), pasted);
    QCOMPARE(mime->requests, 1);

    // The owner gone: a second paste gets nothing and leaves the text as it was.
    QTest::keyClick(&editor, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(editor.toPlainText(), pasted);
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(&editor, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(editor.toPlainText(), pasted);
}

QTEST_MAIN(TestMessageEditor)
#include "tst_message_editor.moc"
