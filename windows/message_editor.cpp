#include "windows/message_editor.h"

#include "app/theme.h"

#include <QKeyEvent>

namespace nuvra::windows {

namespace {

constexpr int kMaxHeight = 80;
const QString kBorderColour = QStringLiteral("#2a2a4a");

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
}

bool MessageEditor::is_send_key(const QKeyEvent& key) {
    // Exactly Control: the keypad's Enter carries KeypadModifier as well.
    return key.key() == Qt::Key_Return && key.modifiers() == Qt::ControlModifier;
}

void MessageEditor::submit() {
    const QString text = toPlainText().trimmed();
    if (!text.isEmpty())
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
