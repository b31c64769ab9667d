/*
 * Tests the text-fragment helpers from windows/fragments.h. shown_text is checked against table
 * rows of expected output. The HTML line builders are checked through a real QTextDocument layout,
 * for the height of a message and for the largest run of combining marks. They are also checked
 * for where the timestamp and the content are drawn. The anonymous-namespace helpers build
 * laid-out documents and measure them; each test owns the document it gets from laid_out.
 */
#include "windows/fragments.h"

#include <QApplication>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

using namespace nuvra::windows;

namespace {

const QString kAcute = QStringLiteral("\u0301");
const QString kZwj = QStringLiteral("\u200D");
// The expected wrappers: text that gets direction isolation is shown inside kFsi and kPdi.
const QString kFsi = QStringLiteral("\u200E\u2068"); // a left-to-right mark first
const QString kPdi = QStringLiteral("\u2069");
const QString kHebrew = QStringLiteral("\u05e9\u05dc\u05d5\u05dd");
const QString kArabic = QStringLiteral("\u0645\u0631\u062d\u0628\u0627");

// Builds the truncation note that the rows expect after cut text, with the count written exactly
// as the row gives it, thousands separator included.
QString note(const char* cut) {
    return QStringLiteral("…（已截断 %1 个字符）").arg(QLatin1StringView(cut));
}

// The caller owns the returned document. The width is set before size() so that the layout wraps
// at that width, and size() forces the layout so that heights and cursor positions can be read at
// once.
QTextDocument* laid_out(const QString& html, qreal width) {
    auto* doc = new QTextDocument;
    doc->setHtml(html);
    doc->setTextWidth(width);
    doc->size(); // lays it out
    return doc;
}

// Where the character at pos of the block is drawn, from the left.
qreal x_at(const QTextBlock& block, int pos) {
    const QTextLine line = block.layout()->lineForTextPosition(pos);
    // Gives -1 when pos falls on no laid-out line, so a missing character never counts as lying to
    // the right of anything.
    return line.isValid() ? line.cursorToX(pos) : -1;
}

// The most combining marks that follow one character of text.
int most_marks(const QString& text) {
    int most = 0, run = 0;
    for (const QChar c : text) {
        // Only these three mark categories extend a run. A zero-width joiner is a format
        // character, so it resets the run to zero; the marks-across-joiners row relies on this.
        const bool mark = c.category() == QChar::Mark_NonSpacing ||
                          c.category() == QChar::Mark_Enclosing ||
                          c.category() == QChar::Mark_SpacingCombining;
        run = mark ? run + 1 : 0;
        most = std::max(most, run);
    }
    return most;
}

} // namespace

class TestFragments : public QObject {
    Q_OBJECT

private slots:
    void shown_text_caps_data();
    void shown_text_caps();
    void hostile_lines_stay_in_their_box_data();
    void hostile_lines_stay_in_their_box();
    void peer_text_cannot_reorder_what_follows_data();
    void peer_text_cannot_reorder_what_follows();
    void user_list_text_loses_bidi_controls();
};

void TestFragments::shown_text_caps_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    // kShownChars copies of 'x': exactly the bound, with no room for anything else.
    const QString x16k(kShownChars, u'x');
    // clang-format off
    QTest::newRow("plain") << "hello" << "hello";
    QTest::newRow("accents") << "e\u0301\u0302 Vie\u0323\u0302t" << "e\u0301\u0302 Vie\u0323\u0302t";
    QTest::newRow("devanagari") << "\u0915\u094D\u0937\u0924\u094D\u0930\u093F\u092F" << "\u0915\u094D\u0937\u0924\u094D\u0930\u093F\u092F";
    QTest::newRow("emoji-sequences") << "1\uFE0F\u20E3 \U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F44D\U0001F3FD" << "1\uFE0F\u20E3 \U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F44D\U0001F3FD";
    QTest::newRow("eight-marks") << "a" + kAcute.repeated(8) << "a" + kAcute.repeated(8);
    // 3999 marks on one letter keep 8, so 3999 - 8 = 3991 are cut.
    QTest::newRow("column-of-marks") << "a" + kAcute.repeated(3999) << "a" + kAcute.repeated(8) + note("3,991");
    // The cap applies to each base character separately: 3 letters × (10 - 8) marks = 6 cut.
    QTest::newRow("marks-on-each") << ("a" + kAcute.repeated(10)).repeated(3) << ("a" + kAcute.repeated(8)).repeated(3) + note("6");
    // The joiners stay and only the marks are capped. After 8 joiner and mark pairs, the last two
    // pairs lose their marks, which gives 2 cut and two bare joiners.
    QTest::newRow("marks-across-joiners") << "a" + (kZwj + kAcute).repeated(10) << "a" + (kZwj + kAcute).repeated(8) + kZwj + kZwj + note("2");
    QTest::newRow("twenty-breaks") << "x" + QString(20, u'\n') + "y" << "x" + QString(20, u'\n') + "y";
    // A run of breaks keeps 20, so 3998 - 20 = 3978 are cut. In the next row each CRLF is two
    // characters: 3978 × 2 = 7956.
    QTest::newRow("breaks") << "x" + QString(3998, u'\n') + "y" << "x" + QString(20, u'\n') + "y" + note("3,978");
    QTest::newRow("crlf-breaks") << "x" + QStringLiteral("\r\n").repeated(3998) + "y" << "x" + QStringLiteral("\r\n").repeated(20) + "y" + note("7,956");
    QTest::newRow("cr-breaks") << "x" + QString(30, u'\r') + "y" << "x" + QString(20, u'\r') + "y" + note("10");
    // Blanks and zero-width spaces do not end a run of breaks. Past the 20th break only the 80
    // newlines go, and the blanks are kept.
    QTest::newRow("blanks-between-breaks") << "x" + QStringLiteral("\n \u200B\t").repeated(100) + "y"
        << "x" + QStringLiteral("\n \u200B\t").repeated(20) + QStringLiteral(" \u200B\t").repeated(80) + "y" + note("80");
    // The five separators count as breaks in one shared run: 10 × 5 = 50, 4 groups keep 20, and 30
    // are cut.
    QTest::newRow("line-separators") << "x" + QStringLiteral("\u2028\u2029\u0085\v\f").repeated(10) + "y"
        << "x" + QStringLiteral("\u2028\u2029\u0085\v\f").repeated(4) + "y" + note("30");
    // Breaks separated by visible text never add up to a run, so nothing is cut.
    QTest::newRow("text-between-breaks") << QStringLiteral("a\n\n").repeated(30) << QStringLiteral("a\n\n").repeated(30);
    QTest::newRow("override") << "photo\u202Egpj.exe" << "photogpj.exe" + note("1");
    QTest::newRow("every-control") << "\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069x" << "x" + note("9");
    // Right-to-left text is wrapped in isolation marks and gets no note, because nothing is
    // dropped.
    QTest::newRow("right-to-left") << kHebrew + " 1" << kFsi + kHebrew + " 1" + kPdi;
    QTest::newRow("right-to-left-override") << "\u202E" + kArabic << kFsi + kArabic + kPdi + note("1");
    QTest::newRow("marks-stay") << "\u200E\u200F" << kFsi + "\u200E\u200F" + kPdi;
    QTest::newRow("at-the-bound") << x16k << x16k;
    // Past kShownChars, the 20 marks and the override are dropped: 21.
    QTest::newRow("past-the-bound") << x16k + kAcute.repeated(20) + "\u202E" << x16k + note("21");
    // Two marks are capped. The a and its 8 marks take 9 of the bound, so kShownChars - 9 x's fit
    // and 9 x's are cut: 2 + 9 = 11.
    QTest::newRow("caps-and-bound") << "a" + kAcute.repeated(10) + x16k << "a" + kAcute.repeated(8) + x16k.first(kShownChars - 9) + note("11");
    // clang-format on
}

// Only what could never be read is dropped, and the note says how much.
void TestFragments::shown_text_caps() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(shown_text(text), shown);
}

void TestFragments::hostile_lines_stay_in_their_box_data() {
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("content");

    // clang-format off
    QTest::newRow("breaks") << "bob" << "x" + QString(3998, u'\n') + "y";
    QTest::newRow("crlf") << "bob" << QStringLiteral("\r\n").repeated(3998);
    QTest::newRow("separators") << "bob" << QStringLiteral("\u2028").repeated(3998);
    QTest::newRow("blank-lines") << "bob" << QStringLiteral("\n \t").repeated(3998);
    QTest::newRow("invisible-lines") << "bob" << QStringLiteral("\n\u200B").repeated(3998);
    QTest::newRow("breaks-in-sender") << QString(3998, u'\n') << "hi";
    QTest::newRow("marks-then-breaks") << "bob" << "a" + kAcute.repeated(50) + QString(3998, u'\n');
    QTest::newRow("marks") << "bob" << "a" + kAcute.repeated(3999);
    QTest::newRow("marks-in-sender") << "b" + QStringLiteral("\u0336").repeated(3999) << "hi";
    // clang-format on
}

// Through the real fragment and a real layout: no message grows taller than one whose
// lines are all allowed, and no character carries a column of marks.
void TestFragments::hostile_lines_stay_in_their_box() {
    QFETCH(QString, sender);
    QFETCH(QString, content);
    constexpr qreal kWidth = 600;

    // The baseline is a message with the most breaks in a row that are allowed. Hostile input may
    // be up to 1.5 times its height, as a margin for layout differences.
    const std::unique_ptr<QTextDocument> allowed(laid_out(
        public_line("bob", "12:00:00", "x" + QString(kMaxLineBreaksInARow, u'\n') + "y"), kWidth));
    // The same content goes through a public line, a private line and a private line whose fourth
    // argument is the sender, so each builder is checked.
    for (const QString& html :
         {public_line(sender, "12:00:00", content), private_line(sender, "12:00:00", content),
          private_line("alice", "12:00:00", content, sender)}) {
        const std::unique_ptr<QTextDocument> doc(laid_out(html, kWidth));
        QVERIFY2(doc->size().height() <= allowed->size().height() * 1.5,
                 qPrintable(QStringLiteral("%1 px against %2")
                                .arg(doc->size().height())
                                .arg(allowed->size().height())));
        // The cap is checked on the document's plain text, after the HTML has been parsed.
        QVERIFY(most_marks(doc->toPlainText()) <= kMaxMarksPerCharacter);
    }
    // Notices take only content, so they are checked once, outside the loop.
    const std::unique_ptr<QTextDocument> doc(laid_out(notice(content), kWidth));
    QVERIFY(doc->size().height() <= allowed->size().height() * 1.5);
    QVERIFY(most_marks(doc->toPlainText()) <= kMaxMarksPerCharacter);
}

void TestFragments::peer_text_cannot_reorder_what_follows_data() {
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("content");

    // clang-format off
    QTest::newRow("right-to-left-sender") << kArabic << "hello there";
    QTest::newRow("hebrew-sender") << kHebrew + " 42" << "hello there";
    QTest::newRow("override-in-sender") << "bob\u202E" << "hello there";
    QTest::newRow("isolate-in-sender") << "\u2067bob" << "hello there";
    QTest::newRow("embedding-in-sender") << "\u202Bbob" << "hello there";
    QTest::newRow("override-in-content") << "bob" << "photo\u202Egpj.exe is here";
    QTest::newRow("isolate-in-content") << "bob" << "photo\u2067gpj.exe is here";
    // clang-format on
}

// The timestamp is drawn to the right of the sender, and left-to-right text in the
// content reads left to right, whatever the sender and the content hold.
void TestFragments::peer_text_cannot_reorder_what_follows() {
    QFETCH(QString, sender);
    QFETCH(QString, content);
    const QString timestamp = QStringLiteral("12:00:00");

    // A width of 4000 is meant to keep the whole message on one line, so x positions can be
    // compared directly.
    const std::unique_ptr<QTextDocument> doc(
        laid_out(public_line(sender, timestamp, content), 4000));
    const QTextBlock block = doc->begin();
    const QString text = block.text();
    // The timestamp must be found after the start of the block.
    const int stamp = int(text.indexOf(timestamp));
    QVERIFY(stamp > 0);
    const QString own_sender = without_bidi_controls(sender);
    // The sender is found by its first character after its bidi controls are removed, because the
    // line would not contain those controls.
    const int sender_from = int(text.indexOf(own_sender.first(1)));
    QVERIFY(sender_from >= 0);
    // The maximum over every sender character is used because right-to-left senders are drawn with
    // x falling as the position rises.
    qreal sender_right = 0;
    for (int p = sender_from; p < sender_from + own_sender.size(); ++p)
        sender_right = std::max(sender_right, x_at(block, p));
    for (int p = stamp; p < stamp + timestamp.size(); ++p) {
        QVERIFY2(x_at(block, p) > sender_right,
                 qPrintable(QStringLiteral("%1 at %2, the sender ends at %3")
                                .arg(text[p])
                                .arg(x_at(block, p))
                                .arg(sender_right)));
        // Each timestamp character must also lie right of the one before it, so the stamp reads
        // left to right.
        if (p > stamp)
            QVERIFY(x_at(block, p) > x_at(block, p - 1));
    }
    const QString own_content = without_bidi_controls(content);
    // The content is found by its first five characters with controls removed, and it must come
    // after the stamp. Each following character must then be drawn further right than the one
    // before.
    const int from = int(text.indexOf(own_content.first(5)));
    QVERIFY(from > stamp);
    for (int p = from + 1; p < from + own_content.size(); ++p)
        QVERIFY2(x_at(block, p) > x_at(block, p - 1), qPrintable(text.mid(p, 5)));
}

void TestFragments::user_list_text_loses_bidi_controls() {
    // Every embedding, override and isolate control is removed.
    QCOMPARE(without_bidi_controls(QStringLiteral("\u202Eevil\u2066\u2069\u202A\u202C")),
             QStringLiteral("evil"));
    // A right-to-left mark is not a control here and stays.
    QCOMPARE(without_bidi_controls(kHebrew + "\u200F"), kHebrew + "\u200F");
}

QTEST_MAIN(TestFragments)
#include "tst_fragments.moc"
