// Pictures and files between people at the real windows, through the real server: a
// pasted picture seen by another, a private file fetched by its recipient and unknown to a
// third, an upload cut by a drop that completes after the reconnect, a cancelled upload
// that leaves nothing, and the refusals past a limit.

#include "app/theme.h"
#include "connection/exchange.h"
#include "connection/file_transfers.h"
#include "connection/protocol.h"
#include "connection/tcp_client.h"
#include "connection/wire.h"
#include "support/chat_peer.h"
#include "support/cutting_proxy.h"
#include "support/register_account.h"
#include "support/server_process.h"
#include "support/window_fixture.h"
#include "windows/chat_window.h"
#include "windows/login_window.h"
#include "windows/transfer_strip.h"

#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace nuvra::support;
namespace protocol = nuvra::connection::protocol;
using nuvra::connection::FileTransfers;
using nuvra::windows::ChatWindow;
using nuvra::windows::LoginWindow;

namespace {

// Every wait in this file uses this bound; the resumed upload after the cut gets twice as long, 60
// s.
constexpr int kWaitMs = 30000;
// All accounts in this file share one password, so Person and ChatPeer log in with it without
// being told it.
const QString kPassword = QStringLiteral("pw-文件-1");

bool register_user(quint16 port, const QString& name) {
    return register_account(port, name, kPassword);
}

// The words come from a generator seeded with seed, so each call with a different seed gives
// different content; the tests only ever compare a file with the array it was written from.
QByteArray noise(qsizetype size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

// Returns the path, or an empty string when the file cannot be opened or is written short.
QString write_file(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return {};
    return path;
}

// An unreadable or missing file reads as an empty array, which then fails the comparison with the
// expected bytes.
QByteArray read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Someone at the windows, logged in; the file lines their client was sent.
struct Person {
    // The handler is connected before log_in, so no file line that arrives once the chat window
    // opens is missed; with client as its context it is dropped together with the client.
    Person(quint16 port, const QTemporaryDir& dir, const QString& name) {
        client.port = port;
        login = std::make_unique<LoginWindow>(
            client, nuvra::app::Locations{dir.filePath(name + QStringLiteral("_config.json")),
                                          closed_url(), dead_bus()});
        QObject::connect(&client, &nuvra::connection::TcpClient::incoming_received, &client,
                         [this](const protocol::Incoming& in) {
                             if (const auto* line = std::get_if<protocol::ChatLine>(&in);
                                 line && line->file)
                                 files.push_back(*line);
                         });
        login->show();
        log_in(*login, name, kPassword);
    }
    // Members would be destroyed as files, login, client; the explicit reset makes the windows go
    // first, before files too, and always before the client they hold.
    ~Person() { login.reset(); } // the windows go before the client
    ChatWindow* chat() const { return login->chat_win.get(); }
    QString transcript() const { return chat()->chat_display->toPlainText(); }
    // The pointer points into files, which moves when push_back grows it, so callers copy the line
    // right away.
    const protocol::ChatLine* file_named(const QString& name) const {
        for (const auto& line : files) {
            if (line.file->name == name)
                return &line;
        }
        return nullptr;
    }
    // The file saved where the window is told to save it, once whole.
    QByteArray download(const protocol::FileMember& file, const QString& path) {
        // Replacing the save-path chooser keeps a file dialog from opening and blocking the test;
        // the window saves straight to path.
        chat()->choose_save_path = [path](QWidget*, const QString&) { return path; };
        chat()->download(file);
        // An empty array on timeout makes the caller's comparison fail instead of hanging.
        if (!QTest::qWaitFor([&] { return QFile::exists(path); }, kWaitMs))
            return {};
        return read_file(path);
    }

    nuvra::connection::TcpClient client;
    std::unique_ptr<LoginWindow> login;
    std::vector<protocol::ChatLine> files;
};

// True once the login has replaced the login window with a visible chat window, within kWaitMs.
bool in_chat(const Person& p) {
    return QTest::qWaitFor([&] { return p.chat() && p.chat()->isVisible(); }, kWaitMs);
}

} // namespace

// Each slot starts its own server process on a fresh temporary directory, so no slot depends on
// another's state.
class TestEndToEndFiles : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { nuvra::app::set_theme(*qApp); }
    void pasted_picture_and_private_file();
    void cut_upload_completes_and_cancel_leaves_nothing();
    void limits_refuse_with_their_notices();
};

void TestEndToEndFiles::pasted_picture_and_private_file() {
    QTemporaryDir dir;
    ServerProcess server;
    // Port 0 lets the server pick a free port; 0 back means it did not start, and its log is
    // printed.
    const quint16 port = server.start(dir.filePath(QStringLiteral("chat.sqlite")), 0);
    QVERIFY2(port != 0, qPrintable(server.log_since_start()));
    for (const char* name : {"alice", "bob", "carol"})
        QVERIFY(register_user(port, QString::fromLatin1(name)));
    Person alice(port, dir, QStringLiteral("alice"));
    QVERIFY(in_chat(alice));
    Person bob(port, dir, QStringLiteral("bob"));
    QVERIFY(in_chat(bob));
    // Sending is only tried after the attach button shows in alice's window.
    QTRY_VERIFY_WITH_TIMEOUT(alice.chat()->attach_button->isVisible(), kWaitMs);

    // A screenshot tool's picture on the clipboard, pasted into the editor.
    QImage shot(120, 80, QImage::Format_RGB32);
    shot.fill(QColor(200, 40, 60));
    QApplication::clipboard()->setImage(shot);
    alice.chat()->activateWindow();
    alice.chat()->msg_input->setFocus();
    // Control+V with an image on the clipboard is expected to send it as a picture, not to paste
    // text.
    QTest::keyClick(alice.chat()->msg_input, Qt::Key_V, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(!bob.files.empty(), kWaitMs);
    // A copy, since bob.files may grow while the test goes on.
    const protocol::FileMember picture = *bob.files.front().file;
    QVERIFY(picture.is_picture());
    QCOMPARE(QSize(picture.width, picture.height), QSize(120, 80));
    // The preview shows up after the line itself, so this retries until it is there.
    QTRY_VERIFY_WITH_TIMEOUT(!bob.chat()->chat_display->preview_of(picture.id).isNull(), kWaitMs);
    const QImage seen = bob.chat()->chat_display->preview_of(picture.id);
    QCOMPARE(seen.size(), QSize(120, 80));
    // The preview is a JPEG: near the colour, within what its compression moves.
    for (const QPoint& at : {QPoint(60, 40), QPoint(0, 0), QPoint(119, 79)}) {
        const QColor c = seen.pixelColor(at);
        // Each channel may be off by up to 8 from the filled colour (200, 40, 60).
        QVERIFY2(qAbs(c.red() - 200) <= 8 && qAbs(c.green() - 40) <= 8 && qAbs(c.blue() - 60) <= 8,
                 qPrintable(c.name()));
    }

    // A document to bob alone.
    const QByteArray report = noise(300'001, 7);
    const QString path = write_file(dir, QStringLiteral("报告.pdf"), report);
    // With "/msg bob " already in the editor, the files sent are private to bob, which is_private
    // checks below.
    alice.chat()->msg_input->setPlainText(QStringLiteral("/msg bob "));
    alice.chat()->send_files({path});
    QTRY_VERIFY_WITH_TIMEOUT(bob.file_named(QStringLiteral("报告.pdf")), kWaitMs);
    const protocol::ChatLine line = *bob.file_named(QStringLiteral("报告.pdf"));
    QVERIFY(line.is_private);
    QCOMPARE(line.file->size, report.size());
    QTRY_VERIFY_WITH_TIMEOUT(bob.transcript().contains(QStringLiteral("📄 报告.pdf · 293.0 KB")),
                             kWaitMs);
    QCOMPARE(bob.download(*line.file, dir.filePath(QStringLiteral("saved.pdf"))), report);

    // To carol, who may not see it, its id does not exist.
    ChatPeer carol;
    QVERIFY(carol.log_in(port, protocol::login(QStringLiteral("carol"), kPassword)));
    carol.send(protocol::file_fetch(1, line.file->id));
    // A private file she may not see is refused with the same words as an id that does not exist.
    QVERIFY(carol.wait_for("file_refused", QString()));
    const QJsonObject refusal = carol.inbox().at(carol.find("file_refused", QString()));
    QCOMPARE(refusal.value("message").toString(), QStringLiteral("文件不存在或已过期"));
    // The pasted picture went to everyone, so its id gets a ticket for carol.
    carol.send(protocol::file_fetch(2, picture.id));
    QVERIFY(carol.wait_for("file_ticket", QString()));
}

void TestEndToEndFiles::cut_upload_completes_and_cancel_leaves_nothing() {
    QTemporaryDir dir;
    ServerProcess server;
    const QString db = dir.filePath(QStringLiteral("chat.sqlite"));
    // 209715200 bytes is 200 MiB, above the 96 MiB file, so only the cut can stop it.
    const quint16 port = server.start(db, 0, {"--max-file-bytes", "209715200"});
    QVERIFY2(port != 0, qPrintable(server.log_since_start()));
    for (const char* name : {"alice", "bob"})
        QVERIFY(register_user(port, QString::fromLatin1(name)));
    // Only alice goes through the proxy; bob stays connected to the server directly and sees the
    // result.
    CuttingProxy proxy(port);
    Person alice(proxy.port(), dir, QStringLiteral("alice"));
    QVERIFY(in_chat(alice));
    Person bob(port, dir, QStringLiteral("bob"));
    QVERIFY(in_chat(bob));
    QTRY_VERIFY_WITH_TIMEOUT(alice.chat()->attach_button->isVisible(), kWaitMs);

    // The first progress of the upload cuts every connection of alice's: the chat's too.
    const QByteArray big = noise(96 * 1024 * 1024, 11);
    const QString path = write_file(dir, QStringLiteral("big.bin"), big);
    bool cut = false;
    // scope ties the progress handler to this function, so its captured locals are never used
    // after return.
    QObject scope;
    QObject::connect(&alice.chat()->file_transfers(), &FileTransfers::progress, &scope,
                     [&](FileTransfers::Id, qint64 done, qint64 total) {
                         // cut guards against cutting twice; done < total means the upload has
                         // started but not finished.
                         if (!cut && done > 0 && done < total) {
                             cut = true;
                             // The proxy drops the open connections and refuses new ones until
                             // let_through.
                             proxy.cut_and_refuse();
                         }
                     });
    alice.chat()->send_files({path});
    QTRY_VERIFY_WITH_TIMEOUT(cut, kWaitMs);
    QVERIFY(bob.files.empty());
    proxy.let_through();
    QTRY_VERIFY_WITH_TIMEOUT(bob.file_named(QStringLiteral("big.bin")), 2 * kWaitMs);
    const protocol::FileMember sent = *bob.file_named(QStringLiteral("big.bin"))->file;
    QCOMPARE(sent.sha256, QString::fromLatin1(
                              QCryptographicHash::hash(big, QCryptographicHash::Sha256).toHex()));
    QCOMPARE(bob.download(sent, dir.filePath(QStringLiteral("got.bin"))), big);
    // The transfer strip empties once the resumed upload is finished.
    QTRY_COMPARE_WITH_TIMEOUT(alice.chat()->transfers->count(), 0, kWaitMs);

    // Cancelled as soon as it shows: no line, and nothing kept on the server.
    const QByteArray other = noise(64 * 1024 * 1024, 12);
    alice.chat()->send_files({write_file(dir, QStringLiteral("cancelled.bin"), other)});
    QTRY_COMPARE_WITH_TIMEOUT(alice.chat()->transfers->count(), 1, kWaitMs);
    const auto id = alice.chat()->transfers->ids().front();
    QPushButton* cancel = nullptr;
    // The last button labelled "取消" in the entry is the one clicked.
    for (auto* b : alice.chat()->transfers->entry(id)->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("取消"))
            cancel = b;
    QVERIFY(cancel);
    QTest::mouseClick(cancel, Qt::LeftButton);
    // The entry is removed at once by the click, with no wait.
    QCOMPARE(alice.chat()->transfers->count(), 0);
    // Once bob has this later line, any file line from the cancelled upload would already have
    // reached him.
    send_line(*alice.chat(), QStringLiteral("取消之后"));
    QTRY_VERIFY_WITH_TIMEOUT(bob.transcript().contains(QStringLiteral("取消之后")), kWaitMs);
    QVERIFY(!bob.file_named(QStringLiteral("cancelled.bin")));
    QVERIFY(!alice.transcript().contains(QStringLiteral("cancelled.bin")));
    const QString hash =
        QString::fromLatin1(QCryptographicHash::hash(other, QCryptographicHash::Sha256).toHex());
    // The test expects the server's files next to the database in "<db>.files", unfinished ones
    // under "partial" and finished ones named by their SHA-256 hex.
    const QDir files(db + QStringLiteral(".files"));
    QVERIFY(files.exists());
    QTRY_VERIFY_WITH_TIMEOUT(
        QDir(files.filePath(QStringLiteral("partial"))).entryList(QDir::Files).isEmpty(), kWaitMs);
    QVERIFY(!files.exists(hash));
}

void TestEndToEndFiles::limits_refuse_with_their_notices() {
    QTemporaryDir dir;
    ServerProcess server;
    // Each file may be at most 100000 bytes, and one user's files together at most 150000.
    const quint16 port = server.start(dir.filePath(QStringLiteral("chat.sqlite")), 0,
                                      {"--max-file-bytes", "100000", "--file-quota", "150000"});
    QVERIFY2(port != 0, qPrintable(server.log_since_start()));
    QVERIFY(register_user(port, QStringLiteral("alice")));
    QVERIFY(register_user(port, QStringLiteral("bob")));
    Person alice(port, dir, QStringLiteral("alice"));
    QVERIFY(in_chat(alice));
    Person bob(port, dir, QStringLiteral("bob"));
    QVERIFY(in_chat(bob));
    QTRY_VERIFY_WITH_TIMEOUT(alice.chat()->attach_button->isVisible(), kWaitMs);

    // 100004 bytes is past the 100000 limit, so it is refused before reaching bob.
    alice.chat()->send_files({write_file(dir, QStringLiteral("太大.bin"), noise(100'004, 1))});
    QTRY_VERIFY_WITH_TIMEOUT(alice.transcript().contains(QStringLiteral("❌ 太大.bin：") +
                                                         protocol::file_too_large(100000)),
                             kWaitMs);
    alice.chat()->send_files({write_file(dir, QStringLiteral("一.bin"), noise(90'000, 2))});
    QTRY_VERIFY_WITH_TIMEOUT(bob.file_named(QStringLiteral("一.bin")), kWaitMs);
    // 90000 already kept plus 90000 makes 180000, past the 150000 quota, so this one is refused
    // with the quota notice.
    alice.chat()->send_files({write_file(dir, QStringLiteral("二.bin"), noise(90'000, 3))});
    QTRY_VERIFY_WITH_TIMEOUT(
        alice.transcript().contains(QStringLiteral("❌ 二.bin：你的文件空间已满（上限 %1），未发送")
                                        .arg(protocol::size_text(150000))),
        kWaitMs);
    // When bob sees this line, neither refused file can still be on its way to him.
    send_line(*alice.chat(), QStringLiteral("限额之后"));
    QTRY_VERIFY_WITH_TIMEOUT(bob.transcript().contains(QStringLiteral("限额之后")), kWaitMs);
    QVERIFY(!bob.file_named(QStringLiteral("二.bin")));
    QVERIFY(!bob.file_named(QStringLiteral("太大.bin")));
}

QTEST_MAIN(TestEndToEndFiles)
#include "tst_e2e_files.moc"
