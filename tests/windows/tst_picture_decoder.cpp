/*
 * Feeds bad and sound picture bytes to decode_picture, decode_picture_file, make_preview and
 * make_preview_file. Each bad kind must fail with a failure text whose start names the reason.
 * Each sound one must come back fitted into its box, turned by its EXIF orientation, and report
 * its original size. The inputs come from the hostile_pictures helpers, and a two-colour picture
 * (red above, blue below) lets pixel checks tell which way up a result is. The last four tests
 * drive PictureDecoder, which answers through signals keyed by the caller's string; they cover the
 * thread of delivery, cancellation, and destruction while requests are still queued or running.
 */
#include "support/hostile_pictures.h"
#include "windows/picture_decoder.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <sys/stat.h>

using namespace nuvra::support;
using nuvra::windows::decode_picture;
using nuvra::windows::decode_picture_file;
using nuvra::windows::DecodedPicture;
using nuvra::windows::kMaxPreviewBytes;
using nuvra::windows::make_preview;
using nuvra::windows::make_preview_file;
using nuvra::windows::PictureDecoder;
using nuvra::windows::Preview;

// Pictures come from peers: each hostile kind must give a plain failure (the window shows
// a file card), quickly, and a sound one its right size and way up.
class TestPictureDecoder : public QObject {
    Q_OBJECT

private slots:
    // Each row pairs input bytes with the start of the failure text they must produce.
    void refused_data();
    void refused();
    void decoded_data();
    void decoded();
    void orientation_data();
    void orientation();
    void from_file();
    void preview_data();
    void preview();
    void preview_of_hostile();
    void preview_from_file();
    void decoder_answers_on_its_thread();
    void decoder_cancels_queued();
    void decoder_gone_before_results();
    void decoder_deleted_by_a_slot();
};

namespace {

// The box most decodes are fitted into; a picture is scaled down to fit inside it with its aspect
// kept.
const QSize kBox(240, 240);

QByteArray jpeg_of(QSize size, int quality = 90) {
    return encoded_picture(two_colour_picture(size), "jpeg", quality);
}

// Several scans, each a marker of its own: cut after the first, it shows something, wrongly.
QByteArray progressive_jpeg_of(QSize size) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    writer.write(two_colour_picture(size));
    return out;
}

// Maps fractions from 0 to 1 onto pixel indices from 0 to size minus one, so 1.0 stays inside the
// image; for example, (0.5, 0.1) on a 240 x 160 image reads pixel (119, 15).
QRgb pixel_at(const QImage& image, double fx, double fy) {
    return image.pixel(int(fx * (image.width() - 1)), int(fy * (image.height() - 1)));
}

// Allows 40 per channel, because JPEG loss and scaling shift the pure red and blue of the source
// picture.
bool near(QRgb a, QColor b) {
    return qAbs(qRed(a) - b.red()) < 40 && qAbs(qGreen(a) - b.green()) < 40 &&
           qAbs(qBlue(a) - b.blue()) < 40;
}

} // namespace

void TestPictureDecoder::refused_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason"); // the start of the failure text

    const QByteArray jpeg = jpeg_of({400, 300});
    // A header can state any size, so these rows must fail on the claim alone, before any pixel
    // memory is taken.
    QTest::newRow("png claims 100000 x 100000") << png_claiming(100'000, 100'000) << "claims";
    QTest::newRow("png claims a long line") << png_claiming(100'000, 1) << "claims";
    // The claim 7072 x 7072 is 50,013,184 pixels.
    QTest::newRow("png just over the pixel cap") << png_claiming(7072, 7072) << "claims";
    QTest::newRow("gif screen claims 65535 x 65535") << gif_of_frames(1, 65535, 65535) << "claims";
    QTest::newRow("jpeg cut in half") << jpeg.first(jpeg.size() / 2) << "cut short";
    const QByteArray progressive = progressive_jpeg_of({400, 300});
    // Finds the second scan marker by searching again from two bytes past the first one; keeping
    // 40 bytes past it leaves the first scan whole, which would show a picture if accepted.
    const qsizetype second_scan =
        progressive.indexOf("\xFF\xDA", progressive.indexOf("\xFF\xDA") + 2);
    QVERIFY(second_scan > 0);
    QTest::newRow("progressive jpeg cut after a scan")
        << progressive.first(second_scan + 40) << "cut short";
    QTest::newRow("jpeg without its end") << jpeg.first(jpeg.size() - 2) << "cut short";
    // The first 200 bytes hold header data but no frame size, so the failure must name the missing
    // size rather than a cut.
    QTest::newRow("jpeg of its header only") << jpeg.first(200) << "no size";
    QTest::newRow("png cut short")
        << encoded_picture(noise_picture({200, 200}), "png").first(5000) << "unreadable";
    QTest::newRow("zero bytes") << QByteArray() << "no bytes";
    QTest::newRow("text") << QByteArray("这不是图片, just some text\n") << "not a picture";
    QTest::newRow("random bytes") << random_bytes(100'000) << "not a picture";
    QTest::newRow("png signature then garbage")
        << QByteArray("\x89PNG\r\n\x1a\n", 8) + random_bytes(1000) << "no size";
    // An empty reason matches any start, so this row only requires some non-empty failure text.
    QTest::newRow("jpeg start then garbage")
        << QByteArray("\xFF\xD8\xFF", 3) + random_bytes(1000) << "";
    // Formats that Qt could read but that are not shown here must be refused by name.
    QTest::newRow("xpm is not shown")
        << QByteArray("/* XPM */\nstatic char *x[] = {\"1 1 1 1\", \"a c #ff0000\", \"a\"};\n")
        << "not a picture shown here";
    QTest::newRow("gif cut in its only frame") << gif_of_frames(1).chopped(4) << "unreadable";
    QTest::newRow("ppm is not shown")
        << QByteArray("P6\n1 1\n255\n\xff\0\0", 14) << "not a picture shown here";
}

void TestPictureDecoder::refused() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    const DecodedPicture d = decode_picture(bytes, kBox);
    QVERIFY2(!d.ok(), qPrintable(d.failure));
    QVERIFY(!d.failure.isEmpty());
    QVERIFY2(d.failure.startsWith(reason), qPrintable(d.failure));
}

void TestPictureDecoder::decoded_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QSize>("box");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QSize>("original");
    QTest::addColumn<QByteArray>("format");

    const QSize none;
    // Width limits the fit: 240 / 5472 of 3648 gives a height of 160.
    QTest::newRow("20 megapixel jpeg into the box")
        << jpeg_of({5472, 3648}, 75) << kBox << QSize(240, 160) << QSize(5472, 3648)
        << QByteArray("jpeg");
    QTest::newRow("progressive jpeg") << progressive_jpeg_of({480, 480}) << kBox << QSize(240, 240)
                                      << QSize(480, 480) << QByteArray("jpeg");
    QTest::newRow("small one not enlarged")
        << encoded_picture(two_colour_picture({50, 30}), "png") << kBox << QSize(50, 30)
        << QSize(50, 30) << QByteArray("png");
    QTest::newRow("wide one keeps its aspect")
        << encoded_picture(two_colour_picture({960, 240}), "png") << kBox << QSize(240, 60)
        << QSize(960, 240) << QByteArray("png");
    // Height limits the fit in a 100 x 200 box: 200 / 1200 of 300 gives a width of 50.
    QTest::newRow("tall one into a tall box")
        << jpeg_of({300, 1200}) << QSize(100, 200) << QSize(50, 200) << QSize(300, 1200)
        << QByteArray("jpeg");
    QTest::newRow("no box keeps the size")
        << jpeg_of({640, 480}) << none << QSize(640, 480) << QSize(640, 480) << QByteArray("jpeg");
    // Scaling 1 x 4000 to a height of 240 would give a width of 0.06, yet the result must keep at
    // least one pixel.
    QTest::newRow("one pixel wide never zero")
        << encoded_picture(two_colour_picture({1, 4000}), "png") << kBox << QSize(1, 240)
        << QSize(1, 4000) << QByteArray("png");
    QTest::newRow("gif of 10000 frames, first only")
        << gif_of_frames(10'000) << kBox << QSize(1, 1) << QSize(1, 1) << QByteArray("gif");
    // A frame larger than its screen is cut to the screen, not allocated whole.
    QByteArray huge_frame = gif_of_frames(1);
    // In the GIF image descriptor, the separator is followed by two-byte left and top positions,
    // so bytes 51 to 54 are the frame's width and height, both set to 65535 here.
    QCOMPARE(huge_frame.at(46), '\x2C'); // the frame's descriptor
    huge_frame.replace(51, 4, QByteArray("\xFF\xFF\xFF\xFF", 4));
    QTest::newRow("gif frame claims 65535 x 65535")
        << huge_frame << kBox << QSize(1, 1) << QSize(1, 1) << QByteArray("gif");
    QTest::newRow("bmp") << encoded_picture(two_colour_picture({480, 480}), "bmp") << kBox
                         << QSize(240, 240) << QSize(480, 480) << QByteArray("bmp");
    QTest::newRow("png header claim within the cap")
        << png_claiming(16, 16) << kBox << QSize(16, 16) << QSize(16, 16) << QByteArray("png");
    // A phone's "motion photo" carries a video after the picture's end.
    QTest::newRow("jpeg with bytes after its end")
        << jpeg_of({400, 300}) + random_bytes(200'000) << kBox << QSize(240, 180) << QSize(400, 300)
        << QByteArray("jpeg");
}

void TestPictureDecoder::decoded() {
    QFETCH(QByteArray, bytes);
    QFETCH(QSize, box);
    QFETCH(QSize, size);
    QFETCH(QSize, original);
    QFETCH(QByteArray, format);
    // GIF frames and the rows built from header claims are not the two-colour picture, so their
    // pixel colours are not checked.
    const bool coloured =
        format != "gif" && !QByteArrayView(QTest::currentDataTag()).contains("claim");
    const DecodedPicture d = decode_picture(bytes, box);
    QVERIFY2(d.ok(), qPrintable(d.failure));
    QCOMPARE(d.image->size(), size);
    QCOMPARE(d.original, original);
    QCOMPARE(d.format, format);
    if (coloured) {
        QVERIFY(near(pixel_at(*d.image, 0.5, 0.1), Qt::red));
        QVERIFY(near(pixel_at(*d.image, 0.5, 0.9), Qt::blue));
    }
}

void TestPictureDecoder::orientation_data() {
    QTest::addColumn<int>("orientation");
    // The orientation is the EXIF value written into the JPEG; size is the upright size after
    // turning an 80 x 40 picture.
    QTest::addColumn<QSize>("size");
    // Where the picture's top half (red) ends up: a point that must be red and one blue.
    QTest::addColumn<QPointF>("red");
    QTest::addColumn<QPointF>("blue");

    QTest::newRow("upright") << 1 << QSize(80, 40) << QPointF(0.5, 0.1) << QPointF(0.5, 0.9);
    QTest::newRow("upside down") << 3 << QSize(80, 40) << QPointF(0.5, 0.9) << QPointF(0.5, 0.1);
    QTest::newRow("quarter turn clockwise")
        << 6 << QSize(40, 80) << QPointF(0.9, 0.5) << QPointF(0.1, 0.5);
    QTest::newRow("quarter turn back")
        << 8 << QSize(40, 80) << QPointF(0.1, 0.5) << QPointF(0.9, 0.5);
}

void TestPictureDecoder::orientation() {
    QFETCH(int, orientation);
    QFETCH(QSize, size);
    QFETCH(QPointF, red);
    QFETCH(QPointF, blue);
    const QByteArray jpeg = with_exif_orientation(jpeg_of({80, 40}), quint16(orientation));

    const DecodedPicture whole = decode_picture(jpeg, QSize());
    QVERIFY2(whole.ok(), qPrintable(whole.failure));
    QCOMPARE(whole.image->size(), size);
    QCOMPARE(whole.original, size);
    QVERIFY(near(pixel_at(*whole.image, red.x(), red.y()), Qt::red));
    QVERIFY(near(pixel_at(*whole.image, blue.x(), blue.y()), Qt::blue));

    // Turned first, then fitted: a sideways picture into a wide box is fitted by its height.
    const DecodedPicture boxed = decode_picture(jpeg, QSize(40, 20));
    QVERIFY(boxed.ok());
    QCOMPARE(boxed.image->size(), size.scaled(QSize(40, 20), Qt::KeepAspectRatio));
    QCOMPARE(boxed.original, size);

    // A big sideways one takes the scaled road through libjpeg.
    const QByteArray big = with_exif_orientation(jpeg_of({3200, 1600}), quint16(orientation));
    const DecodedPicture scaled = decode_picture(big, kBox);
    QVERIFY(scaled.ok());
    QCOMPARE(scaled.original, size * 40);
    QCOMPARE(scaled.image->size(), (size * 40).scaled(kBox, Qt::KeepAspectRatio));
    QVERIFY(near(pixel_at(*scaled.image, red.x(), red.y()), Qt::red));
    QVERIFY(near(pixel_at(*scaled.image, blue.x(), blue.y()), Qt::blue));
}

void TestPictureDecoder::from_file() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    // Judged by what it holds, not by its name.
    write("text.png", "hello, this is text\n");
    write("truly.txt", jpeg_of({400, 300}));
    write("cut.jpg", jpeg_of({400, 300}).first(3000));
    write("huge.png", png_claiming(100'000, 100'000));

    QVERIFY(
        decode_picture_file(dir.filePath("text.png"), kBox).failure.startsWith("not a picture"));
    const DecodedPicture jpeg = decode_picture_file(dir.filePath("truly.txt"), kBox);
    QVERIFY2(jpeg.ok(), qPrintable(jpeg.failure));
    QCOMPARE(jpeg.image->size(), QSize(240, 180));
    // A whole-string compare: a cut file must give exactly this text, with nothing after it.
    QCOMPARE(decode_picture_file(dir.filePath("cut.jpg"), kBox).failure, "cut short");
    QVERIFY(decode_picture_file(dir.filePath("huge.png"), kBox).failure.startsWith("claims"));
    QVERIFY(
        decode_picture_file(dir.filePath("missing.png"), kBox).failure.startsWith("cannot open"));
    // A directory path must also fail at opening rather than be read.
    QVERIFY(decode_picture_file(dir.path(), kBox).failure.startsWith("cannot open"));
    // A FIFO with no writer would never let the open return.
    const QByteArray fifo = QFile::encodeName(dir.filePath("fifo.png"));
    // The FIFO is made with no writer, so the decode must refuse it without blocking.
    QCOMPARE(mkfifo(fifo.constData(), 0600), 0);
    QVERIFY(decode_picture_file(fifo, kBox).failure.startsWith("cannot open"));
}

void TestPictureDecoder::preview_data() {
    QTest::addColumn<QImage>("picture");
    QTest::addColumn<QByteArray>("encoding");
    QTest::addColumn<QByteArray>("format");
    // The size the preview must decode back to; for the noise rows, the width may come down to
    // half of it.
    QTest::addColumn<QSize>("size"); // or smaller, its aspect kept, for what does not compress

    // A 2000 x 1500 photo becomes a 320 x 240 JPEG preview.
    QTest::newRow("opaque photo") << two_colour_picture({2000, 1500}) << QByteArray("jpeg")
                                  << QByteArray("jpeg") << QSize(320, 240);
    // Noise does not compress: the quality, then the size, come down until it fits.
    QTest::newRow("noise") << noise_picture({1200, 1200}) << QByteArray("png") << QByteArray("jpeg")
                           << QSize(320, 320);
    // Transparency keeps PNG even for noise, while an alpha channel that is fully opaque allows
    // JPEG in the next row.
    QTest::newRow("transparent noise") << noise_picture({800, 400}, true) << QByteArray("png")
                                       << QByteArray("png") << QSize(320, 160);
    QImage opaque_alpha = two_colour_picture({640, 640}).convertToFormat(QImage::Format_ARGB32);
    QTest::newRow("alpha channel all opaque")
        << opaque_alpha << QByteArray("png") << QByteArray("jpeg") << QSize(320, 320);
    QImage see_through(100, 50, QImage::Format_ARGB32);
    see_through.fill(Qt::transparent);
    QTest::newRow("small transparent kept as is")
        << see_through << QByteArray("png") << QByteArray("png") << QSize(100, 50);
}

void TestPictureDecoder::preview() {
    QFETCH(QImage, picture);
    QFETCH(QByteArray, encoding);
    QFETCH(QByteArray, format);
    QFETCH(QSize, size);
    const Preview p = make_preview(encoded_picture(picture, encoding.constData()));
    QVERIFY2(p.ok(), qPrintable(p.failure));
    QCOMPARE(p.format, format);
    QCOMPARE(p.original, picture.size());
    // The preview must fit kMaxPreviewBytes, however poorly the source compresses.
    QVERIFY2(p.bytes.size() <= kMaxPreviewBytes, QByteArray::number(p.bytes.size()));

    const DecodedPicture back = decode_picture(p.bytes, QSize());
    QVERIFY(back.ok());
    QCOMPARE(back.format, format);
    const QSize got = back.image->size();
    if (QByteArrayView(QTest::currentDataTag()).contains("noise")) {
        QVERIFY2(got.width() <= size.width() && got.width() >= size.width() / 2,
                 qPrintable(QString::number(got.width())));
        // A noise preview may shrink, but its width-to-height ratio must stay within 0.03 of the
        // expected one.
        QVERIFY(qAbs(double(got.width()) / got.height() - double(size.width()) / size.height()) <
                0.03);
    } else {
        QCOMPARE(got, size);
    }
}

void TestPictureDecoder::preview_of_hostile() {
    // Each bad input must give a failure with no bytes, never a partial preview.
    for (const QByteArray& bytes :
         {png_claiming(100'000, 100'000), random_bytes(5000), QByteArray("text"), QByteArray()}) {
        const Preview p = make_preview(bytes);
        QVERIFY(!p.ok());
        QVERIFY(p.bytes.isEmpty());
        QVERIFY(!p.failure.isEmpty());
    }
    // The size it had after turning, as the file line announces it.
    const Preview turned = make_preview(with_exif_orientation(jpeg_of({800, 400}), 6));
    QVERIFY(turned.ok());
    QCOMPARE(turned.original, QSize(400, 800));
    QCOMPARE(decode_picture(turned.bytes, QSize()).image->size(), QSize(160, 320));
}

void TestPictureDecoder::preview_from_file() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile f(dir.filePath("photo"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Orientation 8 turns 4000 x 3000 into 3000 x 4000, and the preview decodes as 240 x 320 with
    // the red half moved to the left.
    f.write(with_exif_orientation(jpeg_of({4000, 3000}), 8));
    f.close();
    const Preview p = make_preview_file(f.fileName());
    QVERIFY2(p.ok(), qPrintable(p.failure));
    QCOMPARE(p.original, QSize(3000, 4000));
    QCOMPARE(p.format, QByteArray("jpeg"));
    const DecodedPicture back = decode_picture(p.bytes, QSize());
    QCOMPARE(back.image->size(), QSize(240, 320));
    QVERIFY(near(pixel_at(*back.image, 0.1, 0.5), Qt::red)); // a quarter turn back
    QVERIFY(!make_preview_file(dir.filePath("missing")).ok());
}

void TestPictureDecoder::decoder_answers_on_its_thread() {
    PictureDecoder decoder;
    QHash<QString, QSize> sizes;
    QHash<QString, QString> failures;
    // Set if any answer runs on a thread other than the test object's; the context object `this`
    // gives queued delivery on its thread.
    bool off_thread = false;
    connect(&decoder, &PictureDecoder::decoded, this,
            [&](const QString& key, const QImage& image, QSize original) {
                off_thread |= QThread::currentThread() != thread();
                sizes.insert(key, image.size());
                QVERIFY(original.isValid());
            });
    connect(&decoder, &PictureDecoder::failed, this,
            [&](const QString& key, const QString& reason) {
                off_thread |= QThread::currentThread() != thread();
                failures.insert(key, reason);
            });

    const QByteArray jpeg = jpeg_of({1600, 1200});
    QTemporaryDir dir;
    QFile f(dir.filePath("p.jpg"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(jpeg);
    f.close();
    for (int i = 0; i < 8; ++i)
        decoder.decode(QString("ok%1").arg(i), jpeg, kBox);
    decoder.decode("huge", png_claiming(100'000, 100'000), kBox);
    decoder.decode("gif", gif_of_frames(10'000), kBox);
    decoder.decode("cut", jpeg.first(jpeg.size() / 3), kBox);
    decoder.decode("random", random_bytes(4096), kBox);
    // Fitting 1600 x 1200 into 100 x 100 gives 100 x 75.
    decoder.decode_file("file", f.fileName(), QSize(100, 100));
    QHash<QString, QSize> previews;
    connect(&decoder, &PictureDecoder::preview_made, this,
            [&](const QString& key, const QByteArray& bytes, QSize original) {
                off_thread |= QThread::currentThread() != thread();
                QVERIFY(bytes.size() <= kMaxPreviewBytes);
                QCOMPARE(decode_picture(bytes, QSize()).image->size(), QSize(320, 240));
                previews.insert(key, original);
            });
    decoder.make_preview("preview", jpeg);
    decoder.make_preview_file("preview file", f.fileName());
    decoder.make_preview("no preview", random_bytes(300));
    // Thirteen decodes and three previews make sixteen requests, all counted as pending before the
    // event loop has run.
    QCOMPARE(decoder.pending(), 16);

    // Every request gets exactly one answer: ten decoded, four failed (huge, cut, random and the
    // random-bytes preview) and two previews.
    QTRY_COMPARE(sizes.size() + failures.size() + previews.size(), 16);
    QCOMPARE(previews.value("preview"), QSize(1600, 1200));
    QCOMPARE(previews.value("preview file"), QSize(1600, 1200));
    QCOMPARE(decoder.pending(), 0);
    QVERIFY(!off_thread);
    for (int i = 0; i < 8; ++i)
        QCOMPARE(sizes.value(QString("ok%1").arg(i)), QSize(240, 180));
    QCOMPARE(sizes.value("gif"), QSize(1, 1));
    QCOMPARE(sizes.value("file"), QSize(100, 75));
    QCOMPARE(QSet<QString>(failures.keyBegin(), failures.keyEnd()),
             QSet<QString>({"huge", "cut", "random", "no preview"}));
}

void TestPictureDecoder::decoder_cancels_queued() {
    PictureDecoder decoder;
    QStringList answered;
    connect(&decoder, &PictureDecoder::decoded, this, [&](const QString& key) { answered << key; });
    const QByteArray jpeg = jpeg_of({2000, 1500});
    // Thirty requests, ten for each of the keys 0, 1 and 2.
    for (int i = 0; i < 30; ++i)
        decoder.decode(QString::number(i % 3), jpeg, kBox);
    decoder.cancel("1");
    // Cancelling a key that was never asked for must be harmless.
    decoder.cancel("never asked");
    // Cancelling key 1 drops its queued requests, but those already running may still count as
    // pending.
    QVERIFY(decoder.pending() <= 20 + PictureDecoder::kThreads);
    QTRY_COMPARE(decoder.pending(), 0);
    QCOMPARE(answered.count("0"), 10);
    QCOMPARE(answered.count("2"), 10);
    QVERIFY(answered.count("1") <= PictureDecoder::kThreads); // those already running
    // All of keys 0 and 2 are answered, plus whatever for key 1 was already running.
    QCOMPARE(answered.size(), 20 + answered.count("1"));
}

void TestPictureDecoder::decoder_gone_before_results() {
    auto decoder = std::make_unique<PictureDecoder>();
    int answers = 0;
    connect(decoder.get(), &PictureDecoder::decoded, this, [&] { ++answers; });
    const QByteArray jpeg = jpeg_of({2400, 1600});
    for (int i = 0; i < 50; ++i)
        decoder->decode(QString::number(i), jpeg, kBox);
    // Without the event loop some finish and are posted but not delivered; then the
    // decoder goes, with decodes still queued and running.
    QThread::msleep(300);
    decoder.reset();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    // No decoded signal may reach the slot once the decoder is destroyed, even for results posted
    // earlier.
    QCOMPARE(answers, 0);
}

void TestPictureDecoder::decoder_deleted_by_a_slot() {
    auto* decoder = new PictureDecoder;
    QPointer<PictureDecoder> watch(decoder);
    int answers = 0;
    connect(decoder, &PictureDecoder::decoded, this, [&] {
        ++answers;
        // The first answer deletes the decoder; the QPointer becomes null then, so any later call
        // would delete null, which does nothing.
        delete watch.data();
    });
    const QByteArray jpeg = jpeg_of({200, 100});
    for (int i = 0; i < 20; ++i)
        decoder->decode(QString::number(i), jpeg, kBox);
    QTRY_VERIFY(watch.isNull());
    QCoreApplication::processEvents();
    // Exactly one answer arrives: the rest of the twenty must not be delivered after the deletion.
    QCOMPARE(answers, 1);
}

// No widgets are used, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(TestPictureDecoder)
#include "tst_picture_decoder.moc"
