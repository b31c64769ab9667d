/*
 * Turns peer text into the transcript's rich-text fragments. Each string is first cut and cleaned
 * by shown_text, then escaped, or passed through linkify_html for a line's content, and only then
 * given zero-width breaks by with_breaks. That order makes the limits count characters rather than
 * entities, and lets with_breaks see the final tags. The line builders wrap the results in styled
 * divs, with the sender, time and recipient escaped the same way. File lines get bodies whose
 * links use kFileScheme URLs; read_file_action turns those URLs back into an action and a file id.
 */
#include "windows/fragments.h"

#include "app/theme.h"
#include "connection/code_points.h"
#include "connection/file_name.h"
#include "windows/links.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace nuvra::windows {

namespace {

// Past this many characters without a break opportunity, a zero-width space gives one.
constexpr int kBreakRun = 48;

// n in decimal with a comma between groups of three digits, whatever the locale.
QString grouped(qsizetype n) {
    // Commas are inserted from the right, every three digits. For example, 1234567 becomes
    // "1234,567" at i=4, then "1,234,567" at i=1, and the loop stops at i=-2.
    QString digits = QString::number(n);
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    return digits;
}

// A character a line may break before or after anyway: white space, and the scripts
// written without spaces, which break between any two characters.
bool offers_break(char32_t c) {
    // A true result resets with_breaks' run count, so no zero-width space is ever needed inside
    // white space or these scripts.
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
    // with_breaks never puts a break before such a character; its run count keeps growing until
    // the next character that does not cling.
    const QChar::Category cat = QChar::category(c);
    return cat == QChar::Mark_NonSpacing || cat == QChar::Mark_SpacingCombining ||
           cat == QChar::Mark_Enclosing || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) ||
           (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F);
}

constexpr char16_t kLeftToRightMark = 0x200E;
constexpr char16_t kFirstStrongIsolate = 0x2068;
constexpr char16_t kPopDirectionalIsolate = 0x2069;

bool bidi_control(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool combining_mark(char32_t c) {
    const QChar::Category cat = QChar::category(c);
    return cat == QChar::Mark_NonSpacing || cat == QChar::Mark_SpacingCombining ||
           cat == QChar::Mark_Enclosing;
}

bool line_break(char32_t c) {
    return c == u'\n' || c == u'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

// What takes no room of its own: white space, controls and format characters. Breaks with
// only these between them are in a row; marks after a format character still sit on the
// character before it.
bool invisible(char32_t c) {
    // Such characters neither reset the mark count nor end a row of breaks in shown_text.
    const QChar::Category cat = QChar::category(c);
    return QChar::isSpace(c) || cat == QChar::Other_Control || cat == QChar::Other_Format;
}

bool right_to_left(char32_t c) {
    const QChar::Direction d = QChar::direction(c);
    return d == QChar::DirR || d == QChar::DirAL || d == QChar::DirAN;
}

} // namespace

char32_t read_code_point(QStringView text, qsizetype& i) {
    return connection::read_code_point(text, i);
}

qsizetype next_code_point(QStringView text, qsizetype i) {
    // The index moves past a whole surrogate pair. For example, at i=1 in "a😀" the result is 3.
    read_code_point(text, i);
    return i;
}

qsizetype code_point_prefix(QStringView text, qsizetype points) {
    return connection::code_point_prefix(text, points);
}

QString escape_html(const QString& text) {
    QString escaped = text.toHtmlEscaped();
    // "\r\n" is replaced first so that a CRLF becomes one <br> rather than two.
    escaped.replace(QLatin1String("\r\n"), QLatin1String("<br>"));
    escaped.replace(QLatin1Char('\r'), QLatin1String("<br>"));
    escaped.replace(QLatin1Char('\n'), QLatin1String("<br>"));
    return escaped;
}

namespace {

QString shown_html(const QString& text) {
    // The text is cut before escaping, so the limits count characters and not entities. Breaks
    // come after escaping, so with_breaks walks the finished tags.
    return with_breaks(escape_html(shown_text(text)));
}

QString shown_content(const QString& text) {
    return with_breaks(linkify_html(shown_text(text)));
}

} // namespace

QString without_bidi_controls(const QString& text) {
    QString out = text;
    // removeIf looks at single UTF-16 units. That is enough here because every control it removes
    // lies in the BMP.
    out.removeIf([](QChar c) { return bidi_control(c.unicode()); });
    return out;
}

QString isolated(const QString& text) {
    const QString out = without_bidi_controls(text);
    // The scan stops at the first right-to-left character. Text with none comes back only stripped
    // of its controls, without the marks around it.
    for (qsizetype i = 0; i < out.size();) {
        if (right_to_left(read_code_point(out, i)))
            return QChar(kLeftToRightMark) + (QChar(kFirstStrongIsolate) + out) +
                   QChar(kPopDirectionalIsolate);
    }
    return out;
}

QString shown_text(const QString& text) {
    // out stays empty while nothing has been dropped. Kept text is copied only in whole runs, once
    // a drop ends a run.
    QString out;            // what is kept before run_from, once something was dropped
    qsizetype run_from = 0; // the run of kept text not yet copied into out
    qsizetype shown = 0;    // code points kept
    qsizetype cut = 0;
    int marks = 0;  // on the last character kept
    int breaks = 0; // in a row, up to the last character kept
    bool rtl = false;
    bool dropped_cr = false; // the \r of a \r\n, whose \n goes with it
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype from = i;
        const char32_t c = read_code_point(text, i);
        // Printable ASCII is always a base character, so it is kept and clears both counters. Once
        // shown reaches kShownChars, even ASCII falls through and is dropped.
        if (c > 0x20 && c < 0x7F && shown < kShownChars) { // the common case, and a base
            marks = breaks = 0;
            ++shown;
            continue;
        }
        // The \n of a \r\n is not counted as a second break. The else branch below does not reset
        // the count either, since \n is invisible.
        const bool lf_of_crlf = c == u'\n' && from > 0 && text[from - 1] == u'\r';
        // Bidi controls are always dropped and counted in cut, like any other character that is
        // not kept.
        bool keep = shown < kShownChars && !bidi_control(c);
        // Only the first kMaxMarksPerCharacter marks on a character are kept. An invisible
        // character between them does not reset the count.
        if (keep && combining_mark(c))
            keep = ++marks <= kMaxMarksPerCharacter;
        else if (!invisible(c))
            marks = 0;
        // Only white space, controls or marks may sit between the breaks of one row. For example,
        // 25 newlines in a row keep 20 and drop 5, so cut becomes 5.
        if (keep && line_break(c) && !lf_of_crlf)
            keep = ++breaks <= kMaxLineBreaksInARow;
        else if (!invisible(c) && !combining_mark(c))
            breaks = 0;
        // A \n whose \r was dropped goes too, so half a CRLF never survives.
        if (lf_of_crlf)
            keep = keep && !dropped_cr;
        dropped_cr = c == u'\r' && !keep;
        if (keep) {
            rtl = rtl || right_to_left(c);
            ++shown;
            continue;
        }
        // Everything kept since run_from is flushed before skipping the dropped code point; the
        // next run starts just past it.
        out += QStringView(text).sliced(run_from, from - run_from);
        run_from = i;
        ++cut;
    }
    // When nothing was dropped and nothing is right to left, the input itself is returned without
    // being copied.
    if (cut == 0 && !rtl)
        return text;
    out += QStringView(text).sliced(run_from);
    // The mark keeps the transcript's paragraph left to right when the text opens it: the
    // layout takes a paragraph's direction from its first strong character, isolate or not.
    if (rtl)
        out = QChar(kLeftToRightMark) + (QChar(kFirstStrongIsolate) + out) +
              QChar(kPopDirectionalIsolate);
    // The note after the text gives the count of dropped code points; grouped formats that count
    // with commas.
    if (cut > 0)
        out += QStringLiteral("…（已截断 %1 个字符）").arg(grouped(cut));
    return out;
}

QString with_breaks(const QString& html) {
    QString out;
    // This reserves room for about one inserted space per kBreakRun characters.
    out.reserve(html.size() + html.size() / kBreakRun);
    int run = 0;
    char32_t last = 0;
    qsizetype i = 0;
    while (i < html.size()) {
        const QChar c = html[i];
        if (c == QLatin1Char('<')) {
            // A '<' with no closing '>' takes the rest of the string as its tag. Tags never count
            // toward a run, and a <br> tag ends one.
            qsizetype close = html.indexOf(QLatin1Char('>'), i);
            close = close < 0 ? html.size() : close + 1;
            const QStringView tag = QStringView(html).sliced(i, close - i);
            if (tag.startsWith(QLatin1String("<br")))
                run = 0;
            out += tag;
            i = close;
            continue;
        }
        qsizetype end = i;
        const char32_t point = read_code_point(html, end);
        if (c == QLatin1Char('&')) {
            // An entity stands for one character that breaks nothing.
            const qsizetype semicolon = html.indexOf(QLatin1Char(';'), i);
            // Only a ';' within 10 units counts as ending an entity. Otherwise the '&' is taken
            // alone, and in either case the entity counts as one character of the run.
            if (semicolon > i && semicolon - i <= 10)
                end = semicolon + 1;
        }
        if (offers_break(point)) {
            run = 0;
        } else {
            // Given 100 unbroken letters, the space goes before the 49th and the 97th. It is held
            // back before a character that clings, and before one that follows U+200D.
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

namespace {

// The line fragments around a content already made HTML.
QString public_html(const QString& sender, const QString& timestamp, const QString& content) {
    // content goes in as it is and must already be HTML; only sender and timestamp are cut and
    // escaped here.
    return QStringLiteral("<div style=\"margin:4px 0\"><b style=\"color:%1\">%3</b> "
                          "<span style=\"color:%2;font-size:12px\">%4</span><br>"
                          "<span style=\"color:white\">%5</span></div>")
        .arg(app::DARK.accent, app::DARK.text2, shown_html(sender), shown_html(timestamp), content);
}

QString private_html(const QString& sender, const QString& timestamp, const QString& content) {
    return QStringLiteral("<div style=\"margin:4px 0\"><b style=\"color:%1\">🔒 %3</b> "
                          "<span style=\"color:%2;font-size:12px\">%4</span><br>"
                          "<span style=\"color:white\">%5</span></div>")
        .arg(app::PRIVATE_SENDER_COLOUR, app::DARK.text2, shown_html(sender), shown_html(timestamp),
             content);
}

QString offline_private_html(const QString& sender, const QString& timestamp,
                             const QString& content) {
    // %1 is used twice: the tag after the time takes the private sender's colour. kOfflineTag is
    // inserted unescaped.
    return QStringLiteral("<div style=\"margin:4px 0\"><b style=\"color:%1\">🔒 %3</b> "
                          "<span style=\"color:%2;font-size:12px\">%4</span> "
                          "<span style=\"color:%1;font-size:12px\">%6</span><br>"
                          "<span style=\"color:white\">%5</span></div>")
        .arg(app::PRIVATE_SENDER_COLOUR, app::DARK.text2, shown_html(sender), shown_html(timestamp),
             content, kOfflineTag);
}

QString sent_private_html(const QString& sender, const QString& timestamp, const QString& content,
                          const QString& to) {
    return QStringLiteral("<div style=\"margin:4px 0\"><b style=\"color:%1\">🔒 %3 → %4</b> "
                          "<span style=\"color:%2;font-size:12px\">%5</span><br>"
                          "<span style=\"color:white\">%6</span></div>")
        .arg(app::PRIVATE_SENDER_COLOUR, app::DARK.text2, shown_html(sender), shown_html(to),
             shown_html(timestamp), content);
}

} // namespace

QString public_line(const QString& sender, const QString& timestamp, const QString& content) {
    return public_html(sender, timestamp, shown_content(content));
}

QString private_line(const QString& sender, const QString& timestamp, const QString& content) {
    return private_html(sender, timestamp, shown_content(content));
}

QString offline_private_line(const QString& sender, const QString& timestamp,
                             const QString& content) {
    return offline_private_html(sender, timestamp, shown_content(content));
}

QString private_line(const QString& sender, const QString& timestamp, const QString& content,
                     const QString& to) {
    return sent_private_html(sender, timestamp, shown_content(content), to);
}

QString line_fragment(const connection::protocol::ChatLine& line,
                      const std::optional<QString>& body) {
    // A given body is used exactly as passed, with no cutting, escaping or breaks added.
    const QString content = body ? *body : shown_content(line.content);
    // A recipient is checked before offline, so a sent private line never carries the offline tag.
    if (line.is_private && !line.to.isEmpty())
        return sent_private_html(line.sender, line.timestamp, content, line.to);
    if (line.is_private && line.offline)
        return offline_private_html(line.sender, line.timestamp, content);
    if (line.is_private)
        return private_html(line.sender, line.timestamp, content);
    return public_html(line.sender, line.timestamp, content);
}

QString shown_file_name(const QString& name) {
    return connection::safe_file_name(name);
}

QSize shown_picture_size(int width, int height) {
    constexpr int kSide = 240;
    // A non-positive side gives an empty QSize. Pictures that already fit are returned at their
    // own size, never enlarged.
    if (width <= 0 || height <= 0)
        return {};
    if (width <= kSide && height <= kSide)
        return {width, height};
    // For example, 480x120 becomes 240x60. 1000x2 scales to 240x0, and expandedTo raises that to
    // 240x1.
    const QSize fitted = QSize(width, height).scaled(kSide, kSide, Qt::KeepAspectRatio);
    return fitted.expandedTo(QSize(1, 1));
}

QUrl preview_url(const QString& file_id) {
    QUrl url;
    // Without a host, toString gives the form "nuvra-file:view/ID"; read_file_action parses that
    // form back.
    url.setScheme(kFileScheme);
    url.setPath(QStringLiteral("preview/") + file_id);
    return url;
}

QUrl file_action_url(FileAction action, const QString& file_id) {
    QUrl url;
    url.setScheme(kFileScheme);
    url.setPath(
        (action == FileAction::View ? QStringLiteral("view/") : QStringLiteral("download/")) +
        file_id);
    return url;
}

std::optional<FileLink> read_file_action(const QString& href) {
    // Strict parsing rejects hrefs that are malformed rather than repairing them.
    const QUrl url(href, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != kFileScheme)
        return std::nullopt;
    const QString path = url.path();
    for (const auto& [prefix, action] :
         {std::pair{QStringLiteral("view/"), FileAction::View},
          std::pair{QStringLiteral("download/"), FileAction::Download}}) {
        // An empty id after the prefix is refused, so "view/" alone yields nothing.
        if (path.startsWith(prefix) && path.size() > prefix.size())
            return FileLink{action, path.sliced(prefix.size())};
    }
    return std::nullopt;
}

QString file_body(const connection::protocol::FileMember& file) {
    // The ids are tokens of [A-Za-z0-9_-] (read_file_member holds to that): safe in an href.
    if (file.is_picture() && !file.preview.isEmpty()) {
        const QSize size = shown_picture_size(file.width, file.height);
        // The first arg call fills %1 and %2; the two chained calls that follow fill %3 and %4
        // with the shown size.
        return QStringLiteral("<a href=\"%1\"><img src=\"%2\" width=\"%3\" height=\"%4\"></a>")
            .arg(file_action_url(FileAction::View, file.id).toString(),
                 preview_url(file.id).toString())
            .arg(size.width())
            .arg(size.height());
    }
    // The name is cleaned by shown_file_name and then cut and escaped by shown_html before it
    // reaches the card.
    return QStringLiteral("<span style=\"background:%1\">&nbsp;📄 %2 · %3&nbsp;</span> "
                          "<a href=\"%4\" style=\"color:%5\">下载</a>")
        .arg(app::DARK.surface, shown_html(shown_file_name(file.name)),
             connection::protocol::size_text(file.size),
             file_action_url(FileAction::Download, file.id).toString(), app::DARK.accent);
}

QString notice(const QString& content) {
    // The notice text passes through shown_html, so it is cut and escaped but gets no links.
    return QStringLiteral("<div style=\"text-align:center;color:%1;font-size:12px;"
                          "margin:4px 0\">— %2 —</div>")
        .arg(app::DARK.text2, shown_html(content));
}

} // namespace nuvra::windows
