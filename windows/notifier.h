#pragma once

#include "connection/protocol.h"

#include <QString>
#include <QStringView>
#include <optional>

class QDBusPendingCall;
class QWidget;

namespace nuvra::windows {

// The icon name the desktop knows the program by (desktop entry and icon theme).
inline constexpr QStringView APP_ICON = u"io.nuvra.Nuvra";

struct Notification {
    QString summary; // the sender, as plain text
    QString body;    // the content, escaped (the service may read markup) and cut short
    bool operator==(const Notification&) const = default;
};

// What an incoming message is announced as, if at all: a private message, or a public one
// whose content names the user, from someone else, while the window is not active.
// Notices and everything else never.
std::optional<Notification> notification_for(const connection::protocol::ChatLine& line,
                                             const QString& own_name, bool window_active);
std::optional<Notification> notification_for(const connection::protocol::Incoming& msg,
                                             const QString& own_name, bool window_active);

// Raises desktop notifications through the freedesktop notification service, and a taskbar
// alert. Nothing waits for the service; without one nothing happens.
class Notifier {
public:
    // bus_address: a D-Bus address, or empty for the session bus. The bus is reached only
    // once a notification is due.
    explicit Notifier(QString bus_address = QString());
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // For every line shown. The call in flight when one was raised.
    std::optional<QDBusPendingCall> notify(const connection::protocol::ChatLine& line,
                                           const QString& own_name, QWidget* window);
    std::optional<QDBusPendingCall> notify(const connection::protocol::Incoming& msg,
                                           const QString& own_name, QWidget* window);

private:
    const QString _bus_address;
    QString _connection_name; // set once a private bus was connected
};

} // namespace nuvra::windows
