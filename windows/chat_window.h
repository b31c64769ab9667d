#pragma once

#include "app/config.h"
#include "connection/chat_session.h"
#include "windows/fragments.h"
#include "windows/history_order.h"
#include "windows/message_editor.h"
#include "windows/notifier.h"
#include "windows/search_bar.h"
#include "windows/transcript_view.h"
#include "windows/tray_icon.h"
#include "windows/user_list_view.h"

#include <QJsonObject>
#include <QWidget>
#include <memory>
#include <optional>

namespace nuvra::connection {
class TcpClient;
}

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
    ~ChatWindow() override;

    const QString username;
    UserListView* user_list = nullptr;
    TranscriptView* chat_display = nullptr;
    MessageEditor* msg_input = nullptr;
    SearchBar* search_bar = nullptr;
    // Where the desktop has a tray, else nullptr.
    TrayIcon* tray_icon() const { return _tray.get(); }

    void send_message();
    void on_message(connection::protocol::Incoming msg);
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
    void _send(const QString& text);
    void _add_window_keys();
    void _count_unread();
    void _on_session_state(connection::ChatSession::State state, const QString& reason);
    void _hold(const QString& notice);
    bool _scroll_transcript(const QKeyEvent& key);
    void _show_line(connection::protocol::ChatLine line);

    connection::TcpClient& _client;
    const app::Locations _locations;
    Notifier _notifier;
    std::unique_ptr<SettingsDialog> _settings_dialog;
    std::unique_ptr<connection::ChatSession> _session;
    // The latest notice of a held send, until the session's state changes: pressing again
    // adds no second copy of it.
    QString _held_notice;
    // After a take-over the first press only says what the next one will do.
    bool _retry_armed = false;
    std::unique_ptr<TrayIcon> _tray;
    int _unread = 0; // lines that came while the window was not active
    HistoryOrder* _history_order = nullptr;
};

} // namespace nuvra::windows
