#pragma once

#include <QTextEdit>

class QKeyEvent;

namespace nuvra::windows {

// The editor a message is written in: plain text only. Control+Return hands the text on;
// Return and Shift+Return break the line.
class MessageEditor : public QTextEdit {
    Q_OBJECT

public:
    explicit MessageEditor(QWidget* parent = nullptr);

    // Return, the main key and not the keypad's Enter, with exactly Control held.
    static bool is_send_key(const QKeyEvent& key);

    // Hands the text on through send_requested, unless it is only white space.
    void submit();
    // The text handed on was taken: the editor is cleared for the next one.
    void accept_sent();

signals:
    // The text to send, trimmed and never empty. The editor keeps it until accept_sent.
    void send_requested(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

} // namespace nuvra::windows
