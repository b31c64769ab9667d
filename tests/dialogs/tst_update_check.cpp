#include "app/translation.h"
#include "support/http_server.h"
#include "support/modal_script.h"
#include "support/ports.h"
#include "support/widgets.h"
#include "windows/update_check.h"

#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>
#include <QUrl>
#include <memory>
#include <optional>

using namespace nuvra::support;
using nuvra::windows::check_update;

namespace {

using Reply = HttpServer::Reply;

// The schemes given to CaughtLinks, whose opened list the tests read to learn what Yes launched;
// file, the custom scheme and the empty scheme are included so the rows can prove they are never
// opened.
const QStringList kCaughtSchemes{"http", "https", "file", "nuvra-test", ""};
const QString kVersionPath = QStringLiteral("/version.json");

// What a version server does with the request; None: nothing listens.
enum class Mode { Answer, Silent, Trickle, None };

// Builds a local server for the mode; the status and body are used only by Answer. None yields
// nullptr, and the caller then points the check at closed_url instead.
std::unique_ptr<HttpServer> version_server(Mode mode, int status = 200,
                                           const QByteArray& body = {}) {
    switch (mode) {
    case Mode::Answer:
        return std::make_unique<HttpServer>(Reply::Sized, status, body);
    case Mode::Silent:
        return std::make_unique<HttpServer>(Reply::Silent);
    case Mode::Trickle:
        return std::make_unique<HttpServer>(Reply::Trickle);
    case Mode::None:
        break;
    }
    return nullptr;
}

} // namespace

// Lets Mode serve as a data-table column for addColumn and QFETCH.
Q_DECLARE_METATYPE(Mode)

class TestUpdateCheck : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void code_point_order_data();
    void code_point_order();
    void asks_only_for_a_newer_version_data();
    void asks_only_for_a_newer_version();
    void yes_opens_only_web_pages_data();
    void yes_opens_only_web_pages();
    void redirects_are_not_followed_data();
    void redirects_are_not_followed();
    void buttons_speak_the_translation_data();
    void buttons_speak_the_translation();

private:
    std::optional<CaughtLinks> _browser;
};

// QtTest runs init and cleanup around every data row, so links from one row never show in the
// next.
void TestUpdateCheck::init() {
    _browser.emplace(kCaughtSchemes);
}

void TestUpdateCheck::cleanup() {
    _browser.reset();
}

void TestUpdateCheck::code_point_order_data() {
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("order");

    QTest::newRow("equal") << "1.0"
                           << "1.0" << 0;
    QTest::newRow("prefix-first") << "1.0"
                                  << "1.0.1" << -1;
    QTest::newRow("by-character") << "10"
                                  << "9" << -1;
    QTest::newRow("empty") << ""
                           << "1.0" << -1;
    // By UTF-16 unit U+FFFD would sort after the pair; by code point it sorts before.
    QTest::newRow("pair-vs-high-bmp")
        << QStringLiteral("\U0001F600") << QStringLiteral("\uFFFD") << 1;
    // A lone high surrogate is compared by its own value: D800 is below E000, so -1.
    QTest::newRow("lone-surrogate") << QString(QChar(0xD800)) << QStringLiteral("\uE000") << -1;
}

void TestUpdateCheck::code_point_order() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, order);
    QCOMPARE(nuvra::windows::compare_code_points(a, b), order);
    // Swapping the arguments must negate the result, which checks that the order is antisymmetric.
    QCOMPARE(nuvra::windows::compare_code_points(b, a), -order);
}

void TestUpdateCheck::asks_only_for_a_newer_version_data() {
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // Holds the full expected box text; the title is prepended at the check.
    QTest::addColumn<QString>("question"); // empty when no question may be asked

    const auto doc = [](const QByteArray& version) {
        return R"({"version": ")" + version +
               R"(", "info": "修复若干问题", "url": "http://127.0.0.1:9/dl"})";
    };
    // Every question is built as the version, then this tail with the info text between the
    // newlines.
    const QString tail = QStringLiteral(" 可用！\n修复若干问题\n\n是否前往下载？");

    // Traced by code points against a running version that rows 1.0 and 1.0.1 place at or above
    // "1.0" and below "1.0.1": for "10", '0' (0x30) beats '.' (0x2E) at the second character, so
    // it counts as newer.
    QTest::newRow("1.0.1") << Mode::Answer << 200 << doc("1.0.1") << "新版本 1.0.1" + tail;
    QTest::newRow("1.1") << Mode::Answer << 200 << doc("1.1") << "新版本 1.1" + tail;
    QTest::newRow("2") << Mode::Answer << 200 << doc("2") << "新版本 2" + tail;
    QTest::newRow("10") << Mode::Answer << 200 << doc("10") << "新版本 10" + tail;
    QTest::newRow("no-info") << Mode::Answer << 200 << QByteArray(R"({"version": "1.1"})")
                             << QStringLiteral("新版本 1.1 可用！\n\n\n是否前往下载？");
    QTest::newRow("markup-as-text")
        << Mode::Answer << 200 << QByteArray(R"({"version": "<b>2</b>", "info": "<i>x</i>"})")
        << QStringLiteral("新版本 <b>2</b> 可用！\n<i>x</i>\n\n是否前往下载？");
    // A value that is not text reads as it does in every other window: compact JSON.
    QTest::newRow("info-an-array")
        << Mode::Answer << 200 << QByteArray(R"({"version": "1.1", "info": [1, 2]})")
        << QStringLiteral("新版本 1.1 可用！\n[1,2]\n\n是否前往下载？");
    QTest::newRow("info-null") << Mode::Answer << 200
                               << QByteArray(R"({"version": "1.1", "info": null})")
                               << QStringLiteral("新版本 1.1 可用！\n\n\n是否前往下载？");
    QTest::newRow("1.0") << Mode::Answer << 200 << doc("1.0") << "";
    QTest::newRow("0.9") << Mode::Answer << 200 << doc("0.9") << "";
    // "1" is a prefix of "1.0", so it sorts first and is not newer.
    QTest::newRow("1") << Mode::Answer << 200 << doc("1") << "";
    QTest::newRow("empty-version") << Mode::Answer << 200 << doc("") << "";
    QTest::newRow("no-version") << Mode::Answer << 200 << QByteArray(R"({"info": "x"})") << "";
    QTest::newRow("version-a-number")
        << Mode::Answer << 200 << QByteArray(R"({"version": 2})") << "";
    QTest::newRow("not-an-object") << Mode::Answer << 200 << QByteArray(R"(["2"])") << "";
    QTest::newRow("not-json") << Mode::Answer << 200 << QByteArray("version 2") << "";
    QTest::newRow("trailing-garbage") << Mode::Answer << 200 << doc("2") + " x"
                                      << "";
    QTest::newRow("invalid-utf8") << Mode::Answer << 200 << QByteArray("{\"version\": \"2\xff\"}")
                                  << "";
    // Pads a valid newer document with 200 * 1024 spaces; the body is still rejected, so size
    // alone blocks the question.
    QTest::newRow("too-large") << Mode::Answer << 200 << doc("2") + QByteArray(200 * 1024, ' ')
                               << "";
    QTest::newRow("http-404") << Mode::Answer << 404 << doc("2") << "";
    QTest::newRow("http-500") << Mode::Answer << 500 << doc("2") << "";
    // Silent, Trickle and None cover a server that never answers, one that answers slowly, and a
    // closed port; none of them may produce a box.
    QTest::newRow("no-reply") << Mode::Silent << 0 << QByteArray() << "";
    QTest::newRow("trickle") << Mode::Trickle << 0 << QByteArray() << "";
    QTest::newRow("nothing-listening") << Mode::None << 0 << QByteArray() << "";
}

void TestUpdateCheck::asks_only_for_a_newer_version() {
    QFETCH(Mode, mode);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, question);

    const std::unique_ptr<HttpServer> server = version_server(mode, status, body);
    ModalScript modals;
    // A No answer is queued only when a question is expected, so any other box lands in
    // modals.unexpected.
    if (!question.isEmpty())
        modals.answer_box(QMessageBox::No);

    QWidget window;
    window.show();
    // A shown parent window checks that the box also appears with an owner; check_update returns
    // only after the question is handled.
    check_update(&window, server ? server->url(kVersionPath) : closed_url(kVersionPath));

    if (question.isEmpty())
        QVERIFY(modals.boxes.isEmpty());
    else
        QCOMPARE(modals.boxes, QStringList{"发现新版本|" + question});
    QVERIFY(modals.unexpected.isEmpty());
    // No means nothing opens, and rows without a question never reach the browser.
    QVERIFY(_browser->opened.isEmpty());
    // Confirms the request line and path that reached the server.
    if (server)
        QVERIFY2(server->requests().startsWith("GET /version.json HTTP/1.1\r\n"),
                 server->requests().constData());
}

void TestUpdateCheck::yes_opens_only_web_pages_data() {
    // Raw JSON is spliced into the body, so "5" tests a number rather than a string.
    QTest::addColumn<QByteArray>("url"); // the JSON text of the member, or empty for none
    QTest::addColumn<QString>("opened"); // "ROOT" for the version server's root page
    QTest::addColumn<QString>("shown");  // where the question says "是" leads; ROOT as above

    // clang-format off
    QTest::newRow("absent") << QByteArray() << "ROOT" << "ROOT";
    QTest::newRow("http") << QByteArray(R"("http://127.0.0.1:9/dl?v=2")")
                          << "http://127.0.0.1:9/dl?v=2" << "将打开: 127.0.0.1:9";
    QTest::newRow("https") << QByteArray(R"("https://downloads.example/nuvra")")
                           << "https://downloads.example/nuvra" << "将打开: downloads.example";
    // Look-alike letters show as the name the browser will ask for.
    QTest::newRow("international-name") << QByteArray(R"("https://\u0430pple.example/")")
                           << "https://xn--pple-43d.example/" << "将打开: xn--pple-43d.example";
    // A user-info part could show one name while another host is contacted, so such links are
    // refused.
    QTest::newRow("user-info") << QByteArray(R"("http://downloads.example@127.0.0.1:9/x")") << "" << "";
    QTest::newRow("file") << QByteArray(R"("file:///etc/passwd")") << "" << "";
    QTest::newRow("custom-scheme") << QByteArray(R"("nuvra-test:run")") << "" << "";
    QTest::newRow("relative") << QByteArray(R"("download.html")") << "" << "";
    QTest::newRow("no-host") << QByteArray(R"("http:download.html")") << "" << "";
    // In the rejected rows the question is still asked, with an empty informative text, and Yes
    // opens nothing.
    QTest::newRow("empty") << QByteArray(R"("")") << "" << "";
    QTest::newRow("not-text") << QByteArray("5") << "" << "";
    // clang-format on
}

void TestUpdateCheck::yes_opens_only_web_pages() {
    QFETCH(QByteArray, url);
    QFETCH(QString, opened);
    QFETCH(QString, shown);

    QByteArray body = R"({"version": "1.1", "info": "i")";
    if (!url.isEmpty())
        body += R"(, "url": )" + url;
    body += '}';
    const auto server = version_server(Mode::Answer, 200, body);
    // The root page depends on the port the server received, so the placeholder is filled in only
    // now.
    if (opened == "ROOT")
        opened = QStringLiteral("http://127.0.0.1:%1/").arg(server->port());
    if (shown == "ROOT")
        shown = QStringLiteral("将打开: 127.0.0.1:%1").arg(server->port());

    ModalScript modals;
    modals.answer_box(QMessageBox::Yes);
    // Passing no parent checks that the box works without an owner window.
    check_update(nullptr, server->url(kVersionPath));

    QVERIFY(modals.finished());
    QCOMPARE(modals.informative, QStringList{shown});
    if (opened.isEmpty())
        QVERIFY(_browser->opened.isEmpty());
    else
        QCOMPARE(_browser->opened, QList<QUrl>{QUrl(opened)});
}

void TestUpdateCheck::redirects_are_not_followed_data() {
    QTest::addColumn<int>("status");
    // clang-format off
    QTest::newRow("301") << 301;
    QTest::newRow("302") << 302;
    QTest::newRow("303") << 303;
    QTest::newRow("307") << 307;
    QTest::newRow("308") << 308;
    // clang-format on
}

// A redirect, and the document it carries, count for nothing: the server it names is never
// asked, and no question is shown.
void TestUpdateCheck::redirects_are_not_followed() {
    QFETCH(int, status);
    const QByteArray newer = R"({"version": "2", "url": "http://127.0.0.1:9/dl"})";
    HttpServer elsewhere(Reply::Sized, 200, newer);
    // The fourth argument names the other server as the redirect target, and the redirect reply
    // itself carries a newer document.
    HttpServer server(Reply::Sized, status, newer, elsewhere.url(kVersionPath).toEncoded());

    ModalScript modals;
    // Yes is queued so that a wrongly shown question would open a link and fail the browser check.
    modals.answer_box(QMessageBox::Yes);
    check_update(nullptr, server.url(kVersionPath));

    QVERIFY(modals.boxes.isEmpty());
    QVERIFY(modals.unexpected.isEmpty());
    QVERIFY(_browser->opened.isEmpty());
    // Exactly one connection to the first server and none to the target shows the redirect was not
    // followed.
    QCOMPARE(server.connections(), 1);
    QCOMPARE(elsewhere.connections(), 0);
}

void TestUpdateCheck::buttons_speak_the_translation_data() {
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QString>("yes");
    QTest::addColumn<QString>("no");

    QTest::newRow("qt-translation") << true << "是(&Y)"
                                    << "否(&N)";
    QTest::newRow("missing-folder") << false << "&Yes"
                                    << "&No";
}

void TestUpdateCheck::buttons_speak_the_translation() {
    QFETCH(bool, installed);
    QFETCH(QString, yes);
    QFETCH(QString, no);

    QTemporaryDir empty;
    QVERIFY(empty.isValid());
    // A path inside a fresh empty directory cannot exist, which forces the missing-translation
    // case.
    const QString folder =
        installed ? nuvra::app::qt_translations_folder() : empty.filePath(QStringLiteral("none"));
    const std::unique_ptr<QTranslator> translator(
        nuvra::app::install_qt_translation(*qApp, folder));
    // install_qt_translation returns nullptr when nothing loads; otherwise the unique_ptr deletes
    // the translator at the end of the test.
    QCOMPARE(translator != nullptr, installed);

    const auto server = version_server(Mode::Answer, 200, R"({"version": "1.1", "info": "i"})");
    QStringList buttons;
    QString question;
    ModalScript modals;
    // Matches any QMessageBox, reads its title, text and button labels, then clicks No so the
    // check returns without opening anything.
    modals.then([](QWidget* w) { return qobject_cast<QMessageBox*>(w) != nullptr; },
                [&](QWidget* w) {
                    auto* box = static_cast<QMessageBox*>(w);
                    question = box->windowTitle() + u'|' + box->text();
                    buttons << box->button(QMessageBox::Yes)->text()
                            << box->button(QMessageBox::No)->text();
                    box->button(QMessageBox::No)->click();
                });
    check_update(nullptr, server->url(kVersionPath));

    QVERIFY(modals.finished());
    QCOMPARE(buttons, (QStringList{yes, no}));
    // Our own texts stay as they are.
    QCOMPARE(question, QStringLiteral("发现新版本|新版本 1.1 可用！\ni\n\n是否前往下载？"));
    QVERIFY(_browser->opened.isEmpty());
}

// Creates the application object that the widgets and message boxes need, then runs every slot and
// data row.
QTEST_MAIN(TestUpdateCheck)
#include "tst_update_check.moc"
