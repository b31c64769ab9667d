#pragma once

#include "app/config.h"
#include "connection/chat_session.h"

#include <QWidget>
#include <chrono>
#include <memory>
#include <optional>

class QLabel;
class QLayout;
class QLineEdit;
class QTimer;

namespace nuvra::connection {
class TcpClient;
}

namespace nuvra::windows {

class ChatWindow;
class PasswordDialog;
class RegisterDialog;
class SettingsDialog;

// The login window's clock. The default is the real one.
struct LoginTiming {
    // How long a login waits for its answer before the connection is given up.
    std::chrono::milliseconds answer_timeout = connection::kLoginAnswerTimeout;
    // The wait before each try that follows a busy or faulty server's refusal; zero: the
    // reconnect schedule's waits, shortest first.
    std::chrono::milliseconds retry_wait{0};
    double retry_jitter = 0.2;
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
    // Open while the server waits for a new password after a one-time one.
    std::unique_ptr<PasswordDialog> password_dialog;

    void do_login();
    void open_chat();
    void show_register();
    void show_settings();

private:
    QLayout* _build_settings_row();
    void _show_connection_events();
    void _set_status(const QString& text);
    std::unique_ptr<connection::ChatSession> _new_session();
    // The server or the session ended an attempt with a reason worth reading.
    void _show_reason(const QString& text);
    // While the latest attempt waits to try again: the reason and the seconds left.
    void _show_countdown();
    void _ask_new_password(const QString& reason);

    connection::TcpClient& _client;
    const app::Locations _locations;
    const LoginTiming _timing;
    // The latest attempt's, until its login succeeds: the chat window takes it then.
    std::unique_ptr<connection::ChatSession> _session;
    // The session ended the attempt after a refusal, an error or a silence. The connection's
    // end that follows would read as a network fault: the reason stays until the next try.
    bool _hold_reason = false;
    QTimer* _tick = nullptr; // the countdown's, once a second
};

} // namespace nuvra::windows
