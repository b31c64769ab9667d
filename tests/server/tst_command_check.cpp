/*
 * Table-driven checks of how the server classifies characters in command text. It checks which
 * code points render blank and are skipped, which pass for a forward slash or a backslash, and
 * which words read as "msg" despite look-alike letters or hidden characters. Each _data slot fills
 * rows that its partner test reads with QFETCH, and each test calls only one or a few free
 * functions.
 */
#include "server/command_check.h"

#include <QTest>

using namespace nuvra::server;

class TestCommandCheck : public QObject {
    Q_OBJECT

private slots:
    void blank_data();
    void blank();
    void slashes_data();
    void slashes();
    void msg_data();
    void msg();
};

void TestCommandCheck::blank_data() {
    QTest::addColumn<uint>("code");
    QTest::addColumn<bool>("blank");
    // clang-format off
    QTest::newRow("space") << 0x20u << true;
    QTest::newRow("ideographic-space") << 0x3000u << true;
    QTest::newRow("zero-width-space") << 0x200Bu << true;
    QTest::newRow("byte-order-mark") << 0xFEFFu << true;
    QTest::newRow("override") << 0x202Eu << true;
    QTest::newRow("hangul-filler") << 0x3164u << true;
    QTest::newRow("halfwidth-filler") << 0xFFA0u << true;
    QTest::newRow("choseong-filler") << 0x115Fu << true;
    QTest::newRow("braille-blank") << 0x2800u << true;
    QTest::newRow("grapheme-joiner") << 0x034Fu << true;
    QTest::newRow("variation-selector") << 0xFE0Fu << true;
    QTest::newRow("mongolian-selector") << 0x180Bu << true;
    // This code point lies above U+FFFF, so the checks must also handle characters that become
    // surrogate pairs in a QString.
    QTest::newRow("tag-space") << 0xE0020u << true;
    QTest::newRow("letter") << u'a' + 0u << false;
    QTest::newRow("braille-dot") << 0x2801u << false;
    QTest::newRow("hangul-syllable") << 0xAC00u << false;
    QTest::newRow("slash") << u'/' + 0u << false;
    // clang-format on
}

void TestCommandCheck::blank() {
    QFETCH(uint, code);
    QFETCH(bool, blank);
    // Built with fromUcs4, so the supplementary-plane row becomes two UTF-16 units. A blank first
    // character must be skipped whole, leaving only the x; any other first character leaves the
    // text unchanged.
    QCOMPARE(renders_blank(char32_t(code)), blank);
    const char32_t c = code;
    const QString text = QString::fromUcs4(&c, 1) + QStringLiteral("x");
    QCOMPARE(skip_blank(text).toString(), blank ? QStringLiteral("x") : text);
}

void TestCommandCheck::slashes_data() {
    QTest::addColumn<uint>("code");
    QTest::addColumn<QString>("kind"); // "typed", "slash", "backslash" or ""
    // clang-format off
    QTest::newRow("slash") << 0x2Fu << "typed";
    QTest::newRow("full-width") << 0xFF0Fu << "typed";
    QTest::newRow("division") << 0x2215u << "typed";
    QTest::newRow("fraction") << 0x2044u << "typed";
    QTest::newRow("big-solidus") << 0x29F8u << "slash";
    QTest::newRow("box-diagonal") << 0x2571u << "slash";
    QTest::newRow("rising-diagonal") << 0x27CBu << "slash";
    QTest::newRow("long-overlay") << 0x0338u << "slash";
    QTest::newRow("short-overlay") << 0x0337u << "slash";
    QTest::newRow("philippine") << 0x1735u << "slash";
    QTest::newRow("backslash") << 0x5Cu << "backslash";
    QTest::newRow("wide-backslash") << 0xFF3Cu << "backslash";
    QTest::newRow("set-minus") << 0x2216u << "backslash";
    QTest::newRow("small-backslash") << 0xFE68u << "backslash";
    QTest::newRow("reverse-solidus-op") << 0x29F5u << "backslash";
    QTest::newRow("ideographic-comma") << 0x3001u << "backslash";
    QTest::newRow("letter") << u'l' + 0u << "";
    QTest::newRow("vertical-line") << u'|' + 0u << "";
    QTest::newRow("comma") << u',' + 0u << "";
    // clang-format on
}

void TestCommandCheck::slashes() {
    QFETCH(uint, code);
    QFETCH(QString, kind);
    const char32_t c = code;
    // Together these comparisons require the classes to nest: every typed slash also looks like a
    // slash, and no row looks like both a slash and a backslash.
    QCOMPARE(is_typed_slash(c), kind == "typed");
    QCOMPARE(looks_like_slash(c), kind == "typed" || kind == "slash");
    QCOMPARE(looks_like_backslash(c), kind == "backslash");
}

void TestCommandCheck::msg_data() {
    QTest::addColumn<QString>("word");
    QTest::addColumn<bool>("msg");
    // clang-format off
    QTest::newRow("plain") << "msg" << true;
    QTest::newRow("capitals") << "MSG" << true;
    QTest::newRow("full-width") << QStringLiteral("\uff4d\uff53\uff47") << true;
    QTest::newRow("zero-width-inside") << QStringLiteral("m\u200bsg") << true;
    QTest::newRow("filler-inside") << QStringLiteral("ms\u3164g") << true;
    QTest::newRow("cyrillic-em") << QStringLiteral("\u043csg") << true;
    QTest::newRow("cyrillic-es") << QStringLiteral("m\u0455g") << true;
    // The letters "rn" stand in for m. "msgs" and "me" must not match, so only a whole word that
    // reads as msg counts.
    QTest::newRow("rn-for-m") << "rnsg" << true;
    QTest::newRow("other-word") << "msgs" << false;
    QTest::newRow("me") << "me" << false;
    QTest::newRow("empty") << "" << false;
    // clang-format on
}

void TestCommandCheck::msg() {
    QFETCH(QString, word);
    QFETCH(bool, msg);
    QCOMPARE(reads_as_msg(word), msg);
}

QTEST_GUILESS_MAIN(TestCommandCheck)
#include "tst_command_check.moc"
