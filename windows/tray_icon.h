#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <memory>

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace nuvra::windows {

// The chat window's icon in the desktop's tray: the program's icon with the number of
// lines that came while the window was not active, a click that brings the window back,
// and a menu to show it or quit.
class TrayIcon : public QObject {
    Q_OBJECT

public:
    // An icon for window, logged in as username, or nothing where the desktop has no tray.
    static std::unique_ptr<TrayIcon> for_window(QWidget* window, const QString& username);

    TrayIcon(QWidget* window, const QString& username);
    ~TrayIcon() override;

    void set_unread(int count);
    int unread() const { return _unread; }
    // Of the unread lines, those that name the user: the tooltip tells them apart.
    void set_mentions(int count);
    int mentions() const { return _mentions; }
    QString tool_tip() const;
    QSystemTrayIcon* icon() const { return _icon; }

    // base with count painted on it; base itself for 0.
    static QIcon with_count(const QIcon& base, int count);

private:
    void _show_window();

    QWidget* const _window;
    const QString _username;
    const QIcon _base;
    int _unread = 0;
    int _mentions = 0;
    std::unique_ptr<QMenu> _menu; // a menu has no parent widget here
    QSystemTrayIcon* _icon = nullptr;
};

} // namespace nuvra::windows
