/*
 * Checks parse_proxy_header against text (version 1) and binary (version 2) proxy headers, and
 * checks parse_subnets and in_subnets against address lists. Each row of headers_data gives input
 * bytes and an expected outcome. headers() maps that outcome to one of three alternatives of the
 * parsed result: a ProxyHeader with its length, address and port, ProxyHeaderIncomplete, or a
 * non-empty error string. Binary inputs are built by the helpers in the anonymous namespace, so
 * each row states its command, family and payload instead of raw bytes.
 * every_cut_of_a_good_header_waits feeds every prefix of two good headers, and subnets checks each
 * row's list plus a fixed set of lists that must be rejected.
 */
#include "server/proxy_header.h"

#include <QTest>
#include <QtEndian>
#include <cstring>

using namespace nuvra::server;

namespace {

// The 12-byte signature that opens every binary header; the explicit size keeps the embedded NUL,
// where the plain const char* constructor would stop.
const QByteArray kBinary("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: the version and command byte, the family and transport byte, then
// the payload (its length is written here).
QByteArray binary(quint8 command, quint8 family, const QByteArray& payload) {
    QByteArray out = kBinary;
    out += char(command);
    out += char(family);
    // The payload length goes in as two big-endian bytes after the signature and the two single
    // bytes, so every header is 16 bytes plus its payload, e.g. 16 + 12 = 28 for IPv4.
    quint8 length[2];
    qToBigEndian<quint16>(quint16(payload.size()), length);
    out += QByteArray(reinterpret_cast<const char*>(length), 2);
    return out + payload;
}

// Twelve bytes: source and destination address of four bytes each, then source and destination
// port of two bytes each, all big-endian; the tcp4 rows expect 0xcb007109 to come back as
// 203.0.113.9.
QByteArray ipv4_payload(quint32 source, quint32 destination, quint16 sport, quint16 dport) {
    QByteArray p(12, '\0');
    qToBigEndian(source, p.data());
    qToBigEndian(destination, p.data() + 4);
    qToBigEndian(sport, p.data() + 8);
    qToBigEndian(dport, p.data() + 10);
    return p;
}

// Thirty-six bytes: source address, destination address (the source again), source port and a
// fixed destination port of 14725; only the source address and port vary, and those are all the
// rows check.
QByteArray ipv6_payload(const QHostAddress& source, quint16 sport) {
    QByteArray p(36, '\0');
    const Q_IPV6ADDR a = source.toIPv6Address();
    std::memcpy(p.data(), a.c, 16);
    std::memcpy(p.data() + 16, a.c, 16);
    qToBigEndian(sport, p.data() + 32);
    qToBigEndian(quint16(14725), p.data() + 34);
    return p;
}

} // namespace

class TestProxyHeader : public QObject {
    Q_OBJECT

private slots:
    void headers_data();
    void headers();
    void every_cut_of_a_good_header_waits();
    void subnets_data();
    void subnets();
};

// `address` empty: a header that names nobody; `error` true: not a header at all.
void TestProxyHeader::headers_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("length"); // -1: incomplete; -2: refused
    // Text placed after a header in some rows; the expected length leaves it out, so the parse
    // must stop exactly at the header's end.
    const QByteArray login = R"({"type": "login"})";
    const QByteArray v1 = "PROXY TCP4 203.0.113.9 127.0.0.1 5555 14725\r\n";
    const QByteArray v6 = "PROXY TCP6 2001:db8::7 ::1 65535 14725\r\n";
    const QByteArray longest = "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                               "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";
    QTest::newRow("v1 tcp4, bytes after") << v1 + login << "203.0.113.9" << 5555 << int(v1.size());
    QTest::newRow("v1 tcp6") << v6 << "2001:db8::7" << 65535 << int(v6.size());
    QTest::newRow("v1 widest tcp6")
        << longest << "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" << 65535 << int(longest.size());
    // The 14 bytes of "PROXY UNKNOWN ", 91 filler bytes and the CRLF make 107, the longest text
    // header accepted; with 92 filler bytes (108) or with no CRLF at all, rows below are refused.
    QTest::newRow("v1 longest, 107 bytes")
        << QByteArray("PROXY UNKNOWN ") + QByteArray(91, 'x') + "\r\n"
        << QString() << 0 << 107;
    // The length 24 ends after "whatever\r\n" and leaves the trailing x; an UNKNOWN header yields
    // no address whatever follows the keyword.
    QTest::newRow("v1 unknown") << QByteArray("PROXY UNKNOWN whatever\r\nx") << QString() << 0
                                << 24;
    // Command 0x21 with family 0x11 is the accepted TCP over IPv4 case; rows below change one byte
    // at a time: command 0x20 is local, 0x11 and 0x22 are refused, family 0x21 is IPv6, 0x31 Unix,
    // 0x12 datagrams, 0x41 unknown.
    const QByteArray v2 = binary(0x21, 0x11, ipv4_payload(0xcb007109, 0x7f000001, 5555, 14725));
    QTest::newRow("v2 tcp4, bytes after") << v2 + login << "203.0.113.9" << 5555 << int(v2.size());
    const QByteArray v2_tlv = binary(
        0x21, 0x11, ipv4_payload(0x0a000001, 0x7f000001, 1, 2) + QByteArray("\x04\x00\x01z", 4));
    QTest::newRow("v2 with an extension") << v2_tlv << "10.0.0.1" << 1 << int(v2_tlv.size());
    const QByteArray v2_6 = binary(0x21, 0x21, ipv6_payload(QHostAddress("2001:db8::9"), 443));
    QTest::newRow("v2 tcp6") << v2_6 << "2001:db8::9" << 443 << int(v2_6.size());
    // An empty payload gives a 16-byte header; local, unspecified-family and Unix headers are
    // accepted with no address, and the 216 Unix payload bytes are still consumed, giving 232.
    QTest::newRow("v2 local") << binary(0x20, 0x00, {}) << QString() << 0 << 16;
    QTest::newRow("v2 unspec family") << binary(0x21, 0x00, {}) << QString() << 0 << 16;
    QTest::newRow("v2 unix") << binary(0x21, 0x31, QByteArray(216, 'a')) << QString() << 0 << 232;

    // Rows with -1: every byte so far could still begin or continue a valid header, so the parser
    // must wait rather than refuse.
    QTest::newRow("empty") << QByteArray() << QString() << 0 << -1;
    QTest::newRow("cut in the text signature") << QByteArray("PRO") << QString() << 0 << -1;
    QTest::newRow("cut in the binary signature") << kBinary.first(5) << QString() << 0 << -1;
    QTest::newRow("v1 without its CRLF") << v1.chopped(2) << QString() << 0 << -1;
    // Ending on the CR is still incomplete, whereas a lone LF, in a row below, is refused.
    QTest::newRow("v1 cut at the CR") << v1.chopped(1) << QString() << 0 << -1;
    QTest::newRow("v2 cut in the payload") << v2.chopped(3) << QString() << 0 << -1;
    // Fifteen bytes stop after the first of the two length bytes.
    QTest::newRow("v2 cut in the length") << v2.first(15) << QString() << 0 << -1;

    // Rows with -2: the bytes can no longer become a valid header, and the error must carry some
    // text.
    QTest::newRow("a login, no header") << login << QString() << 0 << -2;
    QTest::newRow("lower case") << QByteArray("proxy TCP4 1.2.3.4 1.2.3.4 1 2\r\n") << QString()
                                << 0 << -2;
    QTest::newRow("v1 LF only") << QByteArray("PROXY TCP4 1.2.3.4 1.2.3.4 1 2\n") << QString() << 0
                                << -2;
    // A NUL in text mode is refused at once, though no line end has arrived yet.
    QTest::newRow("v1 NUL inside")
        << QByteArray("PROXY TCP4 1.2.3.4\0", 19) << QString() << 0 << -2;
    // 114 bytes and no CRLF: refused instead of awaited, since the end can no longer fall within
    // 107 bytes.
    QTest::newRow("v1 no end in 107 bytes")
        << QByteArray("PROXY UNKNOWN ") + QByteArray(100, 'x') << QString() << 0 << -2;
    QTest::newRow("v1 one byte too long")
        << QByteArray("PROXY UNKNOWN ") + QByteArray(92, 'x') + "\r\n"
        << QString() << 0 << -2;
    // Each text field is checked on its own: the address form must fit the protocol, ports beyond
    // 16 bits, with a leading zero or a sign are refused, and fields are split on exactly one
    // space.
    QTest::newRow("v1 family mismatch")
        << QByteArray("PROXY TCP4 ::1 ::1 1 2\r\n") << QString() << 0 << -2;
    QTest::newRow("v1 short address")
        << QByteArray("PROXY TCP4 10.1 1.2.3.4 1 2\r\n") << QString() << 0 << -2;
    QTest::newRow("v1 hex address")
        << QByteArray("PROXY TCP4 0x7f.0.0.1 1.2.3.4 1 2\r\n") << QString() << 0 << -2;
    QTest::newRow("v1 port too big")
        << QByteArray("PROXY TCP4 1.2.3.4 1.2.3.4 65536 2\r\n") << QString() << 0 << -2;
    QTest::newRow("v1 port with a zero first")
        << QByteArray("PROXY TCP4 1.2.3.4 1.2.3.4 080 2\r\n") << QString() << 0 << -2;
    QTest::newRow("v1 signed port")
        << QByteArray("PROXY TCP4 1.2.3.4 1.2.3.4 -1 2\r\n") << QString() << 0 << -2;
    QTest::newRow("v1 two spaces")
        << QByteArray("PROXY TCP4  1.2.3.4 1.2.3.4 1 2\r\n") << QString() << 0 << -2;
    QTest::newRow("v1 a field missing")
        << QByteArray("PROXY TCP4 1.2.3.4 1.2.3.4 1\r\n") << QString() << 0 << -2;
    QTest::newRow("v1 unknown protocol")
        << QByteArray("PROXY UDP4 1.2.3.4 1.2.3.4 1 2\r\n") << QString() << 0 << -2;
    QTest::newRow("v2 version 1") << binary(0x11, 0x11, ipv4_payload(1, 2, 3, 4)) << QString() << 0
                                  << -2;
    QTest::newRow("v2 unknown command")
        << binary(0x22, 0x11, ipv4_payload(1, 2, 3, 4)) << QString() << 0 << -2;
    // One byte short of the 12 an IPv4 payload needs, as the next row is one short of the 36 for
    // IPv6.
    QTest::newRow("v2 payload short for ipv4")
        << binary(0x21, 0x11, QByteArray(11, 'a')) << QString() << 0 << -2;
    QTest::newRow("v2 payload short for ipv6")
        << binary(0x21, 0x21, QByteArray(35, 'a')) << QString() << 0 << -2;
    QTest::newRow("v2 datagrams") << binary(0x21, 0x12, ipv4_payload(1, 2, 3, 4)) << QString() << 0
                                  << -2;
    QTest::newRow("v2 unknown family")
        << binary(0x21, 0x41, ipv4_payload(1, 2, 3, 4)) << QString() << 0 << -2;
    // Refused as soon as the length is read: nothing waits for 64 KiB that will not be taken.
    QTest::newRow("v2 huge length")
        << binary(0x21, 0x11, {}).first(14) + QByteArray("\xff\xff", 2) << QString() << 0 << -2;
    // 16 header bytes plus kMaxProxyHeader - 15 payload bytes come to one byte over
    // kMaxProxyHeader.
    QTest::newRow("v2 longest plus one")
        << binary(0x21, 0x11, QByteArray(kMaxProxyHeader - 15, 'a')) << QString() << 0 << -2;
}

void TestProxyHeader::headers() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(int, length);
    // The expected length selects which alternative must hold; for the -1 and -2 rows nothing
    // further is checked.
    const auto parsed = parse_proxy_header(bytes);
    if (length == -1) {
        QVERIFY(std::holds_alternative<ProxyHeaderIncomplete>(parsed));
        return;
    }
    if (length == -2) {
        const QString* error = std::get_if<QString>(&parsed);
        QVERIFY(error);
        QVERIFY(!error->isEmpty());
        return;
    }
    const auto* header = std::get_if<ProxyHeader>(&parsed);
    // On failure the message shows the parser's error text, or "incomplete", rather than only the
    // failed condition.
    QVERIFY2(header, std::holds_alternative<QString>(parsed) ? qPrintable(std::get<QString>(parsed))
                                                             : "incomplete");
    QCOMPARE(header->length, qsizetype(length));
    // An empty expected address means the header must carry none, and the port is then not
    // checked.
    if (address.isEmpty()) {
        QVERIFY(!header->address);
    } else {
        QVERIFY(header->address);
        QCOMPARE(*header->address, QHostAddress(address));
        QCOMPARE(int(header->port), port);
    }
}

// The server takes every byte of an incomplete header as header: no cut may say otherwise.
void TestProxyHeader::every_cut_of_a_good_header_waits() {
    // Two bytes after each header show that the parse of header plus trailing data measures
    // exactly up to the header's end.
    const QByteArray tail = "{}";
    for (const QByteArray& header :
         {QByteArray("PROXY TCP4 203.0.113.9 127.0.0.1 5555 14725\r\n"),
          binary(0x21, 0x11, ipv4_payload(0xcb007109, 0x7f000001, 5555, 14725))}) {
        // Every proper prefix, from empty to one byte short, must be incomplete; a single prefix
        // refused or parsed would reject or misread a header split across reads.
        for (qsizetype cut = 0; cut < header.size(); ++cut)
            QVERIFY2(std::holds_alternative<ProxyHeaderIncomplete>(
                         parse_proxy_header(header.first(cut))),
                     qPrintable(QString::number(cut)));
        const auto whole = parse_proxy_header(header + tail);
        QCOMPARE(std::get<ProxyHeader>(whole).length, header.size());
    }
}

void TestProxyHeader::subnets_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("inside");
    // A bare address matches only itself; lists split on commas with or without a space, and an
    // IPv4 block also matches the same address written as IPv4-mapped IPv6.
    QTest::newRow("one address") << "127.0.0.2"
                                 << "127.0.0.2" << true;
    QTest::newRow("one address, another") << "127.0.0.2"
                                          << "127.0.0.3" << false;
    QTest::newRow("a block") << "10.0.0.0/8, 192.0.2.7"
                             << "10.200.3.4" << true;
    QTest::newRow("second of a list") << "10.0.0.0/8,192.0.2.7"
                                      << "192.0.2.7" << true;
    QTest::newRow("mapped ipv4") << "192.0.2.0/24"
                                 << "::ffff:192.0.2.9" << true;
    QTest::newRow("ipv6 block") << "2001:db8::/32"
                                << "2001:db8:1::5" << true;
    QTest::newRow("ipv6 outside") << "2001:db8::/32"
                                  << "2001:db9::5" << false;
}

void TestProxyHeader::subnets() {
    QFETCH(QString, text);
    QFETCH(QString, address);
    QFETCH(bool, inside);
    const auto parsed = parse_subnets(text);
    QVERIFY(std::holds_alternative<Subnets>(parsed));
    QCOMPARE(in_subnets(QHostAddress(address), std::get<Subnets>(parsed)), inside);
    // These must fail in every row: a prefix longer than 32 bits, a word, and a list whose second
    // entry is bad, which rejects the whole list rather than keeping its good first entry.
    for (const QString& bad : {QStringLiteral("10.0.0.0/33"), QStringLiteral("balancer"),
                               QStringLiteral("127.0.0.1, nonsense/8")})
        QVERIFY2(std::holds_alternative<QString>(parse_subnets(bad)), qPrintable(bad));
}

QTEST_GUILESS_MAIN(TestProxyHeader)
#include "tst_proxy_header.moc"
