/*
 * Checks the rate-limit pieces against explicit time points instead of real time, except for the
 * log throttle. TokenBucket is driven through take and full with times built from t0. KeyedLimiter
 * adds a bound on how many keys keep a bucket. address_prefix groups addresses into blocks, and
 * parse_rate and rate_text convert between option text and rates. log_lines_condensed swaps Qt's
 * message handler for keep_message to capture what LogThrottle prints about skipped lines.
 */
#include "server/log.h"
#include "server/rate_limit.h"

#include <QTest>

using namespace nuvra::server;
using Clock = TokenBucket::Clock;
using std::chrono::milliseconds;

class TestRateLimit : public QObject {
    Q_OBJECT

private slots:
    void bucket();
    void large_item_passes_a_full_bucket();
    void keys_bounded();
    void prefixes_data();
    void prefixes();
    void rate_options_data();
    void rate_options();
    void log_lines_condensed();
};

namespace {
// Filled only while keep_message is installed; only the text is kept, type and context are
// dropped.
QStringList g_logged;
void keep_message(QtMsgType, const QMessageLogContext&, const QString& text) {
    g_logged << text;
}
} // namespace

void TestRateLimit::bucket() {
    const Clock::time_point t0 = Clock::now();
    // Five tokens a second with a burst of 20, starting full: one token refills every 200 ms.
    TokenBucket b({5, 20}, t0);
    for (int i = 0; i < 20; ++i)
        QVERIFY(b.take(1, t0));
    QVERIFY(!b.take(1, t0));
    // A refusal costs nothing: 200 ms later exactly one more passes.
    QVERIFY(!b.take(1, t0 + milliseconds(100)));
    QVERIFY(b.take(1, t0 + milliseconds(200)));
    QVERIFY(!b.take(1, t0 + milliseconds(200)));
    // Refilling stops at the burst.
    QVERIFY(b.full(t0 + milliseconds(60'000)));
    // Sixty seconds would refill 300 tokens, yet only 20 pass.
    for (int i = 0; i < 20; ++i)
        QVERIFY(b.take(1, t0 + milliseconds(60'000)));
    QVERIFY(!b.take(1, t0 + milliseconds(60'000)));
    // A clock read out of order on another path never adds tokens.
    QVERIFY(!b.take(1, t0));
}

void TestRateLimit::large_item_passes_a_full_bucket() {
    const Clock::time_point t0 = Clock::now();
    // 100 tokens a second, burst 1000, starting full.
    TokenBucket b({100, 1000}, t0);
    QVERIFY(b.take(5000, t0)); // larger than the burst: leaves a debt of 4000
    // The 4000 debt takes 40 s to repay: at 39 s the balance is -100, at 40.1 s it is +10, so one
    // token passes.
    QVERIFY(!b.take(1, t0 + milliseconds(39'000)));
    QVERIFY(b.take(1, t0 + milliseconds(40'100)));
    // With about 99 of 1000 tokens back, a 5000 item is refused, unlike the first one taken from a
    // full bucket.
    QVERIFY(!b.take(5000, t0 + milliseconds(41'000)));
}

void TestRateLimit::keys_bounded() {
    const Clock::time_point t0 = Clock::now();
    // One token a second, burst 1, at most 3 keys; new keys b to e all pass at t0 although the
    // table is full, so a new key displaces an old one instead of being refused, and the count
    // stays 3.
    KeyedLimiter limiter({1, 1}, 3);
    QVERIFY(limiter.take("a", 1, t0));
    QVERIFY(!limiter.take("a", 1, t0));
    for (const char* key : {"b", "c", "d", "e"})
        QVERIFY(limiter.take(key, 1, t0));
    QCOMPARE(limiter.keys(), std::size_t(3));
    // Buckets full again go first, not one still refusing.
    KeyedLimiter refill({1, 1}, 2);
    // By 5000 ms old has refilled its one token while busy has just spent its own, so new
    // displaces old; busy is then refused, showing its emptied bucket was kept.
    QVERIFY(refill.take("old", 1, t0));
    QVERIFY(refill.take("busy", 1, t0 + milliseconds(5000)));
    QVERIFY(refill.take("new", 1, t0 + milliseconds(5000)));
    QVERIFY(!refill.take("busy", 1, t0 + milliseconds(5000)));
}

void TestRateLimit::prefixes_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("prefix");
    // IPv4 addresses, IPv4-mapped ones included, reduce to their /24 and IPv6 to its /64 in
    // compressed form; text that is no address comes back unchanged.
    QTest::newRow("ipv4") << "192.0.2.77"
                          << "192.0.2.0/24";
    QTest::newRow("loopback") << "127.0.5.2"
                              << "127.0.5.0/24";
    QTest::newRow("mapped") << "::ffff:198.51.100.9"
                            << "198.51.100.0/24";
    QTest::newRow("ipv6") << "2001:db8:1:2:3:4:5:6"
                          << "2001:db8:1:2::/64";
    QTest::newRow("ipv6-short") << "2001:db8::1"
                                << "2001:db8::/64";
    QTest::newRow("ipv6-loopback") << "::1"
                                   << "::/64";
    QTest::newRow("no-address") << "fake"
                                << "fake";
}

void TestRateLimit::prefixes() {
    QFETCH(QString, address);
    QFETCH(QString, prefix);
    QCOMPARE(address_prefix(address), prefix);
}

void TestRateLimit::rate_options_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("period");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<double>("per_second");
    QTest::addColumn<double>("burst");
    // A bare rate of 5 gets a burst of 20 with 4 as the last argument; a rate of 0.1 expects a
    // burst of 1.0, not 0.4.
    QTest::newRow("rate") << "5" << 1.0 << true << 5.0 << 20.0;
    QTest::newRow("rate-and-burst") << "5/50" << 1.0 << true << 5.0 << 50.0;
    // The rate counts per period: 10 per 60 s gives 10/60 a second, while an explicit burst stays
    // as written.
    QTest::newRow("per-minute") << "10/10" << 60.0 << true << 10.0 / 60 << 10.0;
    QTest::newRow("fraction") << "0.1" << 1.0 << true << 0.1 << 1.0;
    QTest::newRow("zero") << "0" << 1.0 << false << 0.0 << 0.0;
    QTest::newRow("negative") << "-5" << 1.0 << false << 0.0 << 0.0;
    QTest::newRow("burst-zero") << "5/0" << 1.0 << false << 0.0 << 0.0;
    QTest::newRow("three") << "5/5/5" << 1.0 << false << 0.0 << 0.0;
    QTest::newRow("words") << "fast" << 1.0 << false << 0.0 << 0.0;
    QTest::newRow("nan") << "nan" << 1.0 << false << 0.0 << 0.0;
    QTest::newRow("infinite") << "inf" << 1.0 << false << 0.0 << 0.0;
}

void TestRateLimit::rate_options() {
    QFETCH(QString, text);
    QFETCH(double, period);
    QFETCH(bool, valid);
    QFETCH(double, per_second);
    QFETCH(double, burst);
    const auto rate = parse_rate(text, period, 4);
    QCOMPARE(rate.has_value(), valid);
    if (!valid)
        return;
    QCOMPARE(rate->per_second, per_second);
    QCOMPARE(rate->burst, burst);
    // Writing the rate as text and parsing it again must give the same burst, so a derived burst
    // survives the round trip.
    QCOMPARE(parse_rate(rate_text(*rate, period), period, 4)->burst, burst);
}

// A flood of log lines of one kind: a bounded number pass, and the next one that passes
// after a pause is preceded by the count of those left out.
void TestRateLimit::log_lines_condensed() {
    // Two lines a second with a burst of 3.
    LogThrottle throttle({2, 3}, "tests");
    g_logged.clear();
    const QtMessageHandler before = qInstallMessageHandler(keep_message);
    int passed = 0;
    // The 50 calls run back to back: the burst of 3 passes, and a fourth only if the loop lasted
    // long enough to refill a token (500 ms at two a second).
    for (int i = 0; i < 50; ++i)
        passed += throttle.allow();
    // 700 ms refills more than one token, so the next call passes and reports the skipped count
    // first.
    QTest::qWait(700);
    const bool after_pause = throttle.allow();
    // The previous handler is restored before the checks, so QTest's own messages are not
    // collected.
    qInstallMessageHandler(before);
    QVERIFY2(passed >= 3 && passed <= 4, qPrintable(QString::number(passed)));
    QVERIFY(after_pause);
    // Exactly one line: skipped calls print nothing themselves, only this count of 47 or 46.
    QCOMPARE(g_logged,
             QStringList{QStringLiteral("%1 lines about tests left out").arg(50 - passed)});
}

QTEST_GUILESS_MAIN(TestRateLimit)
#include "tst_rate_limit.moc"
