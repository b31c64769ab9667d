/*
 * Tests SettingsDialog's server-address editing: how parse_port reads a typed port, what the
 * dialog shows, and what saving does to the TcpClient, the label and the config file. init gives
 * each test a fresh temporary directory, and cleanup restores the folder's owner rights so it can
 * be removed. The server dialog is modal, so ModalScript acts inside it: type_and_save fills its
 * two edits and saves, while save_address and save_refused wrap that with the boxes they expect.
 * When the old file may hold tls but cannot be parsed or read, the client still takes the new
 * address, the file stays unchanged and a box gives the reason.
 */
#include "app/config.h"
#include "connection/fd_wait.h"
#include "connection/tcp_client.h"
#include "support/fake_server.h"
#include "support/modal_script.h"
#include "support/typing.h"
#include "support/widgets.h"
#include "windows/settings_dialog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <limits>
#include <optional>

using namespace nuvra::support;
using nuvra::connection::TcpClient;
using nuvra::windows::SettingsDialog;

namespace {

// text in another Unicode encoding, with or without its byte order mark.
QByteArray encoded(const char* text, QStringConverter::Encoding encoding, bool bom = true) {
    QStringEncoder encode(encoding,
                          bom ? QStringConverter::Flag::WriteBom : QStringConverter::Flag::Default);
    return encode(QString::fromUtf8(text));
}

// A valid config with host and port, used as the file present before a save.
const QByteArray kOldFile = R"({"host": "old.example", "port": 1})";

QByteArray file_bytes(const QString& path) {
    QFile file(path);
    // A missing or unreadable file reads as "<absent>", so a comparison can tell it from an empty
    // file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<absent>");
}

void write_file(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // A failing QVERIFY here returns only from this helper; the test that called it carries on.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// What the server dialog showed when it opened.
struct Shown {
    QString host;
    QString port;
};

// Types host and port into the server dialog and presses "保存" (or Return in the port
// field).
ModalScript::Act type_and_save(const QString& host, const QString& port, Shown* shown,
                               bool by_return = false) {
    // The lambda captures the shown pointer by value, so the caller's Shown is written when the
    // script runs inside the modal dialog.
    return [=](QWidget* dialog) {
        const auto edits = dialog->findChildren<QLineEdit*>();
        // Takes the first edit as the host and the second as the port, and records both before
        // clearing them.
        shown->host = edits[0]->text();
        shown->port = edits[1]->text();
        edits[0]->clear();
        type_text(edits[0], host);
        edits[1]->clear();
        type_text(edits[1], port);
        // Return in the port field must save just as the button does.
        if (by_return) {
            edits[1]->setFocus();
            QTest::keyClick(edits[1], Qt::Key_Return);
        } else {
            QTest::mouseClick(find_button(dialog, "保存"), Qt::LeftButton);
        }
    };
}

} // namespace

class TestSettingsDialog : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void parse_port_data();
    void parse_port();
    void shows_current_address();
    void save_data();
    void save();
    void save_keeps_tls_members_data();
    void save_keeps_tls_members();
    void bad_port_changes_nothing_data();
    void bad_port_changes_nothing();
    void cancel_changes_nothing();
    void never_drops_tls_data();
    void never_drops_tls();
    void unwritable_file_data();
    void unwritable_file();
    void open_connection_is_left_alone();

private:
    static void open_server_dialog(SettingsDialog& settings) {
        // The click opens the modal server dialog and returns only after that dialog has closed,
        // once ModalScript has acted in it.
        QTest::mouseClick(find_button(&settings, "服务器连接"), Qt::LeftButton);
    }
    // Types the address into the server dialog and saves it; whether that went as
    // scripted, with no other modal box on the way.
    static bool save_address(SettingsDialog& settings, const QString& host, const QString& port,
                             bool by_return = false) {
        Shown shown;
        ModalScript modals;
        modals.dialog("服务器连接", type_and_save(host, port, &shown, by_return));
        open_server_dialog(settings);
        // Returns false when the dialog never came up or when any other box appeared on the way.
        return modals.finished() && modals.unexpected.isEmpty();
    }
    // Saves new.example:4100 where it cannot be saved; the message boxes shown on the way
    // (the warning), or a note that the script did not run as written.
    static QStringList save_refused(SettingsDialog& settings) {
        settings.show();
        Shown shown;
        ModalScript modals;
        // Expects the server dialog and then exactly one message box, which is answered with Ok.
        modals.dialog("服务器连接", type_and_save("new.example", "4100", &shown))
            .answer_box(QMessageBox::Ok);
        open_server_dialog(settings);
        if (!modals.finished() || !modals.unexpected.isEmpty())
            return {QStringLiteral("<not as scripted: %1>")
                        .arg(modals.unexpected.join(QLatin1Char(',')))};
        return modals.boxes;
    }

    // optional, so that init can make a new directory for each test and cleanup can destroy it
    // along with its files.
    std::optional<QTemporaryDir> _dir;
    QString _path;
};

void TestSettingsDialog::init() {
    _dir.emplace();
    QVERIFY(_dir->isValid());
    // Path inside the fresh directory; the file is absent until a test writes it.
    _path = _dir->filePath("pc_client_config.json");
}

void TestSettingsDialog::cleanup() {
    // Restores the owner's rights on the folder first, because read-only-folder leaves it
    // unwritable and its contents could not be removed.
    QFile::setPermissions(_dir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    _dir.reset();
}

void TestSettingsDialog::parse_port_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port"); // -999 for "not a number"
    // The digits as the file will store them: the sign is kept, while a plus sign and leading
    // zeros are dropped.
    QTest::addColumn<QString>("number");

    QTest::newRow("plain") << "4000" << 4000 << QString("4000");
    // Surrounding whitespace, including tab, newline and the ideographic space, is trimmed;
    // whitespace inside the number is not.
    QTest::newRow("spaces") << "  5000 " << 5000 << QString("5000");
    QTest::newRow("tab-newline") << "\t7\n" << 7 << QString("7");
    QTest::newRow("ideographic-space") << QStringLiteral("\u30008\u3000") << 8 << QString("8");
    // One leading sign, + or -, is accepted. Values outside TCP's range still parse, because range
    // is not checked here.
    QTest::newRow("plus") << "+7" << 7 << QString("7");
    QTest::newRow("minus") << "-1" << -1 << QString("-1");
    QTest::newRow("leading-zeros") << "0080" << 80 << QString("80");
    QTest::newRow("out-of-tcp-range") << "70000" << 70000 << QString("70000");
    QTest::newRow("int-max") << "2147483647" << 2147483647 << QString("2147483647");
    QTest::newRow("empty") << "" << -999 << QString("");
    QTest::newRow("blank") << "   " << -999 << QString("");
    QTest::newRow("letters") << "abc" << -999 << QString("");
    // Anything other than ASCII digits after the sign is rejected, whether fractions, hex,
    // exponents, underscores or full-width digits.
    QTest::newRow("trailing-letter") << "80a" << -999 << QString("");
    QTest::newRow("inner-space") << "8 0" << -999 << QString("");
    QTest::newRow("sign-only") << "-" << -999 << QString("");
    QTest::newRow("two-signs") << "+-8" << -999 << QString("");
    QTest::newRow("space-after-sign") << "- 8" << -999 << QString("");
    QTest::newRow("fraction") << "80.0" << -999 << QString("");
    QTest::newRow("hex") << "0x50" << -999 << QString("");
    QTest::newRow("exponent") << "8e1" << -999 << QString("");
    QTest::newRow("underscore") << "8_0" << -999 << QString("");
    QTest::newRow("full-width-digits") << QStringLiteral("８０") << -999 << QString("");
    // "-00" gives port 0 and number "0"; the minus is not kept.
    QTest::newRow("minus-zero") << "-00" << 0 << QString("0");
    QTest::newRow("signed-leading-zeros") << " -0080" << -80 << QString("-80");
    // Past int, client holds the nearest int, as far out of range; the number is kept.
    const int max = std::numeric_limits<int>::max(), min = std::numeric_limits<int>::min();
    // Past int the port clamps: 2147483648 gives int max, while number keeps the typed digits for
    // the file.
    QTest::newRow("just-past-int") << "2147483648" << max << QString("2147483648");
    QTest::newRow("far-past-int") << "+099999999999999999999" << max
                                  << QString("99999999999999999999");
    QTest::newRow("just-below-int") << "-2147483649" << min << QString("-2147483649");
    QTest::newRow("int-min") << "-2147483648" << min << QString("-2147483648");
    // Past a double, no JSON reader would take the number back: the int is stored.
    QTest::newRow("past-double") << QString("1" + QString(309, u'0')) << max
                                 << QString::number(max);
    // -9 followed by 400 nines is clamped the same way, and number becomes int min's digits.
    QTest::newRow("far-below-double")
        << QString("-9" + QString(400, u'9')) << min << QString::number(min);
}

void TestSettingsDialog::parse_port() {
    QFETCH(QString, text);
    QFETCH(int, port);
    QFETCH(QString, number);
    const std::optional<nuvra::app::TypedPort> got = nuvra::app::parse_port(text);
    // Rows marked -999 expect no value at all.
    if (port == -999) {
        QVERIFY(!got);
    } else {
        QVERIFY(got);
        QCOMPARE(got->port, port);
        QCOMPARE(got->number, number);
    }
}

void TestSettingsDialog::shows_current_address() {
    TcpClient client;
    // Markup in the host must show as literal text, which the PlainText check below confirms.
    client.host = QStringLiteral("<b>tunnel</b>.example");
    client.port = 23456;
    SettingsDialog settings(client, _path);
    settings.show();
    QCOMPARE(settings.server_label->text(),
             QStringLiteral("当前服务器: <b>tunnel</b>.example:23456"));
    QCOMPARE(settings.server_label->textFormat(), Qt::PlainText);

    Shown shown;
    ModalScript modals;
    modals.dialog("服务器连接", [&shown](QWidget* dialog) {
        const auto edits = dialog->findChildren<QLineEdit*>();
        shown = {edits[0]->text(), edits[1]->text()};
        // Cancel, so that nothing is saved.
        QTest::mouseClick(find_button(dialog, "取消"), Qt::LeftButton);
    });
    open_server_dialog(settings);
    QVERIFY(modals.finished());
    QCOMPARE(shown.host, client.host);
    QCOMPARE(shown.port, QStringLiteral("23456"));

    // The settings dialog's close button accepts it.
    QTest::mouseClick(find_button(&settings, "关闭"), Qt::LeftButton);
    QCOMPARE(settings.result(), int(QDialog::Accepted));
}

void TestSettingsDialog::save_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port_text");
    QTest::addColumn<bool>("by_return");
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("label_port"); // when not `port` itself

    QTest::newRow("plain") << "10.0.0.2"
                           << "4000" << false << 4000
                           << QByteArray(R"({"host": "10.0.0.2", "port": 4000})") << QString();
    QTest::newRow("port-with-spaces")
        << "chat.example"
        << "  5000 " << false << 5000 << QByteArray(R"({"host": "chat.example", "port": 5000})")
        << QString();
    // Return in the port field, with a plus-signed port.
    QTest::newRow("return-saves") << "h"
                                  << "+7" << true << 7 << QByteArray(R"({"host": "h", "port": 7})")
                                  << QString();
    // The host is stored exactly as typed, spaces and empty string included.
    QTest::newRow("host-not-trimmed")
        << " h "
        << "1" << false << 1 << QByteArray(R"({"host": " h ", "port": 1})") << QString();
    QTest::newRow("host-empty") << ""
                                << "1" << false << 1 << QByteArray(R"({"host": "", "port": 1})")
                                << QString();
    QTest::newRow("host-non-ascii")
        << QStringLiteral("服务器\"") << "-1" << false << -1
        << QByteArray(R"({"host": "\u670d\u52a1\u5668\"", "port": -1})") << QString();
    QTest::newRow("port-out-of-range")
        << "h"
        << "70000" << false << 70000 << QByteArray(R"({"host": "h", "port": 70000})") << QString();
    // Past int the client gets int max, while the file and the label show the typed digits without
    // the spaces and the leading zero.
    QTest::newRow("port-past-int")
        << "h"
        << " 099999999999 " << false << std::numeric_limits<int>::max()
        << QByteArray(R"({"host": "h", "port": 99999999999})") << QString("99999999999");
    QTest::newRow("port-below-int")
        << "h"
        << "-99999999999" << false << std::numeric_limits<int>::min()
        << QByteArray(R"({"host": "h", "port": -99999999999})") << QString("-99999999999");
}

void TestSettingsDialog::save() {
    QFETCH(QString, host);
    QFETCH(QString, port_text);
    QFETCH(bool, by_return);
    QFETCH(int, port);
    QFETCH(QByteArray, file);
    QFETCH(QString, label_port);

    write_file(_path, kOldFile);
    TcpClient client;
    SettingsDialog settings(client, _path);
    settings.show();

    QVERIFY(save_address(settings, host, port_text, by_return));
    QCOMPARE(client.host, host);
    QCOMPARE(client.port, port);
    // The label shows the typed number when it differs from the clamped port, and the port
    // otherwise.
    QCOMPARE(settings.server_label->text(),
             QStringLiteral("当前服务器: %1:%2")
                 .arg(host, label_port.isNull() ? QString::number(port) : label_port));
    QCOMPARE(file_bytes(_path), file);
    // Saving leaves the settings dialog open.
    QVERIFY(settings.isVisible());
}

void TestSettingsDialog::save_keeps_tls_members_data() {
    QTest::addColumn<QByteArray>("before"); // absent: no file
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<bool>("tls"); // what the saved file asks for when read again

    // Expected file when nothing from the old one carries over: host and port only.
    const QByteArray plain = R"({"host": "new.example", "port": 4000})";
    // clang-format off
    QTest::newRow("neither") << kOldFile << plain << false;
    QTest::newRow("no-file") << QByteArray() << plain << false;
    // A broken file with no tls member in it is simply replaced.
    QTest::newRow("not-json") << QByteArray(R"({"host": "old", "port": 1,)") << plain << false;
    // UTF-16 with its byte order mark is read and its tls kept; the new file is written as plain
    // JSON.
    QTest::newRow("utf16-bom")
        << encoded(R"({"host": "old.example", "tls": true})", QStringConverter::Utf16LE)
        << QByteArray(R"({"host": "new.example", "port": 4000, "tls": true})") << true;
    QTest::newRow("tls-only")
        << QByteArray(R"({"host": "old.example", "port": 1, "tls": true})")
        << QByteArray(R"({"host": "new.example", "port": 4000, "tls": true})") << true;
    QTest::newRow("tls-and-ca")
        << QByteArray(R"({"host": "old.example", "port": 1, "tls": true, "ca": "certs/ca.pem"})")
        << QByteArray(R"({"host": "new.example", "port": 4000, "tls": true, "ca": "certs/ca.pem"})")
        << true;
    // Kept members follow host and port in a fixed order, tls before ca, whatever order the old
    // file used.
    QTest::newRow("ca-before-tls")
        << QByteArray(R"({"ca": "ca.pem", "tls": true, "port": 1, "host": "old.example"})")
        << QByteArray(R"({"host": "new.example", "port": 4000, "tls": true, "ca": "ca.pem"})")
        << true;
    // tls false is kept as written, and so is ca without TLS.
    QTest::newRow("tls-false")
        << QByteArray(R"({"host": "old.example", "port": 1, "tls": false, "ca": "ca.pem"})")
        << QByteArray(R"({"host": "new.example", "port": 4000, "tls": false, "ca": "ca.pem"})")
        << false;
    QTest::newRow("ca-only")
        << QByteArray(R"({"host": "old.example", "ca": "ca.pem"})")
        << QByteArray(R"({"host": "new.example", "port": 4000, "ca": "ca.pem"})") << false;
    QTest::newRow("ca-non-ascii")
        << QByteArray("{\"tls\": true, \"ca\": \"\xe8\xaf\x81\xe4\xb9\xa6\\\\ca.pem\"}")
        << QByteArray(R"({"host": "new.example", "port": 4000, "tls": true, "ca": "\u8bc1\u4e66\\ca.pem"})")
        << true;
    // Read as the start reads it: a BOM or a number past a double once lost "tls" here.
    QTest::newRow("bom")
        << QByteArray("\xef\xbb\xbf" R"({"host": "old.example", "tls": true, "ca": "ca.pem"})")
        << QByteArray(R"({"host": "new.example", "port": 4000, "tls": true, "ca": "ca.pem"})")
        << true;
    // A port value too large for a double does not stop tls from being read and kept.
    QTest::newRow("number-past-double")
        << QByteArray(R"({"host": "old.example", "port": 1e400, "tls": true})")
        << QByteArray(R"({"host": "new.example", "port": 4000, "tls": true})") << true;
    // send_key stays and is written after port; unknown members such as theme are dropped.
    QTest::newRow("send-key-stays")
        << QByteArray(R"({"send_key": "enter", "host": "old.example", "port": 1, "theme": "x"})")
        << QByteArray(R"({"host": "new.example", "port": 4000, "send_key": "enter"})") << false;
    // hide_to_tray is written after send_key.
    QTest::newRow("tray-choice-stays")
        << QByteArray(R"({"hide_to_tray": true, "send_key": "enter", "port": 1})")
        << QByteArray(R"({"host": "new.example", "port": 4000, "send_key": "enter", "hide_to_tray": true})") << false;
    QTest::newRow("other-members-go")
        << QByteArray(R"({"host": "old.example", "theme": "x", "tls": true})")
        << QByteArray(R"({"host": "new.example", "port": 4000, "tls": true})") << true;
    // clang-format on
}

// Changing the address never turns encryption off: the file's "tls" and "ca" stay.
void TestSettingsDialog::save_keeps_tls_members() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(bool, tls);

    if (!before.isNull())
        write_file(_path, before);
    TcpClient client;
    // Loads the file the way the program's start does, so the client's tls reflects what the file
    // asks for.
    nuvra::app::load_config(_path, client);
    const bool had_tls = client.tls.has_value();
    SettingsDialog settings(client, _path);
    settings.show();

    QVERIFY(save_address(settings, "new.example", "4000"));
    QCOMPARE(file_bytes(_path), after);
    // The save must not turn this run's TLS setting on or off.
    QCOMPARE(client.tls.has_value(), had_tls); // this run connects as before

    // A second load of the written file gives the new address and the expected tls value.
    TcpClient next_run;
    nuvra::app::load_config(_path, next_run);
    QCOMPARE(next_run.host, QStringLiteral("new.example"));
    QCOMPARE(next_run.port, 4000);
    QCOMPARE(next_run.tls.has_value(), tls);
}

void TestSettingsDialog::bad_port_changes_nothing_data() {
    QTest::addColumn<QString>("port_text");
    QTest::addColumn<bool>("file_existed");

    QTest::newRow("letters") << "abc" << true;
    QTest::newRow("empty") << "" << true;
    // A fraction with no file present: the file must stay absent afterwards.
    QTest::newRow("fraction") << "12.5" << false;
}

void TestSettingsDialog::bad_port_changes_nothing() {
    QFETCH(QString, port_text);
    QFETCH(bool, file_existed);

    if (file_existed)
        write_file(_path, kOldFile);
    const QByteArray before = file_bytes(_path);
    TcpClient client;
    SettingsDialog settings(client, _path);
    settings.show();
    const QString label = settings.server_label->text();

    Shown shown;
    bool still_open = false;
    ModalScript modals;
    // After the error box is answered, the script acts in the server dialog a second time; it must
    // still be visible, and it is cancelled.
    modals.dialog("服务器连接", type_and_save("new.example", port_text, &shown))
        .answer_box(QMessageBox::Ok)
        .dialog("服务器连接", [&still_open](QWidget* dialog) {
            still_open = dialog->isVisible();
            QTest::mouseClick(find_button(dialog, "取消"), Qt::LeftButton);
        });
    open_server_dialog(settings);

    QVERIFY(modals.finished());
    QCOMPARE(modals.boxes, QStringList{"错误|端口必须是数字"});
    QVERIFY(still_open);
    // The client keeps its default address, and the label and the file are unchanged.
    QCOMPARE(client.host, nuvra::connection::DEFAULT_HOST);
    QCOMPARE(client.port, nuvra::connection::DEFAULT_PORT);
    QCOMPARE(settings.server_label->text(), label);
    QCOMPARE(file_bytes(_path), before);
}

void TestSettingsDialog::cancel_changes_nothing() {
    write_file(_path, kOldFile);
    TcpClient client;
    SettingsDialog settings(client, _path);
    settings.show();
    const QString label = settings.server_label->text();

    ModalScript modals;
    // Types into the fields without clearing them and then cancels; none of this may reach the
    // client, the label or the file.
    modals.dialog("服务器连接", [](QWidget* dialog) {
        const auto edits = dialog->findChildren<QLineEdit*>();
        type_text(edits[0], "x");
        type_text(edits[1], "9");
        QTest::mouseClick(find_button(dialog, "取消"), Qt::LeftButton);
    });
    open_server_dialog(settings);

    QVERIFY(modals.finished());
    QVERIFY(modals.unexpected.isEmpty());
    QCOMPARE(client.host, nuvra::connection::DEFAULT_HOST);
    QCOMPARE(client.port, nuvra::connection::DEFAULT_PORT);
    QCOMPARE(settings.server_label->text(), label);
    QCOMPARE(file_bytes(_path), kOldFile);
}

void TestSettingsDialog::never_drops_tls_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>(
        "kind"); // how the file is there: "bytes", "link-loop", "no-permission"
    QTest::addColumn<QString>("why"); // after "无法保存配置: "

    // One fixed reason is for a file that cannot be parsed yet may hold tls; the other is for a
    // file that cannot be read, completed with the errno text.
    const QString broken = nuvra::app::CONFIG_KEPT_TLS;
    const QString unreadable = nuvra::app::CONFIG_KEPT_UNREADABLE;
    // clang-format off
    QTest::newRow("broken") << QByteArray(R"({"host": "old", "tls": tr)") << "bytes" << broken;
    QTest::newRow("single-quotes") << QByteArray(R"({'host': 'old', 'tls': true})") << "bytes" << broken;
    QTest::newRow("escaped") << QByteArray(R"({"\u0074ls": true,})") << "bytes" << broken;
    QTest::newRow("utf16-no-bom") << encoded(R"({"tls": true})", QStringConverter::Utf16LE, false) << "bytes" << broken;
    // A link to itself fails to open with ELOOP, and a file with no read rights fails with EACCES.
    QTest::newRow("link-loop") << QByteArray() << "link-loop" << unreadable.arg(nuvra::connection::errno_text(ELOOP));
    QTest::newRow("no-permission") << QByteArray(R"({"tls": true})") << "no-permission" << unreadable.arg(nuvra::connection::errno_text(EACCES));
    // clang-format on
}

// A file that may have asked for TLS is never replaced by one without it: the new address
// holds for this run, the file stays as it was, and the box says why.
void TestSettingsDialog::never_drops_tls() {
    QFETCH(QByteArray, before);
    QFETCH(QString, kind);
    QFETCH(QString, why);

    if (kind == "link-loop") {
        QVERIFY(QFile::link(_path, _path));
    } else {
        write_file(_path, before);
        if (kind == "no-permission") {
            QVERIFY(QFile::setPermissions(_path, QFileDevice::Permissions()));
            // Skips when a user that ignores permissions can still read the file.
            QFile probe(_path);
            if (probe.open(QIODevice::ReadOnly))
                QSKIP("this user reads files without read permission (root)");
        }
    }
    TcpClient client;
    nuvra::app::load_config(_path, client);
    const bool had_tls = client.tls.has_value();
    SettingsDialog settings(client, _path);
    // The only box shown is the error with the row's reason.
    QCOMPARE(save_refused(settings), QStringList{QStringLiteral("错误|无法保存配置: ") + why});
    // The client takes the new address for this run even though the file is kept as it was.
    QCOMPARE(client.host, QStringLiteral("new.example"));
    QCOMPARE(client.port, 4100);
    QCOMPARE(client.tls.has_value(), had_tls);
    if (kind == "link-loop") {
        // The link still points at itself, untouched.
        QCOMPARE(QFileInfo(_path).symLinkTarget(), _path);
    } else {
        // Read rights are restored so the bytes can be compared.
        QFile::setPermissions(_path, QFile::ReadOwner | QFile::WriteOwner);
        QCOMPARE(file_bytes(_path), before);
    }
}

void TestSettingsDialog::unwritable_file_data() {
    QTest::addColumn<bool>("read_only_folder");
    QTest::newRow("missing-folder") << false;
    QTest::newRow("read-only-folder") << true;
}

void TestSettingsDialog::unwritable_file() {
    QFETCH(bool, read_only_folder);

    // A file in a folder that does not exist, so the write fails.
    QString path = _dir->filePath("missing/pc_client_config.json");
    if (read_only_folder) {
        path = _path;
        // Read and enter rights only, so no file can be created in the folder.
        QFile::setPermissions(_dir->path(), QFile::ReadOwner | QFile::ExeOwner);
        QFile probe(_dir->filePath("probe"));
        // Skips when a file can still be created there, as it can for a user that ignores
        // permissions.
        if (probe.open(QIODevice::WriteOnly))
            QSKIP("this user can write into a read-only folder (root)");
    }

    TcpClient client;
    SettingsDialog settings(client, path);
    const QStringList boxes = save_refused(settings);
    // Exactly one error box, with a reason after the fixed prefix.
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].startsWith(QStringLiteral("错误|无法保存配置: ")), qPrintable(boxes[0]));
    QVERIFY(boxes[0].size() > QStringLiteral("错误|无法保存配置: ").size());
    // The new address holds for this run; the server dialog closed after the warning.
    QCOMPARE(client.host, QStringLiteral("new.example"));
    QCOMPARE(client.port, 4100);
    QCOMPARE(settings.server_label->text(), QStringLiteral("当前服务器: new.example:4100"));
    // No file appears in either case.
    QVERIFY(!QFile::exists(path));
}

void TestSettingsDialog::open_connection_is_left_alone() {
    FakeServer server;
    TcpClient client;
    QSignalSpy disconnected(&client, &TcpClient::disconnected);
    // A successful connect is expected to give a result that tests false, and the server then
    // hands out its end of the connection.
    QVERIFY(!client.connect_to(QStringLiteral("127.0.0.1"), server.port()));
    QTcpSocket* peer = server.next_peer();
    QVERIFY(peer);

    SettingsDialog settings(client, _path);
    settings.show();
    // Saving a new address on an open client changes its host and port but leaves its socket
    // alone.
    QVERIFY(save_address(settings, "elsewhere.example", "4200"));
    QCOMPARE(client.port, 4200);

    // Gives any disconnect 200 ms to show up before checking that none came.
    QTest::qWait(200);
    QCOMPARE(disconnected.count(), 0);
    QCOMPARE(peer->state(), QAbstractSocket::ConnectedState);
    // The same socket still carries a message, byte for byte as sent.
    client.send({{"type", "message"}, {"content", "still here"}});
    const QByteArray expected = R"({"type": "message", "content": "still here"})";
    QCOMPARE(FakeServer::read_at_least(peer, expected.size()), expected);
    QCOMPARE(disconnected.count(), 0);
    client.close();
}

QTEST_MAIN(TestSettingsDialog)
#include "tst_settings_dialog.moc"
