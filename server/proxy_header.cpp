/*
 * Reads the PROXY header that a load balancer sends before a client's bytes. parse_proxy_header
 * tells the text and binary forms apart by their signatures and hands the bytes to parse_text or
 * parse_binary. Each returns one of three things: the header with its length and the client's
 * side, a mark that more bytes are needed, or why the bytes are refused. Input may be cut
 * anywhere, so each step checks that it has enough bytes before reading on.
 */
#include "server/proxy_header.h"

#include <QtEndian>
#include <algorithm>
#include <array>

namespace nuvra::server {
namespace {

constexpr qsizetype kMaxTextHeader = 107;
constexpr QByteArrayView kTextSignature("PROXY ");
constexpr std::array<char, 12> kBinarySignature = {'\r', '\n', '\r', '\n', '\0', '\r',
                                                   '\n', 'Q',  'U',  'I',  'T',  '\n'};
// Signature 12 bytes, version and command 1, family and transport 1, payload length 2.
constexpr qsizetype kBinaryFixed = 16;

using Result = std::variant<ProxyHeader, ProxyHeaderIncomplete, QString>;

bool is_prefix_of(QByteArrayView bytes, QByteArrayView whole) {
    return bytes.size() <= whole.size() && whole.first(bytes.size()) == bytes;
}

// Decimal 0..65535 without a sign or a leading zero.
std::optional<quint16> port_of(QByteArrayView text) {
    // Five digits such as 99999 pass here and are caught by the range check below; five digits at
    // most keep n far from int overflow.
    if (text.isEmpty() || text.size() > 5 || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n > 65535)
        return std::nullopt;
    return quint16(n);
}

std::optional<QHostAddress> address_of(QByteArrayView text,
                                       QAbstractSocket::NetworkLayerProtocol family) {
    const QString s = QString::fromLatin1(text);
    // QHostAddress also takes "1", "0x7f.1" and scope ids; the header allows none of those.
    const bool allowed = std::all_of(s.begin(), s.end(), [&](QChar c) {
        return c.isDigit() || c == u'.' ||
               (family == QAbstractSocket::IPv6Protocol &&
                (c == u':' || (c.toLower() >= u'a' && c.toLower() <= u'f')));
    });
    QHostAddress address;
    if (!allowed || !address.setAddress(s) || address.protocol() != family)
        return std::nullopt;
    if (family == QAbstractSocket::IPv4Protocol && s.count(u'.') != 3)
        return std::nullopt;
    return address;
}

Result parse_text(QByteArrayView bytes) {
    // Only the first 107 bytes are searched, so a CRLF further on in a longer buffer never ends
    // the line.
    const QByteArrayView head = bytes.first(std::min(bytes.size(), kMaxTextHeader));
    const qsizetype end = head.indexOf("\r\n");
    // Printable ASCII up to the CRLF, wherever the input was cut.
    const QByteArrayView line_so_far = end >= 0              ? head.first(end)
                                       : head.endsWith('\r') ? head.chopped(1)
                                                             : head;
    if (std::any_of(line_so_far.begin(), line_so_far.end(),
                    [](char c) { return c < 0x20 || c > 0x7e; }))
        return QStringLiteral("text header with a control byte");
    if (end < 0) {
        if (bytes.size() >= kMaxTextHeader)
            return QStringLiteral("text header longer than %1 bytes").arg(kMaxTextHeader);
        return ProxyHeaderIncomplete{};
    }
    const QByteArrayView line = bytes.first(end).sliced(kTextSignature.size());
    const QList<QByteArray> fields = line.toByteArray().split(' ');
    ProxyHeader header;
    // The CRLF is counted: for "PROXY UNKNOWN\r\n", end is 13 and the length is 15.
    header.length = end + 2;
    if (fields.front() == "UNKNOWN")
        return header; // the rest of the line says nothing to rely on
    QAbstractSocket::NetworkLayerProtocol family;
    if (fields.front() == "TCP4")
        family = QAbstractSocket::IPv4Protocol;
    else if (fields.front() == "TCP6")
        family = QAbstractSocket::IPv6Protocol;
    else
        return QStringLiteral("text header of unknown protocol");
    if (fields.size() != 5)
        return QStringLiteral("text header of %1 fields, not 5").arg(fields.size());
    const auto source = address_of(fields[1], family);
    const auto destination = address_of(fields[2], family);
    const auto source_port = port_of(fields[3]);
    const auto destination_port = port_of(fields[4]);
    if (!source || !destination)
        return QStringLiteral("text header with a bad address");
    if (!source_port || !destination_port)
        return QStringLiteral("text header with a bad port");
    header.address = *source;
    header.port = *source_port;
    return header;
}

Result parse_binary(QByteArrayView bytes) {
    if (bytes.size() < kBinaryFixed)
        return ProxyHeaderIncomplete{};
    const auto byte = [&](qsizetype i) { return quint8(bytes[i]); };
    // Byte 12 holds the version in its high nibble and the command in its low one: 0x21 is version
    // 2 with command 1.
    if (byte(12) >> 4 != 2)
        return QStringLiteral("binary header of version %1").arg(byte(12) >> 4);
    const int command = byte(12) & 0x0f;
    if (command > 1)
        return QStringLiteral("binary header of unknown command %1").arg(command);
    const qsizetype payload = qFromBigEndian<quint16>(bytes.data() + 14);
    // Checked before completeness, so a claimed length past the bound is refused at once instead
    // of waited for.
    if (kBinaryFixed + payload > kMaxProxyHeader)
        return QStringLiteral("binary header of %1 bytes").arg(kBinaryFixed + payload);
    if (bytes.size() < kBinaryFixed + payload)
        return ProxyHeaderIncomplete{};
    // Byte 13: the family in the high nibble, where 1 is IPv4 and 2 is IPv6, and the transport in
    // the low one, where 1 is TCP.
    const int family = byte(13) >> 4;
    const int transport = byte(13) & 0x0f;
    if (family > 3 || transport > 2)
        return QStringLiteral("binary header of unknown family or transport");
    ProxyHeader header;
    header.length = kBinaryFixed + payload;
    if (command == 0)
        return header; // LOCAL: the balancer's own connection, a health check
    const char* at = bytes.data() + kBinaryFixed;
    if (family == 1) {
        if (payload < 12)
            return QStringLiteral("binary header too short for IPv4 addresses");
        // IPv4 payload: source and destination addresses of 4 bytes each, then the ports, so the
        // source port is at offset 8.
        header.address = QHostAddress(qFromBigEndian<quint32>(at));
        header.port = qFromBigEndian<quint16>(at + 8);
    } else if (family == 2) {
        if (payload < 36)
            return QStringLiteral("binary header too short for IPv6 addresses");
        // IPv6 payload: 16-byte source and destination addresses, then the ports, so the source
        // port is at offset 32.
        header.address = QHostAddress(reinterpret_cast<const quint8*>(at));
        header.port = qFromBigEndian<quint16>(at + 32);
    }
    // Only a header that carries an address must be TCP; any other family passes with no address,
    // as a LOCAL one does.
    if (header.address && transport != 1)
        return QStringLiteral("binary header for a transport other than TCP");
    return header;
}

} // namespace

Result parse_proxy_header(QByteArrayView bytes) {
    const QByteArrayView binary(kBinarySignature.data(), qsizetype(kBinarySignature.size()));
    // A buffer shorter than the 12-byte binary signature that could still grow into either
    // signature waits for more, e.g. "PRO" or "\r\n\r".
    if (bytes.size() < binary.size() &&
        (is_prefix_of(bytes, binary) || is_prefix_of(bytes, kTextSignature)))
        return ProxyHeaderIncomplete{};
    if (bytes.startsWith(kTextSignature))
        return parse_text(bytes);
    if (bytes.startsWith(binary))
        return parse_binary(bytes);
    return QStringLiteral("no PROXY header");
}

std::variant<Subnets, QString> parse_subnets(const QString& text) {
    Subnets out;
    // Empty items left by stray commas, and items of whitespace alone, are skipped, so "" or " , "
    // gives an empty list.
    for (const QString& part : text.split(u',', Qt::SkipEmptyParts)) {
        const QString item = part.trimmed();
        if (item.isEmpty())
            continue;
        auto subnet = QHostAddress::parseSubnet(item);
        // A failure shows as a null address or a negative length, and it refuses the whole list,
        // naming the item.
        if (subnet.first.isNull() || subnet.second < 0)
            return QStringLiteral("\"%1\" is not an address or an address/bits block").arg(item);
        out << subnet;
    }
    return out;
}

bool in_subnets(const QHostAddress& address, const Subnets& subnets) {
    bool v4 = false;
    const quint32 four = address.toIPv4Address(&v4);
    const QHostAddress plain = v4 ? QHostAddress(four) : address; // ::ffff:a.b.c.d as a.b.c.d
    return std::any_of(subnets.begin(), subnets.end(),
                       [&](const auto& s) { return plain.isInSubnet(s); });
}

} // namespace nuvra::server
