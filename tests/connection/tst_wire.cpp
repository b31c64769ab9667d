/*
 * Tests the wire helpers apart from any socket: write, write_value and write_string, which turn
 * JSON into the exact bytes sent in a UTF-8 or an ASCII-only form, StreamDecoder, which takes
 * bytes in arbitrary pieces and returns each complete top-level value once its last byte has
 * arrived, and parse_one for a single value. Decoder tests feed the same stream whole, at chosen
 * cuts and a byte at a time, and require the same values each way. A fault ends a decoder for
 * good: failed() turns true, error() holds text, and later feeds return nothing. buffered()
 * reports the bytes held for an unfinished value, which may not exceed a bound given to the
 * constructor.
 */
#include "connection/stream_decoder.h"
#include "connection/wire.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace nuvra::connection;

class TestWire : public QObject {
    Q_OBJECT

private slots:
    void writes_exact_bytes_data();
    void writes_exact_bytes();
    void writes_members_in_given_order();
    void writes_nested_values();
    void lone_surrogate_data();
    void lone_surrogate();

    void decodes_chunked_data();
    void decodes_chunked();
    void faults_end_the_stream_data();
    void faults_end_the_stream();
    void fails_when_the_fault_arrives_data();
    void fails_when_the_fault_arrives();
    void keeps_values_before_a_fault();
    void bound_on_undecoded_bytes();
    void resumes_without_rescanning();
    void parse_one_data();
    void parse_one();
    void long_values_agree_with_byte_by_byte_data();
    void long_values_agree_with_byte_by_byte();
    void long_text_in_reads_of_every_size();
};

void TestWire::writes_exact_bytes_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("utf8");
    QTest::addColumn<QByteArray>("ascii");

    QTest::newRow("plain") << "abc" << QByteArray(R"("abc")") << QByteArray(R"("abc")");
    QTest::newRow("quote") << "a\"b" << QByteArray(R"("a\"b")") << QByteArray(R"("a\"b")");
    QTest::newRow("backslash") << "a\\b" << QByteArray(R"("a\\b")") << QByteArray(R"("a\\b")");
    QTest::newRow("solidus") << "a/b" << QByteArray(R"("a/b")") << QByteArray(R"("a/b")");
    QTest::newRow("short-escapes")
        << "\b\f\n\r\t" << QByteArray(R"("\b\f\n\r\t")") << QByteArray(R"("\b\f\n\r\t")");
    QTest::newRow("u0001") << QString(QChar(0x01)) << QByteArray(R"("\u0001")")
                           << QByteArray(R"("\u0001")");
    QTest::newRow("u001f") << QString(QChar(0x1F)) << QByteArray(R"("\u001f")")
                           << QByteArray(R"("\u001f")");
    QTest::newRow("del") << QString(QChar(0x7F)) << QByteArray("\"\x7f\"")
                         << QByteArray(R"("\u007f")");
    QTest::newRow("e-acute") << QString::fromUtf8("é") << QByteArray("\"\xc3\xa9\"")
                             << QByteArray(R"("\u00e9")");
    QTest::newRow("zhong") << QString::fromUtf8("中") << QByteArray("\"\xe4\xb8\xad\"")
                           << QByteArray(R"("\u4e2d")");
    QTest::newRow("emoji") << QString::fromUtf8("😀") << QByteArray("\"\xf0\x9f\x98\x80\"")
                           << QByteArray(R"("\ud83d\ude00")");
    QTest::newRow("space-tilde") << " ~" << QByteArray(R"(" ~")") << QByteArray(R"(" ~")");
}

void TestWire::writes_exact_bytes() {
    QFETCH(QString, text);
    QFETCH(QByteArray, utf8);
    QFETCH(QByteArray, ascii);
    QCOMPARE(write_string(text, Form::Utf8), utf8);
    QCOMPARE(write_string(text, Form::Ascii), ascii);
    // Inside a message the same bytes stand between the separators.
    QCOMPARE(write({{"k", text}}, Form::Ascii), "{\"k\": " + ascii + "}");
}

// Members come out in the order given, not sorted, with ": " after keys and ", " between members;
// an empty member list writes {}.
void TestWire::writes_members_in_given_order() {
    QCOMPARE(write({{"type", "login"}, {"username", "bob"}, {"password", "p w"}}),
             QByteArray(R"({"type": "login", "username": "bob", "password": "p w"})"));
    QCOMPARE(write({{"type", "ping"}}, Form::Ascii), QByteArray(R"({"type": "ping"})"));
    QCOMPARE(write({{"host", "h"}, {"port", 14725}}, Form::Ascii),
             QByteArray(R"({"host": "h", "port": 14725})"));
    QCOMPARE(write({}), QByteArray("{}"));
}

// Arrays also use ", " and a null QJsonValue writes null; a QJsonObject keeps its own sorted key
// order, so "a" precedes "z", and -3.0 is written without a fraction.
void TestWire::writes_nested_values() {
    QCOMPARE(write({{"a", QJsonArray{1, "x", true, QJsonValue()}}, {"b", 1.5}}),
             QByteArray(R"({"a": [1, "x", true, null], "b": 1.5})"));
    QCOMPARE(write_value(QJsonObject{{"z", 1}, {"a", QJsonArray{}}}),
             QByteArray(R"({"a": [], "z": 1})"));
    QCOMPARE(write_value(-3.0), QByteArray("-3"));
}

// Lone surrogates at the start, middle and end, and a lone high unit just before a valid pair,
// which must still be written as that pair.
void TestWire::lone_surrogate_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("utf8");
    QTest::addColumn<QByteArray>("ascii");

    const QChar high(0xD800), low(0xDC00), last_high(0xDBFF);
    const QByteArray fffd = "\xef\xbf\xbd";
    QTest::newRow("high-x-low") << QString(high) + "x" + low << "\"" + fffd + "x" + fffd + "\""
                                << QByteArray(R"("\ud800x\udc00")");
    QTest::newRow("low-then-high")
        << QString(low) + high << "\"" + fffd + fffd + "\"" << QByteArray(R"("\udc00\ud800")");
    QTest::newRow("high-at-end") << "a" + QString(last_high) << "\"a" + fffd + "\""
                                 << QByteArray(R"("a\udbff")");
    QTest::newRow("high-before-pair")
        << QString(high) + QString::fromUtf8("😀") << "\"" + fffd + "\xf0\x9f\x98\x80\""
        << QByteArray(R"("\ud800\ud83d\ude00")");
}

// UTF-8 cannot hold a lone surrogate, so that form writes U+FFFD; the ASCII-only form
// escapes UTF-16 units, and a lone one reads back as itself.
void TestWire::lone_surrogate() {
    QFETCH(QString, text);
    QFETCH(QByteArray, utf8);
    QFETCH(QByteArray, ascii);
    QCOMPARE(write_string(text, Form::Utf8), utf8);
    QCOMPARE(write_string(text, Form::Ascii), ascii);
    QJsonValue back;
    // nullptr as the error pointer: only the success result is checked here.
    QVERIFY(nuvra::connection::parse_one(ascii, &back, nullptr));
    QCOMPARE(back.toString(), text);
}

// Feeds `stream` cut at every position in `cuts` and returns the compact JSON of each value.
static QStringList decode_in_pieces(const QByteArray& stream, const QList<int>& cuts,
                                    StreamDecoder& d) {
    // cuts must be ascending offsets; the stream length is appended so the tail after the last cut
    // is fed too. With 10 bytes and cuts {3, 7} the pieces are [0,3), [3,7) and [7,10).
    QStringList got;
    int from = 0;
    QList<int> ends = cuts;
    ends.append(stream.size());
    for (int end : ends) {
        // Values are collected in feed order and rewritten with write_value, so object keys come
        // out sorted.
        for (const QJsonValue& v : d.feed(QByteArrayView(stream).sliced(from, end - from)))
            got << QString::fromUtf8(write_value(v));
        from = end;
    }
    return got;
}

void TestWire::decodes_chunked_data() {
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QList<int>>("cuts");
    QTest::addColumn<QStringList>("values");

    const QByteArray a = R"({"type": "message", "content": "hi"})";
    const QByteArray b = R"({"type": "notification", "content": "中"})";
    // Expected forms list keys sorted, as write_value writes them.
    const QString ja = R"({"content": "hi", "type": "message"})";
    const QString jb = QString::fromUtf8(R"({"content": "中", "type": "notification"})");

    QTest::newRow("two-in-one") << a + b << QList<int>{} << QStringList{ja, jb};
    QTest::newRow("two-with-space") << a + " \r\n\t" + b << QList<int>{} << QStringList{ja, jb};
    QTest::newRow("three-reads") << a << QList<int>{5, 20} << QStringList{ja};
    QTest::newRow("leading-newline")
        << a + "\n" + b << QList<int>{int(a.size())} << QStringList{ja, jb};
    // Offset of the first byte of the three-byte character in b; cuts one and two past it end a
    // read after its first or second byte.
    const int zhong = int(b.indexOf("\xe4\xb8\xad"));
    QTest::newRow("split-utf8-1") << b << QList<int>{zhong + 1} << QStringList{jb};
    QTest::newRow("split-utf8-2") << b << QList<int>{zhong + 2} << QStringList{jb};
    // Cuts at every offset from 1 to one less than the stream length, which is a, a newline and b,
    // so each piece is a single byte.
    QTest::newRow("byte-by-byte") << a + "\n" + b << [&] {
        QList<int> all;
        for (int i = 1; i < a.size() + b.size() + 1; ++i)
            all << i;
        return all;
    }() << QStringList{ja, jb};
    // Braces, brackets and an escaped quote inside strings, and a string ending in an escaped
    // backslash, must not count toward nesting; cut 3 falls inside the key, cut 9 just before the
    // escaped quote.
    QTest::newRow("braces-in-strings")
        << QByteArray(R"({"a": "}{\"]"}{"b": "\\"})") << QList<int>{3, 9}
        << QStringList{R"({"a": "}{\"]"})", R"({"b": "\\"})"};
    // An unfinished value at the end is held, neither returned nor a fault.
    QTest::newRow("incomplete-waits") << a + R"({"type": "mess)" << QList<int>{} << QStringList{ja};
    QTest::newRow("nested") << QByteArray(R"({"users": ["a", ["b"], {"c": []}]})") << QList<int>{10}
                            << QStringList{R"({"users": ["a", ["b"], {"c": []}]})"};
    // The decoder returns top-level values of every kind, not only objects.
    QTest::newRow("non-object-values") << QByteArray(R"([1] "s" 12 true {})") << QList<int>{}
                                       << QStringList{"[1]", R"("s")", "12", "true", "{}"};
    QTest::newRow("only-space") << QByteArray(" \n\n ") << QList<int>{2} << QStringList{};
    // Qt's own parser would drop a raw U+FEFF inside a string.
    QTest::newRow("raw-bom-kept") << QByteArray("{\"c\": \"\xef\xbb\xbf"
                                                "a\"}")
                                  << QList<int>{8}
                                  << QStringList{QString::fromUtf8("{\"c\": \"\xef\xbb\xbf"
                                                                   "a\"}")};
    // Cuts 3, 4 and 5 end a read after the first, second and third byte of the four-byte character
    // starting at offset 2.
    const QByteArray emoji = "[\"\xf0\x9f\x98\x80\"]";
    for (int cut = 3; cut <= 5; ++cut) {
        QTest::newRow(qPrintable(QStringLiteral("split-utf8-4-%1").arg(cut - 2)))
            << emoji << QList<int>{cut} << QStringList{QString::fromUtf8("[\"😀\"]")};
    }
    // -0 comes back as 0 and exponents are folded into plain numbers; cuts split -2e3 after its
    // sign and 2E+3 before the exponent sign.
    QTest::newRow("numbers") << QByteArray(R"([0, -0, 1.5, -2e3, 2E+3, 0.5e-1, 10, 1e-0])")
                             << QList<int>{3, 4, 14, 21}
                             << QStringList{"[0, 0, 1.5, -2000, 2000, 0.05, 10, 1]"};
    // A number is complete only when a byte that cannot continue it arrives, so 12 is returned
    // after the space and -35 once { follows; the pieces are "1", "2 -", "3." and "5e1{}".
    QTest::newRow("number-across-reads")
        << QByteArray("12 -3.5e1{}") << QList<int>{1, 4, 6} << QStringList{"12", "-35", "{}"};
    // Cuts split true, false and the top-level null, which its trailing space completes.
    QTest::newRow("literal-across-reads")
        << QByteArray("[true, false, null] null ") << QList<int>{3, 9, 22}
        << QStringList{"[true, false, null]", "null"};
    QTest::newRow("all-escapes") << QByteArray(R"({"e": "\"\\\/\b\f\n\r\t\u00e9"})")
                                 << QList<int>{9}
                                 << QStringList{QString::fromUtf8(
                                        "{\"e\": \"\\\"\\\\/\\b\\f\\n\\r\\t\xc3\xa9\"}")};
}

void TestWire::decodes_chunked() {
    QFETCH(QByteArray, stream);
    QFETCH(QList<int>, cuts);
    QFETCH(QStringList, values);
    StreamDecoder d;
    QCOMPARE(decode_in_pieces(stream, cuts, d), values);
    QVERIFY2(!d.failed(), qPrintable(d.error()));
}

void TestWire::faults_end_the_stream_data() {
    QTest::addColumn<QByteArray>("stream");

    // Bad UTF-8 in many forms: a byte never valid, an overlong form, an encoded surrogate, a
    // sequence broken by an ASCII byte, a code point above the Unicode range, a lone continuation
    // byte, and bad bytes in a key or after a backslash.
    QTest::newRow("invalid-utf8") << QByteArray("{\"a\": \"\xff\"}");
    QTest::newRow("overlong") << QByteArray("{\"a\": \"\xc0\xaf\"}");
    QTest::newRow("surrogate") << QByteArray("{\"a\": \"\xed\xa0\x80\"}");
    QTest::newRow("cut-then-ascii") << QByteArray("{\"a\": \"\xe4\xb8x\"}");
    QTest::newRow("closing-bracket") << QByteArray("]");
    QTest::newRow("mismatched") << QByteArray(R"({"a": [1})");
    QTest::newRow("missing-colon") << QByteArray(R"({"a" 1})");
    QTest::newRow("stray-text") << QByteArray(R"({} hello)");
    QTest::newRow("raw-control") << QByteArray("{\"a\": \"x\ny\"}");
    QTest::newRow("bad-literal") << QByteArray("tru ");
    QTest::newRow("unknown-escape") << QByteArray(R"({"a": "\q"})");
    QTest::newRow("escaped-invalid-utf8") << QByteArray("\"\\\xff\"");
    QTest::newRow("utf8-in-key") << QByteArray("{\"\xc3\x28\": 1}");
    QTest::newRow("above-u10ffff") << QByteArray("{\"a\": \"\xf4\x90\x80\x80\"}");
    QTest::newRow("lone-continuation") << QByteArray("{\"a\": \"\x80\"}");
    // Numbers that RFC 8259 rejects and Qt's parser takes.
    QTest::newRow("dot-end") << QByteArray(R"({"a": 1.})");
    QTest::newRow("dot-start") << QByteArray(R"({"a": .5})");
    QTest::newRow("minus-dot") << QByteArray(R"([-2.])");
    QTest::newRow("dot-exponent") << QByteArray(R"([2.e3])");
    QTest::newRow("zero-dot-exponent") << QByteArray(R"([0.e1])");
    QTest::newRow("top-dot-end") << QByteArray("1. ");
    QTest::newRow("top-dot-start") << QByteArray(".5 ");
    // And those both reject, seen here before the parser.
    QTest::newRow("leading-zero") << QByteArray(R"([01])");
    QTest::newRow("leading-zeros") << QByteArray(R"({"a": -007})");
    QTest::newRow("plus") << QByteArray(R"([+1])");
    QTest::newRow("exponent-empty") << QByteArray(R"([1e])");
    QTest::newRow("exponent-sign-only") << QByteArray(R"([1e+])");
    QTest::newRow("minus-alone") << QByteArray(R"([-])");
    QTest::newRow("minus-space") << QByteArray(R"([- 1])");
    QTest::newRow("two-dots") << QByteArray(R"([1.5.3])");
    QTest::newRow("top-leading-zero") << QByteArray("01 ");
    QTest::newRow("top-minus-alone") << QByteArray("- ");
    QTest::newRow("number-then-letters") << QByteArray("12true ");
}

void TestWire::faults_end_the_stream() {
    QFETCH(QByteArray, stream);
    StreamDecoder d;
    d.feed(stream);
    QVERIFY(d.failed());
    QVERIFY(!d.error().isEmpty());
    // Even a well-formed value fed after the fault yields nothing: the decoder stays failed.
    QVERIFY(d.feed(R"({"type": "x"})").isEmpty());
}

void TestWire::fails_when_the_fault_arrives_data() {
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<bool>("fails"); // false: an incomplete tail that waits for more

    // True rows end on bytes that no continuation could make valid, so the fault must be reported
    // at once; false rows end on a prefix that later bytes could still complete.
    QTest::newRow("bad-byte-in-open-string") << QByteArray("{\"a\": \"x\xff") << true;
    QTest::newRow("bad-continuation") << QByteArray("{\"a\": \"\xe4\x41") << true;
    QTest::newRow("bad-second-byte-of-cut") << QByteArray("{\"a\": \"\xe0\x80") << true;
    QTest::newRow("surrogate-prefix") << QByteArray("{\"a\": \"\xed\xa0") << true;
    QTest::newRow("bad-byte-in-open-key") << QByteArray("{\"\xc0") << true;
    QTest::newRow("bad-byte-in-nested-open") << QByteArray("{\"a\": [[\"\xfe") << true;
    QTest::newRow("bad-byte-outside-string") << QByteArray("{\"a\": \xe4\xb8\xad") << true;
    // A leading zero followed by another digit is already invalid, whatever comes next.
    QTest::newRow("leading-zero-open") << QByteArray(R"({"a": 01)") << true;
    QTest::newRow("dot-start-open") << QByteArray(R"({"a": [.)") << true;
    QTest::newRow("cut-2-of-3") << QByteArray("{\"a\": \"\xe4\xb8") << false;
    QTest::newRow("cut-1-of-4") << QByteArray("{\"a\": \"\xf0") << false;
    QTest::newRow("cut-3-of-4") << QByteArray("{\"a\": \"\xf0\x9f\x98") << false;
    QTest::newRow("number-may-go-on") << QByteArray(R"({"a": 1.)") << false;
    QTest::newRow("exponent-may-go-on") << QByteArray(R"({"a": 1e-)") << false;
    QTest::newRow("top-number-may-go-on") << QByteArray("-") << false;
}

// A value that stays open after a fault would otherwise hold the stream until the bound.
void TestWire::fails_when_the_fault_arrives() {
    QFETCH(QByteArray, stream);
    QFETCH(bool, fails);
    StreamDecoder d;
    QVERIFY(d.feed(stream).isEmpty());
    QCOMPARE(d.failed(), fails);
    if (!fails)
        QCOMPARE(d.buffered(), stream.size());
}

void TestWire::keeps_values_before_a_fault() {
    StreamDecoder d;
    // The \xff after the second object fails the stream, yet both earlier objects come back from
    // this same call; the third is never decoded.
    const auto values = d.feed("{\"n\": 1}{\"n\": 2}\xff{\"n\": 3}");
    QCOMPARE(values.size(), 2);
    QCOMPARE(values[1].toObject().value("n").toInt(), 2);
    QVERIFY(d.failed());
}

void TestWire::bound_on_undecoded_bytes() {
    // With a bound of 64: the 7 bytes of an open string plus 60 more make 67 undecoded bytes, over
    // the bound.
    StreamDecoder d(64);
    d.feed(R"({"a": ")");
    QVERIFY(!d.failed());
    d.feed(QByteArray(60, 'x'));
    QVERIFY(d.failed());

    // A value larger than the bound fails even when it arrives whole in one read.
    StreamDecoder whole(64);
    // 7 + 60 + 2 = 69 bytes for one value, over 64 although it is complete.
    whole.feed(R"({"a": ")" + QByteArray(60, 'x') + R"("})");
    QVERIFY(whole.failed());

    // Complete values do not count against the bound, however many arrive at once.
    StreamDecoder e(64);
    QByteArray many;
    // 100 values of 19 bytes each, 1900 bytes in one feed; none exceeds 64 alone.
    for (int i = 0; i < 100; ++i)
        many += R"({"type": "message"})";
    QCOMPARE(e.feed(many).size(), 100);
    QVERIFY(!e.failed());
}

void TestWire::resumes_without_rescanning() {
    // A large value in 4096-byte reads is held, not re-parsed, until its last byte.
    QByteArray big = R"({"type": "user_list", "users": [)";
    for (int i = 0; i < 20000; ++i)
        big += (i ? ", " : "") + QByteArray(R"("user_)") + QByteArray::number(i) + '"';
    big += "]}";
    StreamDecoder d;
    qsizetype fed = 0;
    QList<QJsonValue> got;
    while (fed < big.size()) {
        // Each piece is at most 4096 bytes; the last takes whatever remains.
        const auto piece = QByteArrayView(big).sliced(fed, qMin<qsizetype>(4096, big.size() - fed));
        got += d.feed(piece);
        fed += piece.size();
        if (fed < big.size())
            QCOMPARE(got.size(), 0);
    }
    QCOMPARE(got.size(), 1);
    QCOMPARE(got[0].toObject().value("users").toArray().size(), 20000);
    // Once the value is returned, none of its bytes stay held.
    QCOMPARE(d.buffered(), 0);
}

void TestWire::parse_one_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    // Exactly one value, with surrounding whitespace allowed, passes; a second value, an
    // unfinished one, empty input or text that is not JSON fails.
    QTest::newRow("object") << QByteArray(R"({"status": "ok"})") << true;
    QTest::newRow("with-newline") << QByteArray("{\"status\": \"ok\"}\n") << true;
    QTest::newRow("number") << QByteArray(" 12 ") << true;
    QTest::newRow("two-values") << QByteArray(R"({"a": 1}{"b": 2})") << false;
    QTest::newRow("half") << QByteArray(R"({"status": )") << false;
    QTest::newRow("empty") << QByteArray("") << false;
    QTest::newRow("garbage") << QByteArray("<html>") << false;
}

void TestWire::parse_one() {
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    QJsonValue v;
    QString error;
    QCOMPARE(nuvra::connection::parse_one(text, &v, &error), ok);
    // error is filled exactly when parse_one returns false.
    QCOMPARE(error.isEmpty(), ok);
}

void TestWire::long_values_agree_with_byte_by_byte_data() {
    QTest::addColumn<QByteArray>("piece");
    QTest::addColumn<bool>("fails");
    QTest::newRow("two-byte") << QByteArray("\xc3\xa9") << false;
    QTest::newRow("three-byte") << QByteArray("\xe4\xb8\xad") << false;
    QTest::newRow("four-byte") << QByteArray("\xf0\x9f\x98\x80") << false;
    QTest::newRow("raw-bom") << QByteArray("\xef\xbb\xbf") << false;
    QTest::newRow("escape") << QByteArray("\\\"") << false;
    QTest::newRow("number-between") << QByteArray("\", -12.5e3, \"") << false;
    QTest::newRow("nested-between") << QByteArray("\", [\"x\", {}], \"") << false;
    QTest::newRow("bad-byte") << QByteArray("\xff") << true;
    QTest::newRow("cut-then-ascii") << QByteArray("\xe4\xb8x") << true;
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << true;
    QTest::newRow("lone-continuation") << QByteArray("\x80") << true;
    QTest::newRow("control") << QByteArray("\x01") << true;
    QTest::newRow("text-outside-string") << QByteArray("\", \xe4\xb8\xad, \"") << true;
    QTest::newRow("leading-zero-between") << QByteArray("\", 01, \"") << true;
    QTest::newRow("unbalanced-between") << QByteArray("\", ], \"") << true;
}

// Wherever in a long value a byte that matters falls (before, across or after a 64-byte
// boundary, close before the closing bracket, at the start of a string), one feed of the
// whole stream must agree with feeding it a byte at a time.
void TestWire::long_values_agree_with_byte_by_byte() {
    QFETCH(QByteArray, piece);
    QFETCH(bool, fails);
    const QByteArray text(150, 'a');
    // at runs from 0 to 300: up to 150 the piece sits inside the first string at offset at; past
    // that a closing quote and comma end the first string after at - 150 bytes and the piece opens
    // a second string, e.g. at = 160 gives 10 'a's before it.
    for (int at = 0; at <= 2 * text.size(); ++at) {
        // Inside one string, then at the start of a second one.
        const QByteArray inside = at <= text.size() ? text.left(at) + piece + text.mid(at)
                                                    : text.left(at - text.size()) + "\", \"" +
                                                          piece + text.mid(at - text.size());
        // The spaces and trailing {} add a second value after the array, so a good stream yields
        // two values, and a failing one none, since its fault comes before the array ends.
        const QByteArray stream = "[\"" + inside + "\"]" + QByteArray(70, ' ') + "{}";
        StreamDecoder whole, bytewise;
        const QList<QJsonValue> values = whole.feed(stream);
        QList<QJsonValue> one_by_one;
        for (char c : stream)
            one_by_one += bytewise.feed(QByteArrayView(&c, 1));
        QCOMPARE(whole.failed(), fails);
        QCOMPARE(bytewise.failed(), fails);
        // The list comparison checks the values and their order together.
        QCOMPARE(values, one_by_one);
        QCOMPARE(values.size(), fails ? 0 : 2);
    }
}

// Reads that end inside a character, at every offset of a long run of them.
void TestWire::long_text_in_reads_of_every_size() {
    QByteArray value = "[\"";
    // 100 characters: i % 3 nonzero gives a three-byte one, otherwise odd i gives four bytes and
    // even i two; 66 × 3 + 17 × 4 + 17 × 2 = 300 bytes, 304 with the brackets and quotes.
    for (int i = 0; i < 100; ++i)
        value += i % 3 ? "\xe4\xb8\xad" : i % 2 ? "\xf0\x9f\x98\x80" : "\xc3\xa9";
    value += "\"]";
    StreamDecoder whole;
    const QList<QJsonValue> expected = whole.feed(value);
    QCOMPARE(expected.size(), 1);
    // Read sizes from 1 to 130 over the 304 bytes; each must give the same single value as one
    // whole feed, with no fault.
    for (int size = 1; size <= 130; ++size) {
        StreamDecoder d;
        QList<QJsonValue> got;
        for (qsizetype at = 0; at < value.size(); at += size)
            got +=
                d.feed(QByteArrayView(value).sliced(at, qMin<qsizetype>(size, value.size() - at)));
        QVERIFY2(!d.failed(),
                 qPrintable(QStringLiteral("reads of %1: %2").arg(size).arg(d.error())));
        QCOMPARE(got, expected);
    }
}

// Runs the slots under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestWire)
#include "tst_wire.moc"
