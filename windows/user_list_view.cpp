#include "windows/user_list_view.h"

#include "app/theme.h"

namespace nuvra::windows {

UserListView::UserListView(QWidget* parent)
    : QListWidget(parent) {
    // Every row is one line, "🟢 " and a name: measuring one row serves for all, which
    // keeps a list of many thousands from being measured row by row.
    setUniformItemSizes(true);
    set_online(true);
}

void UserListView::show_users(const connection::protocol::UserList& list) {
    _users = list.users;
    set_online(true);
}

void UserListView::set_online(bool online) {
    _online = online;
    const QString sheet =
        QStringLiteral("QListWidget { background: %1; border-radius: 8px; border: none; }"
                       " QListWidget::item { padding: 6px 10px; color: %2; }")
            .arg(app::DARK.surface, online ? QStringLiteral("white") : app::DARK.text2);
    // Set again, the sheet would be polished again for every list that arrives.
    if (sheet != styleSheet())
        setStyleSheet(sheet);
    _fill();
}

void UserListView::_fill() {
    QStringList items;
    items.reserve(_users.size());
    const QString mark = _online ? QStringLiteral("🟢 ") : QString();
    for (const QString& user : _users)
        items << mark + user;
    // One insertion, one repaint, instead of one of each per user.
    setUpdatesEnabled(false);
    clear();
    addItems(items);
    setUpdatesEnabled(true);
}

} // namespace nuvra::windows
