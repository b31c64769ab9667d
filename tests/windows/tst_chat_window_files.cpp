/*
 * Tests how a ChatWindow sends, shows and fetches files, playing the transfer side by emitting
 * FileTransfers signals (upload_started, progress, finished, preview_fetched) by hand and feeding
 * server lines through ChatSession::say. SentLog records every file_sent the window emits. paste
 * and drop_on drive the editor the way a user would. Most tests first call set_max_file_bytes,
 * because the first test shows that without it nothing is sent and the file widgets stay hidden.
 * Checks then read the transfers list's entries and the plain transcript.
 */
#include "app/theme.h"
#include "connection/file_transfers.h"
#include "connection/protocol.h"
#include "support/modal_script.h"
#include "support/widgets.h"
#include "support/window_fixture.h"
#include "windows/chat_window.h"
#include "windows/picture_viewer.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>

using namespace nuvra::support;

using nuvra::connection::FileTransfers;
using nuvra::windows::ChatWindow;
using nuvra::windows::PictureViewer;

namespace {

// 20 × 1024 × 1024 = 20971520 bytes; passing any value to set_max_file_bytes turns the window's
// file features on.
constexpr qint64 kMaxFile = 20 * 1024 * 1024;
// 64 characters, the length of a hex SHA-256 digest; file_line puts it in the sha256 field of
// every line it builds.
const QString kSha = QString(64, QLatin1Char('b'));

// One file_sent emission: the id the window gave the transfer, and what it asked to upload.
struct Sent {
    FileTransfers::Id id;
    FileTransfers::Upload upload;
};

// What the window hands to its transfers.
struct SentLog {
    std::vector<Sent> sent;
    // The window is the connection's context, so the connection ends when the window is destroyed.
    explicit SentLog(ChatWindow& win) {
        QObject::connect(&win, &ChatWindow::file_sent, &win,
                         [this](FileTransfers::Id id, const FileTransfers::Upload& upload) {
                             // Kept in emission order, so sent[0] is the first file handed over.
                             sent.push_back({id, upload});
                         });
    }
};

// A solid 800×400 picture; its 2:1 shape makes the expected 320×160 preview easy to check.
QImage screenshot() {
    QImage image(800, 400, QImage::Format_RGB32);
    image.fill(QColor(10, 200, 30));
    return image;
}

// A file line the server sends, as JSON.
QByteArray file_line(const QString& id, const QString& name, qint64 size,
                     const QString& extra = QString()) {
    // .arg(id, name) fills %1 and %2, so the name appears both in content and in file.name.
    // .arg(size) then fills %3, and .arg(kSha, extra) fills %4 and %5. extra must start with a
    // comma, since it is pasted inside the file object. For example, file_line("F8", "other.txt",
    // 3) yields "size": 3 and no extra members.
    return QStringLiteral(
               R"({"type": "message", "sender": "bob", "content": "📎 %2", "timestamp": "10:00:00", "file": {"id": "%1", "name": "%2", "size": %3, "mime": "application/octet-stream", "sha256": "%4"%5}})")
        .arg(id, name)
        .arg(size)
        .arg(kSha, extra)
        .toUtf8();
}

// Returns the label's tooltip when it has one, otherwise its text, and an empty string when the
// entry has no label of that object name.
QString entry_text(QWidget* entry, const char* name) {
    auto* label = entry->findChild<QLabel*>(QLatin1String(name));
    return label ? label->toolTip().isEmpty() ? label->text() : label->toolTip() : QString();
}

// The QFile closes when it goes out of scope, so the bytes are on disk before the path is used.
QString write_file(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
}

// The caller owns the result: the clipboard takes it through setMimeData, and drop tests hold it
// in a unique_ptr.
QMimeData* files_mime(const QStringList& paths) {
    auto* mime = new QMimeData;
    QList<QUrl> urls;
    for (const QString& p : paths)
        urls << QUrl::fromLocalFile(p);
    mime->setUrls(urls);
    return mime;
}

// A drag entering the window's editor and dropped there; whether the drop was taken.
bool drop_on(QWidget* target, QMimeData* mime) {
    // Aims at the middle of the target.
    const QPointF at(target->width() / 2, target->height() / 2);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    // A refused enter sends no drop, as a real drag would end there.
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

// Focus comes first so the Ctrl+V reaches the editor's own paste handling.
void paste(ChatWindow& win) {
    win.msg_input->setFocus();
    QTest::keyClick(win.msg_input, Qt::Key_V, Qt::ControlModifier);
}

} // namespace

// Each private slot is run by QTest in declaration order, with initTestCase first.
class TestChatWindowFiles : public QObject {
    Q_OBJECT

private slots:
    // Applied once, so both grabs in the first test are drawn with the same theme.
    void initTestCase() { nuvra::app::set_theme(*qApp); }
    void without_files_the_window_is_as_before();
    void with_files_the_button_shows();
    void pasted_picture_is_sent();
    void pasted_files_are_sent_privately();
    void dropped_files_are_sent();
    void pending_upload_until_its_line();
    void upload_failure_and_cancel();
    void file_lines_from_the_server();
    void download_asks_where_and_offers_the_folder();
    void program_asks_before_it_opens();
    void viewer_zooms_and_saves();
};

// Without set_max_file_bytes the window must look and act as if files did not exist.
void TestChatWindowFiles::without_files_the_window_is_as_before() {
    ChatSession s;
    QVERIFY(s.open());
    SentLog log(*s.win);
    QVERIFY(QTest::qWaitForWindowExposed(s.win.get()));
    // Hidden widgets report isVisible() false, even though the window is exposed.
    QVERIFY(!s.win->attach_button->isVisible());
    QVERIFY(!s.win->transfers->isVisible());
    // The input row is the editor and the send button, with nothing between them.
    const QRect editor = s.win->msg_input->geometry();
    const QRect send = s.win->send_button->geometry();
    QHBoxLayout* row = nullptr;
    for (auto* layout : s.win->findChildren<QHBoxLayout*>())
        if (layout->indexOf(s.win->msg_input) >= 0)
            row = layout;
    QVERIFY(row);
    // QRect::right() is left + width − 1, so the gap is left − right − 1. For example, an editor
    // ending at 500 and a send button at 507 leaves 6, which must equal the row's spacing. A
    // hidden attach button takes no room.
    QCOMPARE(send.left() - editor.right() - 1, row->spacing());
    QCOMPARE(editor.height(), s.win->msg_input->maximumHeight());
    // And the window looks as it did before these widgets were there at all.
    s.win->msg_input->clearFocus();
    QTest::qWait(50);
    const QImage with_hidden = s.win->grab().toImage();
    {
        // A second window with the widgets deleted outright; the members are nulled so they hold
        // no dangling pointers.
        ChatSession bare;
        QVERIFY(bare.open());
        delete bare.win->attach_button;
        delete bare.win->transfers;
        bare.win->attach_button = nullptr;
        bare.win->transfers = nullptr;
        QVERIFY(QTest::qWaitForWindowExposed(bare.win.get()));
        bare.win->msg_input->clearFocus();
        QTest::qWait(50);
        // Pixel-for-pixel equality: the hidden widgets must change nothing drawn.
        QCOMPARE(bare.win->grab().toImage(), with_hidden);
        // Opening the bare window must write nothing to the server.
        QCOMPARE(FakeServer::read_for(bare.peer, 100), QByteArray());
    }
    s.win->msg_input->setFocus();
    // Hidden, not removed: the button is still one of the window's push buttons.
    QVERIFY(s.win->findChildren<QPushButton*>().contains(s.win->attach_button));

    // A picture pasted is no text, and nothing is written; files pasted are their text.
    QApplication::clipboard()->setImage(screenshot());
    paste(*s.win);
    // A pasted picture neither inserts text nor sends anything while files are off.
    QCOMPARE(s.win->msg_input->toPlainText(), QString());
    QTemporaryDir dir;
    const QString path = write_file(dir, QStringLiteral("a.txt"), "hello");
    QApplication::clipboard()->setMimeData(files_mime({path}));
    paste(*s.win);
    // With files off, a pasted local file becomes its file URL as text.
    QCOMPARE(s.win->msg_input->toPlainText(), QUrl::fromLocalFile(path).toString());
    s.win->msg_input->clear();
    std::unique_ptr<QMimeData> dropped(files_mime({path}));
    // A file drop is refused while files are off.
    QVERIFY(!drop_on(s.win.get(), dropped.get()));
    // Direct calls are inert too: no server bytes, no file_sent, no transfers list.
    s.win->send_files({path});
    s.win->send_picture(screenshot());
    QCOMPARE(FakeServer::read_for(s.peer, 300), QByteArray());
    QVERIFY(log.sent.empty());
    QVERIFY(!s.win->transfers->isVisible());
}

void TestChatWindowFiles::with_files_the_button_shows() {
    ChatSession s;
    QVERIFY(s.open());
    // Any limit shows the attach button; nullopt later hides it.
    s.win->set_max_file_bytes(kMaxFile);
    QVERIFY(s.win->attach_button->isVisible());
    QCOMPARE(s.win->attach_button->text(), QStringLiteral("📎"));
    QCOMPARE(s.win->attach_button->size(), QSize(44, 44));
    // Beside the send button, before it.
    QVERIFY(s.win->attach_button->geometry().right() < s.win->send_button->geometry().left());
    QVERIFY(s.win->attach_button->geometry().left() > s.win->msg_input->geometry().right());
    // It asks for files and sends those chosen.
    SentLog log(*s.win);
    QTemporaryDir dir;
    const QString path = write_file(dir, QStringLiteral("a.txt"), "hello");
    // Stands in for the file dialog. It returns the path only when the window is the parent, so a
    // dialog opened with another parent would send nothing.
    s.win->choose_files_to_send = [&](QWidget* parent) {
        return parent == s.win.get() ? QStringList{path} : QStringList();
    };
    // The click is handled synchronously, so the log can be checked at once.
    QTest::mouseClick(s.win->attach_button, Qt::LeftButton);
    QCOMPARE(log.sent.size(), size_t(1));
    QCOMPARE(log.sent[0].upload.path, path);
    // A later login to a server without files takes it away again.
    s.win->set_max_file_bytes(std::nullopt);
    QVERIFY(!s.win->attach_button->isVisible());
}

void TestChatWindowFiles::pasted_picture_is_sent() {
    ChatSession s;
    QVERIFY(s.open());
    s.win->set_max_file_bytes(kMaxFile);
    SentLog log(*s.win);
    QApplication::clipboard()->setImage(screenshot());
    paste(*s.win);
    // Encoded off the UI thread, then handed over.
    QTRY_COMPARE(log.sent.size(), size_t(1));
    const auto& upload = log.sent[0].upload;
    // Ten in the morning in Shanghai, as the window's clock has it.
    QCOMPARE(upload.name, QStringLiteral("截图 2026-12-17 100000.png"));
    QCOMPARE(upload.mime, QStringLiteral("image/png"));
    // No path, because the bytes are in memory; no recipient, because nothing was addressed.
    QVERIFY(upload.path.isEmpty());
    QVERIFY(upload.to.isEmpty());
    // The decoded PNG is converted to RGB32 before comparing, since decoding may return another
    // format. Equality proves the encoding lost nothing.
    QCOMPARE(QImage::fromData(upload.bytes, "PNG").convertToFormat(QImage::Format_RGB32),
             screenshot());
    QVERIFY(upload.picture);
    QCOMPARE(upload.picture->width, 800);
    QCOMPARE(upload.picture->height, 400);
    QVERIFY(upload.picture->preview.size() <= nuvra::connection::protocol::kMaxPreviewBytes);
    // 800×400 scaled so its longer side is 320 gives 320×160.
    QCOMPARE(QImage::fromData(upload.picture->preview).size(), QSize(320, 160));
    QCOMPARE(s.win->msg_input->toPlainText(), QString());
    // It shows at once, with its preview and "取消".
    QWidget* entry = s.win->transfers->entry(log.sent[0].id);
    QVERIFY(entry && entry->isVisible());
    QCOMPARE(entry_text(entry, "name"), upload.name);
    // The size label uses the same size_text as the protocol, applied to the encoded byte count.
    QCOMPARE(entry_text(entry, "size"),
             nuvra::connection::protocol::size_text(upload.bytes.size()));
    QVERIFY(find_button(entry, QStringLiteral("取消")));
    // Any label in the entry holding a pixmap counts as the thumbnail.
    bool thumb = false;
    for (auto* label : entry->findChildren<QLabel*>())
        thumb = thumb || !label->pixmap().isNull();
    QVERIFY(thumb);
}

void TestChatWindowFiles::pasted_files_are_sent_privately() {
    ChatSession s;
    QVERIFY(s.open());
    s.win->set_max_file_bytes(kMaxFile);
    SentLog log(*s.win);
    QTemporaryDir dir;
    const QString a = write_file(dir, QStringLiteral("报告.pdf"), "%PDF-1.4");
    const QString b = write_file(dir, QStringLiteral("b.txt"), "hello");
    // Addressing puts "/msg bob " in the editor and makes every pasted file go to bob.
    s.win->msg_input->address_to(QStringLiteral("bob"));
    QApplication::clipboard()->setMimeData(files_mime({a, b}));
    paste(*s.win);
    QCOMPARE(log.sent.size(), size_t(2));
    QCOMPARE(log.sent[0].upload.path, a);
    QCOMPARE(log.sent[0].upload.name, QStringLiteral("报告.pdf"));
    // The MIME type comes from the .pdf name; the bytes only begin like a PDF.
    QCOMPARE(log.sent[0].upload.mime, QStringLiteral("application/pdf"));
    QCOMPARE(log.sent[1].upload.name, QStringLiteral("b.txt"));
    for (const Sent& sent : log.sent)
        QCOMPARE(sent.upload.to, QStringLiteral("bob"));
    // Several queue, each with its entry; the editor keeps what was typed.
    QCOMPARE(s.win->transfers->count(), 2);
    // Sending files leaves the typed address untouched.
    QCOMPARE(s.win->msg_input->toPlainText(), QStringLiteral("/msg bob "));

    // A picture from disk goes as one, with its preview.
    QImage tall(300, 900, QImage::Format_RGB32);
    tall.fill(Qt::yellow);
    const QString shot = dir.filePath(QStringLiteral("shot.png"));
    QVERIFY(tall.save(shot));
    s.win->send_files({shot});
    // Pictures go through the asynchronous path, hence QTRY.
    QTRY_COMPARE(log.sent.size(), size_t(3));
    QCOMPARE(log.sent[2].upload.mime, QStringLiteral("image/png"));
    QVERIFY(log.sent[2].upload.picture);
    QCOMPARE(log.sent[2].upload.picture->width, 300);
    QCOMPARE(log.sent[2].upload.picture->height, 900);
    const QSize preview = QImage::fromData(log.sent[2].upload.picture->preview).size();
    QCOMPARE(preview.height(), 320);
    // 900 tall scales to 320, so the width is 300 × 320 / 900 ≈ 106.7; the one-pixel slack allows
    // either rounding.
    QVERIFY(qAbs(preview.width() - 107) <= 1);
    // Bytes that only claim to be a picture go as a file.
    s.win->send_files({write_file(dir, QStringLiteral("fake.png"), "not a png at all")});
    QTRY_COMPARE(log.sent.size(), size_t(4));
    QVERIFY(!log.sent[3].upload.picture);

    // Text copied with a picture of itself (as office programs do) is text.
    auto* office = new QMimeData;
    office->setText(QStringLiteral("第一季度"));
    office->setImageData(screenshot());
    s.win->msg_input->clear();
    QApplication::clipboard()->setMimeData(office);
    paste(*s.win);
    // Text alongside an image wins: nothing new is sent and the text is pasted.
    QCOMPARE(log.sent.size(), size_t(4));
    QCOMPARE(s.win->msg_input->toPlainText(), QStringLiteral("第一季度"));

    // A web address pasted is text, as ever.
    auto* web = new QMimeData;
    // A URL that is not a local file is not sent as a file.
    web->setUrls({QUrl(QStringLiteral("https://example.com/a"))});
    web->setText(QStringLiteral("https://example.com/a"));
    s.win->msg_input->clear();
    QApplication::clipboard()->setMimeData(web);
    paste(*s.win);
    QCOMPARE(log.sent.size(), size_t(4));
    QCOMPARE(s.win->msg_input->toPlainText(), QStringLiteral("https://example.com/a"));
}

void TestChatWindowFiles::dropped_files_are_sent() {
    ChatSession s;
    QVERIFY(s.open());
    s.win->set_max_file_bytes(kMaxFile);
    SentLog log(*s.win);
    QTemporaryDir dir;
    const QString a = write_file(dir, QStringLiteral("a.bin"), "xyz");
    std::unique_ptr<QMimeData> on_window(files_mime({a}));
    // Drops are taken both on the chat display's viewport and on the editor's viewport.
    QVERIFY(drop_on(s.win->chat_display->viewport(), on_window.get()));
    std::unique_ptr<QMimeData> on_editor(files_mime({a}));
    QVERIFY(drop_on(s.win->msg_input->viewport(), on_editor.get()));
    QCOMPARE(log.sent.size(), size_t(2));
    QCOMPARE(log.sent[0].upload.path, a);
    QCOMPARE(log.sent[1].upload.path, a);
    // A drop on the editor sends the file and inserts no URL text.
    QCOMPARE(s.win->msg_input->toPlainText(), QString());
    // A folder is no file to send.
    std::unique_ptr<QMimeData> folder(files_mime({dir.path()}));
    // A folder URL makes the window refuse the drag.
    QVERIFY(!drop_on(s.win.get(), folder.get()));
}

void TestChatWindowFiles::pending_upload_until_its_line() {
    ChatSession s;
    QVERIFY(s.open());
    s.win->set_max_file_bytes(kMaxFile);
    SentLog log(*s.win);
    QTemporaryDir dir;
    s.win->send_files({write_file(dir, QStringLiteral("报告.txt"), "hello")});
    // A plain file is handed over synchronously, unlike pictures.
    QCOMPARE(log.sent.size(), size_t(1));
    const auto id = log.sent[0].id;
    FileTransfers& files = s.win->file_transfers();
    // "F7" is the server's id for this upload; the entry is later matched by it.
    emit files.upload_started(id, QStringLiteral("F7"));
    emit files.progress(id, 2, 5);
    // The bar appears to run from 0 to 1000: 2 of 5 bytes is 2 × 1000 / 5 = 400.
    QCOMPARE(s.win->transfers->entry(id)->findChild<QProgressBar*>()->value(), 400);
    // A successful finish does not remove the entry.
    emit files.finished(id, true, QString());
    // Whole, it waits for its line; another file's line does not take it.
    QVERIFY(s.win->transfers->has(id));
    // Only the line carrying the upload's server id "F7" clears the entry; the F8 line is shown
    // but leaves it.
    s.say(file_line(QStringLiteral("F8"), QStringLiteral("other.txt"), 3));
    QTRY_VERIFY(s.transcript().contains(QStringLiteral("📄 other.txt · 3 B")));
    QVERIFY(s.win->transfers->has(id));
    s.say(file_line(QStringLiteral("F7"), QStringLiteral("报告.txt"), 5));
    QTRY_VERIFY(!s.win->transfers->has(id));
    QVERIFY(s.transcript().contains(QStringLiteral("📄 报告.txt · 5 B")));
    // Once no entries are left, the list hides.
    QTRY_VERIFY(!s.win->transfers->isVisible());
}

void TestChatWindowFiles::upload_failure_and_cancel() {
    ChatSession s;
    QVERIFY(s.open());
    s.win->set_max_file_bytes(kMaxFile);
    SentLog log(*s.win);
    QTemporaryDir dir;
    s.win->send_files({write_file(dir, QStringLiteral("big.iso"), "x"),
                       write_file(dir, QStringLiteral("c.txt"), "y")});
    QCOMPARE(log.sent.size(), size_t(2));
    FileTransfers& files = s.win->file_transfers();
    // A failed finish removes the entry at once and reports the name and reason in the transcript.
    emit files.finished(log.sent[0].id, false, QStringLiteral("文件过大，最大 20.0 MB"));
    QVERIFY(!s.win->transfers->has(log.sent[0].id));
    QTRY_VERIFY(s.transcript().contains(QStringLiteral("❌ big.iso：文件过大，最大 20.0 MB")));

    // Cancel removes the entry immediately, before the transfer side answers.
    QTest::mouseClick(find_button(s.win->transfers->entry(log.sent[1].id), QStringLiteral("取消")),
                      Qt::LeftButton);
    QVERIFY(!s.win->transfers->has(log.sent[1].id));
    // The later failure of a canceled upload must not be reported.
    emit files.finished(log.sent[1].id, false, QStringLiteral("已取消"));
    // Gives any queued transcript append time to happen before the negative check.
    QTest::qWait(50);
    QVERIFY(!s.transcript().contains(QStringLiteral("已取消")));
}

void TestChatWindowFiles::file_lines_from_the_server() {
    ChatSession s;
    QVERIFY(s.open());
    s.win->set_max_file_bytes(kMaxFile);
    // 1258291 bytes is expected to show as 1.2 MB.
    s.say(file_line(QStringLiteral("F1"), QStringLiteral("季度报告.pdf"), 1258291));
    // (The plain text shows the card's no-break spaces as spaces.)
    QTRY_VERIFY2(s.transcript().contains(QStringLiteral("📄 季度报告.pdf · 1.2 MB  下载")),
                 qPrintable(s.transcript()));
    // A picture shows its preview once its bytes came.
    s.say(file_line(QStringLiteral("P1"), QStringLiteral("photo.jpg"), 4000000,
                    QStringLiteral(R"(, "width": 4000, "height": 3000, "preview": "P1p")")));
    QTRY_VERIFY(s.win->chat_display->file_of(QStringLiteral("P1")));
    // The preview stays empty until its bytes arrive.
    QVERIFY(s.win->chat_display->preview_of(QStringLiteral("P1")).isNull());
    QImage small(320, 240, QImage::Format_RGB32);
    small.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    small.save(&buffer, "JPEG");
    // The preview id links these bytes to file P1.
    emit s.win->file_transfers().preview_fetched(QStringLiteral("P1p"), bytes);
    // 320×240 is shown at 240×180, keeping the 4:3 shape.
    QCOMPARE(s.win->chat_display->preview_of(QStringLiteral("P1")).size(), QSize(240, 180));
    // Unlike a file card, a picture line puts no name into the plain transcript.
    QVERIFY(!s.transcript().contains(QStringLiteral("photo.jpg")));
}

void TestChatWindowFiles::download_asks_where_and_offers_the_folder() {
    ChatSession s;
    QVERIFY(s.open());
    s.win->set_max_file_bytes(kMaxFile);
    QTemporaryDir dir;
    QString suggested;
    // Stands in for the save dialog: it records the suggestion and returns the chosen path.
    s.win->choose_save_path = [&](QWidget*, const QString& name) {
        suggested = name;
        return dir.filePath(QStringLiteral("saved.pdf"));
    };
    s.say(file_line(QStringLiteral("F1"), QStringLiteral("a/b.pdf"), 10));
    QTRY_VERIFY(s.win->chat_display->file_of(QStringLiteral("F1")));
    s.win->download(*s.win->chat_display->file_of(QStringLiteral("F1")));
    // Only the last part of "a/b.pdf" is suggested, inside the user's download folder.
    QCOMPARE(suggested, QDir(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation))
                            .filePath(QStringLiteral("b.pdf")));
    QCOMPARE(s.win->transfers->count(), 1);
    const auto id = s.win->transfers->ids().front();
    // The entry downloads to the chosen path, not to the suggestion.
    QCOMPARE(s.win->transfers->path_of(id), dir.filePath(QStringLiteral("saved.pdf")));
    QWidget* entry = s.win->transfers->entry(id);
    emit s.win->file_transfers().progress(id, 5, 10);
    // 5 of 10 bytes gives 500 on the 0–1000 scale.
    QCOMPARE(entry->findChild<QProgressBar*>()->value(), 500);
    // The folder button appears only after a successful finish.
    QVERIFY(!find_button(entry, QStringLiteral("打开所在文件夹")));
    emit s.win->file_transfers().finished(id, true, QString());
    QPushButton* folder = find_button(entry, QStringLiteral("打开所在文件夹"));
    QVERIFY(folder);
    // Catches file: URLs so nothing is really launched.
    CaughtLinks links({QStringLiteral("file")});
    QTest::mouseClick(folder, Qt::LeftButton);
    // The folder opened is the one holding the saved file.
    QCOMPARE(links.opened, QList<QUrl>{QUrl::fromLocalFile(dir.path())});

    // A choice not made downloads nothing.
    s.win->choose_save_path = [](QWidget*, const QString&) { return QString(); };
    // An empty path from the dialog cancels the download.
    s.win->download(*s.win->chat_display->file_of(QStringLiteral("F1")));
    QCOMPARE(s.win->transfers->count(), 1);

    // A download that fails says why, and its entry goes.
    s.win->choose_save_path = [&](QWidget*, const QString&) {
        return dir.filePath(QStringLiteral("again.pdf"));
    };
    s.win->download(*s.win->chat_display->file_of(QStringLiteral("F1")));
    QCOMPARE(s.win->transfers->count(), 2);
    // ids() lists entries oldest first, so back() is the new download.
    const auto failing = s.win->transfers->ids().back();
    emit s.win->file_transfers().finished(failing, false, QStringLiteral("文件不存在或已过期"));
    QVERIFY(!s.win->transfers->has(failing));
    // The error names the file by its base name, b.pdf.
    QTRY_VERIFY(s.transcript().contains(QStringLiteral("❌ b.pdf：文件不存在或已过期")));
    // The whole one's entry stays until it is closed.
    QVERIFY(s.win->transfers->has(id));
}

void TestChatWindowFiles::program_asks_before_it_opens() {
    ChatSession s;
    QVERIFY(s.open());
    s.win->set_max_file_bytes(kMaxFile);
    QTemporaryDir dir;
    // Saves under the suggested file name inside the temporary folder.
    s.win->choose_save_path = [&](QWidget*, const QString& suggested) {
        return dir.filePath(QFileInfo(suggested).fileName());
    };
    s.say(file_line(QStringLiteral("F1"), QStringLiteral("setup.exe"), 10));
    QTRY_VERIFY(s.win->chat_display->file_of(QStringLiteral("F1")));
    s.win->download(*s.win->chat_display->file_of(QStringLiteral("F1")));
    QCOMPARE(s.win->transfers->count(), 1);
    const auto id = s.win->transfers->ids().front();
    emit s.win->file_transfers().finished(id, true, QString());
    // Open appears once the download is whole.
    QPushButton* open = find_button(s.win->transfers->entry(id), QStringLiteral("打开"));
    QVERIFY(open);
    CaughtLinks links({QStringLiteral("file")});
    {
        ModalScript script;
        // Answering No to the question box leaves the program unopened; the box's text must name
        // it.
        script.answer_box(QMessageBox::No);
        QTest::mouseClick(open, Qt::LeftButton);
        QVERIFY(script.finished());
        QVERIFY(script.boxes.front().contains(QStringLiteral("setup.exe")));
    }
    QVERIFY(links.opened.isEmpty());
    {
        ModalScript script;
        // Yes opens the saved program by its file URL.
        script.answer_box(QMessageBox::Yes);
        QTest::mouseClick(open, Qt::LeftButton);
        QVERIFY(script.finished());
    }
    QCOMPARE(links.opened,
             QList<QUrl>{QUrl::fromLocalFile(dir.filePath(QStringLiteral("setup.exe")))});
}

void TestChatWindowFiles::viewer_zooms_and_saves() {
    ChatSession s;
    QVERIFY(s.open());
    s.win->set_max_file_bytes(kMaxFile);
    s.say(file_line(QStringLiteral("P1"), QStringLiteral("photo.png"), 4000,
                    QStringLiteral(R"(, "width": 2000, "height": 1000, "preview": "P1p")")));
    QTRY_VERIFY(s.win->chat_display->file_of(QStringLiteral("P1")));
    // Opening the viewer starts a download of the whole picture; saving stays off until it
    // arrives.
    PictureViewer* viewer =
        s.win->view_picture(*s.win->chat_display->file_of(QStringLiteral("P1")));
    QVERIFY(viewer && viewer->isVisible());
    QCOMPARE(viewer->windowTitle(), QStringLiteral("photo.png"));
    QVERIFY(!viewer->save_button->isEnabled());
    QVERIFY(viewer->download_id());
    // A second viewer whose download fails says so and offers nothing to save.
    PictureViewer* failed =
        s.win->view_picture(*s.win->chat_display->file_of(QStringLiteral("P1")));
    // Each viewer gets its own download, so one failing leaves the other alone.
    QVERIFY(failed && failed->download_id() && failed->download_id() != viewer->download_id());
    emit s.win->file_transfers().finished(*failed->download_id(), false,
                                          QStringLiteral("文件不存在或已过期"));
    QCOMPARE(failed->status->text(), QStringLiteral("❌ 文件不存在或已过期"));
    QVERIFY(!failed->save_button->isEnabled());
    QVERIFY(!viewer->whole());
    failed->close();

    // The whole picture comes where the viewer asked for it.
    QImage whole(2000, 1000, QImage::Format_RGB32);
    whole.fill(Qt::blue);
    // The test writes the picture where the viewer's download was to land, then reports success.
    QVERIFY(whole.save(viewer->download_path(), "PNG"));
    emit s.win->file_transfers().finished(*viewer->download_id(), true, QString());
    QVERIFY(viewer->whole());
    // QTRY because the viewer loads the file asynchronously.
    QTRY_COMPARE(viewer->image().size(), QSize(2000, 1000));
    QVERIFY(viewer->save_button->isEnabled());
    // Fitted to the window, then zoomed by keys and the wheel, and fitted again.
    QVERIFY(viewer->fits());
    const double fitted = viewer->scale();
    // Fitted, the 2000-pixel-wide picture is shown scaled down.
    QVERIFY(fitted < 1.0 && fitted > 0.1);
    QTest::keyClick(viewer, Qt::Key_Plus);
    QVERIFY(!viewer->fits());
    QVERIFY(viewer->scale() > fitted);
    QTest::keyClick(viewer, Qt::Key_Minus);
    QTest::keyClick(viewer, Qt::Key_Minus);
    QVERIFY(viewer->scale() < fitted);
    // 0 returns exactly to the fitted scale.
    QTest::keyClick(viewer, Qt::Key_0);
    QCOMPARE(viewer->scale(), fitted);
    // An angle delta of 120 is one wheel notch forward, which zooms in.
    QWheelEvent wheel(QPointF(10, 10), viewer->mapToGlobal(QPointF(10, 10)), {}, {0, 120},
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewer, &wheel);
    QVERIFY(viewer->scale() > fitted);

    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("saved.png"));
    // save_to is expected to return a false value while the whole picture is written at full size.
    QVERIFY(!viewer->save_to(target));
    QCOMPARE(QImage(target).size(), QSize(2000, 1000));

    // The window's close takes its viewers with it.
    QPointer<PictureViewer> open = viewer;
    s.win->close();
    QTRY_VERIFY(!open);
}

QTEST_MAIN(TestChatWindowFiles)
#include "tst_chat_window_files.moc"
