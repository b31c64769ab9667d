#pragma once

#include <QString>

class QApplication;

namespace nuvra::app {

// The one colour table; members in the order of the theme.
struct ThemeColors {
    QString bg;
    QString card;
    QString surface;
    QString accent;
    QString accent2;
    QString text;
    QString text2;
    QString danger;
    QString success;
};

inline const ThemeColors DARK{
    QStringLiteral("#1a1a2e"), QStringLiteral("#16213e"), QStringLiteral("#0f3460"),
    QStringLiteral("#667eea"), QStringLiteral("#764ba2"), QStringLiteral("#ffffff"),
    QStringLiteral("#a0a0b0"), QStringLiteral("#ef4444"), QStringLiteral("#34d399"),
};

// The sender of a private line in the transcript: the one colour outside DARK.
inline const QString PRIVATE_SENDER_COLOUR = QStringLiteral("#f59e0b");

// A colour of DARK ("#rrggbb") as a style sheet writes it with an alpha of two hex digits:
// "#aarrggbb".
QString with_alpha(const QString& colour, const char* alpha);

// The "primary" buttons' diagonal gradient, as a style-sheet declaration.
QString primary_gradient();

// The application style sheet built from DARK.
QString app_style_sheet();

// Fusion, the dark palette and the application style sheet.
void set_theme(QApplication& app);

} // namespace nuvra::app
