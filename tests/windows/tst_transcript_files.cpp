/*
 * Tests how TranscriptView shows lines that carry a file: a card for plain files, an inline
 * picture scaled into a box, preview requests through preview_wanted, bad previews falling back to
 * a card, clicks emitting picture_clicked or download_clicked, and the line bound and memory
 * budget that previews obey. Helpers build FileMember and ChatLine values, and Shown holds a
 * visible view that appends a line and waits until the newest one is in view. Shown then reads
 * geometry and pixels back from the laid-out document. Each test builds its own Shown, so tests
 * share no view state.
 */
#include "app/theme.h"
#include "connection/protocol.h"
#include "windows/fragments.h"
#include "windows/transcript_view.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextFragment>

using nuvra::connection::protocol::ChatLine;
using nuvra::connection::protocol::FileMember;
using nuvra::windows::TranscriptView;

// Registering FileMember lets it be a QTest data column and be read back from QSignalSpy argument
// lists with value<FileMember>().
Q_DECLARE_METATYPE(nuvra::connection::protocol::FileMember)

namespace {

// Every member built here carries this same 64-character sha256 string.
const QString kSha = QString(64, QLatin1Char('a'));

// Builds a non-picture member: PDF mime, and no width, height or preview set here.
FileMember file(const QString& id, const QString& name, qint64 size) {
    FileMember f;
    f.id = id;
    f.name = name;
    f.size = size;
    f.mime = QStringLiteral("application/pdf");
    f.sha256 = kSha;
    return f;
}

// Starts from file(), so the name is id plus ".png" and the size is 4096, which a card shows as
// 4.0 KB; the preview id is the file id plus "p", so tests can tell which of the two ids the view
// accepts.
FileMember picture(const QString& id, int width, int height) {
    FileMember f = file(id, id + QStringLiteral(".png"), 4096);
    f.mime = QStringLiteral("image/png");
    f.width = width;
    f.height = height;
    f.preview = id + QStringLiteral("p");
    return f;
}

ChatLine text_line(const QString& sender, const QString& content, const QString& timestamp) {
    ChatLine line;
    line.sender = sender;
    line.content = content;
    line.timestamp = timestamp;
    return line;
}

// Sender and time are fixed, so every shown header reads "bob 10:00:00"; the content comes from
// file_line_text for the file's name and size.
ChatLine line_with(const FileMember& f, bool is_private = false) {
    ChatLine line = text_line(QStringLiteral("bob"),
                              nuvra::connection::protocol::file_line_text(f.name, f.size),
                              QStringLiteral("10:00:00"));
    line.is_private = is_private;
    line.file = f;
    return line;
}

// Encodes the image as PNG into memory; the result of save is not checked.
QByteArray png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A single colour lets any pixel inside the drawn picture be compared against it.
QByteArray solid_png(QSize size, QColor colour) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return png(image);
}

// The transcript shown, big enough for a few pictures.
struct Shown {
    // The view is sized and shown so layout, caret rectangles and viewport grabs have real
    // geometry.
    TranscriptView view;
    Shown() {
        view.resize(600, 700);
        view.show();
    }
    void add(const ChatLine& line) {
        view.append_message(line);
        // append_message may finish writing later, so add waits until shows_newest() is true;
        // QTRY_VERIFY fails the test if that never happens before its timeout.
        QTRY_VERIFY(view.shows_newest());
    }
    QString last_text() const {
        // The document stores line breaks inside a paragraph as U+2028; turning them into '\n'
        // lets expectations use ordinary newlines.
        return view.document()->lastBlock().text().replace(QChar(0x2028), QLatin1Char('\n'));
    }
    // Where the picture of file id sits in the viewport, as laid out.
    QRect picture_rect(const QString& id) const {
        // Finds the image fragment whose format names preview_url(id); an empty QRect comes back
        // if no such fragment exists.
        const QString name = nuvra::windows::preview_url(id).toString();
        for (QTextBlock b = view.document()->begin(); b.isValid(); b = b.next())
            for (auto it = b.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat format = it.fragment().charFormat();
                if (!format.isImageFormat() || format.toImageFormat().name() != name)
                    continue;
                QTextCursor at(view.document());
                at.setPosition(it.fragment().position());
                // The caret at the image fragment ends at the image's bottom, so the top is bottom
                // minus height plus one; for a caret bottom of 140 and height 120 the rect spans
                // rows 21 to 140.
                const QRect caret = view.cursorRect(at);
                const QTextImageFormat image = format.toImageFormat();
                return QRect(caret.left(), caret.bottom() - int(image.height()) + 1,
                             int(image.width()), int(image.height()));
            }
        return {};
    }
    // The middle of the first character of `text` in the last paragraph.
    QPoint point_of(const QString& text) const {
        const QTextBlock b = view.document()->lastBlock();
        QTextCursor at(view.document());
        // Placing the cursor one character past the match puts its caret on that character's right
        // edge; shifting 3 px left lands inside the glyph. The text must be in the last paragraph.
        at.setPosition(b.position() + int(b.text().indexOf(text)) + 1);
        return view.cursorRect(at).center() - QPoint(3, 0);
    }
    // Grabbing the viewport renders it, so the colour is what is painted now.
    QColor pixel(QPoint p) const { return view.viewport()->grab().toImage().pixelColor(p); }
};

} // namespace

class TestTranscriptFiles : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { nuvra::app::set_theme(*qApp); }
    void card_data();
    void card();
    void picture_size_data();
    void picture_size();
    void preview_replaces_the_placeholder();
    void preview_is_asked_for_only_in_view();
    void unsound_preview_becomes_a_card_data();
    void unsound_preview_becomes_a_card();
    void clicks_on_files();
    void file_lines_count_against_the_bound();
    void previews_in_memory_are_capped();
    void deleted_file_line();
    void file_line_names_nobody();
};

// Each row pairs a member with the card text expected: icon, cleaned name, size; 1258291 bytes
// over 1048576 gives 1.2 MB, and 2048 bytes gives 2.0 KB.
void TestTranscriptFiles::card_data() {
    QTest::addColumn<FileMember>("member");
    QTest::addColumn<QString>("shown");
    QTest::newRow("document") << file("F1", QStringLiteral("报告.pdf"), 1258291)
                              << QStringLiteral("📄 报告.pdf · 1.2 MB");
    QTest::newRow("small") << file("F2", QStringLiteral("a.txt"), 5)
                           << QStringLiteral("📄 a.txt · 5 B");
    // A picture the server names no preview for has nothing to show inline.
    FileMember no_preview = picture("F3", 800, 600);
    no_preview.preview.clear();
    QTest::newRow("picture without preview") << no_preview << QStringLiteral("📄 F3.png · 4.0 KB");
    // Markup characters and path parts are not shown as given: this name must appear as
    // "x.png__.txt".
    QTest::newRow("markup") << file("F4", QStringLiteral("<img src=\"/etc/x.png\">.txt"), 10)
                            << QStringLiteral("📄 x.png__.txt · 10 B");
    // The leading "../../" and the U+202E direction mark must both be gone from the shown name.
    QTest::newRow("path and bidi") << file("F5", QStringLiteral("../../a\u202Etxt.exe"), 2048)
                                   << QStringLiteral("📄 atxt.exe · 2.0 KB");
}

// A card holds no U+FFFC, so no image object sits in the paragraph; file_of must return the member
// stored under its id.
void TestTranscriptFiles::card() {
    QFETCH(FileMember, member);
    QFETCH(QString, shown);
    Shown s;
    s.add(line_with(member));
    const QString text = s.last_text();
    QVERIFY2(text.startsWith(QStringLiteral("bob 10:00:00\n")), qPrintable(text));
    QVERIFY2(text.contains(shown + QStringLiteral("\u00a0 下载")), qPrintable(text));
    QVERIFY(!text.contains(QChar::ObjectReplacementCharacter));
    QCOMPARE(s.view.file_of(member.id), member);
}

// Pictures fit a 240 by 240 box keeping aspect ratio and are never enlarged: 1000x500 scales by
// 0.24 to 240x120, and 5000x1 keeps a height of 1 rather than shrinking to nothing.
void TestTranscriptFiles::picture_size_data() {
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QSize>("shown");
    QTest::newRow("wide") << QSize(1000, 500) << QSize(240, 120);
    QTest::newRow("tall") << QSize(500, 1000) << QSize(120, 240);
    QTest::newRow("small") << QSize(100, 50) << QSize(100, 50);
    QTest::newRow("a line") << QSize(5000, 1) << QSize(240, 1);
    QTest::newRow("square") << QSize(4000, 4000) << QSize(240, 240);
}

void TestTranscriptFiles::picture_size() {
    QFETCH(QSize, picture);
    QFETCH(QSize, shown);
    Shown s;
    s.add(line_with(::picture(QStringLiteral("P1"), picture.width(), picture.height())));
    QCOMPARE(s.picture_rect(QStringLiteral("P1")).size(), shown);
}

// Before any preview arrives, the picture's place is painted in the theme's surface colour and
// exactly one preview request was emitted while it was in view.
void TestTranscriptFiles::preview_replaces_the_placeholder() {
    Shown s;
    QSignalSpy wanted(&s.view, &TranscriptView::preview_wanted);
    const FileMember member = picture(QStringLiteral("P1"), 640, 320);
    s.add(line_with(member));
    QCOMPARE(wanted.size(), 1);
    QCOMPARE(wanted.at(0).at(0).value<FileMember>(), member);
    const QRect at = s.picture_rect(member.id);
    QCOMPARE(at.size(), QSize(240, 120));
    QTRY_COMPARE(s.pixel(at.center()), QColor(nuvra::app::DARK.surface));

    // The preview comes by its own id or the file's.
    s.view.show_preview(member.preview, solid_png({320, 160}, Qt::red));
    QCOMPARE(s.view.preview_of(member.id).size(), QSize(240, 120));
    QTRY_COMPARE(s.pixel(at.center()), QColor(Qt::red));
    // Pixels just inside opposite corners show the image fills the whole reserved rect.
    QCOMPARE(s.pixel(at.topLeft() + QPoint(1, 1)), QColor(Qt::red));
    QCOMPARE(s.pixel(at.bottomRight() - QPoint(1, 1)), QColor(Qt::red));
    // Nothing of it is asked again.
    s.view.verticalScrollBar()->setValue(0);
    QCOMPARE(wanted.size(), 1);
}

void TestTranscriptFiles::preview_is_asked_for_only_in_view() {
    Shown s;
    QSignalSpy wanted(&s.view, &TranscriptView::preview_wanted);
    // Both pictures are requested on arrival, each while it is in view, even with 40 text lines
    // between them.
    s.add(line_with(picture(QStringLiteral("OLD"), 640, 640)));
    for (int i = 0; i < 40; ++i)
        s.add(text_line(QStringLiteral("bob"), QStringLiteral("line %1").arg(i),
                        QStringLiteral("10:00")));
    s.add(line_with(picture(QStringLiteral("NEW"), 640, 640)));
    QCOMPARE(wanted.size(), 2);
    // Scrolled away and back, asked no more; after a drop of the preview, asked again.
    s.view.show_preview(QStringLiteral("NEW"), solid_png({320, 320}, Qt::green));
    // A budget of 0 drops every held preview, so NEW has to be asked for again once it is back in
    // view.
    s.view.set_preview_budget(0);
    QCOMPARE(s.view.preview_bytes(), 0);
    s.view.verticalScrollBar()->setValue(0);
    s.view.scroll_to_newest();
    QTRY_COMPARE(wanted.size(), 3);
    QCOMPARE(wanted.last().at(0).value<FileMember>().id, QStringLiteral("NEW"));
    // Asked again on request: only what is in view and not shown.
    s.view.show_preview(QStringLiteral("NEW"), solid_png({320, 320}, Qt::green));
    // With NEW's preview held, ask_previews_again emits nothing; after dropping it through a zero
    // budget it emits once, and OLD, out of view, is not asked for.
    s.view.set_preview_budget(64 * 1024 * 1024);
    s.view.ask_previews_again();
    QCOMPARE(wanted.size(), 3);
    s.view.set_preview_budget(0);
    s.view.set_preview_budget(64 * 1024 * 1024);
    s.view.ask_previews_again();
    QCOMPARE(wanted.size(), 4);
}

// Rows cover bytes that cannot become a preview: empty, not an image, decoding larger than the 240
// box, cut off halfway, and an encoding over kMaxPreviewBytes.
void TestTranscriptFiles::unsound_preview_becomes_a_card_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not a picture") << QByteArray("%PDF-1.4 not an image at all");
    QTest::newRow("larger than a preview") << solid_png({400, 200}, Qt::red);
    QByteArray truncated = solid_png({200, 100}, Qt::red);
    truncated.truncate(truncated.size() / 2);
    QTest::newRow("truncated") << truncated;
    // Noise compresses poorly, so the PNG grows past kMaxPreviewBytes; the QVERIFY below checks
    // that before the row is used.
    QImage noise(320, 320, QImage::Format_RGB32);
    for (int y = 0; y < 320; ++y)
        for (int x = 0; x < 320; ++x)
            noise.setPixel(x, y, qRgb((x * 7919 + y * 104729) % 256, (x * y) % 256, (x ^ y) % 256));
    const QByteArray big = png(noise);
    QVERIFY(big.size() > nuvra::connection::protocol::kMaxPreviewBytes);
    QTest::newRow("more bytes than a preview") << big;
}

// A later line is added first, so the fallback must rewrite a paragraph that is not the last one.
void TestTranscriptFiles::unsound_preview_becomes_a_card() {
    QFETCH(QByteArray, bytes);
    Shown s;
    const FileMember member = picture(QStringLiteral("P1"), 640, 320);
    s.add(line_with(member));
    s.add(text_line(QStringLiteral("carol"), QStringLiteral("after"), QStringLiteral("10:01")));
    s.view.show_preview(member.id, bytes);
    QVERIFY(s.view.preview_of(member.id).isNull());
    const QString first = s.view.document()->begin().text();
    QVERIFY2(first.contains(QStringLiteral("📄 P1.png · 4.0 KB\u00a0 下载")), qPrintable(first));
    QVERIFY(!first.contains(QChar::ObjectReplacementCharacter));
    // A click on it now downloads the file.
    QSignalSpy downloads(&s.view, &TranscriptView::download_clicked);
    const QTextBlock b = s.view.document()->begin();
    QTextCursor at(s.view.document());
    at.setPosition(b.position() + int(b.text().indexOf(QStringLiteral("下载"))) + 1);
    // Same caret trick as point_of: one past the first character, then 3 px left, lands on the
    // download word.
    const QPoint p = s.view.cursorRect(at).center() - QPoint(3, 0);
    QTest::mouseClick(s.view.viewport(), Qt::LeftButton, {}, p);
    QCOMPARE(downloads.size(), 1);
}

void TestTranscriptFiles::clicks_on_files() {
    Shown s;
    QSignalSpy pictures(&s.view, &TranscriptView::picture_clicked);
    QSignalSpy downloads(&s.view, &TranscriptView::download_clicked);
    const FileMember pic = picture(QStringLiteral("P1"), 300, 300);
    s.add(line_with(pic));
    QTest::mouseClick(s.view.viewport(), Qt::LeftButton, {}, s.picture_rect(pic.id).center());
    QCOMPARE(pictures.size(), 1);
    QCOMPARE(pictures.at(0).at(0).value<FileMember>(), pic);

    const FileMember doc = file(QStringLiteral("F1"), QStringLiteral("报告.pdf"), 10);
    // The file line is private; a private line still gets the download link.
    s.add(line_with(doc, true));
    // The name is no link: only "下载" fetches.
    QTest::mouseClick(s.view.viewport(), Qt::LeftButton, {}, s.point_of(QStringLiteral("报告")));
    QCOMPARE(downloads.size(), 0);
    QTest::mouseClick(s.view.viewport(), Qt::LeftButton, {}, s.point_of(QStringLiteral("下载")));
    QCOMPARE(downloads.size(), 1);
    QCOMPARE(downloads.at(0).at(0).value<FileMember>(), doc);
    // A press that became a drag selects, and fetches nothing.
    const QPoint from = s.point_of(QStringLiteral("下载"));
    QTest::mousePress(s.view.viewport(), Qt::LeftButton, {}, from);
    // The move is built by hand so it carries the held left button, which makes the press a drag
    // of 60 px.
    QMouseEvent move(QEvent::MouseMove, QPointF(from - QPoint(60, 0)),
                     s.view.viewport()->mapToGlobal(QPointF(from - QPoint(60, 0))), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(s.view.viewport(), &move);
    QTest::mouseRelease(s.view.viewport(), Qt::LeftButton, {}, from - QPoint(60, 0));
    QCOMPARE(downloads.size(), 1);
    QCOMPARE(pictures.size(), 1);
}

// With a bound of 4, adding ten picture lines drops P0 to P5 together with their members and
// previews; the four left hold 240*240*4 bytes each, 921600 in all.
void TestTranscriptFiles::file_lines_count_against_the_bound() {
    Shown s;
    s.view.set_line_bound(4);
    for (int i = 0; i < 10; ++i) {
        const FileMember pic = picture(QStringLiteral("P%1").arg(i), 240, 240);
        s.add(line_with(pic));
        s.view.show_preview(pic.id, solid_png({240, 240}, Qt::blue));
    }
    QTRY_COMPARE(s.view.document()->blockCount(), 4);
    for (int i = 0; i < 6; ++i) {
        QVERIFY(!s.view.file_of(QStringLiteral("P%1").arg(i)));
        QVERIFY(s.view.preview_of(QStringLiteral("P%1").arg(i)).isNull());
    }
    for (int i = 6; i < 10; ++i)
        QVERIFY(!s.view.preview_of(QStringLiteral("P%1").arg(i)).isNull());
    QCOMPARE(s.view.preview_bytes(), 4 * 240 * 240 * 4);
}

// The budget holds two 200x200 previews of 160000 bytes each, so the third pushes out the oldest,
// P0.
void TestTranscriptFiles::previews_in_memory_are_capped() {
    Shown s;
    const qsizetype one = 200 * 200 * 4;
    s.view.set_preview_budget(2 * one);
    for (int i = 0; i < 3; ++i) {
        const FileMember pic = picture(QStringLiteral("P%1").arg(i), 200, 200);
        s.add(line_with(pic));
        s.view.show_preview(pic.id, solid_png({200, 200}, Qt::blue));
        QVERIFY(s.view.preview_bytes() <= 2 * one);
    }
    QVERIFY(s.view.preview_of(QStringLiteral("P0")).isNull());
    QVERIFY(!s.view.preview_of(QStringLiteral("P2")).isNull());
    // What was dropped shows the placeholder again, not a stale image.
    const QRect at = s.picture_rect(QStringLiteral("P0"));
    // Scrolling to the top brings P0 back into view, where it must show the placeholder colour.
    s.view.verticalScrollBar()->setValue(0);
    QTRY_COMPARE(s.pixel(s.picture_rect(QStringLiteral("P0")).center()),
                 QColor(nuvra::app::DARK.surface));
    Q_UNUSED(at);
}

// delete_line(7) must find the line by its id and leave only the header and kDeletedLine, with no
// card or picture.
void TestTranscriptFiles::deleted_file_line() {
    Shown s;
    ChatLine line = line_with(picture(QStringLiteral("P1"), 300, 300));
    line.id = 7;
    s.add(line);
    QVERIFY(s.view.delete_line(7));
    const QString text = s.last_text();
    QCOMPARE(text, QStringLiteral("bob 10:00:00\n") + nuvra::connection::protocol::kDeletedLine);
    // A line that arrives deleted shows no file at all.
    line.id = 8;
    line.deleted = true;
    line.content = nuvra::connection::protocol::kDeletedLine;
    s.add(line);
    QCOMPARE(s.last_text(),
             QStringLiteral("bob 10:00:00\n") + nuvra::connection::protocol::kDeletedLine);
}

// The own name inside a file's name does not make the line a mention, while the same name in plain
// text does.
void TestTranscriptFiles::file_line_names_nobody() {
    Shown s;
    s.view.set_own_name(QStringLiteral("alice"));
    s.add(line_with(file(QStringLiteral("F1"), QStringLiteral("alice 的简历.pdf"), 10)));
    QVERIFY(!TranscriptView::is_mention_block(s.view.document()->lastBlock()));
    s.add(text_line(QStringLiteral("bob"), QStringLiteral("alice 看看"), QStringLiteral("10:00")));
    QVERIFY(TranscriptView::is_mention_block(s.view.document()->lastBlock()));
}

QTEST_MAIN(TestTranscriptFiles)
#include "tst_transcript_files.moc"
