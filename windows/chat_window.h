#pragma once

#include "app/config.h"
#include "windows/fragments.h"
#include "windows/message_editor.h"
#include "windows/notifier.h"
#include "windows/reconnector.h"
#include "windows/transcript_view.h"
#include "windows/user_list_view.h"

#include <QJsonObject>
#include <QWidget>
#include <memory>

namespace nuvra::connection {
class TcpClient;
}

namespace nuvra::windows {

class SettingsDialog;

// The main window after a login: the users online, the transcript, the editor.
class ChatWindow : public QWidget {
    Q_OBJECT

public:
    // A window that stays dead when its connection ends.
    ChatWindow(connection::TcpClient& client, const QString& username, app::Locations locations,
               QWidget* parent = nullptr);
    // A window that logs in again by itself, with this password, after an unexpected end.
    ChatWindow(connection::TcpClient& client, const QString& username, const QString& password,
               app::Locations locations, ReconnectSchedule schedule = {},
               QWidget* parent = nullptr);
    ~ChatWindow() override;

    const QString username;
    UserListView* user_list = nullptr;
    TranscriptView* chat_display = nullptr;
    MessageEditor* msg_input = nullptr;

    void send_message();
    void on_message(const QJsonObject& msg);
    void show_settings();
    void check_update();

protected:
    bool eventFilter(QObject* obj, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* _build_left_panel();
    QLayout* _build_right_panel();
    void _send(const QString& text);
    void _on_disconnected();
    void _on_connected();

    connection::TcpClient& _client;
    const app::Locations _locations;
    Notifier _notifier;
    std::unique_ptr<SettingsDialog> _settings_dialog;
    bool _send_failed = false;      // set by a disconnected emitted inside send
    bool _disconnect_shown = false; // the notice of the current connection is in the transcript
    // Sending goes to the connection only while it is logged in: written elsewhere, the
    // text would be cleared from the editor and lost.
    bool _online = true;
    Reconnector* _reconnector = nullptr; // absent: no password, no reconnecting
};

} // namespace nuvra::windows
