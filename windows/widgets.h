#pragma once

#include <QLatin1StringView>
#include <QLineEdit>
#include <QString>

class QLabel;
class QPushButton;
class QWidget;

// The pieces the windows and dialogs are built from. A style class is an object name the
// theme's sheet draws ("primary", "title"...); an empty one sets none.
namespace nuvra::windows {

inline constexpr QLatin1StringView kPrimary("primary");
inline constexpr QLatin1StringView kSecondary("secondary");
inline constexpr QLatin1StringView kTitle("title");
inline constexpr QLatin1StringView kHint("hint");

// Named for assistive tools by its text without the spaces that pad it.
QPushButton* push_button(const QString& text, QLatin1StringView style_class, QWidget* parent);

// Named for assistive tools by its placeholder.
QLineEdit* line_edit(const QString& placeholder, QWidget* parent,
                     QLineEdit::EchoMode echo = QLineEdit::Normal);

QLabel* label(const QString& text, QLatin1StringView style_class, QWidget* parent);
QLabel* centred_label(const QString& text, QLatin1StringView style_class, QWidget* parent);

// A centred "hint" line for texts that may come from outside: shown as they are, never as
// markup.
QLabel* status_label(QWidget* parent);

// A window's own sheet paints every widget under it in the window colour, hiding the
// theme's gradient on a "primary" button: the button's own sheet brings it back, with
// `more` after it.
void keep_gradient(QPushButton* button, const QString& more = {});

// The theme pads fields and buttons 10 pixels above and below. In a dialog of fixed height
// whose rows do not fit at that padding the layout squeezes them, and a squeezed field cuts
// its own text: such a dialog pads them `vertical` pixels instead, keeping the theme's sides.
QString field_padding(int vertical);
QString button_padding(int vertical);

} // namespace nuvra::windows
