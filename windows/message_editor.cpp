#include "windows/message_editor.h"

#include "app/theme.h"

#include <QKeyEvent>
#include <QLabel>

namespace nuvra::windows {

namespace {

constexpr int kMaxHeight = 80;
const QString kBorderColour = QStringLiteral("#2a2a4a");
// The count shows from this share of the limit on.
constexpr double kCountFrom = 0.9;
constexpr int kCountInset = 6;

// As the server counts: code points, so an emoji is one character.
int length_of(const QString& text) {
    return int(text.toUcs4().size());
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
    _count->move(width() - _count->width() - kCountInset,
                 height() - _count->height() - kCountInset / 2);
    _count->show();
    _count->raise();
}

void MessageEditor::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    _update_count();
}

bool MessageEditor::is_send_key(const QKeyEvent& key) {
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
    emit send_requested(text);
}

void MessageEditor::accept_sent() {
    clear();
}

void MessageEditor::keyPressEvent(QKeyEvent* event) {
    if (is_send_key(*event)) {
        submit();
        event->accept();
        return;
    }
    QTextEdit::keyPressEvent(event);
}

} // namespace nuvra::windows
