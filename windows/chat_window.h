#pragma once

#include "config.h"
#include "reconnector.h"

#include <QJsonObject>
#include <QTextEdit>
#include <QWidget>
#include <deque>
#include <memory>
#include <variant>

class QListWidget;

namespace nuvra {

class SettingsDialog;
class TcpClient;

// A member's value as shown to the user: a string as itself, any other value as its
// compact JSON text.
QString text_form(const QJsonValue& value);

// Outside text made safe for a rich-text fragment: markup characters escaped, line
// breaks as <br>.
QString escape_html(const QString& text);

// The transcript's fragments; every argument is escaped here.
QString public_line(const QString& sender, const QString& timestamp, const QString& content);
QString private_line(const QString& sender, const QString& timestamp, const QString& content);
QString notice(const QString& content);

// A read-only rich-text view that never loads a resource named in its HTML: no file, no
// image, no style sheet is ever opened on a peer's behalf.
class TranscriptView : public QTextEdit {
    Q_OBJECT

public:
    using QTextEdit::QTextEdit;

protected:
    QVariant loadResource(int type, const QUrl& name) override;
};

// The main window after a login: the users online, the transcript, the editor.
class ChatWindow : public QWidget {
    Q_OBJECT

public:
    // A window that stays dead when its connection ends.
    ChatWindow(TcpClient& client, const QString& username, Locations locations,
               QWidget* parent = nullptr);
    // A window that logs in again by itself, with this password, after an unexpected end.
    ChatWindow(TcpClient& client, const QString& username, const QString& password,
               Locations locations, ReconnectSchedule schedule = {}, QWidget* parent = nullptr);
    ~ChatWindow() override;

    const QString username;
    QListWidget* user_list = nullptr;
    TranscriptView* chat_display = nullptr;
    QTextEdit* msg_input = nullptr;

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
    void _append(const QString& fragment);
    static QString _format(const QJsonObject& msg);
    void _flush();
    void _write_pending();
    void _on_disconnected();
    void _on_connected();

    TcpClient& client_;
    const Locations locations_;
    std::unique_ptr<SettingsDialog> _settings_dialog;
    // Lines waiting for the transcript: a burst of messages is written in slices of a
    // few milliseconds, each one edit of the document, so painting and keys get their
    // turn between slices. An entry is a message to format, or a ready fragment.
    std::deque<std::variant<QJsonObject, QString>> _pending;
    bool _flush_scheduled = false;
    bool _send_failed = false;      // set by a disconnected emitted inside send
    bool _disconnect_shown = false; // the notice of the current connection is in the transcript
    // Sending goes to the connection only while it is logged in: written elsewhere, the
    // text would be cleared from the editor and lost.
    bool _online = true;
    Reconnector* _reconnector = nullptr; // absent: no password, no reconnecting
};

} // namespace nuvra
