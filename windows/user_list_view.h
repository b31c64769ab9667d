#pragma once

#include "connection/protocol.h"

#include <QListWidget>

namespace nuvra::windows {

// The users online, one row "🟢 name" each.
class UserListView : public QListWidget {
    Q_OBJECT

public:
    explicit UserListView(QWidget* parent = nullptr);

    // Replaces every row with the list's users, in their order.
    void show_users(const connection::protocol::UserList& list);
};

} // namespace nuvra::windows
