#pragma once

#include "connection/protocol.h"
#include "connection/wall_clock.h"

#include <QDate>
#include <QElapsedTimer>
#include <QTextEdit>
#include <QTimer>

class QMenu;
class QPushButton;
class QTextBlock;
#include <deque>
#include <map>
#include <optional>
#include <variant>
#include <vector>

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

    // The user's own name: a public line from someone else that names it is marked, a
    // tinted paragraph with the name in bold.
    void set_own_name(const QString& name) { _own_name = name; }
    // The paragraphs marked so far that are still kept.
    static bool is_mention_block(const QTextBlock& block);

    // Where "today" and a line's day are read: the machine's clock and zone unless set.
    void set_clock(connection::WallClock clock) { _clock = std::move(clock); }
    const connection::WallClock& clock() const { return _clock; }

    // Files: a picture's line shows its preview once it came through show_preview (a
    // placeholder of its size until then; preview_wanted asks for it when the line comes
    // into view), another file's shows a card with "下载". Clicks on them are told through
    // picture_clicked and download_clicked.
    // Bytes that are no picture, or claim more than a preview may be: the line becomes a card.
    void show_preview(const QString& file_id, const QByteArray& bytes);
    // The preview of a picture line still kept, if it came.
    QImage preview_of(const QString& file_id) const;
    // The file of a line still kept, by its id.
    std::optional<connection::protocol::FileMember> file_of(const QString& file_id) const;
    // The most bytes the previews kept in memory take; past it the ones asked for longest
    // ago go (and are asked for again once their line is in view).
    void set_preview_budget(qsizetype bytes);
    // Previews asked for and never shown are asked for again once in view (the files
    // became fetchable after all).
    void ask_previews_again();
    qsizetype preview_bytes() const { return _preview_bytes; }

    // How many of the newest lines are kept (kTranscriptLines unless set).
    void set_line_bound(int lines);
    int line_bound() const { return _line_bound; }

    // Search: every match of text, compared without case, is highlighted and the newest
    // becomes the selection, scrolled into view. Returns how many there are.
    int search(const QString& text);
    // The next older (newer) match becomes the selection, wrapping at the ends.
    void select_older_match();
    void select_newer_match();
    // The highlights go; the selection stays where it is.
    void end_search();

    // What is new: while the window is not active, the first line to arrive gets the
    // marker before it; the marker moves only once the window was active again and left.
    // The first line that comes marked unread (at a login) gets it as well.
    void set_window_active(bool active);
    // The paragraph the marker is, or -1 without one.
    int unread_marker_block() const;

    // The newest line comes into view, and the view follows the lines that come after it.
    void scroll_to_newest();
    // Every line handed to the view is written, and the newest is in view.
    bool shows_newest() const;
    // Lines written while the view was away from the newest one; they show as the button
    // "⬇ N 条新消息" over the bottom edge, which scrolls to the newest line.
    int unseen_lines() const { return _unseen; }
    QPushButton* new_lines_button() const { return _new_lines; }

    // The text size for this run, in steps from the one the style gives. The line at the
    // top of the view stays there (or the newest stays in view).
    // Moderation: a line with an id offers "删除此消息" in its context menu, while on.
    void set_moderating(bool on) { _moderating = on; }
    bool moderating() const { return _moderating; }
    // The line with this id shows "此消息已被管理员删除" in place of its content, whether
    // written already or still waiting. Whether it was found.
    bool delete_line(qint64 id);
    // The id of the line at a point of the viewport, if it has one.
    std::optional<qint64> line_id_at(const QPoint& pos) const;
    // The context menu for a point of the viewport, as contextMenuEvent shows it.
    QMenu* context_menu_at(const QPoint& pos);

    void zoom_in() { _set_zoom(_zoom + 1); }
    void zoom_out() { _set_zoom(_zoom - 1); }
    void reset_zoom() { _set_zoom(0); }
    int zoom() const { return _zoom; }

signals:
    // An estimate of the memory the lines waiting to be written hold; whoever feeds the
    // transcript can hold back while it is large.
    void backlog_changed(qsizetype bytes);
    // The moderator chose "删除此消息" on the line with this id.
    void delete_requested(qint64 id);
    void preview_wanted(const connection::protocol::FileMember& file);
    void picture_clicked(const connection::protocol::FileMember& file);
    void download_clicked(const connection::protocol::FileMember& file);

protected:
    QVariant loadResource(int type, const QUrl& name) override;
    // The copy holds what was shown, without the breaks with_breaks inserted. A zero-width
    // space the text itself held is taken out as well.
    QMimeData* createMimeDataFromSelection() const override;
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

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

    void _find_matches();
    void _select_match(int index);
    void _highlight_visible();
    void _on_contents_change(int position, int removed, int added);
    void _write_marker(QTextCursor& end, const QTextCharFormat& view_format);
    // Where the user is reading: at the newest line, or a paragraph at some height.
    struct Reading {
        bool at_end = true;
        int block = 0;
        int offset = 0; // of the paragraph's top from the view's top
    };
    Reading _reading() const;
    void _restore(const Reading& reading);
    void _on_scrolled();
    void _show_unseen();
    void _set_zoom(int steps);
    void _scale_sizes(const QTextBlock& block);
    void _mark_mention(QTextCursor& end);
    void _apply_zoom();
    void _note_file(const connection::protocol::FileMember& file);
    void _forget_files(int blocks);
    void _ask_visible_previews();
    void _keep_preview(const QString& file_id, QImage image);
    void _drop_preview(const QString& file_id);
    void _show_as_card(const QString& file_id);

    // The files of the lines kept, by file id.
    struct ShownFile {
        connection::protocol::FileMember file;
        int lines = 0;      // written lines that show it (a line may come twice)
        bool asked = false; // its preview was asked for and not dropped since
        bool card = false;  // shown as a card after all
    };
    std::map<QString, ShownFile> _files;
    // The previews in memory, with the order they came in; the one place they are capped.
    std::map<QString, QImage> _previews;
    std::deque<QString> _preview_order;
    qsizetype _preview_bytes = 0;
    qsizetype _preview_budget = 64 * 1024 * 1024;
    QString _pressed_file_link;
    QPoint _pressed_at;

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
    quint64 _enqueued = 0; // lines ever queued; a line's number is its place in this count

    QString _needle;
    std::vector<int> _matches;    // where each match starts, oldest first
    std::vector<int> _match_ends; // and where it ends
    int _longest = 0;             // the longest match found, breaks and all
    int _current = -1;            // the match that is the selection
    QTimer _refind_timer;         // lines written during a search join it in one go
    QString _text;                // the document's text while a search runs, if still current
    bool _text_current = false;

    bool _window_active = false;
    bool _marker_due = false;
    bool _unread_marked = false;         // a line marked unread has had the marker
    std::optional<quint64> _marker_line; // the number of the line the marker goes before
    QTextCursor _marker;                 // at the marker's paragraph while there is one

    QString _own_name;
    bool _moderating = false;
    bool _at_end = true; // the view was at the newest line when it last moved
    int _unseen = 0;
    QPushButton* _new_lines = nullptr;
    std::optional<Reading> _before_search;

    int _zoom = 0;
    int _wheel_delta = 0; // a wheel's eighths of a degree not yet turned into a step

    connection::WallClock _clock = connection::system_now;
    QDate _shown_date; // of the latest line shown with a time
};

} // namespace nuvra::windows
