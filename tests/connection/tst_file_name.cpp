/*
 * Tests safe_file_name, is_program_file, unused_path, create_unused_file and size_text. The table
 * rows pin exact outputs for names offered by peers. safe_is_stable reuses the same rows to check
 * that cleaning a cleaned name changes nothing. random_names checks properties rather than outputs
 * over 20,000 names drawn with a fixed seed from a pool of awkward characters. long_names checks
 * cutting to kMaxFileNameBytes, and the file tests work inside a QTemporaryDir.
 */
#include "connection/file_name.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using nuvra::connection::create_unused_file;
using nuvra::connection::is_program_file;
using nuvra::connection::kMaxFileNameBytes;
using nuvra::connection::safe_file_name;
using nuvra::connection::size_text;
using nuvra::connection::unused_path;

// Names come from peers: what is shown and saved must be the name itself, nothing hidden,
// nothing outside the chosen folder, nothing a file system would read as something else.
class TestFileName : public QObject {
    Q_OBJECT

private slots:
    void safe_data();
    void safe();
    void safe_is_stable_data();
    void safe_is_stable();
    void random_names();
    void long_names_data();
    void long_names();
    void program_data();
    void program();
    void unused();
    void unused_never_overwrites();
    void size_data();
    void size();
};

namespace {
// Builds a one-character string from a code point, so characters outside the BMP, such as the tag
// characters, need no surrogate escapes.
QString u(char32_t c) {
    return QString::fromUcs4(&c, 1);
}
} // namespace

void TestFileName::safe_data() {
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("shown");

    QTest::newRow("plain") << "报告.pdf"
                           << "报告.pdf";
    QTest::newRow("spaces inside") << "my holiday photo.jpg"
                                   << "my holiday photo.jpg";
    // U+202E is the right-to-left override, which displays the text after it reversed. Removing it
    // shows the name's real ending.
    QTest::newRow("rlo hides exe") << "invoice" + u(0x202E) + "gpj.exe"
                                   << "invoicegpj.exe";
    QTest::newRow("every bidi control")
        << u(0x202A) + "a" + u(0x202B) + u(0x202C) + u(0x202D) + "b" + u(0x2066) + u(0x2067) +
               u(0x2068) + u(0x2069) + u(0x200E) + u(0x200F) + u(0x061C) + "c.txt"
        << "abc.txt";
    QTest::newRow("zero width and bom")
        << u(0xFEFF) + "a" + u(0x200B) + u(0x200C) + u(0x200D) + u(0x2060) + "b.png"
        << "ab.png";
    QTest::newRow("soft hyphen and tags") << "a" + u(0x00AD) + "b" + u(0xE0041) + ".txt"
                                          << "ab.txt";
    QTest::newRow("hangul filler") << "a" + u(0x3164) + ".exe"
                                   << "a.exe";
    // Only the control bytes 0x01 and ESC go; the printable "[31m" after ESC stays.
    QTest::newRow("c0 controls") << QString("a\x01\x1b[31mb.txt") << "a[31mb.txt";
    // The explicit length of 13 keeps the NUL and everything after it in the string.
    QTest::newRow("nul inside") << QString::fromUtf16(u"evil.exe\0.png", 13) << "evil.exe.png";
    QTest::newRow("c1 and del") << "a" + u(0x9B) + u(0x7F) + "b"
                                << "ab";
    // \n, \r and \t each become one space, so "lines\r\there" gives two spaces.
    QTest::newRow("line breaks become spaces") << "two\nlines\r\there.txt"
                                               << "two lines  here.txt";
    QTest::newRow("lone surrogate") << "a" + QString(QChar(0xD800)) + "b.txt"
                                    << "ab.txt";
    // Only the last path component is kept, then its leading dot goes: ".bashrc" gives "bashrc".
    QTest::newRow("parent path") << "../../.bashrc"
                                 << "bashrc";
    QTest::newRow("absolute path") << "/etc/passwd"
                                   << "passwd";
    QTest::newRow("windows path") << "C:\\Users\\bob\\Desktop\\x.png"
                                  << "x.png";
    QTest::newRow("trailing separator") << "folder/"
                                        << "folder";
    // Nothing is left, so the fallback name is used, as in the empty, all-invisible and
    // only-separators rows.
    QTest::newRow("only dots") << ".."
                               << "文件";
    // The final ".." is dropped rather than kept, and "a" remains.
    QTest::newRow("dot dot after name") << "a/.."
                                        << "a";
    QTest::newRow("hidden file") << ".hidden"
                                 << "hidden";
    QTest::newRow("leading dots and spaces") << " . .. x.txt"
                                             << "x.txt";
    QTest::newRow("trailing dots and spaces") << "evil.exe. . "
                                              << "evil.exe";
    QTest::newRow("ideographic spaces at ends") << u(0x3000) + "图.png" + u(0x3000) << "图.png";
    // The colon becomes an underscore like the other refused characters, so no stream name
    // survives.
    QTest::newRow("stream name") << "file.txt:evil.exe"
                                 << "file.txt_evil.exe";
    QTest::newRow("refused characters") << "a<b>c:d\"e|f?g*h.txt"
                                        << "a_b_c_d_e_f_g_h.txt";
    // The device rows show how a device name gets a leading underscore: case is ignored, anything
    // from the first dot is ignored, a space before the dot is ignored, and superscript digits and
    // CONOUT$ also match. Longer names such as "console" and COM10 stay as they are.
    QTest::newRow("device") << "CON"
                            << "_CON";
    QTest::newRow("device any case with ending") << "nul.txt"
                                                 << "_nul.txt";
    QTest::newRow("device with two endings") << "Com1.tar.gz"
                                             << "_Com1.tar.gz";
    QTest::newRow("device with space before dot") << "aux .png"
                                                  << "_aux .png";
    QTest::newRow("lpt9") << "LPT9.log"
                          << "_LPT9.log";
    QTest::newRow("superscript com") << "COM¹"
                                     << "_COM¹";
    QTest::newRow("console") << "CONOUT$"
                             << "_CONOUT$";
    QTest::newRow("not a device: longer") << "console.txt"
                                          << "console.txt";
    QTest::newRow("not a device: com10") << "COM10"
                                         << "COM10";
    // NFC composes e with the combining acute into é. The next row shows this also happens once
    // the zero-width space between them is removed.
    QTest::newRow("decomposed to nfc") << QString("cafe") + u(0x0301) + ".txt"
                                       << "caf" + u(0xE9) + ".txt";
    QTest::newRow("nfc across removed joiner") << "e" + u(0x200B) + u(0x0301) << u(0xE9);
    QTest::newRow("empty") << ""
                           << "文件";
    QTest::newRow("all invisible") << u(0x202E) + u(0x200B) + "\x01"
                                   << "文件";
    QTest::newRow("only separators") << "///\\\\"
                                     << "文件";
    QTest::newRow("emoji kept") << "🎉 派对.gif"
                                << "🎉 派对.gif";
}

void TestFileName::safe() {
    QFETCH(QString, offered);
    QFETCH(QString, shown);
    QCOMPARE(safe_file_name(offered), shown);
}

// Reuses safe_data's rows; safe_is_stable fetches only the offered column.
void TestFileName::safe_is_stable_data() {
    safe_data();
}

// The windows clean a name again before saving: nothing may change the second time.
void TestFileName::safe_is_stable() {
    QFETCH(QString, offered);
    const QString once = safe_file_name(offered);
    QCOMPARE(safe_file_name(once), once);
}

// Names drawn from the characters that matter, in any order: what comes out is always a
// name of the folder it is saved in, visible, stable, within the length.
void TestFileName::random_names() {
    // The dot appears twice to raise its odds. The value 0 is NUL, and 0xD800 and 0xDC00 are
    // surrogate halves.
    const std::vector<char32_t> pool = {
        u'a',    u'Z',    u'.',   u'.',   u' ',   u'/',   u'\\',  u':',   u'*',   u'?',   u'"',
        u'<',    u'|',    0,      u'\n',  0x7F,   0x85,   0x9B,   0x00AD, 0x061C, 0x200B, 0x200D,
        0x200E,  0x202A,  0x202E, 0x2066, 0x2069, 0x2028, 0x3000, 0xFEFF, 0xFFFD, 0x0301, u'图',
        0x1F600, 0xE0041, 0xD800, 0xDC00, u'C',   u'O',   u'N',   u'1'};
    // A fixed seed draws the same names on every run, so a failure repeats.
    QRandomGenerator random(33);
    for (int round = 0; round < 20'000; ++round) {
        QString offered;
        // From 1 to 89 characters per name.
        const int length = int(random.bounded(1, 90));
        for (int i = 0; i < length; ++i) {
            const char32_t c = pool[random.bounded(quint32(pool.size()))];
            // Surrogate values are appended as raw single units, so lone halves reach
            // safe_file_name.
            if (c >= 0xD800 && c <= 0xDFFF)
                offered += QChar(char16_t(c));
            else
                offered += QString::fromUcs4(&c, 1);
        }
        // Every seventh name is repeated eight times, up to 712 characters, to force the length
        // cut.
        if (round % 7 == 0)
            offered = offered.repeated(8);
        const QString safe = safe_file_name(offered);
        QVERIFY(!safe.isEmpty());
        // The limit is in UTF-8 bytes, not characters.
        QVERIFY(safe.toUtf8().size() <= kMaxFileNameBytes);
        QCOMPARE(safe_file_name(safe), safe);
        QCOMPARE(safe.normalized(QString::NormalizationForm_C), safe);
        QVERIFY(safe != u"." && safe != u"..");
        QVERIFY(!safe.startsWith(u'.') && !safe.endsWith(u'.'));
        QVERIFY(!safe.front().isSpace() && !safe.back().isSpace());
        for (const char32_t c : safe.toUcs4()) {
            QVERIFY2(c != u'/' && c != u'\\' && c != u':' && c != u'*' && c != u'?' && c != u'"' &&
                         c != u'<' && c != u'>' && c != u'|',
                     qPrintable(offered));
            const auto category = QChar::category(c);
            // U+2028 is a line separator, not a control or format character, so it is checked by
            // value.
            QVERIFY(category != QChar::Other_Control && category != QChar::Other_Format &&
                    category != QChar::Other_Surrogate && c != 0x2028);
        }
    }
}

void TestFileName::long_names_data() {
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("ending");

    QTest::newRow("ascii") << QString(500, u'a') + ".pdf"
                           << ".pdf";
    QTest::newRow("chinese, three bytes each") << QString(300, u'图') + ".png"
                                               << ".png";
    QTest::newRow("emoji pairs not split") << QString("😀").repeated(120) + ".txt"
                                           << ".txt";
    QTest::newRow("combining marks not split")
        << (QString("e") + u(0x0301) + u(0x0302)).repeated(100) + ".jpg"
        << ".jpg";
    // After a Devanagari sign that starts the text, Qt finds a grapheme boundary between the
    // two halves of a pair from a plane with nothing assigned yet.
    QTest::newRow("pairs after devanagari not split")
        << (u(0x0900) + u(0xD0375)).repeated(60) + ".txt"
        << ".txt";
    QTest::newRow("no ending") << QString(500, u'x') << "x";
    // The ending after the dot is too long to keep, so the name is cut at its end. The
    // one-character ending column makes long_names treat the whole name as the stem.
    QTest::newRow("ending too long to keep") << "a." + QString(400, u'b') << "b";
    // The kept part must not end in one of the dots before the cut.
    QTest::newRow("dots before the cut") << QString(198, u'a') + QString(50, u'.') + "z.txt"
                                         << ".txt";
}

void TestFileName::long_names() {
    QFETCH(QString, offered);
    QFETCH(QString, ending);
    const QString safe = safe_file_name(offered);
    QVERIFY2(safe.toUtf8().size() <= kMaxFileNameBytes, qPrintable(safe));
    QVERIFY(safe.toUtf8().size() > kMaxFileNameBytes - 8); // cut, not emptied
    QVERIFY(safe.endsWith(ending));
    QVERIFY(!safe.back().isHighSurrogate()); // no pair cut in two
    // What is kept is the start of the name as offered, whole characters only.
    const QString stem = safe.first(safe.size() - (ending.size() > 1 ? ending.size() : 0));
    // Compared against the NFC form, because cleaning normalizes first.
    QVERIFY(offered.normalized(QString::NormalizationForm_C).startsWith(stem));
    QVERIFY(!stem.endsWith(u'.'));
    QCOMPARE(safe_file_name(safe), safe);
}

void TestFileName::program_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("program");

    QTest::newRow("exe") << "setup.exe" << true;
    QTest::newRow("upper case") << "SETUP.EXE" << true;
    QTest::newRow("rlo disguised") << "invoice" + u(0x202E) + "gpj.exe" << true;
    QTest::newRow("trailing dot") << "run.bat." << true;
    QTest::newRow("trailing space") << "run.cmd " << true;
    // The zero-width space is removed before the ending is checked, so it still reads as exe.
    QTest::newRow("zero width in ending") << "a.e" + u(0x200B) + "xe" << true;
    QTest::newRow("script") << "install.sh" << true;
    QTest::newRow("powershell") << "x.PS1" << true;
    QTest::newRow("vbs") << "love.vbs" << true;
    QTest::newRow("javascript") << "a.js" << true;
    QTest::newRow("jar") << "app.jar" << true;
    QTest::newRow("python") << "tool.py" << true;
    QTest::newRow("desktop launcher") << "open-me.desktop" << true;
    QTest::newRow("appimage") << "App.AppImage" << true;
    QTest::newRow("package") << "pkg.deb" << true;
    QTest::newRow("shortcut") << "photo.lnk" << true;
    QTest::newRow("registry") << "fix.reg" << true;
    QTest::newRow("hta") << "page.hta" << true;
    QTest::newRow("macro document") << "budget.xlsm" << true;
    QTest::newRow("picture") << "photo.jpg" << false;
    // Only the last ending counts.
    QTest::newRow("exe inside name only") << "setup.exe.txt" << false;
    QTest::newRow("archive") << "setup.zip" << false;
    QTest::newRow("document") << "报告.docx" << false;
    QTest::newRow("no ending") << "exe" << false;
    QTest::newRow("hidden-looking") << ".sh" << false; // shown as "sh"
    QTest::newRow("empty") << "" << false;
}

void TestFileName::program() {
    QFETCH(QString, name);
    QFETCH(bool, program);
    QCOMPARE(is_program_file(name), program);
}

void TestFileName::unused() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString d = dir.path();
    // QVERIFY inside the lambda returns only from the lambda on failure, not from the test.
    auto touch = [](const QString& path) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    };

    QCOMPARE(unused_path(d, "a.txt"), d + "/a.txt");
    touch(d + "/a.txt");
    // Taken names get a number from 2 upward before the ending.
    QCOMPARE(unused_path(d, "a.txt"), d + "/a (2).txt");
    touch(d + "/a (2).txt");
    QCOMPARE(unused_path(d, "a.txt"), d + "/a (3).txt");

    touch(d + "/noext");
    QCOMPARE(unused_path(d, "noext"), d + "/noext (2)");
    touch(d + "/x.tar.gz");
    // The rows keep tar.gz whole as one ending, but split my.report.pdf before pdf.
    QCOMPARE(unused_path(d, "x.tar.gz"), d + "/x (2).tar.gz");
    touch(d + "/my.report.pdf");
    QCOMPARE(unused_path(d, "my.report.pdf"), d + "/my.report (2).pdf");

    // A dangling link would send the write to wherever it points.
    QVERIFY(QFile::link(d + "/nowhere/target", d + "/link.png"));
    QCOMPARE(unused_path(d, "link.png"), d + "/link (2).png");
    // A folder of that name is taken too.
    QVERIFY(QDir(d).mkdir("sub"));
    QCOMPARE(unused_path(d, "sub"), d + "/sub (2)");

    // The name is cleaned first: a peer's path cannot leave the folder.
    QCOMPARE(unused_path(d, "../../evil.sh"), d + "/evil.sh");
    QCOMPARE(unused_path(d, ""), d + "/文件");
}

void TestFileName::unused_never_overwrites() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    {
        QFile first(dir.filePath("b.txt"));
        QVERIFY(first.open(QIODevice::WriteOnly));
        first.write("mine");
    }
    // Returns an open file under a free name, or null; the existing b.txt keeps its content.
    std::unique_ptr<QFile> created = create_unused_file(dir.path(), "b.txt");
    QVERIFY(created);
    QCOMPARE(created->fileName(), dir.filePath("b (2).txt"));
    QVERIFY(created->isOpen());
    created->write("theirs");
    created->close();

    QFile first(dir.filePath("b.txt"));
    QVERIFY(first.open(QIODevice::ReadOnly));
    QCOMPARE(first.readAll(), QByteArray("mine"));

    // A folder that does not exist gives null instead of creating it.
    QVERIFY(!create_unused_file(dir.filePath("missing-folder"), "c.txt"));
}

void TestFileName::size_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("zero") << qint64(0) << "0 B";
    // Negative sizes read as zero.
    QTest::newRow("negative") << qint64(-5) << "0 B";
    QTest::newRow("bytes") << qint64(532) << "532 B";
    QTest::newRow("just under a kilobyte") << qint64(1023) << "1023 B";
    // From 1024 up, sizes show one decimal in KB: 1229 / 1024 = 1.20, so 1.2 KB.
    QTest::newRow("one kilobyte") << qint64(1024) << "1.0 KB";
    QTest::newRow("kilobytes") << qint64(1229) << "1.2 KB";
    // 1048566 / 1024 = 1023.99 KB, which rounds to 1024.0, so the next unit is used: 1.0 MB.
    QTest::newRow("rounds up into megabytes") << qint64(1024 * 1024 - 10) << "1.0 MB";
    QTest::newRow("megabytes") << qint64(3565158) << "3.4 MB";
    QTest::newRow("the default largest file") << qint64(20971520) << "20.0 MB";
    QTest::newRow("gigabytes") << qint64(1181116006) << "1.1 GB";
    QTest::newRow("terabytes stay gigabytes")
        << qint64(2) * 1024 * 1024 * 1024 * 1024 << "2048.0 GB";
    // 2^63 - 1 bytes divided by 2^30 rounds to 2^33 = 8589934592.0 GB.
    QTest::newRow("largest") << std::numeric_limits<qint64>::max() << "8589934592.0 GB";
}

void TestFileName::size() {
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(size_text(bytes), text);
}

QTEST_GUILESS_MAIN(TestFileName)
#include "tst_file_name.moc"
