#include "windows/user_list_view.h"

#include "app/theme.h"
#include "windows/fragments.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QStyledItemDelegate>

namespace nuvra::windows {

namespace {

const QString kOnline = QStringLiteral("🟢 ");
const QString kWritePrivately = QStringLiteral("私聊");
const QString kMention = QStringLiteral("提及");
const QString kCopyName = QStringLiteral("复制用户名");
constexpr int kNameRole = Qt::UserRole;

// Rows as wide as the list, whatever the name: asked for the name's width, the list would
// make every row that wide and scroll sideways instead of eliding.
class RowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {1, QStyledItemDelegate::sizeHint(option, index).height()};
    }
};

} // namespace

UserListView::UserListView(QWidget* parent)
    : QListWidget(parent) {
    // Every row is one line, "🟢 " and a name: measuring one row serves for all, which
    // keeps a list of many thousands from being measured row by row.
    setUniformItemSizes(true);
    // A long name is cut with an ellipsis in the panel's width, and whole in its tooltip.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextElideMode(Qt::ElideRight);
    setWordWrap(false);
    setItemDelegate(new RowDelegate(this));
    set_online(true);
    // Not itemActivated: a style may activate on a single click, which would turn
    // selecting a user into writing to them.
    connect(this, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { emit user_picked(name_of(*item)); });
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
    const QString mark = _online ? kOnline : QString();
    // One repaint, instead of one per user.
    setUpdatesEnabled(false);
    clear();
    for (const QString& user : _users) {
        // Shown as the transcript shows names; picked as the server spelled it.
        auto* row = new QListWidgetItem(mark + isolated(user));
        row->setData(kNameRole, user);
        // As rich text, escaped, so that a name that looks like markup shows as typed.
        row->setToolTip(
            QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(user.toHtmlEscaped()));
        addItem(row);
    }
    setUpdatesEnabled(true);
}

QString UserListView::name_of(const QListWidgetItem& item) {
    if (const QVariant name = item.data(kNameRole); name.isValid())
        return name.toString();
    const QString text = item.text();
    return text.startsWith(kOnline) ? text.mid(kOnline.size()) : text;
}

QStringList UserListView::names() const {
    QStringList out;
    out.reserve(count());
    for (int i = 0; i < count(); ++i)
        out << name_of(*item(i));
    return out;
}

void UserListView::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    QListWidgetItem* current = currentItem();
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && current &&
        current->isSelected()) {
        emit user_picked(name_of(*current));
        event->accept();
        return;
    }
    QListWidget::keyPressEvent(event);
}

void UserListView::contextMenuEvent(QContextMenuEvent* event) {
    // From the keyboard (the menu key) the menu is for the current row, under it.
    const bool by_mouse = event->reason() == QContextMenuEvent::Mouse;
    QListWidgetItem* item = by_mouse ? itemAt(event->pos()) : currentItem();
    if (!item)
        return;
    const QString name = name_of(*item);
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(kWritePrivately, this, [this, name] { emit user_picked(name); });
    menu->addAction(kMention, this, [this, name] { emit mention_requested(name); });
    menu->addAction(kCopyName, this, [name] { QGuiApplication::clipboard()->setText(name); });
    const QPoint at =
        by_mouse ? event->globalPos() : viewport()->mapToGlobal(visualItemRect(item).center());
    menu->popup(at);
    event->accept();
}

} // namespace nuvra::windows
