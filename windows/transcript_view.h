#pragma once

#include "connection/protocol.h"

#include <QDate>
#include <QElapsedTimer>
#include <QTextEdit>
#include <QTimer>
#include <deque>
#include <variant>

namespace nuvra::windows {

// The transcript keeps this many of the newest lines; older ones leave from the top.
inline constexpr int kTranscriptLines = 20'000;

// The transcript: a read-only rich-text view that owns its lines. A burst of lines is
// written in slices of a few milliseconds, so painting and keys get their turn between
// them; only the newest line_bound() lines are kept. The view never loads a resource named
// in its HTML: no file, no image, no style sheet is ever opened on a peer's behalf.
class TranscriptView : public QTextEdit {
    Q_OBJECT

public:
    explicit TranscriptView(QWidget* parent = nullptr);
    // Lines still waiting go with the view: whoever held back for them need not any more.
    ~TranscriptView() override;

    // A line or a notice from the server, formatted when its slice is written. A line with
    // a "time" on another local date than the line shown before it (or a first history
    // line not from today) comes after a notice with its date.
    void append_message(connection::protocol::ChatLine line);
    void append_message(connection::protocol::Notice notice);
    // A notice of the window's own; written at once unless lines are waiting before it.
    void append_notice(const QString& text);

    // How many of the newest lines are kept (kTranscriptLines unless set).
    void set_line_bound(int lines);
    int line_bound() const { return _line_bound; }

signals:
    // An estimate of the memory the lines waiting to be written hold; whoever feeds the
    // transcript can hold back while it is large.
    void backlog_changed(qsizetype bytes);

protected:
    QVariant loadResource(int type, const QUrl& name) override;
    // The copy holds what was shown, without the breaks with_breaks inserted. A zero-width
    // space the text itself held is taken out as well.
    QMimeData* createMimeDataFromSelection() const override;

private:
    using Line = std::variant<connection::protocol::ChatLine, connection::protocol::Notice>;
    struct Pending {
        Line line;
        qsizetype bytes; // what the entry holds, estimated
    };

    void _enqueue(Line line);
    void _drop_unseen();
    void _flush();
    void _write_pending();
    void _write_line(QTextCursor& end, const Line& line, const QTextCharFormat& view_format);
    void _schedule_trim();
    void _trim();
    void _release_memory();
    void _mark_day(const connection::protocol::ChatLine& line);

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
    QDate _shown_date; // of the latest line shown with a time
};

} // namespace nuvra::windows
