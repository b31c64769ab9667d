#include "windows/preview_cache.h"

#include <QTest>

using nuvra::windows::PreviewCache;

// However many pictures the transcript holds, the previews in memory stay under the cap,
// and those in view (used last) are the ones kept.
class TestPreviewCache : public QObject {
    Q_OBJECT

private slots:
    void never_past_the_cap();
    void least_recently_used_go_first();
    void replaced_and_removed();
    void too_large_and_shrunk();
};

namespace {
QImage picture(int side, QRgb colour = 0xFF336699) {
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}
QString key(int i) {
    return QString::number(i);
}
} // namespace

void TestPreviewCache::never_past_the_cap() {
    QVERIFY(PreviewCache().cap() <= 64 * 1024 * 1024);
    const qint64 one = picture(100).sizeInBytes();
    PreviewCache cache(10 * one + one / 2);
    for (int i = 0; i < 1000; ++i) {
        cache.put(key(i), picture(50 + i % 50));
        QVERIFY(cache.bytes() <= cache.cap());
    }
    QVERIFY(cache.count() > 5);
    QVERIFY(cache.contains(key(999)));
    QVERIFY(!cache.contains(key(0)));
    QVERIFY(cache.find(key(0)).isNull());

    qint64 sum = 0;
    for (int i = 0; i < 1000; ++i)
        sum += cache.contains(key(i)) ? cache.find(key(i)).sizeInBytes() : 0;
    QCOMPARE(cache.bytes(), sum);
}

void TestPreviewCache::least_recently_used_go_first() {
    const qint64 one = picture(64).sizeInBytes();
    PreviewCache cache(3 * one);
    cache.put("a", picture(64, 0xFFFF0000));
    cache.put("b", picture(64));
    cache.put("c", picture(64));
    QCOMPARE(cache.find("a").pixel(0, 0), 0xFFFF0000); // "a" is now the newest
    cache.put("d", picture(64));
    QVERIFY(cache.contains("a"));
    QVERIFY(!cache.contains("b"));
    QVERIFY(cache.contains("c"));
    QVERIFY(cache.contains("d"));
    QCOMPARE(cache.bytes(), 3 * one);

    // Gone is not lost: put again, it is held again.
    cache.put("b", picture(64));
    QVERIFY(cache.contains("b"));
    QVERIFY(!cache.contains("c"));
}

void TestPreviewCache::replaced_and_removed() {
    PreviewCache cache;
    cache.put("x", picture(10));
    cache.put("x", picture(20));
    QCOMPARE(cache.count(), 1);
    QCOMPARE(cache.bytes(), picture(20).sizeInBytes());
    QCOMPARE(cache.find("x").width(), 20);
    cache.remove("x");
    cache.remove("never");
    QCOMPARE(cache.count(), 0);
    QCOMPARE(cache.bytes(), 0);
    cache.put("null", QImage());
    QVERIFY(!cache.contains("null"));
    cache.put("y", picture(5));
    cache.clear();
    QCOMPARE(cache.bytes(), 0);
    QVERIFY(cache.find("y").isNull());
}

void TestPreviewCache::too_large_and_shrunk() {
    const qint64 one = picture(32).sizeInBytes();
    PreviewCache cache(4 * one);
    cache.put("big", picture(100));
    QVERIFY(!cache.contains("big"));
    for (int i = 0; i < 4; ++i)
        cache.put(key(i), picture(32));
    QCOMPARE(cache.count(), 4);
    // A too-large one replacing a held key leaves nothing stale behind.
    cache.put(key(3), picture(100));
    QVERIFY(!cache.contains(key(3)));
    QCOMPARE(cache.bytes(), 3 * one);
    cache.set_cap(one);
    QCOMPARE(cache.count(), 1);
    QVERIFY(cache.contains(key(2)));
    QVERIFY(cache.bytes() <= one);
}

QTEST_GUILESS_MAIN(TestPreviewCache)
#include "tst_preview_cache.moc"
