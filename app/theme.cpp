/*
 * Builds the application's dark look from the DARK colour table. set_theme maps the style sheet's
 * font families onto installed fonts, switches the application to Fusion, fills the palette and
 * installs the style sheet. app_style_sheet fills its placeholders from DARK and appends the
 * scroll bar rules. primary_gradient and with_alpha produce fragments that the sheets embed.
 */
#include "app/theme.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QPalette>
#include <QStyleFactory>

namespace nuvra::app {

QString with_alpha(const QString& colour, const char* alpha) {
    // Puts the alpha digits between the '#' and the colour's own digits, so it expects a colour
    // that starts with '#'. For example, "#667eea" with "66" gives "#66667eea".
    return QLatin1Char('#') + QLatin1String(alpha) + colour.mid(1);
}

QString primary_gradient() {
    // The gradient runs from the top-left corner to the bottom-right, from accent to accent2. The
    // trailing ';' makes it a complete declaration, so it can go straight into a rule, as %6 does
    // in the primary button rule.
    return QStringLiteral("background: qlineargradient(x1:0,y1:0,x2:1,y2:1,"
                          " stop:0 %1, stop:1 %2);")
        .arg(DARK.accent, DARK.accent2);
}

namespace {

// Fusion draws scrollbars from the palette's light roles, white outlines on this theme:
// every part is given the theme's colours instead, the arrows left out.
QString scroll_bar_sheet() {
    // %1 is the track, drawn in the card colour. %2 is the handle, the accent at alpha 66. %3 is
    // the hovered handle, the full accent. A radius of 5px, half the 10px thickness, gives the
    // handle round ends. The minimum lengths keep it at 24px or more however long the content is.
    return QStringLiteral(
               "QScrollBar:vertical { background: %1; width: 10px; margin: 0; border: none; }\n"
               "QScrollBar:horizontal { background: %1; height: 10px; margin: 0;"
               " border: none; }\n"
               "QScrollBar::handle { background: %2; border-radius: 5px; }\n"
               "QScrollBar::handle:vertical { min-height: 24px; }\n"
               "QScrollBar::handle:horizontal { min-width: 24px; }\n"
               "QScrollBar::handle:hover { background: %3; }\n"
               "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0;"
               " border: none; background: none; }\n"
               "QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n")
        .arg(DARK.card, with_alpha(DARK.accent, "66"), DARK.accent);
}

} // namespace

QString app_style_sheet() {
    const ThemeColors& c = DARK;
    // The multi-argument arg fills %1 to %6 in one pass, in the order given, so the gradient's
    // text goes in literally and is not scanned again. The scroll bar rules are appended after
    // these rules.
    return QStringLiteral(
               "QWidget { font-family: \"Microsoft YaHei\", \"PingFang SC\", sans-serif; }\n"
               "QLineEdit { padding: 10px 14px; border-radius: 8px; border: 1px solid #2a2a4a;"
               " background: %1; color: white; font-size: 14px; }\n"
               "QLineEdit:focus { border-color: %2; }\n"
               "QPushButton { padding: 10px 24px; border-radius: 8px; font-size: 14px;"
               " font-weight: 600; }\n"
               "QPushButton#primary { %6 color: white; border: none; }\n"
               "QPushButton#secondary { background: transparent; color: %2;"
               " border: 1px solid %2; }\n"
               "QPushButton#danger { background: %3; color: white; border: none; }\n"
               "QListWidget { background: %1; border: none; border-radius: 8px;"
               " padding: 4px; font-size: 13px; }\n"
               "QListWidget::item { padding: 8px 12px; border-radius: 6px; color: %4; }\n"
               "QListWidget::item:hover { background: rgba(102,126,234,0.15); }\n"
               "QListWidget::item:selected { background: rgba(102,126,234,0.3); }\n"
               "QTextEdit { background: %1; border: 1px solid #2a2a4a; border-radius: 8px;"
               " color: white; padding: 8px; font-size: 14px; }\n"
               "QLabel#title { font-size: 24px; font-weight: 700; }\n"
               "QLabel#hint { color: %5; font-size: 13px; }\n")
               .arg(c.card, c.accent, c.danger, c.text, c.text2, primary_gradient()) +
           scroll_bar_sheet();
}

QStringList installed_faces() {
    // Returns the first face in the list that the font database knows, or an empty string if none
    // is installed.
    const auto first_installed = [](const QStringList& faces) {
        for (const QString& face : faces) {
            if (QFontDatabase::hasFamily(face))
                return face;
        }
        return QString();
    };
    const QString latin = first_installed(kLatinFaces);
    const QString emoji = first_installed(kEmojiFaces);
    const QString cjk = first_installed(kCjkFaces);
    QStringList faces;
    // Without a Latin face the CJK face must come first: the emoji face would draw the
    // digits and the space.
    for (const QString& face :
         latin.isEmpty() ? QStringList{cjk, emoji} : QStringList{latin, emoji, cjk}) {
        // Skips the categories with no installed face, so the result holds from none to three
        // names. For example, with no Latin face it becomes {CJK, emoji}; with nothing installed
        // it is empty.
        if (!face.isEmpty())
            faces << face;
    }
    return faces;
}

void set_theme(QApplication& app) {
    const QStringList faces = installed_faces();
    for (const QString& family : kThemeFamilies) {
        // Only families missing from this system are substituted, so a machine that has "Microsoft
        // YaHei" keeps it. With no faces found, nothing is substituted.
        if (!faces.isEmpty() && !QFontDatabase::hasFamily(family))
            QFont::insertSubstitutions(family, faces);
    }

    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    // Starting from the current palette keeps every role not set below as it was.
    QPalette palette = app.palette();
    palette.setColor(QPalette::Window, QColor(DARK.bg));
    palette.setColor(QPalette::WindowText, QColor(DARK.text));
    palette.setColor(QPalette::Base, QColor(DARK.card));
    palette.setColor(QPalette::Text, QColor(DARK.text));
    palette.setColor(QPalette::Button, QColor(DARK.surface));
    palette.setColor(QPalette::ButtonText, QColor(DARK.text));
    palette.setColor(QPalette::Highlight, QColor(DARK.accent));
    palette.setColor(QPalette::Link, QColor(DARK.accent));
    palette.setColor(QPalette::LinkVisited, QColor(DARK.text2));
    app.setPalette(palette);

    app.setStyleSheet(app_style_sheet());
}

} // namespace nuvra::app
