#include "windows/transcript_view.h"

#include "app/theme.h"
#include "windows/fragments.h"
#include "windows/mentions.h"
#include "windows/picture_decoder.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QBuffer>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QImage>
#include <QImageReader>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QWheelEvent>
#include <algorithm>
#include <malloc.h>
#include <memory>
#include <utility>

namespace nuvra::windows {

namespace {

using connection::protocol::ChatLine;
using connection::protocol::Notice;

constexpr qint64 kSliceMs = 8; // transcript work per turn of the event loop during a burst
constexpr int kEditLines = 16; // lines per edit of the document within a slice
// Dropping lines from the top costs a walk over every line kept (each moves up), whether
// one line goes or a thousand: during a burst it is done at most this often, in a turn
// of its own instead of a slice, never beside one.
constexpr qint64 kTrimIntervalMs = 250;
// The allocator keeps what dropped lines and a burst's parsed messages freed unless asked
// to give it back; asking costs a few milliseconds at most, so at most this often.
constexpr qint64 kReleaseIntervalMs = 1000;
constexpr int kReleaseAfterLines = 1000; // a burst's end gives back what it held past this
// What a waiting entry holds besides its text, and what a character of text costs.
constexpr qsizetype kEntryBytes = 64;
constexpr qsizetype kBytesPerChar = 2;

// Lines written during a search join its matches at most this often.
constexpr int kRefindMs = 250;
// Only the matches in view are highlighted, so a search costs the same whatever it finds.
constexpr int kMaxHighlights = 2'000;
constexpr int kMinZoom = -4, kMaxZoom = 12;
constexpr int kZoomStepPx = 2;
constexpr qreal kZoomStepPt = 1.5;
constexpr int kMinFontPx = 6;
constexpr int kWheelStep = 120;  // one notch of a common mouse wheel
constexpr int kMarkerGap = 8;    // between the marker's text and its lines
constexpr int kNewLinesGap = 10; // between the new-lines button and the bottom edge
const QString kNewLinesText = QStringLiteral("⬇ %1 条新消息");
// The marker's paragraph carries this, so it is known wherever lines above it went.
constexpr int kMarkerProperty = QTextFormat::UserProperty + 1;
const QString kUnreadText = QStringLiteral("以下为新消息");
// A fragment's own text size, before a zoom scaled it.
constexpr int kBasePxProperty = QTextFormat::UserProperty + 2;
constexpr int kMentionProperty = QTextFormat::UserProperty + 3;
// A line's id from a server that keeps history, for its deletion.
constexpr int kLineIdProperty = QTextFormat::UserProperty + 4;
const QString kDeleteLine = QStringLiteral("删除此消息");
// The file id of a file's line.
constexpr int kFileIdProperty = QTextFormat::UserProperty + 5;

// What a picture shows until its preview came, drawn at the preview's size.
const QImage& placeholder() {
    static const QImage image = [] {
        QImage one(1, 1, QImage::Format_RGB32);
        one.fill(QColor(app::DARK.surface));
        return one;
    }();
    return image;
}

// A preview as the sender made it: an image of at most kMaxPreviewSide a side in at most
// kMaxPreviewBytes. Anything else is no preview, whatever it decodes to.
QImage decode_preview(const QByteArray& bytes) {
    namespace protocol = connection::protocol;
    if (bytes.isEmpty() || bytes.size() > protocol::kMaxPreviewBytes)
        return {};
    // Bounded by the preview's own limits, so it costs well under a millisecond here.
    constexpr int kSide = protocol::kMaxPreviewSide;
    const DecodedPicture picture =
        decode_picture(bytes, QSize(kSide, kSide), DecodeLimits{qint64(kSide) * kSide, kSide});
    return picture.image.value_or(QImage());
}

QString marker_fragment() {
    return QStringLiteral("<div style=\"text-align:center;color:%1;font-size:12px;"
                          "margin:4px 0\">%2</div>")
        .arg(app::DARK.accent, kUnreadText);
}

qsizetype bytes_of(const ChatLine& line) {
    const qsizetype file = line.file ? kEntryBytes + kBytesPerChar * line.file->name.size() : 0;
    return kEntryBytes + file +
           kBytesPerChar * (line.sender.size() + line.content.size() + line.timestamp.size());
}

qsizetype bytes_of(const Notice& notice) {
    return kEntryBytes + kBytesPerChar * notice.content.size();
}

// The Chinese long date with the weekday set apart, "2026年12月16日 星期三" (the locale's
// own long format runs the two together).
QString day_text(const QDate& date) {
    return QLocale(QLocale::Chinese, QLocale::China)
        .toString(date, QStringLiteral("yyyy年M月d日 dddd"));
}

QString fragment_of(const ChatLine& line) {
    return line_fragment(line);
}

QString fragment_of(const Notice& notice) {
    return windows::notice(notice.content);
}

// The paragraph format a fragment's HTML asks for: the notice's centring, the margins.
QTextBlockFormat paragraph_of(const QString& fragment) {
    QTextDocument scratch;
    scratch.setHtml(fragment);
    return scratch.begin().blockFormat();
}

} // namespace

TranscriptView::TranscriptView(QWidget* parent)
    : QTextEdit(parent) {
    setReadOnly(true);
    // Nobody can undo in a read-only view; its history would only hold every line again.
    document()->setUndoRedoEnabled(false);
    _release_timer.setSingleShot(true);
    connect(&_release_timer, &QTimer::timeout, this, &TranscriptView::_release_memory);
    _trim_timer.setSingleShot(true);
    connect(&_trim_timer, &QTimer::timeout, this, [this] {
        _trim_due = true;
        _flush();
    });

    _refind_timer.setSingleShot(true);
    _refind_timer.setInterval(kRefindMs);
    connect(&_refind_timer, &QTimer::timeout, this, [this] {
        _find_matches();
        _highlight_visible();
    });
    connect(document(), &QTextDocument::contentsChange, this, &TranscriptView::_on_contents_change);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
            &TranscriptView::_highlight_visible);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &TranscriptView::_on_scrolled);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
            &TranscriptView::_ask_visible_previews);
    // A view at the newest line stays there whatever moves the end: a resize (the search
    // bar opening), a zoom, lines written.
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] {
        if (_at_end)
            verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    });

    _new_lines = new QPushButton(this);
    _new_lines->setObjectName(QStringLiteral("new_lines"));
    _new_lines->setCursor(Qt::PointingHandCursor);
    _new_lines->setFocusPolicy(Qt::NoFocus);
    _new_lines->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                       " border-radius: 14px; padding: 4px 14px; font-size: 12px; }")
            .arg(app::DARK.accent));
    _new_lines->hide();
    connect(_new_lines, &QPushButton::clicked, this, &TranscriptView::scroll_to_newest);
}

void TranscriptView::scroll_to_newest() {
    _at_end = true;
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    _on_scrolled();
}

bool TranscriptView::shows_newest() const {
    const QScrollBar* bar = verticalScrollBar();
    return _pending.empty() && bar->value() >= bar->maximum();
}

void TranscriptView::_on_scrolled() {
    const QScrollBar* bar = verticalScrollBar();
    _at_end = bar->value() >= bar->maximum();
    if (_at_end && _unseen > 0) {
        _unseen = 0;
        _new_lines->hide();
    }
}

void TranscriptView::_show_unseen() {
    if (_unseen == 0)
        return;
    _new_lines->setText(kNewLinesText.arg(_unseen));
    _new_lines->adjustSize();
    const QRect area = viewport()->geometry();
    _new_lines->move(area.center().x() - _new_lines->width() / 2,
                     area.bottom() - _new_lines->height() - kNewLinesGap);
    _new_lines->show();
    _new_lines->raise();
}

void TranscriptView::resizeEvent(QResizeEvent* event) {
    const bool at_end = _at_end;
    QTextEdit::resizeEvent(event);
    if (at_end)
        scroll_to_newest();
    _show_unseen();
    _ask_visible_previews();
}

TranscriptView::Reading TranscriptView::_reading() const {
    const QScrollBar* bar = verticalScrollBar();
    if (bar->value() >= bar->maximum())
        return {};
    const QTextBlock top = cursorForPosition(QPoint(0, 0)).block();
    const QRectF rect = document()->documentLayout()->blockBoundingRect(top);
    return {false, top.blockNumber(), qRound(rect.top()) - bar->value()};
}

void TranscriptView::_restore(const Reading& reading) {
    if (reading.at_end)
        return scroll_to_newest();
    const QTextBlock block = document()->findBlockByNumber(reading.block);
    if (!block.isValid())
        return;
    const QRectF rect = document()->documentLayout()->blockBoundingRect(block);
    verticalScrollBar()->setValue(qRound(rect.top()) - reading.offset);
}

TranscriptView::~TranscriptView() {
    emit backlog_changed(0);
}

QVariant TranscriptView::loadResource(int type, const QUrl&) {
    // Anything empty would make the document, or its image handler, read the file
    // itself: hand out a blank pixel for an image and empty bytes for the rest.
    if (type == QTextDocument::ImageResource) {
        QImage blank(1, 1, QImage::Format_ARGB32);
        blank.fill(Qt::transparent);
        return blank;
    }
    return QByteArray();
}

QMimeData* TranscriptView::createMimeDataFromSelection() const {
    const std::unique_ptr<QMimeData> shown(QTextEdit::createMimeDataFromSelection());
    auto* copy = new QMimeData;
    if (shown->hasText())
        copy->setText(shown->text().remove(QChar(kZeroWidthSpace)));
    if (shown->hasHtml())
        copy->setHtml(shown->html().remove(QChar(kZeroWidthSpace)));
    return copy;
}

void TranscriptView::append_message(ChatLine line) {
    const bool first_unread = line.unread && !std::exchange(_unread_marked, true);
    if (std::exchange(_marker_due, false) || first_unread)
        _marker_line = _enqueued;
    _mark_day(line);
    _enqueue(std::move(line));
    _flush();
}

void TranscriptView::append_message(Notice notice) {
    if (std::exchange(_marker_due, false))
        _marker_line = _enqueued;
    _enqueue(std::move(notice));
    _flush();
}

void TranscriptView::append_notice(const QString& text) {
    _enqueue(Notice{text});
    if (_pending.size() == 1)
        _write_pending();
    else
        _flush();
}

void TranscriptView::set_line_bound(int lines) {
    // A document always holds one paragraph, and a block limit of 0 would mean none.
    _line_bound = std::max(1, lines);
    _drop_unseen();
    emit backlog_changed(_pending_bytes);
    _schedule_trim();
}

void TranscriptView::_enqueue(Line line) {
    const qsizetype bytes = std::visit([](const auto& l) { return bytes_of(l); }, line);
    _pending.push_back({std::move(line), bytes});
    ++_enqueued;
    _pending_bytes += bytes;
    _drop_unseen();
    emit backlog_changed(_pending_bytes);
}

// A waiting line with a whole bound of newer lines behind it would be dropped from the top
// right after it was written: it goes now, before it costs a format and a layout.
void TranscriptView::_drop_unseen() {
    while (qsizetype(_pending.size()) > _line_bound) {
        _pending_bytes -= _pending.front().bytes;
        _pending.pop_front();
    }
}

// Waiting lines are written in the next turn of the event loop, after the messages
// already queued by then have joined them. A turn either writes a slice or drops the lines
// past the bound, so the two never add up to one longer wait for painting and keys.
void TranscriptView::_flush() {
    if (_flush_scheduled || (_pending.empty() && !_trim_due))
        return;
    _flush_scheduled = true;
    QTimer::singleShot(0, this, [this] {
        _flush_scheduled = false;
        if (_trim_due)
            _trim();
        else
            _write_pending();
        _flush();
    });
}

// Writes waiting lines for about kSliceMs, a few lines to an edit of the document, the
// view following the end as QTextEdit::append has it follow. Lines past the bound leave
// later, in a turn of their own.
void TranscriptView::_write_pending() {
    QScrollBar* bar = verticalScrollBar();
    const bool at_bottom = bar->value() >= bar->maximum();
    const QTextCharFormat view_format = textCursor().charFormat();

    QElapsedTimer slice;
    slice.start();
    QTextCursor end(document());
    while (!_pending.empty() && slice.elapsed() < kSliceMs) {
        // The lines are laid out as their edit ends: the clock sees that cost too.
        end.beginEditBlock();
        for (int n = 0; n < kEditLines && !_pending.empty(); ++n) {
            const Pending entry = std::move(_pending.front());
            _pending.pop_front();
            _pending_bytes -= entry.bytes;
            if (!at_bottom && std::holds_alternative<ChatLine>(entry.line))
                ++_unseen;
            _write_line(end, entry.line, view_format);
        }
        end.endEditBlock();
    }
    emit backlog_changed(_pending_bytes);
    if (_pending.empty() && _lines_since_release >= kReleaseAfterLines)
        _release_memory();
    if (!textCursor().hasSelection())
        setCurrentCharFormat(view_format);
    if (at_bottom)
        bar->setValue(bar->maximum());
    else
        _show_unseen();
    _ask_visible_previews();
    _schedule_trim();
}

// One line as a new paragraph with its fragment's HTML. HTML inserted into a paragraph
// keeps that paragraph's format, so a new paragraph that copied its format from elsewhere
// (as QTextEdit::append copies the first one) would give every line the first line's
// centring or lack of it. Each paragraph starts with the format its own fragment asks for.
void TranscriptView::_write_line(QTextCursor& end, const Line& line,
                                 const QTextCharFormat& view_format) {
    static const QTextBlockFormat notice_paragraph = paragraph_of(notice(QString()));
    static const QTextBlockFormat line_paragraph =
        paragraph_of(public_line(QString(), QString(), QString()));
    const QTextBlockFormat& paragraph =
        std::holds_alternative<Notice>(line) ? notice_paragraph : line_paragraph;
    // A marked line dropped unseen hands the marker on to the first one written after it.
    if (_marker_line && _enqueued - _pending.size() - 1 >= *_marker_line) {
        _marker_line.reset();
        _write_marker(end, view_format);
    }
    end.movePosition(QTextCursor::End);
    if (document()->isEmpty()) {
        end.setBlockFormat(paragraph);
        end.setCharFormat(view_format);
    } else {
        end.insertBlock(paragraph, view_format);
    }
    const auto* file_line = std::get_if<ChatLine>(&line);
    const connection::protocol::FileMember* file =
        file_line && file_line->file && !file_line->deleted ? &*file_line->file : nullptr;
    if (file) {
        _note_file(*file);
        connection::protocol::FileMember shown = *file;
        if (_files[file->id].card)
            shown.width = shown.height = 0;
        end.insertHtml(line_fragment(*file_line, file_body(shown)));
        QTextBlockFormat with_file = end.block().blockFormat();
        with_file.setProperty(kFileIdProperty, file->id);
        end.setBlockFormat(with_file);
    } else {
        end.insertHtml(std::visit([](const auto& l) { return fragment_of(l); }, line));
    }
    if (const auto* chat = std::get_if<ChatLine>(&line); chat && is_mention(*chat, _own_name))
        _mark_mention(end);
    if (const auto* chat = std::get_if<ChatLine>(&line); chat && chat->id) {
        QTextBlockFormat with_id = end.block().blockFormat();
        with_id.setProperty(kLineIdProperty, *chat->id);
        end.setBlockFormat(with_id);
    }
    // Unzoomed, a fragment holds its own size, which is its base.
    if (_zoom != 0)
        _scale_sizes(end.block());
    ++_lines_since_release;
}

bool TranscriptView::delete_line(qint64 id) {
    bool found = false;
    for (Pending& p : _pending) {
        if (auto* chat = std::get_if<ChatLine>(&p.line); chat && chat->id == id) {
            chat->content = connection::protocol::kDeletedLine;
            chat->deleted = true;
            found = true;
        }
    }
    // The newest lines are the likeliest, so the walk starts at the end.
    for (QTextBlock block = document()->lastBlock(); block.isValid(); block = block.previous()) {
        if (block.blockFormat().property(kLineIdProperty).toLongLong() != id)
            continue;
        // The content follows the line break after the sender and the time; those stay.
        const QString text = block.text();
        const qsizetype content = text.indexOf(QChar::LineSeparator) + 1;
        if (content <= 0)
            continue;
        QTextCursor at(block);
        at.setPosition(block.position() + int(content));
        at.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
        QTextCharFormat grey = at.charFormat();
        grey.setForeground(QColor(app::DARK.text2));
        grey.setFontItalic(true);
        grey.setFontWeight(QFont::Normal);
        grey.setAnchor(false);
        grey.setAnchorHref(QString());
        at.insertText(connection::protocol::kDeletedLine, grey);
        found = true;
    }
    return found;
}

std::optional<qint64> TranscriptView::line_id_at(const QPoint& pos) const {
    const QTextBlock block = cursorForPosition(pos).block();
    const QVariant id = block.blockFormat().property(kLineIdProperty);
    if (!id.isValid())
        return std::nullopt;
    return id.toLongLong();
}

QMenu* TranscriptView::context_menu_at(const QPoint& pos) {
    QMenu* menu = createStandardContextMenu(viewport()->mapToGlobal(pos));
    if (const auto id = _moderating ? line_id_at(pos) : std::nullopt) {
        menu->addSeparator();
        QAction* remove = menu->addAction(kDeleteLine);
        connect(remove, &QAction::triggered, this,
                [this, line = *id] { emit delete_requested(line); });
    }
    return menu;
}

void TranscriptView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = context_menu_at(event->pos());
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

// The paragraph is tinted and the name in its content (after the line break that follows
// the sender and time) is bold.
void TranscriptView::_mark_mention(QTextCursor& end) {
    const QTextBlock block = end.block();
    QTextBlockFormat tinted = block.blockFormat();
    tinted.setBackground(QColor(app::with_alpha(app::DARK.accent, "22")));
    tinted.setProperty(kMentionProperty, true);
    end.setBlockFormat(tinted);
    const QString text = block.text();
    const qsizetype content = text.indexOf(QChar::LineSeparator) + 1;
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    for (const auto& [from, to] : mentions_in(text.sliced(content), _own_name)) {
        QTextCursor name(document());
        name.setPosition(block.position() + int(content) + from);
        name.setPosition(block.position() + int(content) + to, QTextCursor::KeepAnchor);
        name.mergeCharFormat(bold);
    }
    end.movePosition(QTextCursor::End);
}

bool TranscriptView::is_mention_block(const QTextBlock& block) {
    return block.blockFormat().boolProperty(kMentionProperty);
}

// The lines past the bound leave in a turn of their own, at the earliest kTrimIntervalMs
// after the last time they did.
void TranscriptView::_schedule_trim() {
    if (_trim_due || _trim_timer.isActive() || document()->blockCount() <= _line_bound)
        return;
    const qint64 since = _last_trim.isValid() ? _last_trim.elapsed() : kTrimIntervalMs;
    if (since >= kTrimIntervalMs) {
        _trim_due = true;
        _flush();
    } else {
        _trim_timer.start(int(kTrimIntervalMs - since));
    }
}

// Drops the oldest whole paragraphs down to the bound, through the document's own block
// limit (which keeps the format of the paragraph that becomes the first). The view at the
// end stays there; a view scrolled up moves with the lines it shows instead of jumping by
// the height of those gone, and shows the oldest kept once all it showed is gone.
void TranscriptView::_trim() {
    _trim_due = false;
    QTextDocument* doc = document();
    const int overflow = doc->blockCount() - _line_bound;
    if (overflow <= 0)
        return;
    _last_trim.start();
    QScrollBar* bar = verticalScrollBar();
    const int old_value = bar->value();
    const bool at_bottom = old_value >= bar->maximum();
    QAbstractTextDocumentLayout* layout = doc->documentLayout();
    const qreal first_kept_top = layout->blockBoundingRect(doc->findBlockByNumber(overflow)).top();
    _forget_files(overflow);
    doc->setMaximumBlockCount(_line_bound);
    doc->setMaximumBlockCount(0);
    if (at_bottom) {
        bar->setValue(bar->maximum());
    } else {
        const qreal moved = first_kept_top - layout->blockBoundingRect(doc->begin()).top();
        bar->setValue(old_value - qRound(moved));
    }
    _release_memory();
}

// Hands the pages freed by dropped lines and written messages back to the system.
void TranscriptView::_release_memory() {
    if (_last_release.isValid() && _last_release.elapsed() < kReleaseIntervalMs) {
        if (!_release_timer.isActive())
            _release_timer.start(int(kReleaseIntervalMs - _last_release.elapsed()));
        return;
    }
    _release_timer.stop();
    _last_release.start();
    _lines_since_release = 0;
    malloc_trim(0);
}

void TranscriptView::set_window_active(bool active) {
    // Lines that come while the window was never active are all new: no marker for them.
    _marker_due = _window_active && !active;
    _window_active = active;
}

int TranscriptView::unread_marker_block() const {
    if (_marker.isNull())
        return -1;
    const QTextBlock block = _marker.block();
    return block.blockFormat().boolProperty(kMarkerProperty) ? block.blockNumber() : -1;
}

// The old marker goes, with the break before it, and a new paragraph at the end holds it.
void TranscriptView::_write_marker(QTextCursor& end, const QTextCharFormat& view_format) {
    if (unread_marker_block() >= 0) {
        const QTextBlock old = _marker.block();
        QTextCursor cut(document());
        if (old.previous().isValid()) {
            cut.setPosition(old.position() - 1);
            cut.setPosition(old.position() + old.length() - 1, QTextCursor::KeepAnchor);
            cut.removeSelectedText();
        } else if (old.next().isValid()) {
            const QTextBlockFormat next_format = old.next().blockFormat();
            cut.setPosition(old.position());
            cut.setPosition(old.next().position(), QTextCursor::KeepAnchor);
            cut.removeSelectedText();
            cut.setBlockFormat(next_format);
        }
    }
    static const QTextBlockFormat marker_paragraph = [] {
        QTextBlockFormat format = paragraph_of(marker_fragment());
        format.setProperty(kMarkerProperty, true);
        return format;
    }();
    end.movePosition(QTextCursor::End);
    if (document()->isEmpty()) {
        end.setBlockFormat(marker_paragraph);
        end.setCharFormat(view_format);
    } else {
        end.insertBlock(marker_paragraph, view_format);
    }
    end.insertHtml(marker_fragment());
    // HTML put into the document's only paragraph brings its own format, without the mark.
    end.mergeBlockFormat(marker_paragraph);
    if (_zoom != 0)
        _scale_sizes(end.block());
    _marker = QTextCursor(end.block());
}

int TranscriptView::search(const QString& text) {
    if (!_before_search)
        _before_search = _reading();
    _needle = text;
    _find_matches();
    if (_matches.empty()) {
        _current = -1;
        QTextCursor none = textCursor();
        none.clearSelection();
        setTextCursor(none);
        _highlight_visible();
        return 0;
    }
    _select_match(int(_matches.size()) - 1);
    return int(_matches.size());
}

void TranscriptView::select_older_match() {
    const int count = int(_matches.size());
    if (count > 0)
        _select_match(_current <= 0 ? count - 1 : _current - 1);
}

void TranscriptView::select_newer_match() {
    const int count = int(_matches.size());
    if (count > 0)
        _select_match(_current < 0 || _current + 1 >= count ? 0 : _current + 1);
}

void TranscriptView::end_search() {
    _needle.clear();
    _text = QString();
    _text_current = false;
    _matches.clear();
    _match_ends.clear();
    _longest = 0;
    _current = -1;
    _refind_timer.stop();
    setExtraSelections({});
    // Back to the line read before the search, or to the newest line.
    if (const auto before = std::exchange(_before_search, std::nullopt))
        _restore(*before);
}

// Through the document's text, taken once until the document changes: each keystroke then
// costs one pass over it, where the document's own find would walk it once per match.
void TranscriptView::_find_matches() {
    _matches.clear();
    _match_ends.clear();
    if (_needle.isEmpty())
        return;
    if (!_text_current) {
        _text = document()->toRawText();
        _text_current = true;
    }
    int marker_start = -1, marker_end = -1;
    if (unread_marker_block() >= 0) {
        marker_start = _marker.block().position();
        marker_end = marker_start + _marker.block().length();
    }
    // What was said, whatever the transcript put into it for line breaking: a zero-width
    // space may stand between any two characters of a match.
    QString pattern;
    for (const char32_t c : _needle.toUcs4()) {
        if (c == kZeroWidthSpace)
            continue;
        if (!pattern.isEmpty())
            pattern += QStringLiteral("\\x{200B}*");
        pattern += QRegularExpression::escape(QString::fromUcs4(&c, 1));
    }
    if (pattern.isEmpty())
        return;
    const QRegularExpression needle(pattern, QRegularExpression::CaseInsensitiveOption);
    for (auto it = needle.globalMatch(_text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const qsizetype at = m.capturedStart();
        if (at < marker_start || at >= marker_end) {
            _matches.push_back(int(at));
            _match_ends.push_back(int(m.capturedEnd()));
            _longest = std::max(_longest, int(m.capturedLength()));
        }
    }
    // The match that is the selection stays the current one as others come and go.
    const QTextCursor selected = textCursor();
    const auto it = std::lower_bound(_matches.begin(), _matches.end(), selected.selectionStart());
    _current = selected.hasSelection() && it != _matches.end() && *it == selected.selectionStart()
                   ? int(it - _matches.begin())
                   : -1;
}

void TranscriptView::_select_match(int index) {
    _current = index;
    QTextCursor match(document());
    match.setPosition(_matches[size_t(index)]);
    match.setPosition(_match_ends[size_t(index)], QTextCursor::KeepAnchor);
    setTextCursor(match);
    ensureCursorVisible();
    _highlight_visible();
}

void TranscriptView::_highlight_visible() {
    if (_matches.empty()) {
        if (!extraSelections().isEmpty())
            setExtraSelections({});
        return;
    }
    const int first = cursorForPosition(QPoint(0, 0)).block().position();
    const QTextBlock last = cursorForPosition(viewport()->rect().bottomRight()).block();
    const int end = last.position() + last.length();
    QTextCharFormat mark;
    mark.setBackground(QColor(app::with_alpha(app::DARK.accent, "66")));
    QList<QTextEdit::ExtraSelection> shown;
    for (auto it = std::lower_bound(_matches.begin(), _matches.end(), first);
         it != _matches.end() && *it < end && shown.size() < kMaxHighlights; ++it) {
        QTextCursor at(document());
        at.setPosition(*it);
        at.setPosition(_match_ends[size_t(it - _matches.begin())], QTextCursor::KeepAnchor);
        shown.append({at, mark});
    }
    setExtraSelections(shown);
}

// Lines dropped from the top move every match; lines written at the end join in a while.
void TranscriptView::_on_contents_change(int position, int removed, int added) {
    _text_current = false;
    if (_needle.isEmpty())
        return;
    const int length = std::max(_longest, int(_needle.size()));
    auto from = std::lower_bound(_matches.begin(), _matches.end(), position - length + 1);
    auto to = std::lower_bound(from, _matches.end(), position + removed);
    _match_ends.erase(_match_ends.begin() + (from - _matches.begin()),
                      _match_ends.begin() + (to - _matches.begin()));
    const auto kept = _matches.erase(from, to);
    for (auto it = kept; it != _matches.end(); ++it)
        *it += added - removed;
    for (auto it = _match_ends.begin() + (kept - _matches.begin()); it != _match_ends.end(); ++it)
        *it += added - removed;
    if (added > 0 && !_refind_timer.isActive())
        _refind_timer.start();
    if (removed > 0) {
        const QTextCursor selected = textCursor();
        const auto it =
            std::lower_bound(_matches.begin(), _matches.end(), selected.selectionStart());
        _current = it != _matches.end() && *it == selected.selectionStart()
                       ? int(it - _matches.begin())
                       : -1;
    }
}

void TranscriptView::_set_zoom(int steps) {
    const Reading reading = _reading();
    const int zoom = std::clamp(steps, kMinZoom, kMaxZoom);
    if (zoom == _zoom)
        return;
    _zoom = zoom;
    _apply_zoom();
    QTextCursor all(document());
    all.beginEditBlock();
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        _scale_sizes(block);
    all.endEditBlock();
    _restore(reading);
}

// The sizes a fragment set for itself (a time, a notice, a separator, the marker) grow and
// shrink with the text around them: one scale for the whole transcript.
void TranscriptView::_scale_sizes(const QTextBlock& block) {
    const QFont base = font();
    const QFont zoomed = document()->defaultFont();
    const qreal ratio = base.pixelSize() > 0 ? qreal(zoomed.pixelSize()) / base.pixelSize()
                                             : zoomed.pointSizeF() / base.pointSizeF();
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        QTextCharFormat format = fragment.charFormat();
        if (!format.hasProperty(QTextFormat::FontPixelSize))
            continue;
        if (!format.hasProperty(kBasePxProperty))
            format.setProperty(kBasePxProperty, format.intProperty(QTextFormat::FontPixelSize));
        const int px = std::max(kMinFontPx, qRound(format.intProperty(kBasePxProperty) * ratio));
        if (format.intProperty(QTextFormat::FontPixelSize) == px)
            continue;
        format.setProperty(QTextFormat::FontPixelSize, px);
        QTextCursor at(document());
        at.setPosition(fragment.position());
        at.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
        at.setCharFormat(format);
    }
}

// The widget's font stays the style's; the document's is that font made larger or smaller.
void TranscriptView::_apply_zoom() {
    QFont zoomed = font();
    if (zoomed.pixelSize() > 0)
        zoomed.setPixelSize(std::max(kMinFontPx, zoomed.pixelSize() + _zoom * kZoomStepPx));
    else
        zoomed.setPointSizeF(
            std::max(qreal(kMinFontPx), zoomed.pointSizeF() + _zoom * kZoomStepPt));
    document()->setDefaultFont(zoomed);
}

void TranscriptView::changeEvent(QEvent* event) {
    QTextEdit::changeEvent(event);
    // The view sets its document's font from its own whenever that changes.
    if (_zoom != 0 && (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange))
        _apply_zoom();
}

void TranscriptView::wheelEvent(QWheelEvent* event) {
    if (!(event->modifiers() & Qt::ControlModifier)) {
        _wheel_delta = 0;
        QTextEdit::wheelEvent(event);
        return;
    }
    _wheel_delta += event->angleDelta().y();
    for (; _wheel_delta >= kWheelStep; _wheel_delta -= kWheelStep)
        zoom_in();
    for (; _wheel_delta <= -kWheelStep; _wheel_delta += kWheelStep)
        zoom_out();
    event->accept();
}

// The marker's thin lines, left and right of its text.
void TranscriptView::paintEvent(QPaintEvent* event) {
    QTextEdit::paintEvent(event);
    if (unread_marker_block() < 0)
        return;
    const QTextLayout* layout = _marker.block().layout();
    if (!layout || layout->lineCount() == 0)
        return;
    const QPointF offset(horizontalScrollBar()->value(), verticalScrollBar()->value());
    const QRectF text = layout->lineAt(0).naturalTextRect().translated(layout->position() - offset);
    if (!event->rect().intersects(
            QRect(0, int(text.top()) - 1, viewport()->width(), int(text.height()) + 2)))
        return;
    const qreal margin = document()->documentMargin();
    const qreal y = qRound(text.center().y()) + 0.5;
    QPainter painter(viewport());
    painter.setPen(QPen(QColor(app::DARK.accent), 1));
    painter.drawLine(QPointF(margin - offset.x(), y), QPointF(text.left() - kMarkerGap, y));
    painter.drawLine(QPointF(text.right() + kMarkerGap, y),
                     QPointF(document()->textWidth() - margin - offset.x(), y));
}

} // namespace nuvra::windows

namespace nuvra::windows {

void TranscriptView::_mark_day(const ChatLine& line) {
    if (line.time.isEmpty())
        return;
    const QDateTime when = QDateTime::fromString(line.time, Qt::ISODateWithMs);
    if (!when.isValid())
        return;
    const QDateTime now = _clock();
    const QDate date = connection::date_in_zone_of(when, now);
    const bool new_day =
        _shown_date.isValid() ? date != _shown_date : line.history && date != now.date();
    _shown_date = date;
    if (new_day)
        _enqueue(Notice{day_text(date)});
}

} // namespace nuvra::windows

namespace nuvra::windows {

using connection::protocol::FileMember;

void TranscriptView::_note_file(const FileMember& file) {
    ShownFile& shown = _files[file.id];
    shown.file = file;
    ++shown.lines;
    if (file.is_picture() && !_previews.contains(file.id))
        document()->addResource(QTextDocument::ImageResource, preview_url(file.id), placeholder());
}

// The files of the oldest `blocks` paragraphs, about to leave, are let go of once no line
// kept shows them.
void TranscriptView::_forget_files(int blocks) {
    QTextBlock block = document()->begin();
    for (int n = 0; n < blocks && block.isValid(); ++n, block = block.next()) {
        const QString id = block.blockFormat().stringProperty(kFileIdProperty);
        if (id.isEmpty())
            continue;
        const auto it = _files.find(id);
        if (it == _files.end() || --it->second.lines > 0)
            continue;
        _files.erase(it);
        _drop_preview(id);
    }
}

// Previews are asked for only once their line is in view: a long history of pictures
// fetches only what the user looks at.
void TranscriptView::_ask_visible_previews() {
    if (_files.empty())
        return;
    const QTextBlock first = cursorForPosition(QPoint(0, 0)).block();
    const QTextBlock last = cursorForPosition(viewport()->rect().bottomRight()).block();
    for (QTextBlock block = first; block.isValid(); block = block.next()) {
        const QString id = block.blockFormat().stringProperty(kFileIdProperty);
        if (!id.isEmpty()) {
            const auto it = _files.find(id);
            if (it != _files.end() && it->second.file.is_picture() &&
                !it->second.file.preview.isEmpty() && !it->second.asked && !it->second.card) {
                it->second.asked = true;
                emit preview_wanted(it->second.file);
            }
        }
        if (block == last)
            break;
    }
}

void TranscriptView::show_preview(const QString& file_id, const QByteArray& bytes) {
    auto it = _files.find(file_id);
    if (it == _files.end())
        it = std::find_if(_files.begin(), _files.end(),
                          [&](const auto& entry) { return entry.second.file.preview == file_id; });
    if (it == _files.end() || it->second.card || !it->second.file.is_picture())
        return;
    const FileMember& file = it->second.file;
    const QImage image = decode_preview(bytes);
    if (image.isNull())
        return _show_as_card(file.id);
    const QSize size = shown_picture_size(file.width, file.height);
    _keep_preview(file.id, image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                               .convertToFormat(QImage::Format_ARGB32_Premultiplied));
    viewport()->update();
}

QImage TranscriptView::preview_of(const QString& file_id) const {
    const auto it = _previews.find(file_id);
    return it == _previews.end() ? QImage() : it->second;
}

std::optional<FileMember> TranscriptView::file_of(const QString& file_id) const {
    const auto it = _files.find(file_id);
    if (it == _files.end())
        return std::nullopt;
    return it->second.file;
}

void TranscriptView::ask_previews_again() {
    for (auto& [id, shown] : _files)
        if (!_previews.contains(id))
            shown.asked = false;
    _ask_visible_previews();
}

void TranscriptView::set_preview_budget(qsizetype bytes) {
    _preview_budget = std::max<qsizetype>(0, bytes);
    while (_preview_bytes > _preview_budget && !_preview_order.empty())
        _drop_preview(_preview_order.front());
}

// The one place previews are held, and capped.
void TranscriptView::_keep_preview(const QString& file_id, QImage image) {
    _drop_preview(file_id);
    _preview_bytes += image.sizeInBytes();
    document()->addResource(QTextDocument::ImageResource, preview_url(file_id), image);
    _previews.emplace(file_id, std::move(image));
    _preview_order.push_back(file_id);
    while (_preview_bytes > _preview_budget && _preview_order.size() > 1)
        _drop_preview(_preview_order.front());
}

void TranscriptView::_drop_preview(const QString& file_id) {
    const auto it = _previews.find(file_id);
    if (it == _previews.end())
        return;
    _preview_bytes -= it->second.sizeInBytes();
    _previews.erase(it);
    _preview_order.erase(std::find(_preview_order.begin(), _preview_order.end(), file_id));
    // The document has no way to forget a resource: a pixel takes the image's place.
    document()->addResource(QTextDocument::ImageResource, preview_url(file_id), placeholder());
    if (const auto shown = _files.find(file_id); shown != _files.end())
        shown->second.asked = false;
    viewport()->update();
}

// A picture whose preview is no picture shows as the file it is.
void TranscriptView::_show_as_card(const QString& file_id) {
    const auto it = _files.find(file_id);
    if (it == _files.end())
        return;
    it->second.card = true;
    _drop_preview(file_id);
    FileMember plain = it->second.file;
    plain.width = plain.height = 0;
    const QString card = file_body(plain);
    const QString name = preview_url(file_id).toString();
    const QTextCharFormat view_format = textCursor().charFormat();
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        if (block.blockFormat().stringProperty(kFileIdProperty) != file_id)
            continue;
        for (auto f = block.begin(); !f.atEnd(); ++f) {
            const QTextFragment fragment = f.fragment();
            const QTextCharFormat format = fragment.charFormat();
            if (!format.isImageFormat() || format.toImageFormat().name() != name)
                continue;
            QTextCursor at(document());
            at.setPosition(fragment.position());
            at.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            at.setCharFormat(view_format);
            at.insertHtml(card);
            break;
        }
    }
}

void TranscriptView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        _pressed_at = event->position().toPoint();
        const QString href = anchorAt(_pressed_at);
        _pressed_file_link = read_file_action(href) ? href : QString();
    }
    QTextEdit::mousePressEvent(event);
}

// A click, not a press that turned into a drag, on a link of the transcript's own.
void TranscriptView::mouseReleaseEvent(QMouseEvent* event) {
    QTextEdit::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton || _pressed_file_link.isEmpty())
        return;
    const QPoint pos = event->position().toPoint();
    const QString href = std::exchange(_pressed_file_link, QString());
    if (anchorAt(pos) != href ||
        (pos - _pressed_at).manhattanLength() >= QApplication::startDragDistance())
        return;
    const auto link = read_file_action(href);
    const auto file = link ? file_of(link->file_id) : std::nullopt;
    if (!file)
        return;
    if (link->action == FileAction::View && file->is_picture() && !_files[file->id].card)
        emit picture_clicked(*file);
    else
        emit download_clicked(*file);
}

} // namespace nuvra::windows
