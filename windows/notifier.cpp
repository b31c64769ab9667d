/*
 * Decides whether a chat line is worth a desktop notification and raises it. notification_for does
 * all the filtering and shaping. Notifier::notify feeds it the window's activity, raises a taskbar
 * alert, then sends the freedesktop Notify call without waiting for a reply. A private bus is
 * connected on the first due notification, only when an address was given; otherwise the session
 * bus is used. The destructor drops that named connection.
 */
#include "windows/notifier.h"

#include "connection/protocol.h"
#include "windows/fragments.h"
#include "windows/mentions.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QVariantMap>
#include <QWidget>

namespace nuvra::windows {

namespace {

constexpr QLatin1StringView kService("org.freedesktop.Notifications");
constexpr QLatin1StringView kPath("/org/freedesktop/Notifications");
constexpr QLatin1StringView kInterface("org.freedesktop.Notifications");
constexpr QLatin1StringView kAppName("Nuvra");
// Enough for a glance; the whole message is in the transcript.
constexpr qsizetype kMaxSummary = 64;
constexpr qsizetype kMaxBody = 200;
// Minus one leaves the display time to the notification server.
constexpr int kServerDefaultExpiry = -1;

// At most `limit` code points, never half a surrogate pair, "…" where it was cut.
QString cut(const QString& text, qsizetype limit) {
    // When the allowed prefix already spans the whole text, it is returned as is, without the
    // ellipsis.
    const qsizetype units = code_point_prefix(text, limit);
    return units == text.size() ? text : text.left(units) + QChar(0x2026);
}

QString one_line(QString text) {
    // The "\r\n" pair goes first, so a Windows line break becomes one space rather than two.
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

} // namespace

std::optional<Notification> notification_for(const connection::protocol::ChatLine& line,
                                             const QString& own_name, bool window_active) {
    // What was said while the user was away is no news to announce.
    if (window_active || line.history)
        return std::nullopt;
    // Without the bidirectional controls, which would reorder the text after them.
    const QString sender = without_bidi_controls(line.sender);
    const QString content = without_bidi_controls(line.content);
    // The comparison uses the stripped sender, so a bidi control in the sender's name cannot make
    // the user's own line look foreign.
    if (sender == own_name) // the server's copy of what the user sent
        return std::nullopt;
    // Private lines pass here regardless of content. is_mention itself rejects private lines, so
    // this check must come first.
    if (!line.is_private && !is_mention(line, own_name))
        return std::nullopt;
    // Escaping comes after cutting, so the 200 counts characters as written. For example, "&"
    // grows to "&amp;" only afterwards. Only the summary is flattened to one line.
    return Notification{cut(one_line(sender), kMaxSummary), cut(content, kMaxBody).toHtmlEscaped()};
}

std::optional<Notification> notification_for(const connection::protocol::Incoming& msg,
                                             const QString& own_name, bool window_active) {
    // Every other kind of Incoming message yields nothing.
    const auto* line = std::get_if<connection::protocol::ChatLine>(&msg);
    return line ? notification_for(*line, own_name, window_active) : std::nullopt;
}

Notifier::Notifier(QString bus_address)
    : _bus_address(std::move(bus_address)) {}

Notifier::~Notifier() {
    if (!_connection_name.isEmpty())
        QDBusConnection::disconnectFromBus(_connection_name);
}

std::optional<QDBusPendingCall> Notifier::notify(const connection::protocol::Incoming& msg,
                                                 const QString& own_name, QWidget* window) {
    const auto* line = std::get_if<connection::protocol::ChatLine>(&msg);
    return line ? notify(*line, own_name, window) : std::nullopt;
}

std::optional<QDBusPendingCall> Notifier::notify(const connection::protocol::ChatLine& line,
                                                 const QString& own_name, QWidget* window) {
    const std::optional<Notification> due =
        notification_for(line, own_name, window && window->isActiveWindow());
    if (!due)
        return std::nullopt;
    if (window)
        QApplication::alert(window);

    if (!_bus_address.isEmpty() && _connection_name.isEmpty()) {
        // The name is this object's address in hex, so two Notifiers keep separate connections.
        // Because the name is non-empty afterwards, connectToBus runs at most once.
        _connection_name = QStringLiteral("nuvra-notifier-%1").arg(quintptr(this), 0, 16);
        QDBusConnection::connectToBus(_bus_address, _connection_name);
    }
    QDBusConnection bus = _connection_name.isEmpty() ? QDBusConnection::sessionBus()
                                                     : QDBusConnection(_connection_name);

    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), APP_ICON.toString()},
                            {QStringLiteral("category"), QStringLiteral("im.received")}};
    // The arguments follow Notify's order: application name, replaces-id 0 (a new notification),
    // icon, summary, body, no actions, hints, and expiry.
    call << QString(kAppName) << uint(0) << APP_ICON.toString() << due->summary << due->body
         << QStringList() << hints << kServerDefaultExpiry;
    // Never waits: a missing or hung service must not hold the UI thread.
    return bus.asyncCall(call);
}

} // namespace nuvra::windows
