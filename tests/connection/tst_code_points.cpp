/*
 * Tests code_points and code_point_prefix on strings that include unpaired or misordered UTF-16
 * surrogate halves. The counting rows check three things: the count itself, that a prefix of that
 * many points covers the whole string, and that one point fewer stops short of it. The prefix rows
 * pin the exact UTF-16 unit offset for chosen counts, such as zero, too many, or one point that
 * covers a full pair.
 */
#include "connection/code_points.h"

#include <QTest>
#include <initializer_list>

using nuvra::connection::code_point_prefix;
using nuvra::connection::code_points;

// Both sides count a line's length with this, so the client's counter and the server's
// limit agree on every text, broken ones too.
class TestCodePoints : public QObject {
    Q_OBJECT

private slots:
    void counted_data();
    void counted();
    void prefix_data();
    void prefix();
};

namespace {
const QChar kHigh(0xd83d); // the first half of U+1F600
const QChar kLow(0xde00);
const QChar kA(u'a');

// Builds a string from raw UTF-16 units, so rows can hold lone or reversed surrogate halves that a
// literal cannot spell.
QString of(std::initializer_list<QChar> units) {
    return QString(units.begin(), qsizetype(units.size()));
}
} // namespace

void TestCodePoints::counted_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("points");
    QTest::newRow("empty") << QString() << qsizetype(0);
    QTest::newRow("ascii") << QStringLiteral("hello") << qsizetype(5);
    QTest::newRow("cjk") << QStringLiteral("你好世界") << qsizetype(4);
    QTest::newRow("emoji pair") << of({kHigh, kLow}) << qsizetype(1);
    QTest::newRow("emoji in text") << QStringLiteral("a😀b") << qsizetype(3);
    QTest::newRow("lone high") << of({kA, kHigh}) << qsizetype(2);
    QTest::newRow("lone low") << of({kA, kLow}) << qsizetype(2);
    QTest::newRow("lone low first") << of({kLow, kA}) << qsizetype(2);
    // A low half before a high half makes no pair, so each half counts on its own: 2.
    QTest::newRow("halves reversed") << of({kLow, kHigh}) << qsizetype(2);
    // The first high has no low right after it and counts alone; the second pairs with the low: 1
    // + 1 = 2.
    QTest::newRow("two highs then low") << of({kHigh, kHigh, kLow}) << qsizetype(2);
    QTest::newRow("pair then lone low") << of({kHigh, kLow, kLow}) << qsizetype(2);
}

void TestCodePoints::counted() {
    QFETCH(QString, text);
    QFETCH(qsizetype, points);
    QCOMPARE(code_points(text), points);
    // The prefix of every code point is the whole text, and no shorter count reaches it.
    QCOMPARE(code_point_prefix(text, points), text.size());
    // Skipped for empty text, where points - 1 would be -1.
    if (points > 0)
        QVERIFY(code_point_prefix(text, points - 1) < text.size());
}

void TestCodePoints::prefix_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("points");
    QTest::addColumn<qsizetype>("units");
    QTest::newRow("none") << QStringLiteral("abc") << qsizetype(0) << qsizetype(0);
    // A count beyond the text stops at its end: 9 points in "abc" give 3 units.
    QTest::newRow("past the end") << QStringLiteral("abc") << qsizetype(9) << qsizetype(3);
    // One point takes both units of the emoji pair, so the prefix is 2 and never splits it.
    QTest::newRow("pair kept whole") << QStringLiteral("😀x") << qsizetype(1) << qsizetype(2);
    QTest::newRow("lone low is one") << of({kLow, QChar(u'x')}) << qsizetype(1) << qsizetype(1);
}

void TestCodePoints::prefix() {
    QFETCH(QString, text);
    QFETCH(qsizetype, points);
    QFETCH(qsizetype, units);
    QCOMPARE(code_point_prefix(text, points), units);
}

QTEST_GUILESS_MAIN(TestCodePoints)
#include "tst_code_points.moc"
