// A 20-megapixel JPEG received and shown as its picture in the transcript: the longest
// stall of the UI thread (a 1 ms timer ticking on it) while the picture is decoded into
// the 240 x 240 box through PictureDecoder and shown in a label, and the time from the
// ask to the painted label. For reference, the same decode done on the UI thread, the
// sender's preview of the same picture, and the small preview decoded as a receiver does.
//
//   QT_QPA_PLATFORM=offscreen build/bin/bench_picture_stall [runs]     (default 5)

#include "support/hostile_pictures.h"
#include "windows/picture_decoder.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPixmap>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using nuvra::windows::decode_picture;
using nuvra::windows::PictureDecoder;

namespace {

constexpr QSize kPicture(5472, 3648); // 19.96 megapixels, a common camera's
constexpr QSize kBox(240, 240);
constexpr int kDefaultRuns = 5;
constexpr qint64 kSettleMs = 100; // ticks watched after the label is painted
constexpr qint64 kTimeoutMs = 30'000;

// Something like a photograph: smooth gradients with fine texture over them.
QImage photo_like(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    QRandomGenerator random(20);
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const int grain = int(random.bounded(24)) - 12;
            line[x] = qRgb(std::clamp(x * 255 / size.width() + grain, 0, 255),
                           std::clamp(y * 255 / size.height() + grain, 0, 255),
                           std::clamp(((x / 64 + y / 64) % 2 ? 200 : 60) + grain, 0, 255));
        }
    }
    return image;
}

// The longest gap between the ticks of a 1 ms timer while `run` goes on, `run` calling
// `done` when it is over.
struct Watch {
    qint64 longest_stall_us = 0;
    qint64 done_us = -1;
};

Watch watch(const std::function<void(std::function<void()>)>& run) {
    Watch w;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QElapsedTimer clock;
    qint64 last = 0;
    QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] {
        const qint64 now = clock.nsecsElapsed() / 1000;
        w.longest_stall_us = std::max(w.longest_stall_us, now - last);
        last = now;
    });
    ticker.start();
    clock.start();
    run([&] { w.done_us = clock.nsecsElapsed() / 1000; });
    while (w.done_us < 0 && clock.elapsed() < kTimeoutMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    const qint64 until = clock.elapsed() + kSettleMs;
    while (clock.elapsed() < until)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    // The last gap, up to now, counts too.
    w.longest_stall_us = std::max(w.longest_stall_us, clock.nsecsElapsed() / 1000 - last);
    return w;
}

void show(QLabel& label, const QImage& image) {
    label.setPixmap(QPixmap::fromImage(image));
    label.resize(image.size());
    label.repaint();
}

struct Figures {
    std::vector<qint64> stall_us;
    std::vector<qint64> done_us;
    void add(const Watch& w) {
        stall_us.push_back(w.longest_stall_us);
        done_us.push_back(w.done_us);
    }
    static double median_ms(std::vector<qint64> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2] / 1000.0;
    }
    static double max_ms(const std::vector<qint64>& v) {
        return v.empty() ? 0 : *std::max_element(v.begin(), v.end()) / 1000.0;
    }
    void print(const char* what) const {
        std::printf("%-44s stall median %7.1f ms  max %7.1f ms   done median %7.1f ms  max %7.1f "
                    "ms\n",
                    what, median_ms(stall_us), max_ms(stall_us), median_ms(done_us),
                    max_ms(done_us));
    }
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : kDefaultRuns;

    QElapsedTimer made;
    made.start();
    const QByteArray jpeg = nuvra::support::encoded_picture(photo_like(kPicture), "jpeg", 90);
    std::printf("picture: %d x %d JPEG, %.1f MiB, made in %lld ms; %d runs each\n",
                kPicture.width(), kPicture.height(), jpeg.size() / 1048576.0,
                qint64(made.elapsed()), runs);

    QLabel label;
    label.show();
    PictureDecoder decoder;

    Figures idle;
    for (int i = 0; i < runs; ++i)
        idle.add(watch([](std::function<void()> done) { done(); }));
    idle.print("idle UI thread (the timer alone)");

    Figures off_thread;
    for (int i = 0; i < runs; ++i) {
        off_thread.add(watch([&](std::function<void()> done) {
            QObject::connect(&decoder, &PictureDecoder::decoded, &label,
                             [&, done](const QString&, const QImage& image) {
                                 show(label, image);
                                 QObject::disconnect(&decoder, nullptr, &label, nullptr);
                                 done();
                             });
            decoder.decode(QString::number(i), jpeg, kBox);
        }));
    }
    off_thread.print("20 MP into 240x240 by PictureDecoder");

    Figures on_thread;
    for (int i = 0; i < runs; ++i) {
        on_thread.add(watch([&](std::function<void()> done) {
            QTimer::singleShot(0, &label, [&, done] {
                show(label, *decode_picture(jpeg, kBox).image);
                done();
            });
        }));
    }
    on_thread.print("the same on the UI thread (reference)");

    QByteArray preview;
    Figures sender;
    for (int i = 0; i < runs; ++i) {
        sender.add(watch([&](std::function<void()> done) {
            QObject::connect(&decoder, &PictureDecoder::preview_made, &label,
                             [&, done](const QString&, const QByteArray& bytes) {
                                 preview = bytes;
                                 QObject::disconnect(&decoder, nullptr, &label, nullptr);
                                 done();
                             });
            decoder.make_preview(QString::number(i), jpeg);
        }));
    }
    sender.print("sender's preview made by PictureDecoder");

    Figures receiver;
    for (int i = 0; i < runs; ++i) {
        receiver.add(watch([&](std::function<void()> done) {
            QObject::connect(&decoder, &PictureDecoder::decoded, &label,
                             [&, done](const QString&, const QImage& image) {
                                 show(label, image);
                                 QObject::disconnect(&decoder, nullptr, &label, nullptr);
                                 done();
                             });
            decoder.decode(QString::number(i), preview, kBox);
        }));
    }
    std::printf("preview sent: %.1f KiB\n", preview.size() / 1024.0);
    receiver.print("its preview into 240x240 by PictureDecoder");
    std::printf("stall: the longest gap between 1 ms ticks; done: from the ask to the label "
                "painted (or the preview's bytes in hand)\n");
    return 0;
}
