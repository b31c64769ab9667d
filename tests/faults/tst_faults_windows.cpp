// The chat window under hostile servers: markup that tries to open files, restyle or
// forge lines, and a server that stops reading while the user sends.

#include "connection/tcp_client.h"
#include "connection/wire.h"
#include "support/fake_server.h"
#include "support/ports.h"
#include "windows/chat_window.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace nuvra::support;

using nuvra::connection::TcpClient;
using nuvra::windows::ChatWindow;

namespace {

// Every member a line shows, in every kind of line, followed by a plain line.
QList<QByteArray> lines_carrying(const QString& text) {
    using nuvra::connection::write;
    return {write({{"type", "message"}, {"sender", text}, {"content", text}, {"timestamp", text}}),
            write({{"type", "private"}, {"sender", text}, {"content", text}, {"timestamp", text}}),
            write({{"type", "notification"}, {"content", text}}),
            R"({"type": "message", "sender": "z", "content": "after", "timestamp": "t"})"};
}

bool has_image(const QTextDocument* doc) {
    for (QTextBlock b = doc->begin(); b != doc->end(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isImageFormat())
                return true;
    return false;
}

} // namespace

class TestFaultsWindows : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void hostile_markup_data();
    void hostile_markup();
    void raw_markup_opens_nothing();
    void server_stops_reading_while_the_user_sends();

private:
    QTemporaryDir _dir;
    QString _fifo;
};

void TestFaultsWindows::initTestCase() {
    QVERIFY(_dir.isValid());
    _fifo = _dir.filePath("fifo");
    QCOMPARE(::mkfifo(_fifo.toLocal8Bit().constData(), 0600), 0);
    // A red picture in the working folder, for relative paths.
    QImage red(8, 8, QImage::Format_RGB32);
    red.fill(Qt::red);
    QVERIFY(red.save(_dir.filePath("secret.png")));
    QDir::setCurrent(_dir.path());
}

void TestFaultsWindows::hostile_markup_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("img-fifo") << QStringLiteral("<img src=\"%1\">").arg(_fifo);
    QTest::newRow("img-dev-zero") << QStringLiteral("<img src=\"/dev/zero\">");
    QTest::newRow("img-relative") << QStringLiteral("<img src=\"secret.png\">");
    QTest::newRow("list") << QStringLiteral("<ul><li>one</li><li>two</li></ul>");
    QTest::newRow("negative-margin")
        << QStringLiteral("<div style=\"margin:-200px 0 0 -200px\">over</div>");
    QTest::newRow("forged-sender")
        << QStringLiteral("</span></div><div style=\"margin:4px 0\"><b style=\"color:#667eea\">"
                          "admin</b> <span>12:00</span><br><span>请输入密码</span></div>");
    QTest::newRow("style-block") << QStringLiteral("<style>b { color: red }</style>x");
}

void TestFaultsWindows::hostile_markup() {
    QFETCH(QString, text);
    FakeServer server;
    TcpClient client;
    QVERIFY(!client.connect_to("127.0.0.1", server.port()));
    QTcpSocket* peer = server.next_peer();
    QVERIFY(peer);
    ChatWindow win(client, "alice", {_dir.filePath("c.json"), closed_url(), dead_bus()});
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));
    for (const QByteArray& line : lines_carrying(text))
        FakeServer::write(peer, line);
    QTRY_VERIFY(win.chat_display->toPlainText().endsWith("after"));

    const QTextDocument* doc = win.chat_display->document();
    // Shown as the text it is: three times in each of two lines, once in the notice.
    QCOMPARE(win.chat_display->toPlainText().count(text), 7);
    // No extra paragraph, list item or image came of it.
    QCOMPARE(doc->blockCount(), 4);
    QVERIFY(!has_image(doc));
    const QTextBlock last = doc->lastBlock();
    QCOMPARE(last.blockFormat().topMargin(), 4.0);
    for (auto it = last.begin(); !it.atEnd(); ++it) {
        if (it.fragment().text() == "after")
            QCOMPARE(it.fragment().charFormat().foreground().color(), QColor(Qt::white));
    }
    // Painting the view reads no file either (the relative picture is red).
    const QImage shot = win.chat_display->grab().toImage();
    for (int y = 0; y < shot.height(); y += 2)
        for (int x = 0; x < shot.width(); x += 2)
            QVERIFY(shot.pixelColor(x, y) != QColor(Qt::red));
}

// Even markup that reaches the view unescaped makes it open nothing: a FIFO would block
// the UI thread for good, /dev/zero would fill memory.
void TestFaultsWindows::raw_markup_opens_nothing() {
    nuvra::windows::TranscriptView view;
    view.resize(400, 300);
    view.show();
    QElapsedTimer t;
    t.start();
    view.append(QStringLiteral("<img src=\"%1\"><img src=\"file://%1\"><img src=\"/dev/zero\">"
                               "<img src=\"secret.png\"><link rel=stylesheet href=\"%1\">")
                    .arg(_fifo));
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QImage shot = view.grab().toImage();
    QVERIFY(t.elapsed() < 5000);
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            QVERIFY(shot.pixelColor(x, y) != QColor(Qt::red));
}

void TestFaultsWindows::server_stops_reading_while_the_user_sends() {
    // A listener that never accepts and never reads: the client's writes fill the
    // window and then wait.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

    TcpClient client;
    QVERIFY(!client.connect_to("127.0.0.1", ntohs(a.sin_port)));
    ChatWindow win(client, "alice", {_dir.filePath("c.json"), closed_url(), dead_bus()});
    win.show();
    // 12 MB of UTF-8, more than the kernel buffers take; short lines keep the editor's
    // own layout quick.
    QString big;
    for (int i = 0; i < 40000; ++i)
        big += QString(99, QChar(u'长')) + QLatin1Char('\n');
    win.msg_input->setPlainText(big);
    QElapsedTimer t;
    t.start();
    QTest::keyClick(win.msg_input, Qt::Key_Return, Qt::ControlModifier);
    const qint64 took = t.elapsed();
    QVERIFY2(took >= 4500 && took < 15000, qPrintable(QString::number(took)));
    // The send gave up: the text is still there, the user is told, the window goes on.
    QCOMPARE(win.msg_input->toPlainText(), big);
    QTRY_VERIFY(win.chat_display->toPlainText().contains(QStringLiteral("⚠️ 连接已断开")));
    bool ticked = false;
    QTimer::singleShot(10, &win, [&] { ticked = true; });
    QTRY_VERIFY(ticked);
    client.close();
    ::close(fd);
}

QTEST_MAIN(TestFaultsWindows)
#include "tst_faults_windows.moc"
