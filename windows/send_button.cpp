/*
 * Builds the send button and a narrow ▾ tool button that share one menu for choosing the send key;
 * a right-click on the send button opens the same menu. The two menu actions sit in an exclusive
 * group. Choosing one updates the checks and tooltip through set_send_key and also emits
 * send_key_chosen, whereas the owner's own call to set_send_key emits nothing.
 */
#include "windows/send_button.h"

#include "app/theme.h"

#include <QActionGroup>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

namespace nuvra::windows {

namespace {
constexpr QSize kButtonSize{80, 44};
constexpr QSize kMoreSize{20, 44};
const QString kOnEnterTip = QStringLiteral("按 Enter 发送，Shift+Enter 换行");
const QString kOnCtrlEnterTip = QStringLiteral("按 Ctrl+Enter 发送，Enter 换行");
} // namespace

SendButton::SendButton(QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);

    button = new QPushButton(QStringLiteral("发送"), this);
    button->setObjectName(QStringLiteral("primary"));
    button->setAccessibleName(button->text());
    button->setFixedSize(kButtonSize);
    // With the custom policy a right-click emits customContextMenuRequested, which pops the
    // send-key menu at the clicked point mapped to the screen.
    button->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(button, &QPushButton::clicked, this, &SendButton::send_clicked);
    layout->addWidget(button);

    menu = new QMenu(this);
    // Parented to the menu, the group goes with it and makes the two checkable actions exclusive.
    auto* group = new QActionGroup(menu);
    on_enter = menu->addAction(QStringLiteral("按 Enter 发送"));
    on_ctrl_enter = menu->addAction(QStringLiteral("按 Ctrl+Enter 发送"));
    for (QAction* action : {on_enter, on_ctrl_enter}) {
        action->setCheckable(true);
        group->addAction(action);
    }
    connect(on_enter, &QAction::triggered, this, [this] {
        set_send_key(SendKey::Return);
        emit send_key_chosen(SendKey::Return);
    });
    connect(on_ctrl_enter, &QAction::triggered, this, [this] {
        set_send_key(SendKey::ControlReturn);
        emit send_key_chosen(SendKey::ControlReturn);
    });
    connect(button, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { menu->popup(button->mapToGlobal(at)); });

    more = new QToolButton(this);
    more->setText(QStringLiteral("▾"));
    more->setAccessibleName(QStringLiteral("发送键"));
    more->setToolTip(QStringLiteral("选择发送键"));
    more->setFixedSize(kMoreSize);
    // InstantPopup opens the menu on any press; the style sheet then hides the indicator, since ▾
    // already shows it.
    more->setPopupMode(QToolButton::InstantPopup);
    more->setMenu(menu);
    more->setStyleSheet(
        QStringLiteral("QToolButton { background: transparent; border: none; color: %1;"
                       " font-size: 12px; }"
                       " QToolButton::menu-indicator { image: none; width: 0px; }"
                       " QToolButton:hover { background: %2; border-radius: 4px; }")
            .arg(app::DARK.accent, app::with_alpha(app::DARK.accent, "22")));
    layout->addWidget(more);

    // Ctrl+Enter is in force until the owner sets another key, and no signal goes out for this
    // first choice.
    set_send_key(SendKey::ControlReturn);
}

void SendButton::set_send_key(SendKey key) {
    const bool enter = key == SendKey::Return;
    on_enter->setChecked(enter);
    on_ctrl_enter->setChecked(!enter);
    button->setToolTip(enter ? kOnEnterTip : kOnCtrlEnterTip);
}

} // namespace nuvra::windows
