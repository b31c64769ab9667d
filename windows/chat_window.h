#pragma once

#include "app/config.h"
#include "connection/chat_session.h"
#include "windows/fragments.h"
#include "windows/notifier.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <memory>
#include <variant>

class QListWidget;

namespace nuvra::connection {
class TcpClient;
}

namespace nuvra::windows {

// The transcript keeps this many of the newest lines; older ones leave from the top.
inline constexpr int kTranscriptLines = 20'000;

class SettingsDialog;

// A read-only rich-text view that never loads a resource named in its HTML: no file, no
// image, no style sheet is ever opened on a peer's behalf.
class TranscriptView : public QTextEdit {
    Q_OBJECT

public:
    using QTextEdit::QTextEdit;

protected:
    QVariant loadResource(int type, const QUrl& name) override;
    // The copy holds what was shown, without the breaks with_breaks inserted. A zero-width
    // space the text itself held is taken out as well.
    QMimeData* createMimeDataFromSelection() const override;
};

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
    QListWidget* user_list = nullptr;
    TranscriptView* chat_display = nullptr;
    QTextEdit* msg_input = nullptr;

    void send_message();
    void on_message(const QJsonObject& msg);
    void show_settings();
    void check_update();

    // How many of the newest lines the transcript keeps (kTranscriptLines unless set).
    void set_line_bound(int lines);

protected:
    bool eventFilter(QObject* obj, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* _build_left_panel();
    QLayout* _build_right_panel();
    void _append(const QString& fragment);
    static QString _format(const QJsonObject& msg);
    void _flush();
    void _write_pending();
    void _on_session_state(connection::ChatSession::State state, const QString& reason);
    void _enqueue(std::variant<QJsonObject, QString> item, qsizetype bytes);
    void _schedule_trim();
    void _trim();
    void _release_memory();

    connection::TcpClient& _client;
    const app::Locations _locations;
    Notifier _notifier;
    std::unique_ptr<SettingsDialog> _settings_dialog;
    // Lines waiting for the transcript: a burst of messages is written in slices of a
    // few milliseconds, each one edit of the document, so painting and keys get their
    // turn between slices. An entry is a message to format, or a ready fragment, with an
    // estimate of the memory it holds; the client hears the total, so that it stops
    // reading while too much waits here.
    struct Pending {
        std::variant<QJsonObject, QString> item;
        qsizetype bytes;
    };
    std::deque<Pending> _pending;
    qsizetype _pending_bytes = 0;
    bool _flush_scheduled = false;
    int _line_bound = kTranscriptLines;
    bool _trim_due = false; // the next turn drops lines instead of writing them
    QTimer _trim_timer;
    QElapsedTimer _last_trim;
    QTimer _release_timer;
    QElapsedTimer _last_release;
    int _lines_since_release = 0;
    std::unique_ptr<connection::ChatSession> _session;
};

} // namespace nuvra::windows
