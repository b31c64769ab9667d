#include "windows/widgets.h"

#include "app/theme.h"

#include <QLabel>
#include <QPushButton>

namespace nuvra::windows {

namespace {

// The sides of the theme's padding of line edits and of push buttons.
constexpr int kFieldSides = 14;
constexpr int kButtonSides = 24;

void set_style_class(QWidget* widget, QLatin1StringView style_class) {
    if (!style_class.isEmpty())
        widget->setObjectName(style_class);
}

QString padding(int vertical, int sides) {
    return QStringLiteral("padding: %1px %2px;").arg(vertical).arg(sides);
}

} // namespace

QPushButton* push_button(const QString& text, QLatin1StringView style_class, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    set_style_class(button, style_class);
    button->setAccessibleName(text.trimmed());
    return button;
}

QLineEdit* line_edit(const QString& placeholder, QWidget* parent, QLineEdit::EchoMode echo) {
    auto* edit = new QLineEdit(parent);
    edit->setPlaceholderText(placeholder);
    edit->setAccessibleName(placeholder);
    edit->setEchoMode(echo);
    return edit;
}

QLabel* label(const QString& text, QLatin1StringView style_class, QWidget* parent) {
    auto* made = new QLabel(text, parent);
    set_style_class(made, style_class);
    return made;
}

QLabel* centred_label(const QString& text, QLatin1StringView style_class, QWidget* parent) {
    QLabel* centred = label(text, style_class, parent);
    centred->setAlignment(Qt::AlignCenter);
    return centred;
}

QLabel* status_label(QWidget* parent) {
    QLabel* status = centred_label(QString(), kHint, parent);
    status->setTextFormat(Qt::PlainText);
    return status;
}

void keep_gradient(QPushButton* button, const QString& more) {
    button->setStyleSheet(more.isEmpty() ? app::primary_gradient()
                                         : app::primary_gradient() + u' ' + more);
}

QString field_padding(int vertical) {
    return padding(vertical, kFieldSides);
}

QString button_padding(int vertical) {
    return padding(vertical, kButtonSides);
}

} // namespace nuvra::windows
