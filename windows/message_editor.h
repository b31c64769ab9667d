#pragma once

#include <QTextEdit>
#include <optional>

class QKeyEvent;
class QLabel;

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

    // The most characters (code points) a line may have, as the server said; none: no
    // limit is known and every text is handed on. Near the limit a count shows.
    void set_limit(std::optional<int> most);
    std::optional<int> limit() const { return _limit; }
    // The count "n/most", or nothing while the text is far from the limit.
    QString count_text() const;

signals:
    // The text to send, trimmed and never empty. The editor keeps it until accept_sent.
    void send_requested(const QString& text);
    // The text is longer than the limit and was not handed on; the editor keeps it.
    void too_long(int length, int most);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _update_count();

    std::optional<int> _limit;
    QLabel* _count = nullptr;
};

} // namespace nuvra::windows
