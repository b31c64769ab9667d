#pragma once

#include "connection/protocol.h"

#include <QListWidget>

namespace nuvra::windows {

// The users online, one row "🟢 name" each.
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

private:
    void _fill();

    QStringList _users;
    bool _online = true;
};

} // namespace nuvra::windows
