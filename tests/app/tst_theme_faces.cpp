/*
 * Checks the application palette that set_theme installs, the readability and colour of links, and
 * which fonts draw emoji as opposed to plain Latin and Chinese text. Palette tests read
 * qApp->palette() directly. The rendering tests grab a QTextEdit viewport or a QLabel and count
 * pixels, using coloured_pixels for colour glyphs and pixels_near for a given colour. Tests that
 * depend on installed fonts skip when those fonts are absent.
 */
#include "app/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPalette>
#include <QTest>
#include <QTextEdit>
#include <cmath>

using nuvra::app::DARK;

namespace {

// WCAG's relative luminance and contrast ratio.
double luminance(QColor c) {
    // Undoes the sRGB transfer curve. A channel of 0.5 becomes ((0.5 + 0.055) / 1.055)^2.4, about
    // 0.214, while 1.0 stays 1.
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    // The weights sum to 1, so white has luminance 1 and black 0.
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(QColor a, QColor b) {
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour is always on top, so the ratio is at least 1 in either argument order.
    // White on black gives 1.05 / 0.05 = 21.
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

// Pixels whose channels differ widely: neither the dark background, nor white or grey text,
// nor the grey edges of antialiasing.
int coloured_pixels(const QImage& image) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const int high = qMax(c.red(), qMax(c.green(), c.blue()));
            const int low = qMin(c.red(), qMin(c.green(), c.blue()));
            // (200, 50, 50) counts, with a spread of 150 and a high of 200. (80, 10, 10) is too
            // dark to count, and no grey counts because its spread is 0.
            if (high - low > 60 && high > 90)
                ++n;
        }
    return n;
}

// Pixels near the colour, for the text of a link.
int pixels_near(const QImage& image, QColor want) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The summed channel distance must be under 30. A pixel off by 10 in each channel sums
            // to 30 and is not counted.
            if (qAbs(c.red() - want.red()) + qAbs(c.green() - want.green()) +
                    qAbs(c.blue() - want.blue()) <
                30)
                ++n;
        }
    return n;
}

} // namespace

class TestThemeFaces : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void palette_roles_data();
    void palette_roles();
    void links_are_readable_data();
    void links_are_readable();
    void link_drawn_in_link_colour();
    void emoji_in_colour_data();
    void emoji_in_colour();
    void latin_and_chinese_keep_their_faces();
};

void TestThemeFaces::initTestCase() {
    nuvra::app::set_theme(*qApp);
}

void TestThemeFaces::palette_roles_data() {
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("colour");
    QTest::newRow("Window") << int(QPalette::Window) << DARK.bg;
    QTest::newRow("WindowText") << int(QPalette::WindowText) << DARK.text;
    QTest::newRow("Base") << int(QPalette::Base) << DARK.card;
    QTest::newRow("Text") << int(QPalette::Text) << DARK.text;
    QTest::newRow("Button") << int(QPalette::Button) << DARK.surface;
    QTest::newRow("ButtonText") << int(QPalette::ButtonText) << DARK.text;
    QTest::newRow("Highlight") << int(QPalette::Highlight) << DARK.accent;
    QTest::newRow("Link") << int(QPalette::Link) << DARK.accent;
    QTest::newRow("LinkVisited") << int(QPalette::LinkVisited) << DARK.text2;
}

void TestThemeFaces::palette_roles() {
    QFETCH(int, role);
    QFETCH(QString, colour);
    // Compared exactly, with no tolerance, against the hex string from DARK.
    QCOMPARE(qApp->palette().color(QPalette::ColorRole(role)), QColor(colour));
}

void TestThemeFaces::links_are_readable_data() {
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("background");
    QTest::newRow("link-on-card") << int(QPalette::Link) << DARK.card;
    QTest::newRow("link-on-bg") << int(QPalette::Link) << DARK.bg;
    QTest::newRow("visited-on-card") << int(QPalette::LinkVisited) << DARK.card;
    QTest::newRow("visited-on-bg") << int(QPalette::LinkVisited) << DARK.bg;
}

// Qt's own link blue on the theme's navy reads at about 2:1.
void TestThemeFaces::links_are_readable() {
    QFETCH(int, role);
    QFETCH(QString, background);
    const double ratio =
        contrast(qApp->palette().color(QPalette::ColorRole(role)), QColor(background));
    QVERIFY2(ratio >= 4.0, qPrintable(QString::number(ratio)));
}

void TestThemeFaces::link_drawn_in_link_colour() {
    QTextEdit view;
    view.setReadOnly(true);
    view.resize(300, 80);
    view.setHtml(QStringLiteral("<p><a href=\"https://example.invalid/\">"
                                "https://example.invalid/</a></p>"));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QImage image = view.viewport()->grab().toImage();
    // More than 20 pixels close to the accent show that the link is drawn in the palette's link
    // colour. Not one pixel near pure blue (0, 0, 255) may appear.
    QVERIFY(pixels_near(image, QColor(DARK.accent)) > 20);
    QCOMPARE(pixels_near(image, QColor(Qt::blue)), 0);
}

void TestThemeFaces::emoji_in_colour_data() {
    QTest::addColumn<QString>("emoji");
    // Each row is named by the emoji itself.
    for (const char* e :
         {"😀", "😂", "😊", "❤️", "👍", "🎉", "⚠️", "⚙️", "🔒", "🟢", "📋", "🤝"})
        QTest::newRow(e) << QString::fromUtf8(e);
    // As the login window's settings button writes the gear: without a variation selector.
    QTest::newRow("gear-bare") << QStringLiteral("⚙");
}

void TestThemeFaces::emoji_in_colour() {
    // The transcript line mixes Chinese with the emoji, so both families must be present for the
    // check to mean anything.
    if (!QFontDatabase::hasFamily(QStringLiteral("Noto Color Emoji")) ||
        !QFontDatabase::hasFamily(QStringLiteral("Noto Sans CJK SC")))
        QSKIP("fonts-noto-color-emoji and fonts-noto-cjk are not installed (scripts/test "
              "installs them)");
    QFETCH(QString, emoji);

    // As a transcript line and as a label draw it: in the theme's families, on its card.
    QTextEdit transcript;
    transcript.setReadOnly(true);
    transcript.resize(360, 80);
    // The emoji is HTML-escaped and placed between Chinese and Latin text after a coloured sender
    // name, as in a chat line.
    transcript.setHtml(QStringLiteral("<p><b style=\"color:%1\">alice</b> 你好 %2 ok</p>")
                           .arg(DARK.text, emoji.toHtmlEscaped()));
    transcript.show();
    QVERIFY(QTest::qWaitForWindowExposed(&transcript));

    const int in_transcript = coloured_pixels(transcript.viewport()->grab().toImage());
    // At least 15 strongly coloured pixels are required, both in the transcript and in the lone
    // label. A glyph drawn only in greys cannot reach this, because coloured_pixels skips any
    // pixel whose channels are close together.
    QVERIFY2(in_transcript >= 15, qPrintable(QString::number(in_transcript)));
    QLabel alone(emoji);
    alone.setStyleSheet(QStringLiteral("font-size: 14px;"));
    // The label is never shown, so adjustSize fits it to its text before it is grabbed.
    alone.adjustSize();
    const int in_label = coloured_pixels(alone.grab().toImage());
    QVERIFY2(in_label >= 15, qPrintable(QString::number(in_label)));
}

// The emoji face must not draw plain text: its digits and space are emoji-wide.
void TestThemeFaces::latin_and_chinese_keep_their_faces() {
    const QStringList faces = nuvra::app::installed_faces();
    if (faces.isEmpty())
        QSKIP("none of the theme's fonts is installed");
    QVERIFY(!nuvra::app::kEmojiFaces.contains(faces.first()));
    QLabel label(QStringLiteral("0123456789 连接 127.0.0.1:14725"));
    label.adjustSize();
    // Digits, Chinese and an address with a port, drawn in the label's default face: none of it
    // may come out in colour.
    QCOMPARE(coloured_pixels(label.grab().toImage()), 0);
    const QFontMetrics metrics(label.font());
    // Ten zeros must be narrower than ten of the ideograph 中. A face whose digits are as wide as
    // an ideograph or wider fails this.
    QVERIFY2(metrics.horizontalAdvance(QStringLiteral("0000000000")) <
                 10 * metrics.horizontalAdvance(QStringLiteral("中")),
             "digits drawn in an emoji-wide face");
}

QTEST_MAIN(TestThemeFaces)
#include "tst_theme_faces.moc"
