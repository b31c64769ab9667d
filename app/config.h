#pragma once

#include <QJsonValue>
#include <QString>
#include <QUrl>
#include <optional>

namespace nuvra::connection {
class TcpClient;
}

namespace nuvra::app {

inline const QString CONFIG_FILE_NAME = QStringLiteral("pc_client_config.json");

// What every connect fails with when the configuration file holds "tls" but cannot be
// read: it may have asked for TLS, so nothing goes out in plain TCP.
inline const QString CONFIG_UNREADABLE = QStringLiteral("配置文件无法读取，为安全起见不连接");

// What the login window's status says of a configuration file that exists but cannot be
// opened or is no regular file ({path}, {why}); the address defaults then apply.
inline const QString CONFIG_NOT_OPENED =
    QStringLiteral("⚠️ 无法读取配置文件 %1（%2），使用默认地址");

// Why the settings dialog does not replace a file: it cannot be read ({why}), or it cannot
// be parsed and mentions tls. Either may have asked for TLS, which a new file would drop.
inline const QString CONFIG_KEPT_UNREADABLE =
    QStringLiteral("原配置文件无法读取（%1），为免丢失其 TLS 设置未覆盖");
inline const QString CONFIG_KEPT_TLS =
    QStringLiteral("原配置文件无法解析但提到 tls，为免丢失其 TLS 设置未覆盖");

// CONFIG_FILE: the configuration file in the folder that holds the program. Needs the
// application object.
QString CONFIG_FILE();

// Every fixed address or path a window reaches for. The program passes the real ones;
// tests pass temporary files and servers on ports the system chose.
struct Locations {
    QString config_file;
    QUrl version_url = QUrl(QStringLiteral("http://127.0.0.1:8080/version.json"));
    QString notification_bus;          // a D-Bus address for notifications; empty: the session bus
    QString config_notice = QString(); // what start-up found wrong with the file, if anything
};

// Sets client's address from the file when it holds a JSON object; "host" and "port"
// fall back to the defaults when absent or of the wrong type (a port that is not a whole
// number). A whole number is the port, in range or not: connecting then says what is
// wrong with it. Any failure leaves the address as it was; a file that cannot be parsed
// but mentions tls (in any case, in any of the encodings below, escapes resolved) also
// makes every connect fail with CONFIG_UNREADABLE. The file is RFC 8259 JSON, UTF-8 or
// UTF-16/UTF-32 with a byte order mark, and a number too large for a double is still a
// number. A "ca" file is read here, once, and kept. Returns CONFIG_NOT_OPENED when the
// file exists but cannot be opened.
std::optional<QString> load_config(const QString& path, connection::TcpClient& client);

// A whole number as client's int port holds it: the number itself, or beyond int's range
// the nearest int, which lies as far outside 0..65535 and fails the same way at connect.
int port_from_whole(double number);

// Replaces the file with {"host": ..., "port": ...} in the ASCII-only form, with no
// newline at the end, atomically; the file's "tls", "ca", send key and tray choice stay after them.
// Returns the failure's description; a file that cannot be read, or cannot be parsed and mentions
// tls, is never replaced.
std::optional<QString> save_config(const QString& path, const QString& host, int port);

// The same with the port as a JSON integer in decimal (an optional '-', no leading
// zeros), written as it is: a typed port need not fit an int.
std::optional<QString> save_config(const QString& path, const QString& host,
                                   QStringView port_number);

// The member that keeps which key sends a line: kSendOnEnter, or anything else (the
// default) for Control+Return.
inline const QString kSendKeyMember = QStringLiteral("send_key");
inline const QString kSendOnEnter = QStringLiteral("enter");
inline const QString kSendOnControlEnter = QStringLiteral("ctrl_enter");

// The member that keeps whether closing the chat window hides it in the tray: true, or
// anything else (the default) for closing, which ends the program.
inline const QString kHideToTrayMember = QStringLiteral("hide_to_tray");

// One member of the file's object; undefined when the file or the member is not there.
QJsonValue config_member(const QString& path, const QString& key);

// Sets one member and keeps every other one the file holds. A file that is there but
// cannot be read as an object is left alone: the failure's description comes back.
std::optional<QString> save_config_member(const QString& path, const QString& key,
                                          const QJsonValue& value);

// A port as typed: a whole decimal number, optional sign, white space around it ignored.
struct TypedPort {
    int port;       // as client holds it: beyond int's range the nearest int
    QString number; // what is shown and stored: the number, without '+' or leading zeros
};

// Nothing when the text is not a whole decimal number. A number of any size is one.
std::optional<TypedPort> parse_port(const QString& text);

} // namespace nuvra::app
