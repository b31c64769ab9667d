#include "windows/message_editor.h"

#include "app/theme.h"
#include "connection/code_points.h"
#include "windows/outgoing_files.h"

#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

namespace nuvra::windows {

namespace {

constexpr int kMaxHeight = 80;
const QString kBorderColour = QStringLiteral("#2a2a4a");
// The count shows from this share of the limit on.
constexpr double kCountFrom = 0.9;
constexpr int kCountInset = 6;

// As the server counts: code points, so an emoji is one character.
int length_of(const QString& text) {
    return int(connection::code_points(text));
}

const QString kPrivatePrefix = QStringLiteral("/msg %1 ");
// What a pasted tab becomes: a chat line never holds one.
const QString kTabReplacement = QStringLiteral("    ");

// The arrows on the main keys or the keypad, with nothing else held.
bool is_plain(const QKeyEvent& key) {
    return (key.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

// Where the cursor's line stands among the editor's lines as shown (a long paragraph
// wraps into several).
bool on_first_line(const QTextCursor& cursor) {
    const QTextBlock block = cursor.block();
    if (block.previous().isValid())
        return false;
    const QTextLine line = block.layout()->lineForTextPosition(cursor.positionInBlock());
    return !line.isValid() || line.lineNumber() == 0;
}

bool on_last_line(const QTextCursor& cursor) {
    const QTextBlock block = cursor.block();
    if (block.next().isValid())
        return false;
    const QTextLine line = block.layout()->lineForTextPosition(cursor.positionInBlock());
    return !line.isValid() || line.lineNumber() == block.layout()->lineCount() - 1;
}

} // namespace

MessageEditor::MessageEditor(QWidget* parent)
    : QTextEdit(parent) {
    setAcceptRichText(false);
    setMaximumHeight(kMaxHeight);
    setPlaceholderText(QStringLiteral("输入消息..."));
    setAccessibleName(placeholderText());
    setStyleSheet(
        QStringLiteral("QTextEdit { background: %1; border: 1px solid %2; border-radius: 8px;"
                       " padding: 8px 12px; font-size: 14px; color: white; }"
                       " QTextEdit:focus { border-color: %3; }")
            .arg(app::DARK.card, kBorderColour, app::DARK.accent));

    _count = new QLabel(this);
    _count->setAttribute(Qt::WA_TransparentForMouseEvents);
    _count->hide();
    connect(this, &QTextEdit::textChanged, this, &MessageEditor::_update_count);
    verticalScrollBar()->installEventFilter(this);
}

void MessageEditor::set_limit(std::optional<int> most) {
    _limit = most;
    _update_count();
}

QString MessageEditor::count_text() const {
    return _count->isHidden() ? QString() : _count->text();
}

void MessageEditor::_update_count() {
    if (!_limit) {
        _count->hide();
        return;
    }
    const int length = length_of(toPlainText().trimmed());
    if (length < int(*_limit * kCountFrom)) {
        _count->hide();
        return;
    }
    _count->setText(QStringLiteral("%1/%2").arg(length).arg(*_limit));
    const QString sheet = QStringLiteral("background: transparent; font-size: 11px; color: %1;")
                              .arg(length > *_limit ? app::DARK.danger : app::DARK.text2);
    if (sheet != _count->styleSheet())
        _count->setStyleSheet(sheet);
    _count->adjustSize();
    // Beside the scrollbar while it shows, never under it.
    int right = width() - frameWidth();
    if (const QScrollBar* bar = verticalScrollBar(); bar->isVisibleTo(this))
        right = bar->mapTo(this, QPoint(0, 0)).x();
    _count->move(right - _count->width() - kCountInset,
                 height() - _count->height() - kCountInset / 2);
    _count->show();
    _count->raise();
}

bool MessageEditor::eventFilter(QObject* watched, QEvent* event) {
    if (watched == verticalScrollBar() &&
        (event->type() == QEvent::Show || event->type() == QEvent::Hide ||
         event->type() == QEvent::Move || event->type() == QEvent::Resize))
        _update_count();
    return QTextEdit::eventFilter(watched, event);
}

void MessageEditor::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    _update_count();
}

bool MessageEditor::is_send_key(const QKeyEvent& key) const {
    if (_send_key == SendKey::Return)
        return (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) && is_plain(key);
    // Exactly Control: the keypad's Enter carries KeypadModifier as well.
    return key.key() == Qt::Key_Return && key.modifiers() == Qt::ControlModifier;
}

void MessageEditor::submit() {
    const QString text = toPlainText().trimmed();
    if (text.isEmpty())
        return;
    if (_limit && length_of(text) > *_limit) {
        emit too_long(length_of(text), *_limit);
        return;
    }
    _handed_on = text;
    emit send_requested(text);
}

void MessageEditor::accept_sent() {
    if (!_handed_on.isEmpty())
        _lines.add(_handed_on);
    _handed_on.clear();
    _completion.end();
    clear();
}

void MessageEditor::address_to(const QString& name) {
    // Only a prefix at the very start makes the line private, as the server reads it.
    static const QRegularExpression prefix(QStringLiteral("^\\s*/msg\\s+\\S+(?:\\s+|$)"),
                                           QRegularExpression::CaseInsensitiveOption);
    QString text = toPlainText();
    if (const auto m = prefix.match(text); m.hasMatch())
        text.remove(0, m.capturedEnd());
    else if (text.trimmed().isEmpty())
        text.clear();
    _replace_all(kPrivatePrefix.arg(name) + text);
    setFocus(Qt::OtherFocusReason);
}

void MessageEditor::mention(const QString& name) {
    QTextCursor cursor = textCursor();
    cursor.insertText(name + QLatin1Char(' '));
    setTextCursor(cursor);
    setFocus(Qt::OtherFocusReason);
}

void MessageEditor::keyPressEvent(QKeyEvent* event) {
    if (is_send_key(*event)) {
        submit();
        event->accept();
        return;
    }
    const int key = event->key();
    // With Return sending, a Return with Shift or Control held is the line break: the text
    // edit would put a line separator, or nothing, for these.
    if (_send_key == SendKey::Return && (key == Qt::Key_Return || key == Qt::Key_Enter) &&
        (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier))) {
        textCursor().insertText(QStringLiteral("\n"));
        ensureCursorVisible();
        event->accept();
        return;
    }
    if (key == Qt::Key_Tab || key == Qt::Key_Backtab || event->text() == QStringLiteral("\t")) {
        // With Control or Alt a Tab is the window's or the desktop's, never the text's.
        if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) {
            event->ignore();
            return;
        }
        _tab(key != Qt::Key_Backtab && !(event->modifiers() & Qt::ShiftModifier));
        event->accept();
        return;
    }
    if ((key == Qt::Key_Up || key == Qt::Key_Down) && is_plain(*event) &&
        _recall(key == Qt::Key_Up)) {
        event->accept();
        return;
    }
    QTextEdit::keyPressEvent(event);
}

// The clipboard's owner may answer one request and go: the text is asked for once, and
// nothing of source is touched after that, nor kept.
void MessageEditor::insertFromMimeData(const QMimeData* source) {
    if (!source)
        return;
    if (_takes_files) {
        if (const QStringList paths = local_files(*source); !paths.isEmpty()) {
            emit files_pasted(paths);
            return;
        }
        if (const QImage image = carried_picture(*source); !image.isNull()) {
            emit picture_pasted(image);
            return;
        }
    }
    QString text = source->text();
    if (text.isEmpty())
        return;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QLatin1Char('\t'), kTabReplacement);
    QTextCursor cursor = textCursor();
    cursor.insertText(text);
    setTextCursor(cursor);
    ensureCursorVisible();
}

// Only the list of formats: no data is fetched to decide.
bool MessageEditor::canInsertFromMimeData(const QMimeData* source) const {
    return source && (source->hasText() || (_takes_files && carries_files(*source)));
}

QString MessageEditor::private_recipient() const {
    static const QRegularExpression prefix(QStringLiteral("^\\s*/msg\\s+(\\S+)(?:\\s+|$)"),
                                           QRegularExpression::CaseInsensitiveOption);
    const auto m = prefix.match(toPlainText());
    return m.hasMatch() ? m.captured(1) : QString();
}

void MessageEditor::_tab(bool forward) {
    const QTextCursor cursor = textCursor();
    if (_completion.active() && !cursor.hasSelection() && cursor.position() == _completed_at &&
        toPlainText() == _completed_text)
        return _apply(_completion.step(forward ? 1 : -1));
    _completion.end();
    if (forward && _names && !cursor.hasSelection()) {
        if (const auto change = _completion.begin(toPlainText(), cursor.position(), _names()))
            return _apply(*change);
    }
    // QTextEdit keeps Tab for itself; the widget's own handling moves the focus.
    QWidget::focusNextPrevChild(forward);
}

void MessageEditor::_apply(const TextChange& change) {
    QTextCursor cursor = textCursor();
    cursor.setPosition(int(change.from));
    cursor.setPosition(int(change.to), QTextCursor::KeepAnchor);
    cursor.insertText(change.text);
    setTextCursor(cursor);
    _completed_text = toPlainText();
    _completed_at = cursor.position();
}

bool MessageEditor::_recall(bool older) {
    const QTextCursor cursor = textCursor();
    if (older ? !on_first_line(cursor) : !on_last_line(cursor))
        return false;
    // A line brought back and then edited is a draft of its own, not to be lost.
    if (_lines.walking() && toPlainText() != _recalled)
        _lines.stop();
    const auto shown = older ? _lines.older(toPlainText(), cursor.position()) : _lines.newer();
    if (!shown)
        return false;
    _show(*shown);
    return true;
}

void MessageEditor::_show(const LineRecall::Shown& shown) {
    _replace_all(shown.text);
    QTextCursor cursor = textCursor();
    cursor.setPosition(int(shown.cursor));
    setTextCursor(cursor);
    _recalled = shown.text;
}

void MessageEditor::_replace_all(const QString& text) {
    // Through the cursor rather than setPlainText, so that Control+Z brings the text back.
    QTextCursor cursor(document());
    cursor.select(QTextCursor::Document);
    cursor.insertText(text);
    setTextCursor(cursor);
    ensureCursorVisible();
}

} // namespace nuvra::windows
