#pragma once

#include "windows/message_editor.h"

#include <QWidget>

class QAction;
class QMenu;
class QPushButton;
class QToolButton;

namespace nuvra::windows {

// The send button, and beside it (▾, or a right-click on the button) the choice of the key
// that sends. The button's tooltip names the key in force.
class SendButton : public QWidget {
    Q_OBJECT

public:
    explicit SendButton(QWidget* parent = nullptr);

    QPushButton* button = nullptr;
    QToolButton* more = nullptr;
    QMenu* menu = nullptr;
    QAction* on_enter = nullptr;      // "按 Enter 发送"
    QAction* on_ctrl_enter = nullptr; // "按 Ctrl+Enter 发送"

    // Shows key as the one in force, without emitting send_key_chosen.
    void set_send_key(SendKey key);

signals:
    void send_clicked();
    void send_key_chosen(SendKey key);
};

} // namespace nuvra::windows
