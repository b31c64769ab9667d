#include "app/config.h"
#include "app/theme.h"
#include "support/window_fixture.h"
#include "windows/chat_window.h"
#include "windows/send_button.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFile>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

using namespace nuvra::support;
using nuvra::windows::SendKey;

namespace {

QByteArray file_bytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write_file(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Right-clicks the send button and clicks the menu's action, as a person picks it.
void pick_from_menu(nuvra::windows::SendButton& send, QAction* action) {
    const QPoint at = send.button->rect().center();
    QContextMenuEvent menu_event(QContextMenuEvent::Mouse, at, send.button->mapToGlobal(at));
    QApplication::sendEvent(send.button, &menu_event);
    QTRY_VERIFY(send.menu->isVisible());
    QTest::mouseClick(send.menu, Qt::LeftButton, {}, send.menu->actionGeometry(action).center());
    QTRY_VERIFY(!send.menu->isVisible());
}

const QByteArray kHello = R"({"type": "message", "content": "hello"})";

} // namespace

class TestSendKey : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { nuvra::app::set_theme(*qApp); }
    void control_return_by_default();
    void choosing_enter_sends_on_return();
    void choice_is_kept_beside_the_address_data();
    void choice_is_kept_beside_the_address();
    void unreadable_file_is_left_alone();
};

// Nothing chosen: the button names Control+Return, and Return breaks the line.
void TestSendKey::control_return_by_default() {
    ChatSession s;
    QVERIFY(s.open());
    auto* send = s.win->send_button;
    QVERIFY(send->button->toolTip().contains(QStringLiteral("Ctrl+Enter 发送")));
    QVERIFY(send->on_ctrl_enter->isChecked());
    QVERIFY(!send->on_enter->isChecked());
    QCOMPARE(send->more->menu(), send->menu);
    QCOMPARE(send->button->size(), QSize(80, 44));
    QVERIFY(!QFile::exists(s.locations().config_file));
}

// Picked from the menu, Return sends and Shift+Return or Control+Return break the line;
// the choice is in the file, and the next window starts with it.
void TestSendKey::choosing_enter_sends_on_return() {
    ChatSession s;
    QVERIFY(s.open());
    auto* send = s.win->send_button;
    pick_from_menu(*send, send->on_enter);
    QVERIFY(send->on_enter->isChecked());
    QVERIFY(send->button->toolTip().startsWith(QStringLiteral("按 Enter 发送")));
    const QString path = s.locations().config_file;
    QCOMPARE(file_bytes(path), QByteArray(R"({"send_key": "enter"})"));

    auto* editor = s.win->msg_input;
    editor->setFocus();
    QTest::keyClicks(editor, QStringLiteral("hel"));
    QTest::keyClick(editor, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(editor->toPlainText(), QStringLiteral("hel\n\n"));
    editor->clear();
    QTest::keyClicks(editor, QStringLiteral("hello"));
    QTest::keyClick(editor, Qt::Key_Return);
    QCOMPARE(FakeServer::read_at_least(s.peer, kHello.size()), kHello);
    QCOMPARE(editor->toPlainText(), QString());

    ChatSession next;
    write_file(next.locations().config_file, file_bytes(path));
    QVERIFY(next.open());
    QCOMPARE(next.win->msg_input->send_key(), SendKey::Return);
    QVERIFY(next.win->send_button->on_enter->isChecked());

    pick_from_menu(*send, send->on_ctrl_enter);
    QCOMPARE(file_bytes(path), QByteArray(R"({"send_key": "ctrl_enter"})"));
    QTest::keyClicks(editor, QStringLiteral("hello"));
    QTest::keyClick(editor, Qt::Key_Return);
    QCOMPARE(editor->toPlainText(), QStringLiteral("hello\n"));
}

void TestSendKey::choice_is_kept_beside_the_address_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    // clang-format off
    QTest::newRow("address")
        << QByteArray(R"({"host": "h.example", "port": 4000})")
        << QByteArray(R"({"host": "h.example", "port": 4000, "send_key": "enter"})");
    QTest::newRow("tls-and-others")
        << QByteArray(R"({"theme": "x", "ca": "ca.pem", "tls": true, "port": 1, "host": "h"})")
        << QByteArray(R"({"host": "h", "port": 1, "tls": true, "ca": "ca.pem", "send_key": "enter", "theme": "x"})");
    QTest::newRow("replaced")
        << QByteArray("\xef\xbb\xbf" R"({"send_key": "ctrl_enter", "host": "h"})")
        << QByteArray(R"({"host": "h", "send_key": "enter"})");
    // clang-format on
}

// The send key is a member of its own: setting it keeps what the file held.
void TestSendKey::choice_is_kept_beside_the_address() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    ChatSession s;
    write_file(s.locations().config_file, before);
    QVERIFY(s.open());
    QCOMPARE(s.win->msg_input->send_key(), SendKey::ControlReturn);
    pick_from_menu(*s.win->send_button, s.win->send_button->on_enter);
    QCOMPARE(file_bytes(s.locations().config_file), after);
}

// A file that cannot be read may hold what the user wants kept: it stays as it was, the
// choice holds for this window, and the transcript says it was not saved.
void TestSendKey::unreadable_file_is_left_alone() {
    ChatSession s;
    const QByteArray broken = R"({"host": "h", "tls": tr)";
    write_file(s.locations().config_file, broken);
    QVERIFY(s.open());
    pick_from_menu(*s.win->send_button, s.win->send_button->on_enter);
    QCOMPARE(file_bytes(s.locations().config_file), broken);
    QCOMPARE(s.win->msg_input->send_key(), SendKey::Return);
    QTRY_VERIFY(
        s.transcript().contains(QStringLiteral("⚠️ 发送键的选择未能保存：")));
}

QTEST_MAIN(TestSendKey)
#include "tst_send_key.moc"
