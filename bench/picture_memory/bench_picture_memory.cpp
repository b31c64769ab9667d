// Resident memory of 1,000 pictures replayed: their previews (each a distinct 320 x 240
// JPEG kept on disk, as the client keeps them) decoded into the 240 x 240 box through
// PictureDecoder and held by PreviewCache, against 1,000 text lines; and, for reference,
// the same previews held without a cap.
//
//   QT_QPA_PLATFORM=offscreen build/bin/bench_picture_memory [pictures] [cap-MiB]
//
// Defaults 1000 and the cache's own cap.

#include "connection/file_name.h"
#include "support/hostile_pictures.h"
#include "support/process_stats.h"
#include "windows/picture_decoder.h"
#include "windows/preview_cache.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <vector>

using nuvra::support::resident_kib;
using nuvra::windows::PictureDecoder;
using nuvra::windows::PreviewCache;

namespace {

// Picture count used when no first argument is given; the cap falls back to
// PreviewCache::kDefaultCapBytes the same way.
constexpr int kDefaultPictures = 1000;
constexpr QSize kPreview(320, 240);
constexpr QSize kBox(240, 240);
constexpr qint64 kTimeoutMs = 120'000;

// Each index gets its own seed and hue, so every preview differs from the others: hue steps by 37
// degrees (i = 10 gives 370 % 360 = 10), saturation rises left to right from 40 to just under 240,
// and value rises top to bottom with 0 to 15 of random noise per pixel.
QImage distinct_picture(int i) {
    QImage image(kPreview, QImage::Format_RGB32);
    QRandomGenerator random(quint32(i) + 1);
    const int hue = (i * 37) % 360;
    for (int y = 0; y < kPreview.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < kPreview.width(); ++x)
            line[x] = QColor::fromHsv(hue, 40 + x * 200 / kPreview.width(),
                                      40 + y * 200 / kPreview.height() + int(random.bounded(16)))
                          .rgb();
    }
    return image;
}

// For i = 7 this gives "[12:07] someone: 📎 photo_0007.jpg (…)", the size being 1,207,000 bytes as
// worded by size_text.
QString text_line(int i) {
    const QString name = QStringLiteral("photo_%1.jpg").arg(i, 4, 10, QChar('0'));
    return QStringLiteral("[12:%1] someone: 📎 %2 (%3)")
        .arg(i % 60, 2, 10, QChar('0'))
        .arg(name, nuvra::connection::size_text(1'200'000 + i * 1000));
}

// Decodes every preview through the decoder and hands each to `keep`.
template <class Keep> bool decode_all(const QStringList& paths, Keep keep) {
    // Every decode is asked for up front, keyed by its index as a string, and then events are
    // pumped until each key has been answered. A failure also counts as an answer, so a broken
    // file cannot hold the loop open. The result is false only when the 120 s bound runs out
    // first.
    PictureDecoder decoder;
    int answered = 0;
    QObject::connect(&decoder, &PictureDecoder::decoded, &decoder,
                     [&](const QString& key, const QImage& image) {
                         keep(key, image);
                         ++answered;
                     });
    QObject::connect(&decoder, &PictureDecoder::failed, &decoder, [&] { ++answered; });
    for (int i = 0; i < paths.size(); ++i)
        decoder.decode_file(QString::number(i), paths[i], kBox);
    QElapsedTimer clock;
    clock.start();
    while (answered < paths.size() && clock.elapsed() < kTimeoutMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return answered == paths.size();
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // atoi yields 0 for non-numeric text; the max clamps that, and any negative count, to 1.
    const int pictures = argc > 1 ? std::max(1, atoi(argv[1])) : kDefaultPictures;
    const qint64 cap =
        argc > 2 ? qint64(std::max(1, atoi(argv[2]))) << 20 : PreviewCache::kDefaultCapBytes;

    QTemporaryDir dir;
    QStringList paths;
    qint64 on_disk = 0;
    for (int i = 0; i < pictures; ++i) {
        const QByteArray jpeg = nuvra::support::encoded_picture(distinct_picture(i), "jpeg", 80);
        QFile f(dir.filePath(QStringLiteral("%1.jpg").arg(i)));
        if (!f.open(QIODevice::WriteOnly) || f.write(jpeg) != jpeg.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(f.fileName()));
            return 1;
        }
        on_disk += jpeg.size();
        paths << f.fileName();
    }
    std::printf("%d distinct previews of %d x %d, %.1f MiB on disk\n", pictures, kPreview.width(),
                kPreview.height(), on_disk / 1048576.0);

    // Resident size is sampled after each stage, and each figure below is the difference between
    // two samples. The stages must therefore run in this order, and nothing they hold may be
    // released in between.
    const qint64 start = resident_kib();
    std::vector<QString> lines;
    for (int i = 0; i < pictures; ++i)
        lines.push_back(text_line(i));
    const qint64 text = resident_kib();

    // The cache stays alive through the uncapped run. The uncapped figure is therefore growth on
    // top of what the cache already holds.
    PreviewCache cache(cap);
    if (!decode_all(paths, [&](const QString& key, const QImage& image) { cache.put(key, image); }))
        std::printf("(not every preview was decoded in time)\n");
    const qint64 capped = resident_kib();

    std::vector<QImage> all;
    if (!decode_all(paths, [&](const QString&, const QImage& image) { all.push_back(image); }))
        std::printf("(not every preview was decoded in time)\n");
    const qint64 uncapped = resident_kib();
    qint64 all_bytes = 0;
    // The pixel bytes of the kept images are counted here, so they can be set beside the resident
    // growth that holding them caused.
    for (const QImage& image : all)
        all_bytes += image.sizeInBytes();

    std::printf("resident at start                        %8.1f MiB\n", start / 1024.0);
    std::printf("%5d text lines                         %+8.1f MiB\n", pictures,
                (text - start) / 1024.0);
    std::printf("%5d previews through PreviewCache      %+8.1f MiB over the text lines "
                "(cache holds %lld of them, %.1f MiB, cap %.0f MiB)\n",
                pictures, (capped - text) / 1024.0, qint64(cache.count()),
                cache.bytes() / 1048576.0, cache.cap() / 1048576.0);
    std::printf("%5d previews held without a cap        %+8.1f MiB more (%.1f MiB of pixels)\n",
                pictures, (uncapped - capped) / 1024.0, all_bytes / 1048576.0);
    return 0;
}
