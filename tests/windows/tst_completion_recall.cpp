// The editor's keys beyond sending: Tab completes a name from the user list, and Up and
// Down bring back the lines sent. Driven by key presses in a window that has the list
// before the editor and a button after it, as the chat window does.

#include "app/theme.h"
#include "support/typing.h"
#include "windows/message_editor.h"
#include "windows/user_list_view.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using nuvra::windows::MessageEditor;
using nuvra::windows::UserListView;

namespace {

// Stands for the cursor in a text written in a table.
constexpr QChar kCursor = QLatin1Char('|');

// The list, editor and button are added in that order, so Tab focus moves list, then editor, then
// button. The tab test compares the focused widget against list for a backward move and after for
// a forward move.
struct Host {
    Host() {
        auto* layout = new QHBoxLayout(&window);
        list = new UserListView(&window);
        editor = new MessageEditor(&window);
        after = new QPushButton(QStringLiteral("发送"), &window);
        layout->addWidget(list);
        layout->addWidget(editor);
        layout->addWidget(after);
        // The lambda reads the list at the time it is called, so users given to show_users after
        // construction are what it returns.
        editor->set_names([this] { return list->names(); });
        // A live connection that takes every line.
        QObject::connect(editor, &MessageEditor::send_requested, editor,
                         &MessageEditor::accept_sent);
        window.show();
        QApplication::setActiveWindow(&window);
        // active records whether the window really became active. Every test checks it first,
        // because key clicks and focusWidget depend on an active window.
        active = QTest::qWaitForWindowActive(&window);
        editor->setFocus();
    }

    // Writes text into the editor, as typed, with the cursor where kCursor stands.
    void write(const QString& marked) {
        // at is the marker's index, or -1 when there is none, in which case the cursor stays at
        // the end after typing. For "hi ca| there", at is 5 and the typed text is "hi ca there".
        const qsizetype at = marked.indexOf(kCursor);
        QString text = marked;
        text.remove(kCursor);
        // Each line is typed separately with a plain Return between lines. recall_walk's two-line
        // draft "上\n下" depends on Return breaking the line rather than sending.
        const QStringList lines = text.split(QLatin1Char('\n'));
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (i > 0)
                QTest::keyClick(editor, Qt::Key_Return);
            nuvra::support::type_text(editor, lines[i]);
        }
        if (at >= 0) {
            QTextCursor c = editor->textCursor();
            // Characters before the marker are the same before and after it is removed, so at is
            // also the cursor position in the stripped text.
            c.setPosition(int(at));
            editor->setTextCursor(c);
        }
    }
    // The editor's text with kCursor where its cursor is.
    QString marked() const {
        QString text = editor->toPlainText();
        // The position counts UTF-16 units, as QString::insert does, so a name beyond the BMP such
        // as 𠀀明 puts the marker after both surrogates.
        return text.insert(editor->textCursor().position(), kCursor);
    }
    // The editor's text is replaced wholesale, then Ctrl+Return sends it. While the constructor's
    // connection is in place, accept_sent takes the line at once.
    void send(const QString& text) {
        editor->setPlainText(text);
        QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
    }

    QWidget window;
    UserListView* list = nullptr;
    MessageEditor* editor = nullptr;
    QPushButton* after = nullptr;
    bool active = false;
};

} // namespace

class TestCompletionRecall : public QObject {
    Q_OBJECT

private slots:
    // The theme is applied once for the whole run.
    void initTestCase() { nuvra::app::set_theme(*qApp); }
    void tab_data();
    void tab();
    void pasted_tab_is_not_kept();
    void recall_walk_data();
    void recall_walk();
    void recall_keeps_accepted_lines_only();
};

// In result, kCursor marks where the cursor must end up. focus says where Tab must leave focus:
// when nothing is completed, Tab moves focus forward, Backtab always moves it back, and Ctrl+Tab
// stays in the editor.
void TestCompletionRecall::tab_data() {
    QTest::addColumn<QStringList>("users");
    QTest::addColumn<QString>("typed");
    // "Tab", "Backtab", "Ctrl+Tab", or text typed in between.
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("focus"); // "editor", "next" or "previous"

    // Completion follows this list's order, not alphabetical order. The prefix "bo" matches bob,
    // Bobby and bobcat without regard to case.
    const QStringList people{"alice", "bob", "Bobby", "carol", "bobcat"};
    const QStringList tab{"Tab"};
    QTest::newRow("unique") << people << "hi Ca" << tab << "hi carol |"
                            << "editor";
    QTest::newRow("case") << people << "ALI" << tab << "alice |"
                          << "editor";
    QTest::newRow("first-in-list") << people << "hi bo" << tab << "hi bob |"
                                   << "editor";
    // Tab twice moves to the second match, Bobby. Four Tabs go bob, Bobby, bobcat and wrap back to
    // bob.
    QTest::newRow("cycle") << people << "hi bo" << QStringList{"Tab", "Tab"} << "hi Bobby |"
                           << "editor";
    QTest::newRow("cycle-round") << people << "hi bo" << QStringList(4, "Tab") << "hi bob |"
                                 << "editor";
    // Backtab right after the first completion steps back from bob and wraps to the last match,
    // bobcat.
    QTest::newRow("cycle-back") << people << "hi bo" << QStringList{"Tab", "Backtab"}
                                << "hi bobcat |"
                                << "editor";
    // A name typed out in full still counts as a prefix: the first Tab only adds the space, and
    // the second moves on to Bobby.
    QTest::newRow("whole-name") << people << "bob" << QStringList{"Tab", "Tab"} << "Bobby |"
                                << "editor";
    // Typing "a" after "hi bob " ends the cycle, so the next Tab completes "a" to alice instead of
    // cycling on from bob.
    QTest::newRow("typing-ends-cycle")
        << people << "hi bo" << QStringList{"Tab", "a", "Tab"} << "hi bob alice |"
        << "editor";
    QTest::newRow("at-kept") << people << "@bo" << tab << "@bob |"
                             << "editor";
    // The word to complete starts right after @, even with no space before it.
    QTest::newRow("at-after-text") << people << "谢谢@car" << tab << "谢谢@carol |"
                                   << "editor";
    QTest::newRow("after-msg") << people << "/msg ca" << tab << "/msg carol |"
                               << "editor";
    QTest::newRow("mid-text") << people << "hi ca| there" << tab << "hi carol |there"
                              << "editor";
    const QStringList chinese{"张三", "李四", "张伟", "𠀀明"};
    QTest::newRow("chinese") << chinese << "张" << tab << "张三 |"
                             << "editor";
    QTest::newRow("chinese-cycle") << chinese << "张" << QStringList{"Tab", "Tab"} << "张伟 |"
                                   << "editor";
    QTest::newRow("chinese-in-text") << chinese << "你好李" << tab << "你好李四 |"
                                     << "editor";
    // With no spaces between them, the expected results find a name at the end of the text. "问张伟"
    // already ends in a full name, so Tab only adds the space.
    QTest::newRow("chinese-two-chars") << chinese << "问张伟" << tab << "问张伟 |"
                                       << "editor";
    QTest::newRow("chinese-after-latin") << chinese << "ok张" << tab << "ok张三 |"
                                         << "editor";
    QTest::newRow("beyond-bmp") << chinese << "谢谢𠀀" << tab << "谢谢𠀀明 |"
                                << "editor";
    QTest::newRow("latin-after-chinese") << people << "你好bob" << tab << "你好bob |"
                                         << "editor";
    // Each row from here on completes nothing. The text stays as it was, no tab character is
    // added, and focus moves away from the editor.
    QTest::newRow("no-match") << people << "hi zed" << tab << "hi zed|"
                              << "next";
    QTest::newRow("empty") << people << "" << tab << "|"
                           << "next";
    QTest::newRow("after-space") << people << "hi " << tab << "hi |"
                                 << "next";
    // With the cursor inside a word, nothing is completed.
    QTest::newRow("inside-word") << people << "b|ob" << tab << "b|ob"
                                 << "next";
    QTest::newRow("no-users") << QStringList{} << "hi bo" << tab << "hi bo|"
                              << "next";
    QTest::newRow("shift-tab") << people << "hi bo" << QStringList{"Backtab"} << "hi bo|"
                               << "previous";
    QTest::newRow("ctrl-tab") << people << "hi bo" << QStringList{"Ctrl+Tab"} << "hi bo|"
                              << "editor";
}

// The users are shown before typing, so the names callable sees them.
void TestCompletionRecall::tab() {
    QFETCH(QStringList, users);
    QFETCH(QString, typed);
    QFETCH(QStringList, keys);
    QFETCH(QString, result);
    QFETCH(QString, focus);
    Host h;
    QVERIFY(h.active);
    h.list->show_users({users});
    h.write(typed);
    for (const QString& key : keys) {
        if (key == QStringLiteral("Tab"))
            QTest::keyClick(h.editor, Qt::Key_Tab);
        else if (key == QStringLiteral("Backtab"))
            QTest::keyClick(h.editor, Qt::Key_Backtab, Qt::ShiftModifier);
        else if (key == QStringLiteral("Ctrl+Tab"))
            QTest::keyClick(h.editor, Qt::Key_Tab, Qt::ControlModifier);
        else
            nuvra::support::type_text(h.editor, key);
    }
    QCOMPARE(h.marked(), result);
    // No row may leave a tab character in the editor, whether Tab completed a name or moved focus.
    QVERIFY(!h.editor->toPlainText().contains(QLatin1Char('\t')));
    QWidget* expected = focus == QStringLiteral("next")       ? static_cast<QWidget*>(h.after)
                        : focus == QStringLiteral("previous") ? static_cast<QWidget*>(h.list)
                                                              : h.editor;
    QCOMPARE(QApplication::focusWidget(), expected);
}

// A tab inside pasted text becomes four spaces: "a\tb" pastes as "a    b".
void TestCompletionRecall::pasted_tab_is_not_kept() {
    Host h;
    QVERIFY(h.active);
    QGuiApplication::clipboard()->setText(QStringLiteral("a\tb"));
    QTest::keyClick(h.editor, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(h.editor->toPlainText(), QStringLiteral("a    b"));
}

// A recalled text puts the cursor at its end. In "up-up-down-down", the first Up brings the newest
// line with the cursor on its second line. The next Up only moves the cursor to the first line.
// The third Up recalls the older line, Down brings the newer one back, and a last Down restores
// the draft with its cursor.
void TestCompletionRecall::recall_walk_data() {
    // Keys pressed after two lines were sent and a draft was written; the editor after
    // each. "^" is Up, "v" Down; anything else is typed.
    QTest::addColumn<QString>("draft");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("up-up-down-down") << "草稿|内容" << QStringList{"^", "^", "^", "v", "v"}
                                     << QStringList{"第二行\n第二段|", "第二行|\n第二段", "第一句|",
                                                    "第二行\n第二段|", "草稿|内容"};
    // Up past the oldest line leaves it shown.
    QTest::newRow("oldest-stays") << "" << QStringList{"^", "^", "^", "^"}
                                  << QStringList{"第二行\n第二段|", "第二行|\n第二段", "第一句|",
                                                 "第一句|"};
    // Down before any walk leaves the draft unchanged.
    QTest::newRow("down-without-walk") << "草稿|" << QStringList{"v"} << QStringList{"草稿|"};
    // In a two-line draft the first Up only moves to the first line. Down past the newest line
    // brings the draft back with its cursor where the walk began.
    QTest::newRow("draft-lines") << "上\n下|" << QStringList{"^", "^", "v", "v"}
                                 << QStringList{"上|\n下", "第二行\n第二段|", "上|\n下", "上\n下|"};
    // Typing "!" into a recalled line makes it the draft. Down then changes nothing, Up recalls
    // the newest line, and Down brings back "第一句!".
    QTest::newRow("edited-line-is-a-draft")
        << "" << QStringList{"^", "^", "^", "!", "v", "^", "v"}
        << QStringList{"第二行\n第二段|", "第二行|\n第二段", "第一句|", "第一句!|",
                       "第一句!|",        "第二行\n第二段|", "第一句!|"};
}

// Up on the first line goes back through the lines sent, newest first; Down on the last
// line goes forward, and past the newest brings the draft back as it was.
void TestCompletionRecall::recall_walk() {
    QFETCH(QString, draft);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, shown);
    Host h;
    QVERIFY(h.active);
    // Wide enough that no line wraps: Up and Down move between lines as written.
    h.window.resize(900, 200);
    // Both lines are sent through Ctrl+Return and accepted, and the editor must then be empty.
    h.send(QStringLiteral("第一句"));
    h.send(QStringLiteral("第二行\n第二段"));
    QCOMPARE(h.editor->toPlainText(), QString());
    h.write(draft);
    QStringList seen;
    for (const QString& key : keys) {
        if (key == QStringLiteral("^"))
            QTest::keyClick(h.editor, Qt::Key_Up);
        else if (key == QStringLiteral("v"))
            QTest::keyClick(h.editor, Qt::Key_Down);
        else
            nuvra::support::type_text(h.editor, key);
        // The editor is recorded after every key, so the whole walk is compared at once.
        seen << h.marked();
    }
    QCOMPARE(seen, shown);
}

// Only lines a live connection took are recalled, the last 100 of them, and a sent line
// ends the walk.
void TestCompletionRecall::recall_keeps_accepted_lines_only() {
    Host h;
    QVERIFY(h.active);
    // 101 lines are accepted, one more than the 100 kept.
    for (int i = 1; i <= 101; ++i)
        h.send(QStringLiteral("line %1").arg(i));
    // Without the connection, nothing accepts the next line, so "refused" must never be recalled.
    QObject::disconnect(h.editor, &MessageEditor::send_requested, h.editor,
                        &MessageEditor::accept_sent);
    h.send(QStringLiteral("refused"));
    // Empties the editor, whatever the unaccepted send left in it, so the walk starts from an
    // empty draft.
    h.editor->clear();
    QStringList seen;
    for (int i = 0; i < 101; ++i) {
        QTest::keyClick(h.editor, Qt::Key_Up);
        seen << h.editor->toPlainText();
    }
    QStringList expected;
    for (int i = 101; i >= 2; --i)
        expected << QStringLiteral("line %1").arg(i);
    expected << QStringLiteral("line 2");
    QCOMPARE(seen, expected);
}

QTEST_MAIN(TestCompletionRecall)
#include "tst_completion_recall.moc"
