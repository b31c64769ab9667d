#pragma once

#include <QString>
#include <QStringList>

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

// Where the style sheet's families are not installed (any Linux desktop), they stand for
// fonts that are: a Latin face without emoji, then the colour emoji, then the CJK face.
// The CJK face goes last because it carries monochrome glyphs of its own for some emoji
// (⚠ among them), and the first face that has a glyph draws it. Families that are not
// installed are left out, so a missing Latin face leaves the CJK face first.
inline const QStringList kLatinFaces{QStringLiteral("Liberation Sans")};
inline const QStringList kEmojiFaces{QStringLiteral("Noto Color Emoji")};
inline const QStringList kCjkFaces{QStringLiteral("Noto Sans CJK SC")};
inline const QStringList kThemeFamilies{QStringLiteral("Microsoft YaHei"),
                                        QStringLiteral("PingFang SC")};

// The installed faces that stand for the theme's families, in the order they are tried.
QStringList installed_faces();

// Fusion, the dark palette (links in readable colours) and the application style sheet;
// the theme's families resolved to installed fonts with colour emoji.
void set_theme(QApplication& app);

} // namespace nuvra::app
