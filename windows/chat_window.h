#pragma once

#include "app/config.h"
#include "connection/chat_session.h"
#include "windows/fragments.h"
#include "windows/message_editor.h"
#include "windows/notifier.h"
#include "windows/search_bar.h"
#include "windows/send_button.h"
#include "windows/transcript_view.h"
#include "windows/tray_icon.h"
#include "windows/user_list_view.h"

#include <QWidget>
#include <memory>
#include <optional>

namespace nuvra::connection {
class TcpClient;
}

class QLabel;

namespace nuvra::windows {

class SettingsDialog;

// The main window after a login: the users online, the transcript, the editor.
class ChatWindow : public QWidget {
    Q_OBJECT

public:
    // On client's connection, logged in as username. With a password in relogin it logs in
    // again by itself after an unexpected end; without one it stays down.
    ChatWindow(connection::TcpClient& client, const QString& username, app::Locations locations,
               connection::Relogin relogin = connection::Relogin::none(),
               QWidget* parent = nullptr);
    // On the session of a login that has just been answered.
    ChatWindow(std::unique_ptr<connection::ChatSession> session, app::Locations locations,
               QWidget* parent = nullptr);
    ~ChatWindow() override;

    const QString username;
    UserListView* user_list = nullptr;
    TranscriptView* chat_display = nullptr;
    MessageEditor* msg_input = nullptr;
    SearchBar* search_bar = nullptr;
    SendButton* send_button = nullptr;
    // While a try waits for its time: when it comes, and a link to try now.
    QLabel* reconnect_banner = nullptr;
    const connection::ChatSession& session() const { return *_session; }
    // Where the desktop has a tray, else nullptr.
    TrayIcon* tray_icon() const { return _tray.get(); }
    // Public lines that named the user since the window was last active.
    int mentions_unread() const { return _mentions; }

    void send_message();
    // A message as if the server had sent it.
    void on_message(const connection::protocol::Incoming& msg);
    void show_settings();
    void check_update();
    // The most characters the server takes in a line, as its login answer said.
    void set_line_limit(std::optional<int> most);

protected:
    bool eventFilter(QObject* obj, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* _build_left_panel();
    QLayout* _build_right_panel();
    void _wire_session();
    void _count_unread();
    void _note_read();
    void _choose_send_key(SendKey key);
    void _choose_hide_on_close(bool hide);

    connection::TcpClient& _client;
    const app::Locations _locations;
    Notifier _notifier;
    std::unique_ptr<SettingsDialog> _settings_dialog;
    std::unique_ptr<connection::ChatSession> _session;
    std::unique_ptr<TrayIcon> _tray;
    int _unread = 0;        // lines that came while the window was not active
    int _mentions = 0;      // of them, public lines that named the user
    bool _quitting = false; // the tray's "退出" closes for good
};

} // namespace nuvra::windows
