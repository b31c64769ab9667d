#include "windows/fragments.h"

#include "app/theme.h"
#include "windows/links.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace nuvra::windows {

namespace {

// Past this many characters without a break opportunity, a zero-width space gives one.
constexpr int kBreakRun = 48;

// n in decimal with a comma between groups of three digits, whatever the locale.
QString grouped(qsizetype n) {
    QString digits = QString::number(n);
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    return digits;
}

// A character a line may break before or after anyway: white space, and the scripts
// written without spaces, which break between any two characters.
bool offers_break(char32_t c) {
    if (QChar::isSpace(c) || c == kZeroWidthSpace)
        return true;
    switch (QChar::script(c)) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Hangul:
    case QChar::Script_Bopomofo:
    case QChar::Script_Yi:
        return true;
    default:
        return false;
    }
}

// A character that belongs to the one before it: a break there would tear an accent from
// its letter or an emoji sequence apart.
bool clings(char32_t c) {
    const QChar::Category cat = QChar::category(c);
    return cat == QChar::Mark_NonSpacing || cat == QChar::Mark_SpacingCombining ||
           cat == QChar::Mark_Enclosing || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) ||
           (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F);
}

} // namespace

qsizetype next_code_point(QStringView text, qsizetype i) {
    return text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate() ? i + 2
                                                                                            : i + 1;
}

qsizetype code_point_prefix(QStringView text, qsizetype points) {
    qsizetype end = 0;
    for (qsizetype n = 0; n < points && end < text.size(); ++n)
        end = next_code_point(text, end);
    return end;
}

QString escape_html(const QString& text) {
    QString escaped = text.toHtmlEscaped();
    escaped.replace(QLatin1String("\r\n"), QLatin1String("<br>"));
    escaped.replace(QLatin1Char('\r'), QLatin1String("<br>"));
    escaped.replace(QLatin1Char('\n'), QLatin1String("<br>"));
    return escaped;
}

namespace {

QString shown_html(const QString& text) {
    return with_breaks(escape_html(shown_text(text)));
}

QString shown_content(const QString& text) {
    return with_breaks(linkify_html(shown_text(text)));
}

} // namespace

QString shown_text(const QString& text) {
    // Fewer UTF-16 units than the bound means fewer code points too.
    if (text.size() <= kShownChars)
        return text;
    const qsizetype end = code_point_prefix(text, kShownChars);
    if (end == text.size())
        return text;
    qsizetype cut = 0;
    for (qsizetype i = end; i < text.size(); i = next_code_point(text, i))
        ++cut;
    return text.first(end) + QStringLiteral("…（已截断 %1 个字符）").arg(grouped(cut));
}

QString with_breaks(const QString& html) {
    QString out;
    out.reserve(html.size() + html.size() / kBreakRun);
    int run = 0;
    char32_t last = 0;
    qsizetype i = 0;
    while (i < html.size()) {
        const QChar c = html[i];
        if (c == QLatin1Char('<')) {
            qsizetype close = html.indexOf(QLatin1Char('>'), i);
            close = close < 0 ? html.size() : close + 1;
            const QStringView tag = QStringView(html).sliced(i, close - i);
            if (tag.startsWith(QLatin1String("<br")))
                run = 0;
            out += tag;
            i = close;
            continue;
        }
        qsizetype end = next_code_point(html, i);
        char32_t point = end - i == 2 ? QChar::surrogateToUcs4(c, html[i + 1]) : c.unicode();
        if (c == QLatin1Char('&')) {
            // An entity stands for one character that breaks nothing.
            const qsizetype semicolon = html.indexOf(QLatin1Char(';'), i);
            if (semicolon > i && semicolon - i <= 10)
                end = semicolon + 1;
        }
        if (offers_break(point)) {
            run = 0;
        } else {
            if (run >= kBreakRun && !clings(point) && last != 0x200D) {
                out += QChar(kZeroWidthSpace);
                run = 0;
            }
            ++run;
        }
        out += QStringView(html).sliced(i, end - i);
        last = point;
        i = end;
    }
    return out;
}

QString public_line(const QString& sender, const QString& timestamp, const QString& content) {
    return QStringLiteral("<div style=\"margin:4px 0\"><b style=\"color:%1\">%3</b> "
                          "<span style=\"color:%2;font-size:12px\">%4</span><br>"
                          "<span style=\"color:white\">%5</span></div>")
        .arg(app::DARK.accent, app::DARK.text2, shown_html(sender), shown_html(timestamp),
             shown_content(content));
}

QString private_line(const QString& sender, const QString& timestamp, const QString& content) {
    return QStringLiteral("<div style=\"margin:4px 0\"><b style=\"color:#f59e0b\">🔒 %2</b> "
                          "<span style=\"color:%1;font-size:12px\">%3</span><br>"
                          "<span style=\"color:white\">%4</span></div>")
        .arg(app::DARK.text2, shown_html(sender), shown_html(timestamp), shown_content(content));
}

QString notice(const QString& content) {
    return QStringLiteral("<div style=\"text-align:center;color:%1;font-size:12px;"
                          "margin:4px 0\">— %2 —</div>")
        .arg(app::DARK.text2, shown_html(content));
}

} // namespace nuvra::windows
