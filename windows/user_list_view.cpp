#include "windows/user_list_view.h"

#include "app/theme.h"

namespace nuvra::windows {

UserListView::UserListView(QWidget* parent)
    : QListWidget(parent) {
    // Every row is one line, "🟢 " and a name: measuring one row serves for all, which
    // keeps a list of many thousands from being measured row by row.
    setUniformItemSizes(true);
    setStyleSheet(QStringLiteral("QListWidget { background: %1; border-radius: 8px; border: none; }"
                                 " QListWidget::item { padding: 6px 10px; color: white; }")
                      .arg(app::DARK.surface));
}

void UserListView::show_users(const connection::protocol::UserList& list) {
    QStringList items;
    items.reserve(list.users.size());
    for (const QString& user : list.users)
        items << QStringLiteral("🟢 ") + user;
    // One insertion, one repaint, instead of one of each per user.
    setUpdatesEnabled(false);
    clear();
    addItems(items);
    setUpdatesEnabled(true);
}

} // namespace nuvra::windows
