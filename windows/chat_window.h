#pragma once

#include "app/config.h"
#include "connection/chat_session.h"
#include "connection/file_transfers.h"
#include "windows/fragments.h"
#include "windows/message_editor.h"
#include "windows/notifier.h"
#include "windows/picture_decoder.h"
#include "windows/picture_viewer.h"
#include "windows/search_bar.h"
#include "windows/send_button.h"
#include "windows/transcript_view.h"
#include "windows/transfer_strip.h"
#include "windows/tray_icon.h"
#include "windows/user_list_view.h"

#include <QWidget>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace nuvra::connection {
class TcpClient;
}

class QLabel;
class QPushButton;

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
    // "📎", beside the send button, only while the server takes files.
    QPushButton* attach_button = nullptr;
    // The uploads and downloads under way, above the editor.
    TransferStrip* transfers = nullptr;
    // Where a download or a picture is saved: asks the user (a file dialog in the download
    // folder unless set).
    PictureViewer::ChooseSavePath choose_save_path;
    // The files to send, as the user picks them ("📎": a file dialog unless set).
    std::function<QStringList(QWidget* parent)> choose_files_to_send;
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

    // The files of this window's connection.
    connection::FileTransfers& file_transfers() { return *_files; }
    // The largest file the server takes, as its login answer said; absent: it takes none,
    // and the window offers no way to send one.
    void set_max_file_bytes(std::optional<qint64> bytes);
    // Sent to everyone, or privately to the user the editor's text is addressed to by
    // "/msg NAME ". Ignored while the server takes no files.
    void send_files(const QStringList& paths);
    void send_picture(const QImage& image);
    void choose_files();
    // A file line's file saved where the user chooses.
    void download(const connection::protocol::FileMember& file);
    // A picture line's picture in a viewer window.
    PictureViewer* view_picture(const connection::protocol::FileMember& file);

signals:
    // A file was handed to the transfers, as this id.
    void file_sent(nuvra::connection::FileTransfers::Id id,
                   const nuvra::connection::FileTransfers::Upload& upload);

protected:
    bool eventFilter(QObject* obj, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QWidget* _build_left_panel();
    QLayout* _build_right_panel();
    void _wire_session();
    void _count_unread();
    void _note_read();
    void _choose_send_key(SendKey key);
    void _choose_hide_on_close(bool hide);
    void _wire_files();
    void _offer_files(bool on);
    void _upload(connection::FileTransfers::Upload upload, const QImage& preview);
    void _preview_made(const QString& key, const QByteArray& preview, QSize original);
    void _send_ready();
    void _encoded(const QString& key, const QByteArray& png, const QByteArray& preview,
                  QSize original);
    void _on_transfer_finished(connection::FileTransfers::Id id, bool ok, const QString& message);
    void _open_file(const QString& path);

    connection::TcpClient& _client;
    const app::Locations _locations;
    Notifier _notifier;
    std::unique_ptr<SettingsDialog> _settings_dialog;
    std::unique_ptr<connection::ChatSession> _session;
    std::unique_ptr<TrayIcon> _tray;
    std::unique_ptr<connection::FileTransfers> _files;
    PictureDecoder* _pictures = nullptr;
    // Files sent and not yet handed to the transfers: a picture waits for its preview.
    struct Outgoing {
        QString key;
        connection::FileTransfers::Upload upload;
        QImage preview;
        bool ready = false;
    };
    std::deque<Outgoing> _outgoing;
    int _outgoing_keys = 0;
    std::map<connection::FileTransfers::Id, QString> _transfer_names; // for what they tell
    // A transfer may finish inside the call that starts it (a file past the limit).
    struct Finish {
        connection::FileTransfers::Id id;
        bool ok;
        QString message;
    };
    bool _starting = false;
    std::optional<Finish> _finished_at_start;
    int _unread = 0;        // lines that came while the window was not active
    int _mentions = 0;      // of them, public lines that named the user
    bool _quitting = false; // the tray's "退出" closes for good
};

} // namespace nuvra::windows
