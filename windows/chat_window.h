#pragma once

#include "config.h"
#include "notifier.h"
#include "reconnector.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QTextEdit>
#include <QWidget>
#include <deque>
#include <memory>
#include <variant>

class QListWidget;

namespace nuvra {

// The transcript keeps this many of the newest lines; older ones leave from the top.
inline constexpr int kTranscriptLines = 20'000;
// A member shown in the transcript is cut after this many characters (code points).
inline constexpr qsizetype kShownChars = 16'384;

class SettingsDialog;
class TcpClient;

// A member's value as shown to the user: a string as itself, any other value as its
// compact JSON text.
QString text_form(const QJsonValue& value);

// Outside text made safe for a rich-text fragment: markup characters escaped, line
// breaks as <br>.
QString escape_html(const QString& text);

// Text as the transcript shows it: past kShownChars code points cut, with "…" and how many
// were cut. A surrogate pair is never split.
QString shown_text(const QString& text);

// Transcript HTML with a zero-width space (U+200B) inserted into every run of more than a
// few dozen characters that offers no line break, outside tags and entities, so laying out
// a long unbroken run costs no more than laying out words.
QString with_breaks(const QString& html);

// The transcript's fragments; every argument is cut, escaped and given breaks here; the
// content's web addresses become links.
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
    // The copy holds what was shown, without the breaks with_breaks inserted. A zero-width
    // space the text itself held is taken out as well.
    QMimeData* createMimeDataFromSelection() const override;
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

    // How many of the newest lines the transcript keeps (kTranscriptLines unless set).
    void set_line_bound(int lines);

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
    void _enqueue(std::variant<QJsonObject, QString> item, qsizetype bytes);
    void _schedule_trim();
    void _trim();

    TcpClient& _client;
    const Locations _locations;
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
    bool _trim_scheduled = false;
    QElapsedTimer _last_trim;
    bool _send_failed = false;      // set by a disconnected emitted inside send
    bool _disconnect_shown = false; // the notice of the current connection is in the transcript
    // Sending goes to the connection only while it is logged in: written elsewhere, the
    // text would be cleared from the editor and lost.
    bool _online = true;
    Reconnector* _reconnector = nullptr; // absent: no password, no reconnecting
};

} // namespace nuvra
