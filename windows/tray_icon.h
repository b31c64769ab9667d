#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace nuvra::windows {

// The program's icon: the desktop's, where the program is installed, else the one built in.
QIcon program_icon();

// The chat window's icon in the desktop's tray: the program's icon with the number of
// lines that came while the window was not active, a click that brings the window back,
// and a menu to show it, to choose whether closing the window hides it here, or quit.
class TrayIcon : public QObject {
    Q_OBJECT

public:
    // An icon for window, logged in as username, or nothing where the desktop has no tray.
    static std::unique_ptr<TrayIcon> for_window(QWidget* window, const QString& username,
                                                bool hide_on_close = false);

    TrayIcon(QWidget* window, const QString& username, bool hide_on_close = false);
    ~TrayIcon() override;

    void set_unread(int count);
    int unread() const { return _unread; }
    // Of the unread lines, those that name the user: the tooltip tells them apart.
    void set_mentions(int count);
    int mentions() const { return _mentions; }
    QString tool_tip() const;
    QSystemTrayIcon* icon() const { return _icon; }
    // Whether closing the window only hides it here, as the menu's check says.
    bool hide_on_close() const;

    // base with count painted on it at each of the tray's usual sizes; base itself for 0.
    static QIcon with_count(const QIcon& base, int count);

signals:
    // The menu's choice changed.
    void hide_on_close_chosen(bool hide);
    // "退出": the window is to close for good, whatever the choice.
    void quit_requested();

private:
    void _show_window();

    QWidget* const _window;
    const QString _username;
    const QIcon _base;
    int _unread = 0;
    int _mentions = 0;
    std::unique_ptr<QMenu> _menu; // a menu has no parent widget here
    QAction* _hide_on_close = nullptr;
    QSystemTrayIcon* _icon = nullptr;
};

} // namespace nuvra::windows
