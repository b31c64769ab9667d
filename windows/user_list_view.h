#pragma once

#include "connection/protocol.h"

#include <QListWidget>

class QContextMenuEvent;
class QKeyEvent;

namespace nuvra::windows {

// The users online, one row "🟢 name" each. A double-click or Return on a user picks
// them; the context menu offers writing to them privately, mentioning them and copying
// the name.
class UserListView : public QListWidget {
    Q_OBJECT

public:
    explicit UserListView(QWidget* parent = nullptr);

    // Replaces every row with the list's users, in their order, shown as online.
    void show_users(const connection::protocol::UserList& list);
    // Offline, the last known users stay, greyed and without "🟢": nobody is known to be
    // online while the connection is down. A new list makes them online again.
    void set_online(bool online);
    bool online() const { return _online; }

    // The name a row stands for.
    static QString name_of(const QListWidgetItem& item);
    // Every row's name, in list order.
    QStringList names() const;

signals:
    // The user is to be written to privately.
    void user_picked(const QString& name);
    // The user's name is to be written into the message.
    void mention_requested(const QString& name);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void _fill();

    QStringList _users;
    bool _online = true;
};

} // namespace nuvra::windows
