#pragma once

#include "windows/line_recall.h"
#include "windows/name_completion.h"

#include <QTextEdit>
#include <functional>
#include <optional>

class QKeyEvent;
class QLabel;
class QMimeData;

namespace nuvra::windows {

// Which key hands the text on: Control+Return (Return breaks the line), or Return (Shift
// or Control with it breaks the line).
enum class SendKey { ControlReturn, Return };

// The editor a message is written in: plain text only. The send key hands the text on;
// the other Returns break the line. Tab completes a user's name (Shift+Tab steps
// back), or moves the focus on where there is nothing to complete; Up and Down bring back
// the lines sent.
class MessageEditor : public QTextEdit {
    Q_OBJECT

public:
    explicit MessageEditor(QWidget* parent = nullptr);

    void set_send_key(SendKey key) { _send_key = key; }
    SendKey send_key() const { return _send_key; }
    // Control+Return: the main Return with exactly Control held, never the keypad's Enter.
    // Return: Return or the keypad's Enter with nothing else held.
    bool is_send_key(const QKeyEvent& key) const;

    // Hands the text on through send_requested, unless it is only white space.
    void submit();
    // The text handed on was taken: the editor is cleared for the next one, and the line
    // can be brought back with Up.
    void accept_sent();

    // The most characters (code points) a line may have, as the server said; none: no
    // limit is known and every text is handed on. Near the limit a count shows.
    void set_limit(std::optional<int> most);
    std::optional<int> limit() const { return _limit; }
    // The count "n/most", or nothing while the text is far from the limit.
    QString count_text() const;

    // The names Tab completes to, in the order they are tried.
    void set_names(std::function<QStringList()> names) { _names = std::move(names); }

    // Addresses the text privately to name: "/msg NAME " replaces the text when there is
    // none or it is only another such prefix (and replaces the prefix of a private line),
    // and goes before it otherwise. The cursor goes to the end, the focus here.
    void address_to(const QString& name);
    // Writes the name and a space at the cursor, and takes the focus.
    void mention(const QString& name);
    // The user the text is addressed to by a "/msg NAME " at its start, else empty.
    QString private_recipient() const;

    // While on, a picture or local files pasted or dropped here are handed on through
    // picture_pasted and files_pasted instead of being written as text.
    void set_takes_files(bool on) { _takes_files = on; }

signals:
    // The text to send, trimmed and never empty. The editor keeps it until accept_sent.
    void send_requested(const QString& text);
    // The text is longer than the limit and was not handed on; the editor keeps it.
    void too_long(int length, int most);
    void picture_pasted(const QImage& image);
    void files_pasted(const QStringList& paths);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;
    bool canInsertFromMimeData(const QMimeData* source) const override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _update_count();
    void _tab(bool forward);
    void _apply(const TextChange& change);
    bool _recall(bool older);
    void _show(const LineRecall::Shown& shown);
    void _replace_all(const QString& text);

    SendKey _send_key = SendKey::ControlReturn;
    std::optional<int> _limit;
    QLabel* _count = nullptr;
    std::function<QStringList()> _names;
    NameCompletion _completion;
    // What a completion left, so that only a Tab straight after it steps on.
    QString _completed_text;
    int _completed_at = -1;
    LineRecall _lines;
    QString _recalled; // what the walk through the lines last showed
    QString _handed_on;
    bool _takes_files = false;
};

} // namespace nuvra::windows
