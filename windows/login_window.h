#pragma once

#include "app/config.h"
#include "connection/chat_session.h"

#include <QJsonObject>
#include <QWidget>
#include <chrono>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;

namespace nuvra::connection {
class TcpClient;
}

namespace nuvra::windows {

class ChatWindow;
class RegisterDialog;
class SettingsDialog;

// The login window's clock. The default is the real one.
struct LoginTiming {
    // How long a refusal's reason stays before the end of the connection is shown: as long
    // as a receive loop may take to notice a close (the client's read wait).
    std::chrono::milliseconds reason_hold = std::chrono::seconds(5);
    // How long a login waits for its answer before the connection is given up.
    std::chrono::milliseconds answer_timeout = connection::kLoginAnswerTimeout;
};

// The first window: logs client in and opens the chat window. Lives until the process
// ends; its status line shows every connection event, also while it is hidden.
class LoginWindow : public QWidget {
    Q_OBJECT

public:
    LoginWindow(connection::TcpClient& client, app::Locations locations, LoginTiming timing = {},
                QWidget* parent = nullptr);
    ~LoginWindow() override;

    QLineEdit* username = nullptr;
    QLineEdit* password = nullptr;
    QLabel* status = nullptr;
    // A top-level window of its own, destroyed with this one.
    std::unique_ptr<ChatWindow> chat_win;
    std::unique_ptr<RegisterDialog> reg_dialog;
    std::unique_ptr<SettingsDialog> settings_dialog;

    void do_login();
    void on_message(const connection::protocol::Incoming& msg);
    void open_chat();
    void show_register();
    void show_settings();

private:
    void _set_status(const QString& text);

    connection::TcpClient& _client;
    const app::Locations _locations;
    const LoginTiming _timing;
    QString _login_uname;
    // Handed to the chat window, which logs in again with it after a drop; memory only.
    QString _login_password;
    // The most characters per line the server's login answer named, for the chat window.
    std::optional<int> _max_length;
    // A "login_response" belongs to this window only while its own login waits for one:
    // the chat window's reconnect gets its answers on the same client.
    bool _awaiting_response = false;
    // The login's answer said the server keeps history: the chat window asks for it.
    bool _keeps_history = false;
    // This window closed the connection after a refusal or an error. The loop then ends
    // at once, and its "连接已断开" would wipe out the reason before anyone could read
    // it: the end of the connection is shown after the reason hold instead, unless another
    // attempt has begun by then.
    bool _hold_reason = false;
    int _attempt = 0;
};

} // namespace nuvra::windows
