/*
 * Builds a hidden bar of a search field and a status label, and turns the field's keys into
 * requests. Each text change emits search_requested with the new text; Return, Enter and F3 step
 * to older matches, or newer ones with Shift, and Escape hides the bar. The owner answers with
 * show_matches.
 */
#include "windows/search_bar.h"

#include "app/theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

namespace nuvra::windows {

namespace {

const QString kPlaceholder = QStringLiteral("搜索聊天记录");
const QString kNoMatch = QStringLiteral("无匹配");

} // namespace

SearchBar::SearchBar(QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    field = new QLineEdit(this);
    field->setPlaceholderText(kPlaceholder);
    field->setAccessibleName(kPlaceholder);
    field->setClearButtonEnabled(true);
    // The filter sees the field's key presses before the line edit does, so Return, F3 and Escape
    // are consumed here and never reach the field.
    field->installEventFilter(this);
    layout->addWidget(field);
    status = new QLabel(this);
    status->setStyleSheet(QStringLiteral("color: %1;").arg(app::DARK.text2));
    layout->addWidget(status);
    connect(field, &QLineEdit::textChanged, this, &SearchBar::search_requested);
    hide();
}

void SearchBar::open() {
    show();
    field->setFocus(Qt::ShortcutFocusReason);
    field->selectAll();
}

void SearchBar::show_matches(int count) {
    // An empty field shows nothing even at zero matches: only a typed search that finds none says
    // 无匹配.
    status->setText(count == 0 && !field->text().isEmpty() ? kNoMatch : QString());
}

bool SearchBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched != field || event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool shift = key->modifiers() & Qt::ShiftModifier;
    switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_F3:
        if (shift)
            emit newer_requested();
        else
            emit older_requested();
        return true;
    case Qt::Key_Escape:
        hide();
        status->clear();
        emit closed();
        return true;
    default:
        return false;
    }
}

} // namespace nuvra::windows
