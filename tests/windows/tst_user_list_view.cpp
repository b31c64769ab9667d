// Picking a user in a chat window's list: a double-click, Return and the context menu
// address the editor's text to them; the menu also mentions them and copies the name.

#include "app/theme.h"
#include "connection/stream_decoder.h"
#include "connection/wire.h"
#include "support/clicks.h"
#include "support/window_fixture.h"
#include "windows/chat_window.h"
#include "windows/user_list_view.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QJsonArray>
#include <QMenu>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocumentFragment>
#include <QToolTip>

using namespace nuvra::support;

namespace {

// The server's user list that _open waits for. The order matters: pick uses row 1 as bob, and menu
// uses row 2 as 卡罗尔.
const QByteArray kUsers = R"({"type": "user_list", "users": ["alice", "bob", "卡罗尔"]})";

// The three ways to pick a user. pick_data crosses each way with every editor state, so 3 × 11 =
// 33 rows.
enum class Way { DoubleClick, Return, Menu };

// The menu shown now, once it is up.
QMenu* open_menu() {
    QMenu* menu = nullptr;
    // Polls with QTest::qWaitFor's default timeout until the active popup is a visible QMenu. On
    // timeout it returns whatever was last seen, which may be null.
    QTest::qWaitFor([&menu] {
        menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        return menu && menu->isVisible();
    });
    return menu;
}

// Right-clicks the row (or, with no row, the point) and returns the menu shown, if any.
QMenu* right_click(nuvra::windows::UserListView* list, const QPoint& at) {
    // QTest mouse clicks do not produce a context-menu event, so one is sent by hand after the
    // right click. The popup is read at once with no wait. When no menu opened it is null, which
    // nothing_picked_beside_the_rows relies on.
    QTest::mouseClick(list->viewport(), Qt::RightButton, {}, at);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &event);
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

void choose(QMenu* menu, const QString& text) {
    // Matches the action text exactly and clicks the centre of its rectangle in the menu, so the
    // action is triggered as a user would trigger it.
    for (QAction* action : menu->actions()) {
        if (action->text() == text) {
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
            return;
        }
    }
    // QFAIL here ends only this helper; the failure it records names the missing entry.
    QFAIL(qPrintable(QStringLiteral("no menu entry ") + text));
}

} // namespace

// Lets Way be stored in a QVariant, which QTest::addColumn<Way> and QFETCH need.
Q_DECLARE_METATYPE(Way)

class TestUserListView : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { nuvra::app::set_theme(*qApp); }
    void pick_data();
    void pick();
    void menu_data();
    void menu();
    void nothing_picked_beside_the_rows();
    void names_are_isolated_data();
    void names_are_isolated();
    void long_name_elided_with_tooltip_data();
    void long_name_elided_with_tooltip();

private:
    // A chat window on a scripted server, with kUsers in its list.
    bool _open(ChatSession& s);
};

void TestUserListView::names_are_isolated_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown"); // after "🟢 "
    // `lrm` holds U+200E (left-to-right mark) followed by U+2068 (first strong isolate), and `pdi`
    // closes that isolate. Right-to-left names are expected wrapped in both.
    const QString lrm = QStringLiteral("\u200e\u2068"), pdi = QStringLiteral("\u2069");
    // clang-format off
    QTest::newRow("plain") << "alice" << "alice";
    // A right-to-left override (U+202E) is dropped, so the letters show in stored order: "ecila".
    QTest::newRow("override") << QStringLiteral("\u202eecila") << "ecila";
    QTest::newRow("embedding") << QStringLiteral("a\u202ab\u202c") << "ab";
    // Isolate openers U+2066, U+2067 and U+2068 and the closer U+2069 are all removed, leaving
    // "xyz".
    QTest::newRow("isolates") << QStringLiteral("\u2066x\u2067y\u2068z\u2069") << "xyz";
    QTest::newRow("hebrew") << QStringLiteral("\u05e9\u05dc\u05d5\u05dd") << lrm + QStringLiteral("\u05e9\u05dc\u05d5\u05dd") + pdi;
    // The override is removed first; the Arabic letters left are then isolated like the Hebrew
    // row.
    QTest::newRow("arabic-override") << QStringLiteral("\u202e\u0633\u0644\u0627\u0645") << lrm + QStringLiteral("\u0633\u0644\u0627\u0645") + pdi;
    // A stray pop (U+202C) and a stray isolate close (U+2069) with no opener are also dropped.
    QTest::newRow("unpaired-pop") << QStringLiteral("bob\u202c\u2069") << "bob";
    // clang-format on
}

// A name from the server cannot reorder its row: the controls go and right-to-left text is
// isolated, as in the transcript; picking it still gives the name as the server spelled it.
void TestUserListView::names_are_isolated() {
    QFETCH(QString, name);
    QFETCH(QString, shown);
    nuvra::windows::UserListView list;
    nuvra::connection::protocol::UserList users;
    // A second, plain row checks that the first name's controls do not leak into its neighbour.
    users.users = {name, "carol"};
    list.show_users(users);
    QCOMPARE(list.count(), 2);
    QCOMPARE(list.item(0)->text(), QStringLiteral("🟢 ") + shown);
    QCOMPARE(list.item(1)->text(), QStringLiteral("🟢 carol"));
    // names() keeps the server's spelling, controls and all, not the shown text.
    QCOMPARE(list.names(), (QStringList{name, "carol"}));
    QSignalSpy picked(&list, &nuvra::windows::UserListView::user_picked);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    double_click(list.viewport(), list.visualItemRect(list.item(0)).center());
    QCOMPARE(picked.size(), 1);
    // The signal carries the raw name, so an address or mention matches the server's user.
    QCOMPARE(picked.first().first().toString(), name);
    // Offline drops the "🟢 " prefix but keeps the isolation, and the names stay untouched.
    list.set_online(false);
    QCOMPARE(list.item(0)->text(), shown);
    QCOMPARE(list.names().first(), name);
}

void TestUserListView::long_name_elided_with_tooltip_data() {
    QTest::addColumn<QString>("name");
    // 32 wide Latin letters, wider than the fixed-width left panel holds.
    QTest::newRow("32-latin") << QStringLiteral("wmwmwmwmwmwmwmwmwmwmwmwmwmwmwmwm");
    QTest::newRow("32-wide") << QStringLiteral("汉").repeated(32);
    // Markup and an entity plus 20 'w': the tooltip must show these characters as typed, not
    // render them.
    QTest::newRow("markup") << QStringLiteral("<b>bold</b>_&amp;_%1").arg(QString(20, u'w'));
}

// A name wider than the panel is cut with an ellipsis inside the list's width, with no
// horizontal scrollbar; hovering shows the whole name, as typed.
void TestUserListView::long_name_elided_with_tooltip() {
    QFETCH(QString, name);
    ChatSession s;
    QVERIFY(s.open());
    // Sends bob and the long name; the long name is row 1.
    s.say(nuvra::connection::write({{"type", "user_list"}, {"users", QJsonArray{"bob", name}}}));
    QTRY_COMPARE(s.users().size(), 2);
    auto* list = s.win->user_list;
    QVERIFY(QTest::qWaitForWindowExposed(s.win.get()));
    QListWidgetItem* row = list->item(1);
    // Guards the premise: if the full text fit, the checks below would prove nothing.
    QVERIFY(list->fontMetrics().horizontalAdvance(row->text()) > list->viewport()->width());
    QTRY_VERIFY(!list->horizontalScrollBar()->isVisible());
    QCOMPARE(list->horizontalScrollBar()->maximum(), 0);
    // The row itself stays inside the viewport, so the cut happens within the list's width.
    QVERIFY(list->visualItemRect(row).right() < list->viewport()->width());
    QCOMPARE(list->textElideMode(), Qt::ElideRight);

    const QPoint at = list->visualItemRect(row).center();
    // A ToolTip help event is sent directly instead of relying on hover timing.
    QHelpEvent hover(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &hover);
    QTRY_VERIFY(!QToolTip::text().isEmpty());
    // The tooltip may be rich text, so it is compared as plain text; for the "markup" row this
    // shows the tags were escaped.
    QCOMPARE(QTextDocumentFragment::fromHtml(QToolTip::text()).toPlainText(), name);
    // Hidden so the tooltip does not carry over into the next data row.
    QToolTip::hideText();
    // name_of gives back the whole name from the row, not the elided text.
    QCOMPARE(nuvra::windows::UserListView::name_of(*row), name);
}

// Returns false instead of failing itself, so the caller's QVERIFY reports where the setup broke.
bool TestUserListView::_open(ChatSession& s) {
    if (!s.open())
        return false;
    s.say(kUsers);
    // Three names means kUsers has reached the list.
    if (!QTest::qWaitFor([&s] { return s.users().size() == 3; }))
        return false;
    // Activation is asked for and awaited because the tests check where the focus lands, which
    // needs an active window.
    QApplication::setActiveWindow(s.win.get());
    return QTest::qWaitForWindowActive(s.win.get());
}

void TestUserListView::pick_data() {
    QTest::addColumn<Way>("way");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    // Each state is the editor's text before the pick and the text expected after picking bob.
    // Examples: "/msg alice 悄悄话" becomes "/msg bob 悄悄话"; "see /msg alice" gets the prefix added in
    // front, because only a leading /msg, in any case, is replaced.
    const struct {
        const char* name;
        const char* before;
        const char* after;
    } states[] = {
        {"empty", "", "/msg bob "},
        {"blank", " \n\u3000 ", "/msg bob "},
        {"other-prefix", "/msg alice ", "/msg bob "},
        {"prefix-unspaced", "/msg alice", "/msg bob "},
        {"same-prefix", "/msg bob ", "/msg bob "},
        {"text", "你好 👋", "/msg bob 你好 👋"},
        {"text-on-lines", "第一行\n第二行", "/msg bob 第一行\n第二行"},
        {"private-line", "/msg alice 悄悄话", "/msg bob 悄悄话"},
        {"command-upper", "/MSG alice hi", "/msg bob hi"},
        {"msg-later", "see /msg alice", "/msg bob see /msg alice"},
        {"msg-glued", "/msgalice", "/msg bob /msgalice"},
    };
    const struct {
        const char* name;
        Way way;
    } ways[] = {{"dclick", Way::DoubleClick}, {"return", Way::Return}, {"menu", Way::Menu}};
    for (const auto& w : ways) {
        for (const auto& st : states)
            QTest::addRow("%s/%s", w.name, st.name)
                << w.way << QString::fromUtf8(st.before) << QString::fromUtf8(st.after);
    }
}

// Whatever was written, the line ends up addressed to bob once, with the cursor at its end
// and the focus in the editor to go on typing.
void TestUserListView::pick() {
    QFETCH(Way, way);
    QFETCH(QString, before);
    QFETCH(QString, after);
    ChatSession s;
    QVERIFY(_open(s));
    auto* list = s.win->user_list;
    auto* editor = s.win->msg_input;
    editor->setPlainText(before);
    QTextCursor start = editor->textCursor();
    start.setPosition(0);
    editor->setTextCursor(start);
    const QPoint bob = list->visualItemRect(list->item(1)).center();
    list->setFocus();

    switch (way) {
    case Way::DoubleClick:
        double_click(list->viewport(), bob);
        break;
    case Way::Return:
        // The click makes bob the current row for Return; the focus is set again so the key goes
        // to the list.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, bob);
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Return);
        break;
    case Way::Menu: {
        QMenu* menu = right_click(list, bob);
        QVERIFY(menu);
        // "私聊" is the menu's addressing entry, the same action as a double-click.
        choose(menu, QStringLiteral("私聊"));
        break;
    }
    }
    QCOMPARE(editor->toPlainText(), after);
    QCOMPARE(editor->textCursor().position(), after.size());
    // QTRY_COMPARE because the focus may move only after the event loop runs.
    QTRY_COMPARE(QApplication::focusWidget(), editor);

    // And the line goes out as written.
    QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
    nuvra::connection::StreamDecoder decoder;
    const QList<QJsonValue> sent = decoder.feed(FakeServer::read_for(s.peer, 200));
    QCOMPARE(sent.size(), 1);
    // The sent content is trimmed: for the "empty" row, "/msg bob " goes out as "/msg bob".
    QCOMPARE(sent[0]["content"].toString(), after.trimmed());
}

void TestUserListView::menu_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("keyboard");
    QTest::addColumn<QString>("editor");
    QTest::addColumn<QString>("clipboard");
    // The editor held "hi there" with the cursor after "hi ".
    QTest::newRow("mention") << "提及" << false << "hi 卡罗尔 there"
                             << "";
    QTest::newRow("copy") << "复制用户名" << false << "hi there"
                          << "卡罗尔";
    QTest::newRow("mention-by-key") << "提及" << true << "hi 卡罗尔 there"
                                    << "";
    QTest::newRow("copy-by-key") << "复制用户名" << true << "hi there"
                                 << "卡罗尔";
}

// The menu is for the row it was opened on, by the mouse or by the menu key on the
// current row.
void TestUserListView::menu() {
    QFETCH(QString, entry);
    QFETCH(bool, keyboard);
    QFETCH(QString, editor);
    QFETCH(QString, clipboard);
    ChatSession s;
    QVERIFY(_open(s));
    QGuiApplication::clipboard()->setText(QString());
    auto* list = s.win->user_list;
    auto* input = s.win->msg_input;
    input->setPlainText(QStringLiteral("hi there"));
    QTextCursor cursor = input->textCursor();
    // Position 3 is just after "hi ", where a mention is inserted.
    cursor.setPosition(3);
    input->setTextCursor(cursor);
    const QPoint carol = list->visualItemRect(list->item(2)).center();

    QMenu* menu = nullptr;
    if (keyboard) {
        list->setFocus();
        list->setCurrentRow(2);
        // A keyboard context event carries no position, so the menu must be for the current row,
        // set to 2 above. The menu may come up only after the event loop runs, hence open_menu's
        // wait.
        QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint());
        QApplication::sendEvent(list->viewport(), &event);
        menu = open_menu();
    } else {
        menu = right_click(list, carol);
    }
    QVERIFY(menu);
    QStringList entries;
    for (const QAction* action : menu->actions())
        entries << action->text();
    // Exactly these three entries, in this order.
    QCOMPARE(entries, (QStringList{"私聊", "提及", "复制用户名"}));
    choose(menu, entry);
    QTRY_VERIFY(!menu->isVisible());

    QCOMPARE(input->toPlainText(), editor);
    QCOMPARE(QGuiApplication::clipboard()->text(), clipboard);
    // The copy rows end here. Only the mention rows check the cursor and the focus.
    if (!clipboard.isEmpty())
        return;
    // The cursor sits after the inserted name and its space. "卡罗尔" is 3 UTF-16 units, so "there"
    // starts at 3 + 3 + 1 = 7.
    QCOMPARE(input->textCursor().position(), editor.indexOf(QStringLiteral("there")));
    QTRY_COMPARE(QApplication::focusWidget(), input);
}

void TestUserListView::nothing_picked_beside_the_rows() {
    ChatSession s;
    QVERIFY(_open(s));
    auto* list = s.win->user_list;
    // 10 px right of and 40 px below the last row's bottom-left corner, a point on no row.
    const QPoint below = list->visualItemRect(list->item(2)).bottomLeft() + QPoint(10, 40);
    // If the point fell outside the viewport, the clicks below would miss the list and prove
    // nothing.
    QVERIFY(list->viewport()->rect().contains(below));
    s.win->msg_input->setPlainText(QStringLiteral("草稿"));
    double_click(list->viewport(), below);
    QVERIFY(!right_click(list, below));
    // Return with no row chosen.
    list->clearSelection();
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Return);
    // Neither the double-click, the right click nor Return changed the draft.
    QCOMPARE(s.win->msg_input->toPlainText(), QStringLiteral("草稿"));
}

// Creates the QApplication the widgets need and runs every private slot, each data row in turn.
QTEST_MAIN(TestUserListView)
#include "tst_user_list_view.moc"
