#include "windows/tray_icon.h"

#include "app/theme.h"
#include "windows/notifier.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QWidget>

namespace nuvra::windows {

namespace {

// The sizes trays ask for: each gets its own drawing, since a count drawn at 64 and
// scaled down to 22 is a smudge.
constexpr int kTraySizes[] = {16, 22, 24, 32, 48, 64};
constexpr int kMostShown = 99; // more shows as "99+"
const QString kShowWindow = QStringLiteral("显示窗口");
const QString kHideOnClose = QStringLiteral("关闭窗口时隐藏到托盘");
const QString kQuit = QStringLiteral("退出");
const QString kBuiltInIcon = QStringLiteral(":/nuvra/nuvra.png");

// The count on a canvas of side size: a badge in the lower right corner that takes most
// of the height, so that the digits stay readable at the tray's small sizes.
void paint_count(QPixmap& canvas, const QString& text) {
    const int side = canvas.height();
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(std::max(8, side * (text.size() > 2 ? 45 : 58) / 100));
    painter.setFont(font);
    const int height = std::min(side, std::max(side * 62 / 100, font.pixelSize() + 2));
    const int width =
        std::min(canvas.width(),
                 std::max(height, painter.fontMetrics().horizontalAdvance(text) + height / 3));
    const QRect place(canvas.width() - width, side - height, width, height);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(app::DARK.danger));
    painter.drawRoundedRect(place, height / 2.0, height / 2.0);
    painter.setPen(Qt::white);
    painter.drawText(place, Qt::AlignCenter, text);
}

} // namespace

QIcon program_icon() {
    // The installed theme's icon where there is one; the build's own everywhere else, so
    // the tray and the task bar never show a blank square or a stand-in.
    const QIcon installed = QIcon::fromTheme(APP_ICON.toString());
    return installed.isNull() ? QIcon(kBuiltInIcon) : installed;
}

std::unique_ptr<TrayIcon> TrayIcon::for_window(QWidget* window, const QString& username,
                                               bool hide_on_close) {
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return nullptr;
    return std::make_unique<TrayIcon>(window, username, hide_on_close);
}

TrayIcon::TrayIcon(QWidget* window, const QString& username, bool hide_on_close)
    : _window(window)
    , _username(username)
    , _base(program_icon())
    , _menu(std::make_unique<QMenu>()) {
    connect(_menu->addAction(kShowWindow), &QAction::triggered, this, &TrayIcon::_show_window);
    _hide_on_close = _menu->addAction(kHideOnClose);
    _hide_on_close->setCheckable(true);
    _hide_on_close->setChecked(hide_on_close);
    connect(_hide_on_close, &QAction::toggled, this, &TrayIcon::hide_on_close_chosen);
    _menu->addSeparator();
    // The window closes for good, as its own close button does without the choice.
    connect(_menu->addAction(kQuit), &QAction::triggered, this, &TrayIcon::quit_requested);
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

bool TrayIcon::hide_on_close() const {
    return _hide_on_close->isChecked();
}

QIcon TrayIcon::with_count(const QIcon& base, int count) {
    if (count <= 0)
        return base;
    const QString text =
        count > kMostShown ? QStringLiteral("%1+").arg(kMostShown) : QString::number(count);
    QIcon out;
    for (const int side : kTraySizes) {
        QPixmap canvas = base.pixmap(side, side);
        if (canvas.isNull() || canvas.size() != QSize(side, side)) {
            QPixmap blank(side, side);
            blank.fill(Qt::transparent);
            if (!canvas.isNull()) {
                QPainter painter(&blank);
                painter.drawPixmap(blank.rect(), canvas);
            }
            canvas = blank;
        }
        paint_count(canvas, text);
        out.addPixmap(canvas);
    }
    return out;
}

void TrayIcon::_show_window() {
    _window->showNormal();
    _window->raise();
    _window->activateWindow();
}

} // namespace nuvra::windows
