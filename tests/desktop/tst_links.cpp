#include "support/widgets.h"
#include "windows/chat_window.h"
#include "windows/links.h"

#include <QApplication>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QUrl>
#include <optional>

namespace {

// Every scheme a link could try to reach, so a wrong one is caught instead of launched.
const QStringList kCaughtSchemes{"http", "https", "file", "javascript", "data", "nuvra-test"};

QString a(const QString& href, const QString& text) {
    return QStringLiteral("<a href=\"%1\">%2</a>").arg(href, text);
}

QString a(const QString& url) {
    return a(url, url);
}

// The anchors a rendered fragment holds, as the view will report them.
QStringList anchors_of(const QString& html) {
    QTextDocument doc;
    doc.setHtml(html);
    QStringList hrefs;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isAnchor())
                hrefs << it.fragment().charFormat().anchorHref();
    return hrefs;
}

} // namespace

class TestLinks : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void may_open_only_web_pages_data();
    void may_open_only_web_pages();
    void web_addresses_become_links_data();
    void web_addresses_become_links();
    void click_opens_only_a_web_link_data();
    void click_opens_only_a_web_link();
    void selection_and_copy_still_work();

private:
    std::optional<nuvra::support::CaughtLinks> _browser;
};

void TestLinks::init() {
    _browser.emplace(kCaughtSchemes);
}

void TestLinks::cleanup() {
    _browser.reset();
}

void TestLinks::may_open_only_web_pages_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("may");

    // clang-format off
    QTest::newRow("http") << "http://example.org/x" << true;
    QTest::newRow("https") << "https://127.0.0.1:9/dl?v=2" << true;
    QTest::newRow("upper-case") << "HTTPS://Example.org" << true;
    QTest::newRow("ipv6") << "http://[::1]:8/" << true;
    QTest::newRow("no-host") << "http:download.html" << false;
    QTest::newRow("empty-host") << "http:///etc/passwd" << false;
    QTest::newRow("relative") << "download.html" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("file-host") << "file://host/etc/passwd" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("data") << "data:text/html,<b>x</b>" << false;
    QTest::newRow("ftp") << "ftp://example.org/" << false;
    QTest::newRow("custom") << "nuvra-test://run" << false;
    QTest::newRow("bad-port") << "http://example.org:99999/" << false;
    // User information reads as a host but is not the one the browser goes to.
    QTest::newRow("user-info") << "http://trusted.example@127.0.0.1:9/x" << false;
    QTest::newRow("user-and-password") << "https://trusted.example:443@evil.example/" << false;
    QTest::newRow("at-in-path") << "https://example.org/@name" << true;
    // clang-format on
}

void TestLinks::may_open_only_web_pages() {
    QFETCH(QString, url);
    QFETCH(bool, may);
    QCOMPARE(nuvra::windows::may_open(QUrl(url)), may);
    QCOMPARE(nuvra::windows::open_link(QUrl(url)), may);
    QCOMPARE(_browser->opened.size(), may ? 1 : 0);
}

void TestLinks::web_addresses_become_links_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("html");

    const QString url = QStringLiteral("https://example.org/x");

    QTest::newRow("no-url") << "a < b & \"c\" 'd'\r\ne\rf\ng"
                            << "a &lt; b &amp; &quot;c&quot; 'd'<br>e<br>f<br>g";
    QTest::newRow("only-url") << url << a(url);
    QTest::newRow("http") << "see http://example.org now"
                          << "see " + a("http://example.org") + " now";
    QTest::newRow("two-lines") << "http://a.example\r\nhttps://b.example/"
                               << a("http://a.example") + "<br>" + a("https://b.example/");
    QTest::newRow("end-of-sentence") << "Go to " + url + "."
                                     << "Go to " + a(url) + ".";
    QTest::newRow("punctuation") << url + ", " + url + "! " + url + "?! " + url + ";:"
                                 << a(url) + ", " + a(url) + "! " + a(url) + "?! " + a(url) + ";:";
    QTest::newRow("in-parentheses") << "(" + url + ")"
                                    << "(" + a(url) + ")";
    QTest::newRow("own-parentheses") << "https://en.example/wiki/Qt_(software))"
                                     << a("https://en.example/wiki/Qt_(software)") + ")";
    QTest::newRow("cjk-around") << "请看" + url + "。谢谢"
                                << "请看" + a(url) + "。谢谢";
    QTest::newRow("cjk-comma") << "地址：" + url + "，好"
                               << "地址：" + a(url) + "，好";
    QTest::newRow("cjk-brackets") << "「" + url + "」（" + url + "）"
                                  << "「" + a(url) + "」（" + a(url) + "）";
    QTest::newRow("cjk-glued") << url + "很好" << a(url) + "很好";
    QTest::newRow("cjk-path") << "https://zh.example/wiki/北京市（首都）"
                              << "<a href=\"https://zh.example/wiki/%E5%8C%97%E4%BA%AC%E5%B8%82\">"
                                 "https://zh.example/wiki/北京市</a>（首都）";
    QTest::newRow("www") << "见www.example.org。"
                         << "见<a href=\"https://www.example.org\">www.example.org</a>。";
    QTest::newRow("in-double-quotes") << "\"" + url + "\""
                                      << "&quot;" + a(url) + "&quot;";
    QTest::newRow("in-single-quotes") << "'" + url + "'"
                                      << "'" + a(url) + "'";
    QTest::newRow("quote-breaks-out")
        << url + "\"onmouseover=\"alert(1)" << a(url) + "&quot;onmouseover=&quot;alert(1)";
    QTest::newRow("apostrophe-inside")
        << "https://example.org/it's" << a("https://example.org/it's");
    QTest::newRow("in-angle-brackets") << "<" + url + ">"
                                       << "&lt;" + a(url) + "&gt;";
    QTest::newRow("tag-after-url")
        << "https://example.org/<script>alert(1)</script>"
        << a("https://example.org/") + "&lt;script&gt;alert(1)&lt;/script&gt;";
    QTest::newRow("ampersand") << "https://example.org/?a=1&b=<2"
                               << a("https://example.org/?a=1&amp;b=") + "&lt;2";
    QTest::newRow("entity-in-url")
        << "https://example.org/?q=&quot;" << a("https://example.org/?q=&amp;quot") + ";";
    QTest::newRow("percent-escapes")
        << "https://example.org/a%20b%22c%3C" << a("https://example.org/a%20b%22c%3C");
    QTest::newRow("bad-percent") << "https://example.org/%zz"
                                 << a("https://example.org/%25zz", "https://example.org/%zz");
    QTest::newRow("upper-case") << "HTTPS://Example.ORG/X"
                                << a("https://example.org/X", "HTTPS://Example.ORG/X");
    QTest::newRow("backslash") << "https://example.org\\@evil.example"
                               << a("https://example.org") + "\\@evil.example";
    // A link with user information is shown as text, all of it, and opens nothing.
    QTest::newRow("user-info") << "see http://trusted.example@127.0.0.1:9/x now"
                               << "see http://trusted.example@127.0.0.1:9/x now";
    QTest::newRow("user-info-then-link") << "http://a@evil.example/ https://example.org/"
                                         << "http://a@evil.example/ " + a("https://example.org/");
    QTest::newRow("at-in-query") << "https://example.org/?to=a@b.example"
                                 << a("https://example.org/?to=a@b.example");
    QTest::newRow("javascript") << "javascript:alert(1)"
                                << "javascript:alert(1)";
    QTest::newRow("javascript-slashes") << "javascript://example.org/%0Aalert(1)"
                                        << "javascript://example.org/%0Aalert(1)";
    QTest::newRow("http-inside-javascript") << "javascript:alert('http://x.example')"
                                            << "javascript:alert('" + a("http://x.example") + "')";
    QTest::newRow("file") << "file:///etc/passwd"
                          << "file:///etc/passwd";
    QTest::newRow("data") << "data:text/html,<script>alert(1)</script>"
                          << "data:text/html,&lt;script&gt;alert(1)&lt;/script&gt;";
    QTest::newRow("custom") << "nuvra-test://run?x=1"
                            << "nuvra-test://run?x=1";
    QTest::newRow("glued-scheme") << "xhttp://example.org"
                                  << "xhttp://example.org";
    QTest::newRow("scheme-only") << "https:// and http://."
                                 << "https:// and http://.";
    QTest::newRow("no-host") << "http:///etc/passwd"
                             << "http:///etc/passwd";
    QTest::newRow("bad-port") << "http://example.org:99999/"
                              << "http://example.org:99999/";
}

void TestLinks::web_addresses_become_links() {
    QFETCH(QString, text);
    QFETCH(QString, html);

    const QString got = nuvra::windows::linkify_html(text);
    QCOMPARE(got, html);
    // Whatever the view makes of it, every link it shows is one that may be opened.
    for (const QString& href : anchors_of(got))
        QVERIFY2(nuvra::windows::may_open(QUrl(href, QUrl::StrictMode)), qPrintable(href));
}

void TestLinks::click_opens_only_a_web_link_data() {
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("click"); // "link", "plain" or "drag"
    QTest::addColumn<QString>("opened");

    const QString line =
        nuvra::windows::linkify_html(QStringLiteral("看看 https://example.org/x?a=1&b=2 吧"));
    QTest::newRow("link") << line << "link"
                          << "https://example.org/x?a=1&b=2";
    QTest::newRow("plain-text") << line << "plain"
                                << "";
    QTest::newRow("drag-from-link") << line << "drag"
                                    << "";
    // A fragment that did not come through linkify_html still opens nothing but web pages.
    QTest::newRow("file-anchor") << "<a href=\"file:///etc/passwd\">看看</a>"
                                 << "link"
                                 << "";
    QTest::newRow("javascript-anchor") << "<a href=\"javascript:alert(1)\">看看</a>"
                                       << "link"
                                       << "";
    QTest::newRow("custom-anchor") << "<a href=\"nuvra-test://run\">看看</a>"
                                   << "link"
                                   << "";
}

void TestLinks::click_opens_only_a_web_link() {
    QFETCH(QString, html);
    QFETCH(QString, click);
    QFETCH(QString, opened);

    nuvra::windows::TranscriptView view;
    view.setReadOnly(true);
    nuvra::windows::make_links_clickable(&view);
    view.resize(500, 200);
    QTextCursor(view.document()).insertHtml(html);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    // The middle of the first linked character, and of the first plain one.
    QPoint on_link, on_plain;
    for (auto it = view.document()->begin().begin(); !it.atEnd(); ++it) {
        QTextCursor c(view.document());
        c.setPosition(it.fragment().position() + 1);
        const QPoint p = view.cursorRect(c).center() - QPoint(3, 0);
        (it.fragment().charFormat().isAnchor() ? on_link : on_plain) = p;
        if (!on_link.isNull() && !on_plain.isNull())
            break;
    }
    QVERIFY(!on_link.isNull());
    QVERIFY(!view.anchorAt(on_link).isEmpty());

    QWidget* vp = view.viewport();
    if (click == "link") {
        QTest::mouseClick(vp, Qt::LeftButton, {}, on_link);
    } else if (click == "plain") {
        QTest::mouseClick(vp, Qt::LeftButton, {}, on_plain);
    } else {
        QTest::mousePress(vp, Qt::LeftButton, {}, on_link);
        QTest::mouseMove(vp, on_link + QPoint(60, 0));
        QTest::mouseRelease(vp, Qt::LeftButton, {}, on_link + QPoint(60, 0));
    }
    QCoreApplication::processEvents();

    if (opened.isEmpty())
        QVERIFY(_browser->opened.isEmpty());
    else
        QCOMPARE(_browser->opened, QList<QUrl>{QUrl(opened)});
}

void TestLinks::selection_and_copy_still_work() {
    nuvra::windows::TranscriptView view;
    view.setReadOnly(true);
    nuvra::windows::make_links_clickable(&view);
    view.resize(500, 200);
    QTextCursor(view.document())
        .insertHtml(nuvra::windows::linkify_html(QStringLiteral("https://example.org/x 好")));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    view.selectAll();
    view.copy();
    QCOMPARE(view.textCursor().selectedText(), QStringLiteral("https://example.org/x 好"));
    QVERIFY(_browser->opened.isEmpty());
    QVERIFY(view.isReadOnly());
}

QTEST_MAIN(TestLinks)
#include "tst_links.moc"
