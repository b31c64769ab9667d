/*
 * Renders real widgets under the theme that set_theme installs and checks sampled pixels against
 * the DARK colours. initTestCase applies the theme once before every other slot, so each widget
 * built afterwards is styled by it. Each test builds a Stage, adds widgets with object names such
 * as primary, secondary or hint, shows the window and waits for it to be exposed before grabbing.
 * Colours are compared per channel within a tolerance by near, and describe turns a mismatch into
 * the QVERIFY2 message.
 */
#include "app/theme.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>

using nuvra::app::DARK;

namespace {

constexpr int kTolerance = 10; // per channel, for antialiasing and gradient sampling

// Red, green and blue must each be within tolerance, and alpha is ignored. With 10, #102030
// against #1a2a3a passes because each channel is off by exactly 10, while #1b2030 fails because
// red is off by 11.
bool near(QColor got, QColor want, int tolerance = kTolerance) {
    return qAbs(got.red() - want.red()) <= tolerance &&
           qAbs(got.green() - want.green()) <= tolerance &&
           qAbs(got.blue() - want.blue()) <= tolerance;
}

QByteArray describe(QColor got, QColor want) {
    return (got.name() + QStringLiteral(" != ") + want.name()).toLatin1();
}

// A widget rendered in a plain container, the way a window lays it out.
struct Stage {
    QWidget window;
    // Declared after window, so the layout is built on a widget that already exists and is
    // installed as its layout. Members are destroyed in reverse order, so the layout goes before
    // the window.
    QVBoxLayout layout{&window};

    template <typename W> W* add(W* w) {
        // Adding to the layout reparents the widget to window, which then deletes it, so the raw
        // new at each call site needs no other owner.
        layout.addWidget(w);
        return w;
    }
    void show() {
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }
};

QColor pixel(QWidget* w, QPoint at) {
    return w->grab().toImage().pixelColor(at);
}

// The colour of a label's text: the pixel farthest from the background.
QColor text_colour(QWidget* w, QColor background) {
    // Sums the channel distances from background for every pixel and keeps the first pixel with
    // the largest sum, so a uniform image returns background itself. On black, a grey
    // (200,200,200) scores 600 and beats an antialiased (90,90,90) at 270.
    const QImage image = w->grab().toImage();
    QColor best = background;
    int best_distance = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const int d = qAbs(c.red() - background.red()) + qAbs(c.green() - background.green()) +
                          qAbs(c.blue() - background.blue());
            if (d > best_distance) {
                best_distance = d;
                best = c;
            }
        }
    return best;
}

} // namespace

class TestTheme : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void primary_button_gradient();
    void secondary_button_border_on_transparent();
    void hint_label_text();
    void line_edit_border_data();
    void line_edit_border();
    void ancestor_sheet_wins_over_application_sheet_data();
    void ancestor_sheet_wins_over_application_sheet();
    void scroll_bars_in_theme_colours();
};

void TestTheme::initTestCase() {
    nuvra::app::set_theme(*qApp);
}

void TestTheme::primary_button_gradient() {
    Stage stage;
    auto* b = stage.add(new QPushButton(QStringLiteral("登  录")));
    b->setObjectName(QStringLiteral("primary"));
    b->setFixedSize(240, 44);
    stage.show();
    // Inside the rounded corners, clear of the text.
    const QColor top_left = pixel(b, {6, 6});
    // Mirrors the top-left sample. On the 240 by 44 button it reads (233, 37), six pixels in from
    // the last column and row.
    const QColor bottom_right = pixel(b, {b->width() - 7, b->height() - 7});
    QVERIFY2(near(top_left, QColor(DARK.accent), 16), describe(top_left, QColor(DARK.accent)));
    QVERIFY2(near(bottom_right, QColor(DARK.accent2), 16),
             describe(bottom_right, QColor(DARK.accent2)));
}

void TestTheme::secondary_button_border_on_transparent() {
    Stage stage;
    stage.window.setStyleSheet(QStringLiteral("QWidget#stage { background: #102030; }"));
    // The #stage selector in the sheet above matches only once this name is set, and both are set
    // before show.
    stage.window.setObjectName(QStringLiteral("stage"));
    auto* b = stage.add(new QPushButton(QStringLiteral("注册新账号")));
    b->setObjectName(QStringLiteral("secondary"));
    b->setFixedSize(240, 44);
    stage.show();
    // The button shows what lies behind it: render it with its parent's background.
    const QImage image = stage.window.grab().toImage();
    // The button on its own grabs without what lies behind it, so the window is grabbed instead
    // and the button's origin is mapped into window coordinates.
    const QPoint origin = b->mapTo(&stage.window, QPoint(0, 0));
    const QColor border = image.pixelColor(origin + QPoint(b->width() / 2, 0));
    // Eight pixels in, clear of the top edge sampled above, only the window's #102030 may show,
    // within 2 per channel.
    const QColor inside = image.pixelColor(origin + QPoint(8, 8));
    QVERIFY2(near(border, QColor(DARK.accent)), describe(border, QColor(DARK.accent)));
    QVERIFY2(near(inside, QColor("#102030"), 2), describe(inside, QColor("#102030")));
}

void TestTheme::hint_label_text() {
    Stage stage;
    stage.window.setObjectName(QStringLiteral("stage"));
    stage.window.setStyleSheet(QStringLiteral("QWidget#stage { background: black; }"));
    // The leading full block gives a solid glyph whose core pixels are not antialiased, so
    // text_colour finds the true text colour.
    auto* label = stage.add(new QLabel(QStringLiteral("█登录你的账号")));
    label->setObjectName(QStringLiteral("hint"));
    stage.show();
    const QColor text = text_colour(label, Qt::black);
    QVERIFY2(near(text, QColor(DARK.text2)), describe(text, QColor(DARK.text2)));
    // pixelSize is -1 when a font's size is set in points, so this also requires the size to be
    // given in pixels.
    QCOMPARE(label->font().pixelSize(), 13);
}

void TestTheme::line_edit_border_data() {
    QTest::addColumn<bool>("focused");
    QTest::addColumn<QString>("colour");
    QTest::newRow("focused") << true << DARK.accent;
    QTest::newRow("unfocused") << false << QStringLiteral("#2a2a4a");
}

void TestTheme::line_edit_border() {
    QFETCH(bool, focused);
    QFETCH(QString, colour);
    Stage stage;
    auto* edit = stage.add(new QLineEdit);
    auto* other = stage.add(new QLineEdit);
    stage.show();
    // hasFocus is true only in the active window, so the window is activated and awaited before
    // focus is set.
    QApplication::setActiveWindow(&stage.window);
    QVERIFY(QTest::qWaitForWindowActive(&stage.window));
    (focused ? edit : other)->setFocus();
    QTRY_COMPARE(edit->hasFocus(), focused);
    const QColor border = pixel(edit, {edit->width() / 2, 0});
    QVERIFY2(near(border, QColor(colour)), describe(border, QColor(colour)));
}

void TestTheme::ancestor_sheet_wins_over_application_sheet_data() {
    QTest::addColumn<QString>("window_sheet");
    QTest::addColumn<QString>("centre");
    // A window sheet that names every widget repaints the button, however specific the
    // application's rule; one that names only the window leaves the gradient alone.
    QTest::newRow("every-widget") << QStringLiteral("QWidget { background: %1; }").arg(DARK.bg)
                                  << DARK.bg;
    QTest::newRow("window-only") << QStringLiteral("QWidget#stage { background: %1; }").arg(DARK.bg)
                                 << QString();
}

void TestTheme::ancestor_sheet_wins_over_application_sheet() {
    QFETCH(QString, window_sheet);
    QFETCH(QString, centre);
    Stage stage;
    stage.window.setObjectName(QStringLiteral("stage"));
    stage.window.setStyleSheet(window_sheet);
    auto* b = stage.add(new QPushButton);
    b->setObjectName(QStringLiteral("primary"));
    b->setFixedSize(240, 44);
    stage.show();
    const QColor got = pixel(b, {6, 6});
    // An empty centre, as in the window-only row, means the button keeps the gradient's accent at
    // this corner.
    const QColor want(centre.isEmpty() ? DARK.accent : centre);
    QVERIFY2(near(got, want, 16), describe(got, want));
}

// A scrollbar shows the card colour for its track and the accent, muted, for its handle:
// no white or light grey outline anywhere, even inside a widget with a sheet of its own.
void TestTheme::scroll_bars_in_theme_colours() {
    Stage stage;
    auto* text = stage.add(new QTextEdit);
    text->setStyleSheet(
        QStringLiteral("QTextEdit { background: %1; border: none; }").arg(DARK.card));
    text->setFixedSize(300, 120);
    // Two hundred lines cannot fit in 120 pixels, so the vertical scroll bar must appear.
    // QTRY_VERIFY waits for the layout to show it.
    text->setPlainText(QStringLiteral("行\n").repeated(200));
    stage.show();
    QScrollBar* bar = text->verticalScrollBar();
    QTRY_VERIFY(bar->isVisible());
    QVERIFY(bar->width() <= 12);
    const QImage image = bar->grab().toImage();
    int handle = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Every pixel of the bar is checked, so a light outline on any edge fails with its
            // coordinates and colour.
            QVERIFY2(c.lightness() < 160,
                     qPrintable(QStringLiteral("(%1,%2) %3").arg(x).arg(y).arg(c.name())));
            if (c.blue() > c.red() + 40)
                ++handle;
        }
    QVERIFY2(handle > 0, "no handle in the accent colour");
    // setPlainText leaves the view at its top, so the bottom middle shows track, which is checked
    // against the card colour.
    QVERIFY(near(image.pixelColor(image.width() / 2, image.height() - 2), QColor(DARK.card)));
}

QTEST_MAIN(TestTheme)
#include "tst_theme.moc"
