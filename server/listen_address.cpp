/*
 * Splits HOST:PORT at its last colon and checks the port as plain decimal. It then strips IPv6
 * brackets and takes the host as a literal address, or resolves it by name.
 */
#include "server/listen_address.h"

#include <QHostInfo>

namespace nuvra::server {

std::variant<ListenAddress, QString> parse_listen_address(const QString& text) {
    // The last colon is used so that an IPv6 host keeps its own colons: "[::1]:8080" gives host
    // "[::1]" and port "8080".
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return QStringLiteral("expected HOST:PORT, got \"%1\"").arg(text);
    QString host = text.left(colon);
    const QString port_text = text.mid(colon + 1);

    bool ok = false;
    const uint port = port_text.toUInt(&ok);
    // On top of toUInt's parse, the port text must be non-empty and hold only ASCII digits.
    const bool digits_only =
        !port_text.isEmpty() && std::all_of(port_text.begin(), port_text.end(),
                                            [](QChar c) { return c >= u'0' && c <= u'9'; });
    if (!ok || !digits_only || port > 65535)
        return QStringLiteral("the port must be a number from 0 to 65535, got \"%1\"")
            .arg(port_text);

    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    if (host.isEmpty())
        return QStringLiteral("the host is missing in \"%1\"").arg(text);

    QHostAddress address;
    // If the host is not a literal address, QHostInfo::fromName resolves it, blocking the thread
    // until the lookup ends.
    if (!address.setAddress(host)) {
        const QHostInfo info = QHostInfo::fromName(host);
        const QList<QHostAddress> found = info.addresses();
        if (found.isEmpty())
            return QStringLiteral("cannot resolve \"%1\": %2").arg(host, info.errorString());
        address = found.first();
        // The first IPv4 address found wins; if there is none, the first address of any kind is
        // used.
        for (const QHostAddress& a : found) {
            if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                address = a;
                break;
            }
        }
    }
    return ListenAddress{address, quint16(port)};
}

} // namespace nuvra::server
