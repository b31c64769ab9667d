#include "windows/tray_icon.h"

#include "app/theme.h"
#include "windows/notifier.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QWidget>

namespace nuvra::windows {

namespace {

constexpr int kIconSize = 64;
constexpr int kMostShown = 99; // more shows as "99+"
const QString kShowWindow = QStringLiteral("显示窗口");
const QString kQuit = QStringLiteral("退出");

// The program's icon as the desktop knows it, else the application's, else a plain disc,
// so the tray never shows an empty square.
QIcon program_icon(const QWidget* window) {
    QIcon icon = QIcon::fromTheme(APP_ICON.toString());
    if (icon.isNull())
        icon = window->windowIcon();
    if (icon.isNull())
        icon = QApplication::windowIcon();
    if (!icon.isNull())
        return icon;
    QPixmap disc(kIconSize, kIconSize);
    disc.fill(Qt::transparent);
    QPainter painter(&disc);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(app::DARK.accent));
    painter.drawEllipse(disc.rect().adjusted(4, 4, -4, -4));
    return QIcon(disc);
}

} // namespace

std::unique_ptr<TrayIcon> TrayIcon::for_window(QWidget* window, const QString& username) {
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return nullptr;
    return std::make_unique<TrayIcon>(window, username);
}

TrayIcon::TrayIcon(QWidget* window, const QString& username)
    : _window(window)
    , _username(username)
    , _base(program_icon(window))
    , _menu(std::make_unique<QMenu>()) {
    connect(_menu->addAction(kShowWindow), &QAction::triggered, this, &TrayIcon::_show_window);
    // Closing the window ends the program, as the window's own close button does.
    connect(_menu->addAction(kQuit), &QAction::triggered, _window, &QWidget::close);
    _icon = new QSystemTrayIcon(_base, this);
    _icon->setContextMenu(_menu.get());
    _icon->setToolTip(tool_tip());
    connect(_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
                if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick)
                    _show_window();
            });
    _icon->show();
}

// The icon leaves the tray before its menu goes.
TrayIcon::~TrayIcon() {
    delete _icon;
}

void TrayIcon::set_unread(int count) {
    count = std::max(0, count);
    if (count == _unread)
        return;
    _unread = count;
    _icon->setIcon(with_count(_base, count));
    _icon->setToolTip(tool_tip());
}

void TrayIcon::set_mentions(int count) {
    count = std::max(0, count);
    if (count == _mentions)
        return;
    _mentions = count;
    _icon->setToolTip(tool_tip());
}

QString TrayIcon::tool_tip() const {
    const QString name = QStringLiteral("Nuvra - ") + _username;
    if (_unread == 0)
        return name;
    if (_mentions == 0)
        return QStringLiteral("%1 (%2)").arg(name).arg(_unread);
    return QStringLiteral("%1 (%2，%3 条提到你)").arg(name).arg(_unread).arg(_mentions);
}

QIcon TrayIcon::with_count(const QIcon& base, int count) {
    if (count <= 0)
        return base;
    QPixmap canvas = base.pixmap(kIconSize, kIconSize);
    if (canvas.isNull()) {
        canvas = QPixmap(kIconSize, kIconSize);
        canvas.fill(Qt::transparent);
    }
    const QString text =
        count > kMostShown ? QStringLiteral("%1+").arg(kMostShown) : QString::number(count);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(canvas.height() * (text.size() > 2 ? 3 : 4) / 10);
    painter.setFont(font);
    const QSize badge(std::max(canvas.height() / 2,
                               painter.fontMetrics().horizontalAdvance(text) + canvas.height() / 8),
                      canvas.height() / 2);
    const QRect place(canvas.width() - badge.width(), canvas.height() - badge.height(),
                      badge.width(), badge.height());
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(app::DARK.danger));
    painter.drawRoundedRect(place, badge.height() / 2.0, badge.height() / 2.0);
    painter.setPen(Qt::white);
    painter.drawText(place, Qt::AlignCenter, text);
    painter.end();
    return QIcon(canvas);
}

void TrayIcon::_show_window() {
    _window->showNormal();
    _window->raise();
    _window->activateWindow();
}

} // namespace nuvra::windows
