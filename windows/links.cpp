#include "windows/links.h"

#include "windows/fragments.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QPointer>
#include <QTextEdit>
#include <QUrl>

namespace nuvra::windows {

namespace {

constexpr QLatin1StringView kSchemes[] = {QLatin1StringView("http://"),
                                          QLatin1StringView("https://")};

// A URL as people write it: printable ASCII, and the letters, marks and digits of any
// script (a path or query in Chinese is linked whole, see url_end). Punctuation and symbols past
// ASCII
// ("。", "，", "）", an emoji) and every kind of space end it, so a sentence can go on right
// after a link without a space.
bool url_char(QChar c) {
    const char16_t u = c.unicode();
    if (u >= 0x80) {
        if (c.isSurrogate())
            return false; // an emoji, or a letter far out: ends the link, as symbols do
        switch (c.category()) {
        case QChar::Letter_Uppercase:
        case QChar::Letter_Lowercase:
        case QChar::Letter_Titlecase:
        case QChar::Letter_Modifier:
        case QChar::Letter_Other:
        case QChar::Mark_NonSpacing:
        case QChar::Mark_SpacingCombining:
        case QChar::Number_DecimalDigit:
        case QChar::Number_Letter:
        case QChar::Number_Other:
            return true;
        default:
            return false;
        }
    }
    if (u <= 0x20 || u >= 0x7f)
        return false;
    switch (u) {
    case '<':
    case '>':
    case '"':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
        return false;
    default:
        return true;
    }
}

bool trailing_punctuation(QChar c) {
    switch (c.unicode()) {
    case '.':
    case ',':
    case ')':
    case '!':
    case '?':
    case ';':
    case ':':
    case '\'':
        return true;
    default:
        return false;
    }
}

// Where a URL starting at `from` ends: the run of URL characters, less the punctuation
// that ends the sentence. A closing parenthesis stays when the URL opened one.
qsizetype url_end(QStringView text, qsizetype from) {
    qsizetype end = from;
    while (end < text.size() && url_char(text[end])) {
        // Words glued to an address ("…/x很好") are the sentence going on; a path segment or a
        // query value in another script starts after a separator ("/页面", "?q=测试").
        if (text[end].unicode() >= 0x80 && end > from && text[end - 1].unicode() < 0x80 &&
            text[end - 1].isLetterOrNumber())
            break;
        ++end;
    }
    while (end > from && trailing_punctuation(text[end - 1])) {
        if (text[end - 1] == u')') {
            const QStringView url = text.sliced(from, end - from);
            if (url.count(u'(') >= url.count(u')'))
                break;
        }
        --end;
    }
    return end;
}

// The scheme's length when a web URL starts at i, else 0.
qsizetype scheme_at(QStringView text, qsizetype i) {
    if (i > 0 && text[i - 1].unicode() < 0x80 && text[i - 1].isLetterOrNumber())
        return 0; // "xhttp://" is not a web address, "看http://" is
    for (QLatin1StringView scheme : kSchemes)
        if (text.sliced(i).startsWith(scheme, Qt::CaseInsensitive))
            return scheme.size();
    return 0;
}

constexpr QLatin1StringView kWww("www.");

// Whether an address without a scheme, "www." and a host with a dot in it, starts at i and
// ends at end. Inside a word or another address it is not one.
bool www_at(QStringView text, qsizetype i, qsizetype end) {
    if (!text.sliced(i).startsWith(kWww, Qt::CaseInsensitive))
        return false;
    if (i > 0 && text[i - 1].unicode() < 0x80 &&
        (text[i - 1].isLetterOrNumber() || QStringView(u"./@-_:~%+=&?#").contains(text[i - 1])))
        return false;
    const QStringView rest = text.sliced(i + kWww.size(), end - i - kWww.size());
    qsizetype host_end = 0;
    while (host_end < rest.size() && rest[host_end] != u'/' && rest[host_end] != u'?' &&
           rest[host_end] != u'#' && rest[host_end] != u':')
        ++host_end;
    const QStringView host = rest.first(host_end);
    const qsizetype dot = host.indexOf(u'.');
    return dot > 0 && dot + 1 < host.size() && !host.contains(u'@');
}

QString anchor(const QUrl& url, QStringView shown) {
    // Fully encoded, the href holds no quote, angle bracket or space; & is escaped below.
    const QString href = QString::fromLatin1(url.toEncoded()).toHtmlEscaped();
    return QStringLiteral("<a href=\"") + href + QStringLiteral("\">") +
           escape_html(shown.toString()) + QStringLiteral("</a>");
}

// Opens a link on a left click, not on a press that became a drag (a selection).
class LinkClicks : public QObject {
public:
    explicit LinkClicks(QTextEdit* view)
        : QObject(view)
        , _view(view) {}

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::MouseButtonPress &&
            event->type() != QEvent::MouseButtonRelease)
            return false;
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton)
            return false;
        const QPoint pos = mouse->position().toPoint();
        if (event->type() == QEvent::MouseButtonPress) {
            _pressed_on = _view->anchorAt(pos);
            _pressed_at = pos;
        } else if (!_pressed_on.isEmpty() && _view->anchorAt(pos) == _pressed_on &&
                   (pos - _pressed_at).manhattanLength() < QApplication::startDragDistance()) {
            open_link(QUrl(_pressed_on, QUrl::StrictMode));
            _pressed_on.clear();
        }
        return false; // selection and the caret work as before
    }

private:
    QTextEdit* _view;
    QString _pressed_on;
    QPoint _pressed_at;
};

} // namespace

bool may_open(const QUrl& url) {
    const QString scheme = url.scheme();
    // User information reads as a host ("http://trusted.example@127.0.0.1/") but is not one.
    return url.isValid() && !url.host().isEmpty() && url.userInfo().isEmpty() &&
           (scheme == QLatin1StringView("http") || scheme == QLatin1StringView("https"));
}

bool open_link(const QUrl& url) {
    return may_open(url) && QDesktopServices::openUrl(url);
}

QString linkify_html(const QString& text) {
    QString html;
    qsizetype plain_from = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype scheme = scheme_at(text, i);
        if (scheme == 0) {
            if (text[i] == u'w' || text[i] == u'W') {
                const qsizetype end = url_end(text, i);
                const QStringView written = QStringView(text).sliced(i, end - i);
                const QUrl url(QStringLiteral("https://") + written.toString(), QUrl::TolerantMode);
                if (www_at(text, i, end) && may_open(url)) {
                    html += escape_html(text.sliced(plain_from, i - plain_from));
                    html += anchor(url, written);
                    plain_from = end;
                    i = end;
                    continue;
                }
            }
            ++i;
            continue;
        }
        const qsizetype end = url_end(text, i);
        const QStringView written = QStringView(text).sliced(i, end - i);
        const QUrl url(written.toString(), QUrl::TolerantMode);
        if (end - i > scheme && may_open(url)) {
            html += escape_html(text.sliced(plain_from, i - plain_from));
            html += anchor(url, written);
            plain_from = end;
            i = end;
        } else {
            i += scheme;
        }
    }
    html += escape_html(text.sliced(plain_from));
    return html;
}

void make_links_clickable(QTextEdit* view) {
    view->setTextInteractionFlags(view->textInteractionFlags() | Qt::LinksAccessibleByMouse);
    view->viewport()->installEventFilter(new LinkClicks(view));
}

} // namespace nuvra::windows
