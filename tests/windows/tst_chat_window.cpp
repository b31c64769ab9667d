/*
 * Qt Test cases for the chat window: its layout and themed settings button, the HTML fragments and
 * escaping used for transcript lines, how received protocol objects reach the transcript and the
 * user list, how long text is cut and given break points, link detection, sending from the editor,
 * disconnect notices, the update check, the settings dialog and keyboard routing. Many cases open
 * a ChatSession, feed it bytes with say() and read back transcript(), users() or what the peer
 * socket receives. A few build a ChatWindow around an unconnected TcpClient and call on_message
 * directly, and pure helpers such as escape_html, shown_text and with_breaks are called with no
 * window at all. Each data-driven slot reads the rows of its _data slot through QFETCH.
 */
#include "app/theme.h"
#include "connection/protocol.h"
#include "connection/tcp_client.h"
#include "support/http_server.h"
#include "support/ports.h"
#include "support/widgets.h"
#include "support/window_fixture.h"
#include "windows/chat_window.h"
#include "windows/links.h"

#include <QApplication>
#include <QClipboard>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QTimer>

using namespace nuvra::support;

using nuvra::app::DARK;
using nuvra::connection::TcpClient;
using nuvra::windows::ChatWindow;

namespace {

// The character with_breaks inserts as a break opportunity; the checks remove it again to get back
// the original text.
constexpr QChar kZeroWidthSpace(0x200B);

// The text a cut member ends with.
QString cut_note(const char* count) {
    // The count arrives already formatted with group separators, e.g. "1,048,576", so callers pass
    // it as the exact text expected in the note.
    return QStringLiteral("…（已截断 %1 个字符）").arg(QLatin1String(count));
}

} // namespace

// Each private slot is run by QTest in turn; a slot ending in _data only declares columns and rows
// for the slot of the same name, which is then run once per row.
class TestChatWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void layout();
    void settings_button_label_is_not_clipped();
    void fragments_data();
    void fragments();
    void escaping_data();
    void escaping();
    void messages_reach_the_transcript_data();
    void messages_reach_the_transcript();
    void markup_is_shown_literally_data();
    void markup_is_shown_literally();
    void no_resource_is_loaded();
    void paragraphs_keep_their_own_format_data();
    void paragraphs_keep_their_own_format();
    void burst_is_written_in_slices();
    void long_members_are_cut_data();
    void long_members_are_cut();
    void long_runs_get_breaks_data();
    void long_runs_get_breaks();
    void long_line_is_shown_cut_and_copied_whole();
    void links_in_messages_data();
    void links_in_messages();
    void user_list_data();
    void user_list();
    void user_list_split_inside_a_character();
    void keys_data();
    void keys();
    void send_button();
    void blank_text_is_not_sent();
    void failed_send_keeps_the_text();
    void disconnect_notice_once_per_connection();
    void close_ends_the_connection();
    void update_check_runs_once();
    void settings_button_opens_the_dialog();
    void editor_has_the_focus_on_open();
    void transcript_keys_from_anywhere_data();
    void transcript_keys_from_anywhere();
};

// Runs once before every other slot, so pixel colours, fonts and block formats are checked against
// the themed application.
void TestChatWindow::initTestCase() {
    nuvra::app::set_theme(*qApp);
}

void TestChatWindow::layout() {
    ChatSession s;
    QVERIFY(s.open());
    QCOMPARE(s.win->windowTitle(), QStringLiteral("Nuvra - alice"));
    QCOMPARE(s.win->minimumSize(), QSize(800, 600));
    QCOMPARE(s.win->size(), QSize(900, 650));
    QVERIFY(s.win->chat_display->isReadOnly());
    QCOMPARE(s.win->msg_input->maximumHeight(), 80);
    QCOMPARE(s.win->msg_input->placeholderText(), QStringLiteral("输入消息..."));
    // The user list is measured through its parent, so the fixed width belongs to the panel
    // holding the list.
    QCOMPARE(s.win->user_list->parentWidget()->width(), 260);
    // The send button is found by its object name, not its label, so a changed label does not hide
    // it.
    auto* send = s.win->findChild<QPushButton*>(QStringLiteral("primary"));
    QVERIFY(send);
    QCOMPARE(send->text(), QStringLiteral("发送"));
    QCOMPARE(send->size(), QSize(80, 44));
    QStringList buttons;
    for (auto* b : s.win->findChildren<QPushButton*>())
        buttons << b->text();
    // The settings button is looked up by label text alone, as it has no object name checked here.
    QVERIFY(buttons.contains(QStringLiteral("⚙ 设置")));
}

void TestChatWindow::settings_button_label_is_not_clipped() {
    ChatSession s;
    QVERIFY(s.open());
    QPushButton* settings = find_button(s.win.get(), QStringLiteral("⚙ 设置"));
    QVERIFY(settings);
    QCOMPARE(settings->size(), QSize(70, 28));
    // Grabbing before the window is exposed could give an unpainted image, so the test waits
    // first.
    QVERIFY(QTest::qWaitForWindowExposed(s.win.get()));
    // The label's ink, between the rounded ends, must be as wide as the text itself.
    const QImage image = settings->grab().toImage();
    // One fixed pixel near the top edge serves as the background reference for the whole scan.
    const QColor background = image.pixelColor(14, 3);
    int left = image.width(), right = -1;
    // The scan skips a few rows top and bottom and ten columns at each side, keeping the rounded
    // ends and border out of the ink measure.
    for (int y = 4; y < image.height() - 4; ++y)
        for (int x = 10; x < image.width() - 10; ++x) {
            const QColor c = image.pixelColor(x, y);
            // A pixel counts as ink when its red and blue together differ from the background by
            // more than 60, e.g. a difference of 40 in red and 25 in blue gives 65 and counts.
            if (qAbs(c.red() - background.red()) + qAbs(c.blue() - background.blue()) > 60) {
                left = qMin(left, x);
                right = qMax(right, x);
            }
        }
    const int ink = right - left + 1;
    const int text = settings->fontMetrics().horizontalAdvance(settings->text());
    // The ink need only cover three quarters of the text's advance, e.g. a 48 px label passes with
    // 36 px of ink; a label clipped by the button's width falls short of that.
    QVERIFY2(ink >= text * 3 / 4, qPrintable(QStringLiteral("%1 of %2").arg(ink).arg(text)));
}

void TestChatWindow::fragments_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("html");
    QTest::newRow("public") << "public"
                            << QStringLiteral(
                                   "<div style=\"margin:4px 0\"><b style=\"color:#667eea\">"
                                   "bob</b> <span style=\"color:#a0a0b0;font-size:12px\">"
                                   "12:00</span><br><span style=\"color:white\">hi"
                                   "</span></div>");
    QTest::newRow("private") << "private"
                             << QStringLiteral(
                                    "<div style=\"margin:4px 0\"><b style=\"color:#f59e0b\">"
                                    "🔒 bob</b> <span style=\"color:#a0a0b0;font-size:12px\">"
                                    "12:00</span><br><span style=\"color:white\">hi"
                                    "</span></div>");
    QTest::newRow("notice") << "notice"
                            << QStringLiteral("<div style=\"text-align:center;color:#a0a0b0;"
                                              "font-size:12px;margin:4px 0\">— hi —</div>");
}

void TestChatWindow::fragments() {
    QFETCH(QString, kind);
    QFETCH(QString, html);
    // The kind column chooses which of the three fragment builders is called, each with the same
    // sender, time and text.
    const QString got = kind == "public"    ? nuvra::windows::public_line("bob", "12:00", "hi")
                        : kind == "private" ? nuvra::windows::private_line("bob", "12:00", "hi")
                                            : nuvra::windows::notice("hi");
    QCOMPARE(got, html);
}

void TestChatWindow::escaping_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("escaped");
    // Text without markup or line endings passes through unchanged, including CJK and emoji.
    QTest::newRow("plain") << "你好 😀"
                           << "你好 😀";
    QTest::newRow("bold") << "<b>x</b>"
                          << "&lt;b&gt;x&lt;/b&gt;";
    QTest::newRow("image") << "<img src=\"/etc/passwd\">"
                           << "&lt;img src=&quot;/etc/passwd&quot;&gt;";
    QTest::newRow("entity") << "&amp;"
                            << "&amp;amp;";
    // Each of the three line-ending styles becomes one <br>; a CRLF pair must not give two.
    QTest::newRow("lf") << "a\nb"
                        << "a<br>b";
    QTest::newRow("crlf") << "a\r\nb"
                          << "a<br>b";
    QTest::newRow("cr") << "a\rb"
                        << "a<br>b";
}

void TestChatWindow::escaping() {
    QFETCH(QString, text);
    QFETCH(QString, escaped);
    QCOMPARE(nuvra::windows::escape_html(text), escaped);
}

void TestChatWindow::messages_reach_the_transcript_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    QTest::newRow("public") << QByteArray(R"({"type": "message", "sender": "bob", )"
                                          R"("content": "hi", "timestamp": "12:00"})")
                            << "bob 12:00\nhi";
    QTest::newRow("private") << QByteArray(R"({"type": "private", "sender": "bob", )"
                                           R"("content": "psst", "timestamp": "12:01"})")
                             << "🔒 bob 12:01\npsst";
    QTest::newRow("notice") << QByteArray(R"({"type": "notification", "content": "carol 加入"})")
                            << "— carol 加入 —";
    QTest::newRow("no-timestamp") << QByteArray(
                                         R"({"type": "message", "sender": "bob", "content": "hi"})")
                                  << "bob \nhi";
    QTest::newRow("number-members")
        << QByteArray(R"({"type": "message", "sender": 7, "content": [1, 2], "timestamp": 1.5})")
        << "7 1.5\n[1,2]";
    QTest::newRow("multi-line")
        << QByteArray(R"({"type": "message", "sender": "b", "content": "1\n2", "timestamp": ""})")
        << "b \n1\n2";
}

void TestChatWindow::messages_reach_the_transcript() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    ChatSession s;
    QVERIFY(s.open());
    // Ignored kinds first: they must leave no trace.
    s.say(R"({"type": "login_response", "status": "success"} {"sender": "x"} )");
    s.say(bytes);
    // Bytes arrive asynchronously, so the check retries until something is shown.
    QTRY_VERIFY(!s.transcript().isEmpty());
    // QTextEdit shows a <br> as U+2028 in plain text.
    QCOMPARE(s.transcript().replace(QChar(0x2028), QLatin1Char('\n')), shown);
}

void TestChatWindow::markup_is_shown_literally_data() {
    QTest::addColumn<QString>("content");
    QTest::newRow("bold") << "<b>loud</b>";
    QTest::newRow("unclosed") << "<b><i><span style=\"color:red;font-size:40px\">";
    QTest::newRow("image") << "<img src=\"file:///etc/hostname\">";
    QTest::newRow("entity") << "&lt;&amp;";
    QTest::newRow("closing-div") << "</span></div><h1>x</h1>";
}

void TestChatWindow::markup_is_shown_literally() {
    QFETCH(QString, content);
    ChatSession s;
    QVERIFY(s.open());
    // The same markup is placed in sender, content and timestamp, so escaping is checked for every
    // member of both line kinds.
    for (const char* type : {"message", "private"}) {
        const QByteArray msg = nuvra::connection::write(
            {{"type", type}, {"sender", content}, {"content", content}, {"timestamp", content}});
        s.say(msg);
    }
    s.say(nuvra::connection::write({{"type", "notification"}, {"content", content}}));
    // A plain sentinel line; once it is shown, every earlier message has been processed.
    s.say(R"({"type": "message", "sender": "z", "content": "after", "timestamp": "t"})");
    QTRY_VERIFY(s.transcript().endsWith(QStringLiteral("after")));

    const QString shown = s.transcript();
    // Seven copies: three members in each of the two line kinds make six, and the notice adds one.
    QCOMPARE(shown.count(content), 7);
    // The markup neither added images nor restyled the line that follows it.
    QTextDocument* doc = s.win->chat_display->document();
    for (QTextBlock b = doc->begin(); b != doc->end(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            QVERIFY(!it.fragment().charFormat().isImageFormat());
    // The sentinel's fragment is searched for in the last block, since the header and text before
    // it have other formats.
    QTextBlock::iterator it = doc->lastBlock().begin();
    while (!it.atEnd() && it.fragment().text() != QStringLiteral("after"))
        ++it;
    QVERIFY(!it.atEnd());
    const QTextCharFormat after = it.fragment().charFormat();
    // Normal weight, no italic and white text prove an unclosed tag in an earlier line did not
    // carry its style into the next one.
    QVERIFY(after.fontWeight() <= QFont::Normal);
    QVERIFY(!after.fontItalic());
    QCOMPARE(after.foreground().color(), QColor(Qt::white));
}

void TestChatWindow::no_resource_is_loaded() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("dot.png"));
    // A solid red image on disk: if either reference below were ever loaded, its size or its red
    // pixels would show.
    QImage dot(4, 4, QImage::Format_RGB32);
    dot.fill(Qt::red);
    QVERIFY(dot.save(path));

    nuvra::windows::TranscriptView view;
    // The same file is referenced once by plain path and once as a file URL, covering both ways a
    // resource could be resolved.
    view.append(QStringLiteral("<img src=\"%1\"><img src=\"%2\">")
                    .arg(path, QUrl::fromLocalFile(path).toString()));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    for (const QUrl& url : {QUrl(path), QUrl::fromLocalFile(path)}) {
        const QVariant res = view.document()->resource(QTextDocument::ImageResource, url);
        // A resource the size of the red image would mean the view resolved the reference.
        QVERIFY(qvariant_cast<QImage>(res).size() != dot.size());
    }
    // Nor did the image handler read it when painting.
    const QImage shot = view.grab().toImage();
    // Every pixel of the painted view is checked, so any red from the image fails.
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            QVERIFY(shot.pixelColor(x, y) != QColor(Qt::red));
}

void TestChatWindow::user_list_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("users");
    QTest::newRow("names") << QByteArray(R"({"type": "user_list", "users": ["bob", "卡罗尔"]})")
                           << QStringList{"🟢 bob", "🟢 卡罗尔"};
    // An empty array, a missing member and a non-array all clear the list rather than keep the old
    // names.
    QTest::newRow("empty") << QByteArray(R"({"type": "user_list", "users": []})") << QStringList{};
    QTest::newRow("absent") << QByteArray(R"({"type": "user_list"})") << QStringList{};
    QTest::newRow("not-array") << QByteArray(R"({"type": "user_list", "users": "bob"})")
                               << QStringList{};
    // Non-string entries are shown as compact JSON text and markup stays literal, each with the
    // same marker prefix.
    QTest::newRow("non-text")
        << QByteArray(R"({"type": "user_list", "users": [1, null, {"a": [true]}, "<b>x"]})")
        << QStringList{"🟢 1", "🟢 null", "🟢 {\"a\":[true]}", "🟢 <b>x"};
}

void TestChatWindow::user_list() {
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, users);
    ChatSession s;
    QVERIFY(s.open());
    // A first list, which the second must replace entirely.
    s.say(R"({"type": "user_list", "users": ["old1", "old2", "old3"]})");
    // Waiting for the first list to be shown makes sure the second one replaces it rather than
    // arriving first.
    QTRY_COMPARE(s.users().size(), 3);
    s.say(bytes);
    QTRY_COMPARE(s.users(), users);
}

void TestChatWindow::user_list_split_inside_a_character() {
    ChatSession s;
    QVERIFY(s.open());
    const QByteArray bytes = R"({"type": "user_list", "users": ["鲍勃", "alice"]})";
    const qsizetype cut = bytes.indexOf("鲍") + 1; // after the first of three bytes
    s.say(bytes.left(cut));
    // The pause gives the first half time to be read on its own, so the reader must keep the
    // partial UTF-8 byte until the rest arrives.
    QTest::qWait(100);
    s.say(bytes.mid(cut));
    QTRY_COMPARE(s.users(), (QStringList{"🟢 鲍勃", "🟢 alice"}));
}

void TestChatWindow::keys_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("sends");
    // Only Control with Return sends; adding Shift or using the keypad Enter must not.
    QTest::newRow("ctrl-return") << int(Qt::Key_Return) << int(Qt::ControlModifier) << true;
    QTest::newRow("return") << int(Qt::Key_Return) << int(Qt::NoModifier) << false;
    QTest::newRow("shift-return") << int(Qt::Key_Return) << int(Qt::ShiftModifier) << false;
    QTest::newRow("ctrl-shift-return")
        << int(Qt::Key_Return) << int(Qt::ControlModifier | Qt::ShiftModifier) << false;
    QTest::newRow("ctrl-keypad-enter")
        << int(Qt::Key_Enter) << int(Qt::ControlModifier | Qt::KeypadModifier) << false;
}

void TestChatWindow::keys() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, sends);
    ChatSession s;
    QVERIFY(s.open());
    s.win->msg_input->setFocus();
    // Leading and trailing spaces are typed so the sent content shows they were trimmed.
    QTest::keyClicks(s.win->msg_input, QStringLiteral("  hi there "));
    QTest::keyClick(s.win->msg_input, Qt::Key(key), Qt::KeyboardModifiers(modifiers));

    const QByteArray expected = R"({"type": "message", "content": "hi there"})";
    if (sends) {
        // The peer must receive exactly the trimmed message, and the editor is emptied after a
        // send.
        QCOMPARE(FakeServer::read_at_least(s.peer, expected.size()), expected);
        QCOMPARE(s.win->msg_input->toPlainText(), QString());
    } else {
        // Listening for 200 ms with nothing arriving stands for "not sent".
        QCOMPARE(FakeServer::read_for(s.peer, 200), QByteArray());
        // Only the start is compared, since a key that does not send may still add a line break to
        // the editor.
        QVERIFY(s.win->msg_input->toPlainText().startsWith(QStringLiteral("  hi there ")));
    }
    // Sending adds nothing by itself: the server's echo is what appears.
    QCOMPARE(s.transcript(), QString());
}

void TestChatWindow::send_button() {
    ChatSession s;
    QVERIFY(s.open());
    // A leading ideographic space and a trailing newline are both trimmed, while the inner newline
    // is kept and escaped as \n in the JSON.
    s.win->msg_input->setPlainText(QStringLiteral("\u3000第一行\n第二行\n"));
    QTest::mouseClick(s.win->findChild<QPushButton*>(QStringLiteral("primary")), Qt::LeftButton);
    const QByteArray expected = R"({"type": "message", "content": "第一行\n第二行"})";
    QCOMPARE(FakeServer::read_at_least(s.peer, expected.size()), expected);
}

void TestChatWindow::blank_text_is_not_sent() {
    ChatSession s;
    QVERIFY(s.open());
    // Spaces, an ideographic space, a tab and newlines: text made only of whitespace is neither
    // sent nor cleared.
    const QString blank = QStringLiteral("  \n \u3000\t\n");
    s.win->msg_input->setPlainText(blank);
    QTest::keyClick(s.win->msg_input, Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(FakeServer::read_for(s.peer, 200), QByteArray());
    QCOMPARE(s.win->msg_input->toPlainText(), blank);
}

void TestChatWindow::failed_send_keeps_the_text() {
    ChatSession s;
    QVERIFY(s.open());
    // Closing the client first makes the send fail; the editor keeps the text and the transcript
    // gets the disconnect notice.
    s.client.close();
    s.win->msg_input->setPlainText(QStringLiteral("重要的话"));
    QTest::keyClick(s.win->msg_input, Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(s.win->msg_input->toPlainText(), QStringLiteral("重要的话"));
    QVERIFY(s.transcript().contains(QStringLiteral("⚠️ 连接已断开")));
}

void TestChatWindow::disconnect_notice_once_per_connection() {
    ChatSession s;
    QVERIFY(s.open());
    s.peer->disconnectFromHost();
    QTRY_VERIFY(s.transcript().contains(QStringLiteral("⚠️ 连接已断开")));
    // Later failures on the same connection add nothing.
    for (int i = 0; i < 3; ++i) {
        s.win->msg_input->setPlainText(QStringLiteral("x"));
        // Calling send_message directly repeats the failure three times on the same dead
        // connection.
        s.win->send_message();
    }
    QTest::qWait(100);
    // Exactly one notice, however many sends failed on that connection.
    QCOMPARE(s.transcript().count(QStringLiteral("连接已断开")), 1);

    // A new connection gets its own notice.
    QVERIFY(!s.client.connect_to(QStringLiteral("127.0.0.1"), s.server.port()));
    QTcpSocket* second = s.server.next_peer();
    QVERIFY(second);
    // Dropping the second connection must add a second notice, so the once-only state resets with
    // each connection.
    second->disconnectFromHost();
    QTRY_COMPARE(s.transcript().count(QStringLiteral("连接已断开")), 2);
}

void TestChatWindow::close_ends_the_connection() {
    ChatSession s;
    QVERIFY(s.open());
    s.win->close();
    QVERIFY(!s.win->isVisible());
    // The peer only sees the connection end after the event loop runs, hence the retrying compare.
    QTRY_COMPARE(s.peer->state(), QAbstractSocket::UnconnectedState);
}

void TestChatWindow::update_check_runs_once() {
    // A version server that refuses every request; the check then stays silent.
    HttpServer web(HttpServer::Reply::Sized, 404);
    ChatSession s;
    QVERIFY(s.open(web.url(QStringLiteral("/version.json"))));
    // No request may go out during open(), only once the event loop runs the check's timer.
    QCOMPARE(web.connections(), 0); // not before the event loop runs the timer
    QTRY_COMPARE_WITH_TIMEOUT(web.connections(), 1, 10000);
    QTRY_VERIFY(web.requests().startsWith("GET /version.json "));
    // A pause of a second and a half after the first request makes sure no second request follows.
    QTest::qWait(1500);
    QCOMPARE(web.connections(), 1);
    // A refused check must not pop up any modal dialog.
    QVERIFY(!QApplication::activeModalWidget());
}

void TestChatWindow::settings_button_opens_the_dialog() {
    ChatSession s;
    QVERIFY(s.open());
    QString opened;
    // Queued before the click, this zero-delay callback runs from the event loop the dialog
    // starts, so it can read the modal's class name and close it; if no modal is open then, opened
    // stays empty and the comparison fails.
    QTimer::singleShot(0, this, [&opened] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        opened = QString::fromLatin1(modal->metaObject()->className());
        modal->close();
    });
    QPushButton* settings = find_button(s.win.get(), QStringLiteral("⚙ 设置"));
    QVERIFY(settings);
    QTest::mouseClick(settings, Qt::LeftButton);
    // The full class name, namespace included, as given by the meta-object.
    QCOMPARE(opened, QStringLiteral("nuvra::windows::SettingsDialog"));
}

// Each line is a paragraph of its own kind whatever came before it: a notice centred,
// a public or private line not; each holds its fragment's text; the view follows the end.
void TestChatWindow::paragraphs_keep_their_own_format_data() {
    // Rows differ only in whether a notice or a public line comes first, so a format cannot leak
    // from whichever paragraph precedes it.
    QTest::addColumn<bool>("notice_first");
    QTest::newRow("notice-first") << true;
    QTest::newRow("line-first") << false;
}

void TestChatWindow::paragraphs_keep_their_own_format() {
    QFETCH(bool, notice_first);
    TcpClient client;
    QTemporaryDir dir;
    // A window around a client that never connects: messages are fed through on_message without
    // any socket.
    ChatWindow win(client, QStringLiteral("alice"),
                   {dir.filePath("c.json"), closed_url(), dead_bus()});
    win.show();

    const QJsonObject note{{"type", "notification"},
                           {"content", QStringLiteral("bob 加入了聊天室")}};
    const QJsonObject pub{{"type", "message"},
                          {"sender", "bob"},
                          {"content", "hi <b>x</b>\nline 2"},
                          {"timestamp", "10:00:00"}};
    const QJsonObject priv{{"type", "private"},
                           {"sender", "carol"},
                           {"content", QStringLiteral("悄悄话 😀")},
                           {"timestamp", "10:00:01"}};
    QList<QJsonObject> order =
        notice_first ? QList<QJsonObject>{note, pub, priv} : QList<QJsonObject>{pub, note, priv};
    QStringList expected_text;
    QList<bool> centred;
    // Two hundred rounds of three messages give 600 blocks, enough to make the transcript scroll.
    for (int round = 0; round < 200; ++round) {
        for (const QJsonObject& m : order) {
            win.on_message(nuvra::connection::protocol::parse(m));
            // Objects are compared by value to tell which of the three messages this is.
            const bool is_notice = m == note;
            centred << is_notice;
            const QString html =
                is_notice ? nuvra::windows::notice(m["content"].toString())
                : m == pub
                    ? nuvra::windows::public_line("bob", "10:00:00", "hi <b>x</b>\nline 2")
                    : nuvra::windows::private_line("carol", "10:00:01", QStringLiteral("悄悄话 😀"));
            // The expected text comes from rendering the same helper's HTML, so the check does not
            // depend on how the markup is written.
            expected_text << QTextDocumentFragment::fromHtml(html).toPlainText();
        }
    }
    const QTextDocument* doc = win.chat_display->document();
    // Retried because the window may write queued lines over several event-loop turns.
    QTRY_COMPARE(doc->blockCount(), int(centred.size()));
    int n = 0;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next(), ++n) {
        QCOMPARE(bool(b.blockFormat().alignment() & Qt::AlignHCenter), centred[n]);
        // Every paragraph keeps the 4 px top margin that the fragments set with margin:4px 0.
        QCOMPARE(b.blockFormat().topMargin(), 4.0);
        QCOMPARE(b.text().replace(QChar(0x2028), QLatin1Char('\n')), expected_text[n]);
    }
    QScrollBar* bar = win.chat_display->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    // After all appends the view sits at the end of the scroll range.
    QCOMPARE(bar->value(), bar->maximum());
}

// A burst does not hold the event loop until its last line: timers and painting get
// their turns while it is written.
void TestChatWindow::burst_is_written_in_slices() {
    TcpClient client;
    QTemporaryDir dir;
    ChatWindow win(client, QStringLiteral("alice"),
                   {dir.filePath("c.json"), closed_url(), dead_bus()});
    win.show();
    // Twenty thousand lines are queued before the event loop runs at all.
    const int lines = 20000;
    for (int i = 0; i < lines; ++i) {
        win.on_message(nuvra::connection::protocol::parse({{"type", "message"},
                                                           {"sender", "bob"},
                                                           {"content", QString::number(i)},
                                                           {"timestamp", "10:00:00"}}));
    }
    int ticks_while_writing = 0;
    QTimer tick;
    // A zero-interval timer counts how often it fires while the document still has fewer than all
    // the lines.
    QObject::connect(&tick, &QTimer::timeout, &win, [&] {
        if (win.chat_display->document()->blockCount() < lines)
            ++ticks_while_writing;
    });
    tick.start(0);
    QTRY_COMPARE_WITH_TIMEOUT(win.chat_display->document()->blockCount(), lines, 120000);
    // More than one tick means the event loop ran between slices; writing everything in one go
    // would allow at most one.
    QVERIFY2(ticks_while_writing > 1, qPrintable(QString::number(ticks_while_writing)));
    // Every line arrived, in order.
    const QTextDocument* doc = win.chat_display->document();
    // The first block ends with "0" and the last with "19999", so order survived the slicing.
    QVERIFY(doc->findBlockByNumber(0).text().endsWith(QStringLiteral("0")));
    QVERIFY(doc->lastBlock().text().endsWith(QString::number(lines - 1)));
}

void TestChatWindow::long_members_are_cut_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    // The cut is measured in code points against kShownChars; every row below is built from this
    // bound.
    const qsizetype bound = nuvra::windows::kShownChars;
    const QString at(bound, QLatin1Char('a'));
    const QString emoji = QStringLiteral("😀");
    QTest::newRow("short") << "hi"
                           << "hi";
    QTest::newRow("at-the-bound") << at << at;
    // One character over the bound is cut and reported as one character in the note.
    QTest::newRow("just-past") << at + "b" << at + cut_note("1");
    QTest::newRow("far-past") << at + QString(1'048'576, QLatin1Char('b'))
                              << at + cut_note("1,048,576");
    QTest::newRow("thousand") << at + QString(1000, QLatin1Char('b')) << at + cut_note("1,000");
    const QString cjk(bound, QChar(0x6C49));
    // CJK characters count one each: two extra give a note of 2.
    QTest::newRow("cjk-past") << cjk + QStringLiteral("字字") << cjk + cut_note("2");
    // Counted in code points: emoji take two UTF-16 units each, and a pair is never split.
    QTest::newRow("emoji-within") << emoji.repeated(bound) << emoji.repeated(bound);
    QTest::newRow("emoji-past") << emoji.repeated(bound + 3)
                                << emoji.repeated(bound) + cut_note("3");
    const QString before(bound - 1, QLatin1Char('a'));
    // The bound falls on the first emoji, so it stays whole and only the second is cut, giving a
    // note of 1.
    QTest::newRow("emoji-at-the-cut") << before + emoji + emoji << before + emoji + cut_note("1");
    // Two code points are cut, the emoji and the x, although they take three UTF-16 units.
    QTest::newRow("emoji-just-after-the-cut") << at + emoji + "x" << at + cut_note("2");
}

void TestChatWindow::long_members_are_cut() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    const QString got = nuvra::windows::shown_text(text);
    // A length mismatch is reported before the full string comparison.
    QCOMPARE(got.size(), shown.size());
    QCOMPARE(got, shown);
    // Valid UTF-16 here means no surrogate pair was split at the cut.
    QVERIFY(got.isValidUtf16());
}

void TestChatWindow::long_runs_get_breaks_data() {
    QTest::addColumn<QString>("html");
    QTest::addColumn<bool>("changed");
    // Text with regular spaces or plain Han characters already has break opportunities and is left
    // untouched.
    QTest::newRow("words") << QStringLiteral("hello world ").repeated(200) << false;
    QTest::newRow("chinese") << QString(2000, QChar(0x6C49)) << false;
    // A run of 48 letters is left alone and 49 gets a break, which places the threshold between
    // them.
    QTest::newRow("run-of-48") << QString(48, QLatin1Char('a')) << false;
    QTest::newRow("run-of-49") << QString(49, QLatin1Char('a')) << true;
    QTest::newRow("long-run") << QString(5000, QLatin1Char('a')) << true;
    // Entities are counted as one character each, so 1500 of them without a space still form a
    // long run.
    QTest::newRow("entities") << QStringLiteral("&lt;&amp;&quot;").repeated(500) << true;
    QTest::newRow("emoji") << QStringLiteral("😀").repeated(500) << true;
    QTest::newRow("zwj-sequence") << QStringLiteral("👩‍👩‍👧‍👦").repeated(200)
                                  << true;
    QTest::newRow("accents") << QStringLiteral("e\u0301").repeated(300) << true;
    // Each <br> ends a run, so ten letters between them never need a break.
    QTest::newRow("lines") << QStringLiteral("abcdefghij<br>").repeated(500) << false;
    QTest::newRow("link") << nuvra::windows::linkify_html("https://example.org/" +
                                                          QString(300, 'a'))
                          << true;
}

// No more than a few dozen characters without a break opportunity; taking the inserted
// spaces out gives back the HTML; a tag, an entity, a surrogate pair, an accent or an
// emoji sequence is never torn.
void TestChatWindow::long_runs_get_breaks() {
    QFETCH(QString, html);
    QFETCH(bool, changed);
    const QString got = nuvra::windows::with_breaks(html);
    // A row marked changed must have gained at least one break, and an unchanged row must come
    // back identical.
    QCOMPARE(got != html, changed);
    // Removing the inserted zero-width spaces must give back the input exactly, so nothing else
    // was added or moved.
    QCOMPARE(QString(got).remove(kZeroWidthSpace), html);
    QVERIFY(got.isValidUtf16());
    // Counted as a reader would: an entity or a surrogate pair is one character.
    int run = 0;
    for (qsizetype i = 0; i < got.size(); ++i) {
        const QChar c = got[i];
        // A tag is skipped whole and counts as nothing; only a <br> ends the current run.
        if (c == QLatin1Char('<')) {
            if (got.sliced(i).startsWith(QLatin1String("<br")))
                run = 0;
            // If no closing angle bracket followed, indexOf would give -1 and the check below
            // fails.
            i = got.indexOf(QLatin1Char('>'), i);
            QVERIFY(i > 0);
            continue;
        }
        // A break may not come before a combining mark, next to a zero-width joiner or before the
        // low half of a surrogate pair, so accents, emoji sequences and pairs stay whole.
        if (c == kZeroWidthSpace) {
            QVERIFY(i + 1 < got.size());
            const QChar next = got[i + 1];
            QVERIFY(next.category() != QChar::Mark_NonSpacing);
            QVERIFY(next.unicode() != 0x200D && got[i - 1].unicode() != 0x200D);
            QVERIFY(!next.isLowSurrogate());
            run = 0;
            continue;
        }
        // An entity is jumped over to its semicolon, so it adds one to the run.
        if (c == QLatin1Char('&'))
            i = got.indexOf(QLatin1Char(';'), i);
        // Whitespace and characters from U+2E80 up to the surrogate range, which includes the Han
        // characters used here, reset the run, as a line may break there anyway.
        if (c.isSpace() || (c.unicode() >= 0x2E80 && c.unicode() < 0xD800))
            run = 0;
        else if (!c.isLowSurrogate())
            QVERIFY2(++run <= 64, qPrintable(QString::number(i)));
    }
    // For a link, nothing may be inserted inside its opening tag, so the href keeps its exact
    // address.
    if (html.contains(QLatin1String("href"))) {
        const qsizetype close = got.indexOf(QLatin1Char('>'));
        QVERIFY(!got.first(close).contains(kZeroWidthSpace));
    }
}

// One content line of 4 MiB from the server: shown cut, with its note; a copy of what is
// shown gives back the original characters, without the inserted breaks.
void TestChatWindow::long_line_is_shown_cut_and_copied_whole() {
    ChatSession s;
    QVERIFY(s.open());
    const qsizetype bound = nuvra::windows::kShownChars;
    // One CJK character, bound minus two letters and one emoji make exactly kShownChars code
    // points, so the emoji sits just inside the cut.
    const QString head =
        QStringLiteral("长") + QString(bound - 2, QLatin1Char('x')) + QStringLiteral("😀");
    // Four MiB of y after the head gives a cut of 4,194,304 characters.
    const QString content = head + QString(4 * 1024 * 1024, QLatin1Char('y'));
    s.say(nuvra::connection::write(
        {{"type", "message"}, {"sender", "bob"}, {"content", content}, {"timestamp", "t"}}));
    // The note's tail marks that the huge message has been processed; the timeout is generous for
    // its size.
    QTRY_VERIFY_WITH_TIMEOUT(s.transcript().contains(QStringLiteral("个字符）")), 60000);
    const QString expected = "bob t\n" + head + cut_note("4,194,304");
    QTextDocument* doc = s.win->chat_display->document();
    const QString block = doc->lastBlock().text().replace(QChar(0x2028), QLatin1Char('\n'));
    // The shown block carries inserted breaks, yet without them it equals the header, the head and
    // the note.
    QVERIFY(block.contains(kZeroWidthSpace));
    QCOMPARE(QString(block).remove(kZeroWidthSpace), expected);

    s.win->chat_display->selectAll();
    s.win->chat_display->copy();
    const QString copied = QGuiApplication::clipboard()->text();
    // The copy has no zero-width spaces: it equals the expected text exactly, so the breaks are
    // left out when copying.
    QCOMPARE(copied.size(), expected.size());
    QCOMPARE(copied, expected);
}

void TestChatWindow::links_in_messages_data() {
    QTest::addColumn<QString>("content");
    // The one link expected, or empty for none; ending in '*', a link that starts so.
    QTest::addColumn<QString>("href");
    QTest::addColumn<QString>("visible"); // the text the user sees
    QTest::newRow("plain") << "see https://example.org/x."
                           << "https://example.org/x"
                           << "see https://example.org/x.";
    // A fullwidth comma after the address ends the link, even with no space before the following
    // Chinese text.
    QTest::newRow("in-chinese") << "看这个http://example.org/a，好"
                                << "http://example.org/a"
                                << "看这个http://example.org/a，好";
    // Markup in a message is not a link by itself; the link found is the address written inside
    // it, and the markup stays visible as text.
    QTest::newRow("markup-link") << "<a href=\"https://evil.example\">x</a>"
                                 << "https://evil.example"
                                 << "<a href=\"https://evil.example\">x</a>";
    // Only web addresses become links: the javascript and file schemes stay plain text.
    QTest::newRow("javascript") << "javascript:alert(1)"
                                << ""
                                << "javascript:alert(1)";
    QTest::newRow("file") << "file:///etc/passwd"
                          << ""
                          << "file:///etc/passwd";
    QTest::newRow("chinese-path")
        << "看 https://example.com/docs/页面?q=测试。"
        << "https://example.com/docs/%E9%A1%B5%E9%9D%A2?q=%E6%B5%8B%E8%AF%95"
        << "看 https://example.com/docs/页面?q=测试。";
    QTest::newRow("chinese-comma") << "https://example.org/a，好的"
                                   << "https://example.org/a"
                                   << "https://example.org/a，好的";
    QTest::newRow("fullwidth-paren") << "（见 https://example.org/a）"
                                     << "https://example.org/a"
                                     << "（见 https://example.org/a）";
    QTest::newRow("emoji-after") << "https://example.org/x🎉"
                                 << "https://example.org/x"
                                 << "https://example.org/x🎉";
    QTest::newRow("www") << "访问 www.example.org/abc，谢谢"
                         << "https://www.example.org/abc"
                         << "访问 www.example.org/abc，谢谢";
    QTest::newRow("www-in-parens") << "(www.example.org)."
                                   << "https://www.example.org"
                                   << "(www.example.org).";
    // www inside a longer word, a host without a dot and one with user info before an @ are not
    // linked.
    QTest::newRow("www-in-a-word") << "awww.example.org"
                                   << ""
                                   << "awww.example.org";
    QTest::newRow("www-no-dot") << "www.localhost"
                                << ""
                                << "www.localhost";
    QTest::newRow("www-user-info") << "www.example.org@127.0.0.1/x"
                                   << ""
                                   << "www.example.org@127.0.0.1/x";
    // The quote and tag after the address must not leave the href attribute: the link has to start
    // with the address and contain no quote, angle bracket or space.
    QTest::newRow("quote-breakout") << "https://example.org/\"><b>x</b>"
                                    << "https://example.org/*"
                                    << "https://example.org/\"><b>x</b>";
}

// A web address in a received message is a link in the transcript; nothing else is, and
// the text shown stays what was sent.
void TestChatWindow::links_in_messages() {
    QFETCH(QString, content);
    QFETCH(QString, href);
    QFETCH(QString, visible);
    ChatSession s;
    QVERIFY(s.open());
    for (const char* type : {"message", "private"})
        s.say(nuvra::connection::write(
            {{"type", type}, {"sender", "bob"}, {"content", content}, {"timestamp", "t"}}));
    // One block per message kind, both checked alike below.
    QTRY_COMPARE(s.win->chat_display->document()->blockCount(), 2);
    for (QTextBlock b = s.win->chat_display->document()->begin(); b.isValid(); b = b.next()) {
        QStringList hrefs;
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            QVERIFY(!f.isImageFormat());
            if (f.isAnchor())
                hrefs << f.anchorHref();
        }
        // A link may span several fragments with the same href, so duplicates are merged before
        // counting links.
        hrefs.removeDuplicates();
        if (href.endsWith(QLatin1Char('*'))) {
            QCOMPARE(hrefs.size(), 1);
            QVERIFY(hrefs[0].startsWith(href.chopped(1)));
            for (QChar c : QStringView(u"\"<> "))
                QVERIFY2(!hrefs[0].contains(c), qPrintable(hrefs[0]));
        } else {
            QCOMPARE(hrefs, href.isEmpty() ? QStringList() : QStringList{href});
        }
        // The block starts with the sender header, so only the end has to match the content as
        // sent.
        QVERIFY(b.text().endsWith(visible));
    }
}

// The first keys typed after the window opens go into the editor.
void TestChatWindow::editor_has_the_focus_on_open() {
    ChatSession s;
    QVERIFY(s.open());
    s.win->activateWindow();
    // Focus is only meaningful once the window is active, hence the wait.
    QVERIFY(QTest::qWaitForWindowActive(s.win.get()));
    QCOMPARE(QApplication::focusWidget(), s.win->msg_input);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("hi"));
    QCOMPARE(s.win->msg_input->toPlainText(), QStringLiteral("hi"));
}

// Control+Home / Control+End / PageUp / PageDown move the transcript wherever the focus is,
// and leave the editor's text as it was.
void TestChatWindow::transcript_keys_from_anywhere_data() {
    QTest::addColumn<QString>("from");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("from_bottom");
    QTest::addColumn<QString>("moves"); // "top", "bottom", "up" or "down"
    const int ctrl = int(Qt::ControlModifier), none = int(Qt::NoModifier);
    // clang-format off
    QTest::newRow("editor-ctrl-home")     << "editor"     << int(Qt::Key_Home)     << ctrl << true  << "top";
    QTest::newRow("editor-ctrl-end")      << "editor"     << int(Qt::Key_End)      << ctrl << false << "bottom";
    QTest::newRow("editor-page-up")       << "editor"     << int(Qt::Key_PageUp)   << none << true  << "up";
    QTest::newRow("editor-page-down")     << "editor"     << int(Qt::Key_PageDown) << none << false << "down";
    QTest::newRow("list-page-up")         << "list"       << int(Qt::Key_PageUp)   << none << true  << "up";
    QTest::newRow("list-ctrl-home")       << "list"       << int(Qt::Key_Home)     << ctrl << true  << "top";
    QTest::newRow("transcript-ctrl-home") << "transcript" << int(Qt::Key_Home)     << ctrl << true  << "top";
    QTest::newRow("transcript-ctrl-end")  << "transcript" << int(Qt::Key_End)      << ctrl << false << "bottom";
    // clang-format on
}

void TestChatWindow::transcript_keys_from_anywhere() {
    QFETCH(QString, from);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, from_bottom);
    QFETCH(QString, moves);
    ChatSession s;
    QVERIFY(s.open());
    s.say(R"({"type": "user_list", "users": ["alice", "bob", "carol"]})");
    QTRY_COMPARE(s.win->user_list->count(), 3);
    // Two hundred notices are appended straight to the view, making the range long enough to
    // scroll.
    for (int i = 0; i < 200; ++i)
        s.win->chat_display->append_notice(QStringLiteral("第 %1 行").arg(i));
    QScrollBar* bar = s.win->chat_display->verticalScrollBar();
    // The range must exceed five page steps, so one page move from either end stays strictly
    // inside it.
    QTRY_VERIFY(bar->maximum() > 10 * bar->pageStep() / 2);
    // Starting at the far end from the expected move makes every move visible: up or top from the
    // bottom, down or bottom from the top.
    bar->setValue(from_bottom ? bar->maximum() : bar->minimum());
    const int start = bar->value();

    QWidget* target = from == "editor" ? static_cast<QWidget*>(s.win->msg_input)
                      : from == "list" ? static_cast<QWidget*>(s.win->user_list)
                                       : static_cast<QWidget*>(s.win->chat_display);
    s.win->msg_input->setPlainText(QStringLiteral("第一行\n第二行"));
    target->setFocus();
    // The key goes to the focused widget, which the window must route to the transcript's scroll
    // bar.
    QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));

    if (moves == "top")
        QCOMPARE(bar->value(), bar->minimum());
    else if (moves == "bottom")
        QCOMPARE(bar->value(), bar->maximum());
    else if (moves == "up")
        QVERIFY(bar->value() < start);
    else
        QVERIFY(bar->value() > start);
    QCOMPARE(s.win->msg_input->toPlainText(), QStringLiteral("第一行\n第二行"));
}

// Creates the QApplication that the widgets need and runs every slot of the class in order.
QTEST_MAIN(TestChatWindow)
#include "tst_chat_window.moc"
