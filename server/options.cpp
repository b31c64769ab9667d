/*
 * Parses the server's options from flags, a configuration file and built-in defaults into one
 * ServerOptions. OptionTable holds one entry per option: its help text, the default shown in
 * --help, the text resolved when nothing is given, and an apply function that parses text into the
 * options or returns why it cannot. resolve() walks the entries in table order, so an entry may
 * read what an earlier one set. It takes a flag over the file and the file over the default,
 * records each accepted text, and then checks how the database, history and file options combine.
 * read_config_file() refuses a file that names unknown options, and option_changes() compares the
 * recorded texts of two resolutions.
 */
#include "server/options.h"

#include "server/proxy_header.h"
#include "server/rate_limit.h"

#include <QFileInfo>
#include <QSysInfo>
#include <algorithm>
#include <functional>

namespace nuvra::server {
namespace {

// Used both as the default shown in --help and as the text resolved when listen is not given.
const QString kDefaultListen = QStringLiteral("127.0.0.1:14725");
// Upper bound for the history-lines and history-private-lines counts.
constexpr int kMaxHistoryLines = 10'000'000;
// Upper bound of history-days.
constexpr int kMaxHistoryDays = 36'500;
// Upper bound for connection counts and the hash queue.
constexpr int kMaxCount = 1'000'000;
// Upper bound of login-deadline and idle-timeout, in seconds.
constexpr int kMaxSeconds = 86'400;
// Longer than a client's first tries to come back take (1 s, then 2 s more, with jitter).
constexpr int kNodesPresenceGrace = 10;

// Rates, limits and the log's form; what is opened once (addresses, files, stores) waits
// for a restart.
const QStringList kReloadable = {
    QStringLiteral("max-connections"),
    QStringLiteral("max-per-address"),
    QStringLiteral("login-deadline"),
    QStringLiteral("idle-timeout"),
    QStringLiteral("line-rate"),
    QStringLiteral("line-bytes"),
    QStringLiteral("command-rate"),
    QStringLiteral("command-bytes"),
    QStringLiteral("login-attempts"),
    QStringLiteral("login-attempts-per-prefix"),
    QStringLiteral("registrations"),
    QStringLiteral("log-format"),
    QStringLiteral("node-name"),
    QStringLiteral("prefix-line-rate"),
    QStringLiteral("prefix-line-bytes"),
    QStringLiteral("prefix-command-rate"),
    QStringLiteral("prefix-command-bytes"),
    QStringLiteral("offline-lines"),
    QStringLiteral("offline-lines-per-sender"),
    QStringLiteral("private-bytes-per-day"),
    QStringLiteral("presence-grace"),
    QStringLiteral("trusted-proxies"),
    QStringLiteral("moderators"),
};

// Parses a whole number and keeps it only within [least, most]. With 1..60, "12" gives 12, while
// "0", "61", "" and "x" give nothing.
std::optional<int> whole(const QString& text, int least, int most) {
    bool ok = false;
    const int n = text.toInt(&ok);
    if (!ok || n < least || n > most)
        return std::nullopt;
    return n;
}

using Apply = std::function<std::optional<QString>(const QString&, ServerOptions&)>;

// Builds the apply function of a numeric option. The bounds are captured for both the check and
// the message, and the setter runs only on a number in range. The message begins with "takes",
// which resolve() prefixes with where the value was given.
Apply count(int least, int most, std::function<void(ServerOptions&, int)> set) {
    return [=](const QString& text, ServerOptions& o) -> std::optional<QString> {
        const auto n = whole(text, least, most);
        if (!n)
            return QStringLiteral("takes a whole number from %1 to %2").arg(least).arg(most);
        set(o, *n);
        return std::nullopt;
    };
}

// Builds the apply function of a rate. The period is 1 for the per-second options and 60 for the
// per-minute ones, and the parsed rate is written into whichever room limit the field points to.
// Nothing is written when parse_rate refuses the text.
Apply rate(double period, Rate Room::Limits::*field) {
    return [=](const QString& text, ServerOptions& o) -> std::optional<QString> {
        const auto r = parse_rate(text, period, 4);
        if (!r)
            return QStringLiteral("takes a positive number, or two as N/BURST");
        o.limits.room.*field = *r;
        return std::nullopt;
    };
}

// Bytes, from one to a petabyte.
Apply bytes(qint64 Room::FileLimits::*field) {
    // The bound is 2^50 bytes. "0", "-1" and "1.5" are all refused, and the message shows the
    // bound as a plain number.
    return [=](const QString& text, ServerOptions& o) -> std::optional<QString> {
        bool ok = false;
        const qint64 n = text.toLongLong(&ok);
        constexpr qint64 most = qint64(1) << 50;
        if (!ok || n < 1 || n > most)
            return QStringLiteral("takes a whole number of bytes from 1 to %1").arg(most);
        o.file_limits.*field = n;
        return std::nullopt;
    };
}

// Takes any text, the empty one included, so these options never fail here; an empty text stores
// an empty field.
Apply text_of(QString ServerOptions::*field) {
    return [=](const QString& text, ServerOptions& o) -> std::optional<QString> {
        o.*field = text;
        return std::nullopt;
    };
}

// "HOST:PORT", or a port alone for one on the loopback address.
std::variant<ListenAddress, QString> metrics_address(const QString& text) {
    if (!text.isEmpty() &&
        std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); }))
        return parse_listen_address(QStringLiteral("127.0.0.1:") + text);
    return parse_listen_address(text);
}

} // namespace

// One row of the option table. An empty default_value hands the apply function empty text, which
// it must accept: database leaves itself unset, presence-grace chooses its value by the database,
// and the text options store the empty text.
struct OptionTable::Entry {
    QString name;
    QString value_name;
    QString description;
    QString default_text;  // what --help shows
    QString default_value; // what is resolved when neither flag nor file gives one
    Apply apply;
};

// The file is checked step by step so each failure has its own message, and then every key must
// name an option in the table. "config" is refused too, so a file cannot name another file.
std::variant<std::shared_ptr<QSettings>, QString> read_config_file(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("%1: no such file").arg(path);
    if (!info.isFile() || !info.isReadable())
        return QStringLiteral("%1: cannot be read").arg(path);
    auto settings = std::make_shared<QSettings>(path, QSettings::IniFormat);
    if (settings->status() != QSettings::NoError)
        return QStringLiteral("%1: not a configuration file of name = value lines").arg(path);
    for (const QString& key : settings->allKeys()) {
        // QSettings knows only ";" for comments; a "#" line reads as a key of its own.
        if (key.startsWith(u'#'))
            continue;
        // One unknown key fails the whole file; the key is not just skipped.
        if (!OptionTable::known(key) || key == QLatin1String("config"))
            return QStringLiteral("%1: there is no option \"%2\"").arg(path, key);
    }
    return settings;
}

// Defaults come from default-constructed limit structs and ServerOptions, so --help and an unset
// option show and resolve the same numbers the code starts from.
OptionTable::OptionTable(QString default_db)
    : _default_db(std::move(default_db)) {
    const ChatServer::Limits limits;
    const Room::Limits room;
    const Retention retention;
    const Room::FileLimits files;
    const AccountStore::Pool pool = ServerOptions().pool;
    const QString none = QStringLiteral("none");
    _entries = {
        {QStringLiteral("listen"), QStringLiteral("HOST:PORT"),
         QStringLiteral("Address and port to listen on."), kDefaultListen, kDefaultListen,
         [](const QString& text, ServerOptions& o) -> std::optional<QString> {
             // Parse errors are returned as they are, because resolve() prefixes only errors that
             // start with "takes" and those of database and trusted-proxies.
             const auto at = parse_listen_address(text);
             if (const QString* error = std::get_if<QString>(&at))
                 return *error;
             o.listen = std::get<ListenAddress>(at);
             return std::nullopt;
         }},
        {QStringLiteral("db"), QStringLiteral("PATH"),
         QStringLiteral("The SQLite file of accounts and history."), _default_db, QString(),
         text_of(&ServerOptions::db)},
        {QStringLiteral("database"), QStringLiteral("postgresql://USER@HOST:PORT/DB"),
         QStringLiteral("Keep accounts, history and presence in PostgreSQL, as one node of the "
                        "room every node on that database serves (the password from "
                        "PGPASSWORD or ~/.pgpass). Instead of --db."),
         none, QString(),
         [](const QString& text, ServerOptions& o) -> std::optional<QString> {
             // Empty is the resolved default and means no PostgreSQL: o.database stays unset, and
             // resolve() keeps SQLite.
             if (text.isEmpty())
                 return std::nullopt;
             const auto parsed = parse_database_url(text);
             if (const QString* error = std::get_if<QString>(&parsed))
                 return *error;
             o.database = std::get<DatabaseAddress>(parsed);
             return std::nullopt;
         }},
        {QStringLiteral("files"), QStringLiteral("DIR|none"),
         QStringLiteral("Take pictures and files, kept in this folder (once per content, as "
                        "long as the history keeps their lines); none takes no files."),
         QStringLiteral("the SQLite file's name with \".files\" added beside it; in the "
                        "database with --database"),
         QString(), text_of(&ServerOptions::files)},
        {QStringLiteral("max-file-bytes"), QStringLiteral("BYTES"),
         QStringLiteral("The largest file taken."), QString::number(files.max_file_bytes),
         QString::number(files.max_file_bytes), bytes(&Room::FileLimits::max_file_bytes)},
        {QStringLiteral("file-quota"), QStringLiteral("BYTES"),
         QStringLiteral("Bytes of files one user may have kept."), QString::number(files.quota),
         QString::number(files.quota), bytes(&Room::FileLimits::quota)},
        {QStringLiteral("files-total"), QStringLiteral("BYTES"),
         QStringLiteral("Bytes of files kept in all, at most."), QString::number(files.total),
         QString::number(files.total), bytes(&Room::FileLimits::total)},
        // After --database, whose presence it depends on.
        {QStringLiteral("presence-grace"), QStringLiteral("SECONDS"),
         QStringLiteral("Seconds a user who left may take to come back (a network drop, a "
                        "node stopped or restarted) without their leave and return being "
                        "told; the lists change at once. 0 tells every join and leave at once."),
         QStringLiteral("%1 with --database, else 0").arg(kNodesPresenceGrace), QString(),
         [](const QString& text, ServerOptions& o) -> std::optional<QString> {
             // With --database and no presence-grace given, the text is empty and the grace is
             // kNodesPresenceGrace; without --database it is 0. A given value is checked against
             // 0..3600, whatever the database.
             const int seconds = o.database ? kNodesPresenceGrace : 0;
             const auto n = text.isEmpty() ? std::optional(seconds) : whole(text, 0, 3600);
             if (!n)
                 return QStringLiteral("takes a whole number from 0 to 3600");
             o.limits.room.presence_grace = std::chrono::seconds(*n);
             return std::nullopt;
         }},
        {QStringLiteral("tls-cert"), QStringLiteral("FILE"),
         QStringLiteral("Accept TLS only, with this PEM certificate (then any intermediates)."),
         none, QString(), text_of(&ServerOptions::tls_cert)},
        {QStringLiteral("tls-key"), QStringLiteral("FILE"),
         QStringLiteral("The certificate's unencrypted PEM private key."), none, QString(),
         text_of(&ServerOptions::tls_key)},
        {QStringLiteral("max-connections"), QStringLiteral("N"),
         QStringLiteral("Connections open at once, at most (lowered to fit the descriptor "
                        "limit)."),
         QString::number(limits.max_connections), QString::number(limits.max_connections),
         count(1, kMaxCount, [](ServerOptions& o, int n) { o.limits.max_connections = n; })},
        {QStringLiteral("trusted-proxies"), QStringLiteral("ADDRESS[/BITS],..."),
         QStringLiteral("Balancers whose connections must begin with a PROXY header (version 1 "
                        "or 2) naming the client, whose address then counts for the limits and "
                        "the log; a connection from one without it is cut."),
         none, QString(),
         [](const QString& text, ServerOptions& o) -> std::optional<QString> {
             // The literal "none", which is the default shown in --help, leaves the trusted
             // proxies as they were.
             if (text == QLatin1String("none"))
                 return std::nullopt;
             const auto parsed = parse_subnets(text);
             if (const QString* error = std::get_if<QString>(&parsed))
                 return *error;
             o.limits.trusted_proxies = std::get<Subnets>(parsed);
             return std::nullopt;
         }},
        {QStringLiteral("max-per-address"), QStringLiteral("N"),
         QStringLiteral("Connections open at once from one address, at most."),
         QString::number(limits.max_per_address), QString::number(limits.max_per_address),
         count(1, kMaxCount, [](ServerOptions& o, int n) { o.limits.max_per_address = n; })},
        {QStringLiteral("login-deadline"), QStringLiteral("SECONDS"),
         QStringLiteral("Seconds a connection may stay open without logging in."),
         QString::number(limits.login_deadline.count() / 1000),
         QString::number(limits.login_deadline.count() / 1000),
         count(1, kMaxSeconds,
               [](ServerOptions& o, int n) { o.limits.login_deadline = std::chrono::seconds(n); })},
        {QStringLiteral("idle-timeout"), QStringLiteral("SECONDS"),
         QStringLiteral("Seconds of silence after which a connection is closed."),
         QString::number(limits.idle_timeout.count() / 1000),
         QString::number(limits.idle_timeout.count() / 1000),
         count(1, kMaxSeconds,
               [](ServerOptions& o, int n) { o.limits.idle_timeout = std::chrono::seconds(n); })},
        {QStringLiteral("line-rate"), QStringLiteral("N[/BURST]"),
         QStringLiteral("Chat lines a session may send per second, and in a burst."),
         rate_text(room.lines, 1), rate_text(room.lines, 1), rate(1, &Room::Limits::lines)},
        {QStringLiteral("line-bytes"), QStringLiteral("N[/BURST]"),
         QStringLiteral("Bytes of chat text a session may send per second, and in a burst."),
         rate_text(room.line_bytes, 1), rate_text(room.line_bytes, 1),
         rate(1, &Room::Limits::line_bytes)},
        {QStringLiteral("command-rate"), QStringLiteral("N[/BURST]"),
         QStringLiteral("Commands a session may send per second, and in a burst."),
         rate_text(room.commands, 1), rate_text(room.commands, 1),
         rate(1, &Room::Limits::commands)},
        {QStringLiteral("command-bytes"), QStringLiteral("N[/BURST]"),
         QStringLiteral("Bytes of answers to commands a session may ask for per second, and in "
                        "a burst."),
         rate_text(room.command_bytes, 1), rate_text(room.command_bytes, 1),
         rate(1, &Room::Limits::command_bytes)},
        {QStringLiteral("prefix-line-rate"), QStringLiteral("N[/BURST]"),
         QStringLiteral("Chat lines all sessions from one address prefix (/24, /64) may send "
                        "together per second, and in a burst."),
         rate_text(room.prefix_lines, 1), rate_text(room.prefix_lines, 1),
         rate(1, &Room::Limits::prefix_lines)},
        {QStringLiteral("prefix-line-bytes"), QStringLiteral("N[/BURST]"),
         QStringLiteral("Bytes of chat text all sessions from one address prefix may send "
                        "together per second, and in a burst."),
         rate_text(room.prefix_line_bytes, 1), rate_text(room.prefix_line_bytes, 1),
         rate(1, &Room::Limits::prefix_line_bytes)},
        {QStringLiteral("prefix-command-rate"), QStringLiteral("N[/BURST]"),
         QStringLiteral("Commands all sessions from one address prefix may send together per "
                        "second, and in a burst."),
         rate_text(room.prefix_commands, 1), rate_text(room.prefix_commands, 1),
         rate(1, &Room::Limits::prefix_commands)},
        {QStringLiteral("prefix-command-bytes"), QStringLiteral("N[/BURST]"),
         QStringLiteral("Bytes of answers to commands all sessions from one address prefix may "
                        "ask for together per second, and in a burst."),
         rate_text(room.prefix_command_bytes, 1), rate_text(room.prefix_command_bytes, 1),
         rate(1, &Room::Limits::prefix_command_bytes)},
        {QStringLiteral("offline-lines"), QStringLiteral("N"),
         QStringLiteral("Private lines kept for one user who is away, at most; the next login "
                        "hands over all of them."),
         QString::number(room.offline.per_recipient), QString::number(room.offline.per_recipient),
         count(1, OfflineBox::kMaxLines,
               [](ServerOptions& o, int n) { o.limits.room.offline.per_recipient = n; })},
        {QStringLiteral("offline-lines-per-sender"), QStringLiteral("N"),
         QStringLiteral("Of those, at most so many from one sender; past it the sender's oldest "
                        "goes first."),
         QString::number(room.offline.per_sender), QString::number(room.offline.per_sender),
         count(1, OfflineBox::kMaxLines,
               [](ServerOptions& o, int n) { o.limits.room.offline.per_sender = n; })},
        {QStringLiteral("private-bytes-per-day"), QStringLiteral("BYTES"),
         QStringLiteral("UTF-8 bytes of private lines one user may have stored a day (a "
                        "day's worth at once at most)."),
         QString::number(room.private_bytes_per_day), QString::number(room.private_bytes_per_day),
         count(1024, 1 << 30,
               [](ServerOptions& o, int n) { o.limits.room.private_bytes_per_day = n; })},
        {QStringLiteral("login-attempts"), QStringLiteral("N[/BURST]"),
         QStringLiteral("Password checks one account may have per minute from the whole room, "
                        "and in a burst (prefixes it logged in from lately not counted)."),
         rate_text(room.logins_per_account, 60), rate_text(room.logins_per_account, 60),
         rate(60, &Room::Limits::logins_per_account)},
        {QStringLiteral("login-attempts-per-prefix"), QStringLiteral("N[/BURST]"),
         QStringLiteral("Password checks one account may have per minute from one address "
                        "prefix (/24, /64), and in a burst."),
         rate_text(room.logins_per_account_prefix, 60),
         rate_text(room.logins_per_account_prefix, 60),
         rate(60, &Room::Limits::logins_per_account_prefix)},
        {QStringLiteral("hash-threads"), QStringLiteral("N"),
         QStringLiteral("Threads that check passwords (half the cores, as memory allows)."),
         QString::number(pool.threads), QString::number(pool.threads),
         count(1, 256, [](ServerOptions& o, int n) { o.pool.threads = n; })},
        {QStringLiteral("hash-queue"), QStringLiteral("N"),
         QStringLiteral("Password checks that may wait for a thread, from all peers together."),
         QString::number(pool.queue), QString::number(pool.queue),
         count(1, kMaxCount, [](ServerOptions& o, int n) { o.pool.queue = n; })},
        {QStringLiteral("registrations"), QStringLiteral("N[/BURST]"),
         QStringLiteral("Registrations one address prefix (/24, /64) may ask for per minute, "
                        "and in a burst."),
         rate_text(room.registrations_per_prefix, 60), rate_text(room.registrations_per_prefix, 60),
         rate(60, &Room::Limits::registrations_per_prefix)},
        {QStringLiteral("history-lines"), QStringLiteral("N"),
         QStringLiteral("Public lines kept, the newest; 0 keeps no history at all."),
         QString::number(retention.public_lines), QString::number(retention.public_lines),
         count(0, kMaxHistoryLines, [](ServerOptions& o, int n) { o.retention.public_lines = n; })},
        {QStringLiteral("history-days"), QStringLiteral("N"),
         QStringLiteral("Days a private line is kept."), QString::number(retention.private_days),
         QString::number(retention.private_days),
         count(1, kMaxHistoryDays, [](ServerOptions& o, int n) { o.retention.private_days = n; })},
        {QStringLiteral("history-private-lines"), QStringLiteral("N"),
         QStringLiteral("Private lines kept, the newest, whatever their age."),
         QString::number(retention.private_lines), QString::number(retention.private_lines),
         count(1, kMaxHistoryLines,
               [](ServerOptions& o, int n) { o.retention.private_lines = n; })},
        {QStringLiteral("node-name"), QStringLiteral("NAME"),
         QStringLiteral("This node's name in every log line."),
         QStringLiteral("%1:PORT (the host name and the port listened on)")
             .arg(QSysInfo::machineHostName()),
         QString(), text_of(&ServerOptions::node_name)},
        {QStringLiteral("moderators"), QStringLiteral("NAME[,NAME...]"),
         QStringLiteral("Users who may remove, mute and delete in the chat, besides those "
                        "granted with \"accounts grant-moderator\"."),
         QStringLiteral("none"), QString(),
         [](const QString& text, ServerOptions& o) -> std::optional<QString> {
             // Splits on commas, drops empty parts and trims each name before checking it, so "a,
             // b," gives two names. The first invalid name fails the option with nothing set, and
             // an empty text sets an empty list.
             QStringList names;
             for (const QString& name : text.split(u',', Qt::SkipEmptyParts)) {
                 if (!AccountStore::valid_name(name.trimmed()))
                     return QStringLiteral("takes user names separated by commas");
                 names << name.trimmed();
             }
             o.limits.room.moderators = names;
             return std::nullopt;
         }},
        {QStringLiteral("log-file"), QStringLiteral("FILE"),
         QStringLiteral("Append the log to this file, reopened at SIGHUP, instead of standard "
                        "error."),
         QStringLiteral("standard error"), QString(), text_of(&ServerOptions::log_file)},
        {QStringLiteral("log-format"), QStringLiteral("text|json"),
         QStringLiteral("One line of text per event, or one JSON object per line."),
         QStringLiteral("text"), QStringLiteral("text"),
         [](const QString& text, ServerOptions& o) -> std::optional<QString> {
             // Only the exact lower-case words are taken.
             if (text != QLatin1String("text") && text != QLatin1String("json"))
                 return QStringLiteral("takes text or json");
             o.json_log = text == QLatin1String("json");
             return std::nullopt;
         }},
        {QStringLiteral("metrics-listen"), QStringLiteral("[HOST:]PORT"),
         QStringLiteral("Serve /livez, /readyz and Prometheus /metrics over HTTP here (a port "
                        "alone: on 127.0.0.1). Keep it off the public network."),
         QStringLiteral("off"), QString(),
         [](const QString& text, ServerOptions& o) -> std::optional<QString> {
             // Empty text, which is the resolved default, and "off" both leave o.metrics unset.
             if (text.isEmpty() || text == QLatin1String("off"))
                 return std::nullopt;
             const auto at = metrics_address(text);
             if (const QString* error = std::get_if<QString>(&at))
                 return *error;
             o.metrics = std::get<ListenAddress>(at);
             return std::nullopt;
         }},
    };
}

OptionTable::~OptionTable() = default;

// The names are gathered once, on the first call, from a table built with an empty default
// database. "config" is added by hand because it has no entry.
bool OptionTable::known(const QString& name) {
    static const QStringList names = [] {
        QStringList out{QStringLiteral("config")};
        for (const Entry& e : OptionTable(QString())._entries)
            out << e.name;
        return out;
    }();
    return names.contains(name);
}

// Answers from kReloadable alone, not from the table, so an option missing from that list counts
// as not reloadable.
bool OptionTable::reloadable(const QString& name) {
    return kReloadable.contains(name);
}

void OptionTable::add_to(QCommandLineParser& parser) const {
    // config has no entry in the table, so its help line is written here, before the others.
    parser.addOption({QStringLiteral("config"),
                      QStringLiteral("Read options from this file of name = value lines; a flag "
                                     "wins over the file. SIGHUP reads it again. (default: none)"),
                      QStringLiteral("FILE")});
    for (const Entry& e : _entries) {
        // The help text is the description with default_text appended, and default_text may differ
        // from default_value: tls-cert shows none but resolves to empty text.
        parser.addOption({e.name,
                          QStringLiteral("%1 (default: %2)").arg(e.description, e.default_text),
                          e.value_name});
    }
}

std::variant<ServerOptions, QString> OptionTable::resolve(const QCommandLineParser& parser,
                                                          const QSettings* config) const {
    ServerOptions o;
    // Without a file, every option comes from its flag or its default.
    const auto from_file = [&](const QString& name) { return config && config->contains(name); };
    const auto file_text = [&](const QString& name) {
        // A list is joined with bare commas, so "moderators = a, b" arrives as "a,b"; other values
        // are trimmed.
        const QVariant v = config->value(name);
        // QSettings reads "a, b" as a list.
        return v.typeId() == QMetaType::QStringList ? v.toStringList().join(QLatin1Char(','))
                                                    : v.toString().trimmed();
    };
    // --db and --database exclude each other where they are said together; a flag for
    // one wins over the file's other.
    const bool db_flag = parser.isSet(QStringLiteral("db"));
    // For example, --db on the command line with database in the file makes database_file false,
    // so the file's database is skipped and the flag's db stands.
    const bool database_flag = parser.isSet(QStringLiteral("database"));
    if (db_flag && database_flag)
        return QStringLiteral("--db and --database exclude each other");
    const bool db_file = !database_flag && from_file(QStringLiteral("db"));
    const bool database_file = !db_flag && from_file(QStringLiteral("database"));
    // Only when neither flag is given can the file's two settings clash.
    if (!db_flag && !database_flag && db_file && database_file)
        return QStringLiteral("%1: db and database exclude each other").arg(config->fileName());

    for (const Entry& e : _entries) {
        // Start from the resolved default; an error in it is reported under the flag's name.
        QString text = e.default_value;
        QString said_as = QStringLiteral("--") + e.name;
        // A flag wins over the file.
        if (parser.isSet(e.name)) {
            text = parser.value(e.name);
        } else if (from_file(e.name) && !(e.name == QLatin1String("db") && !db_file) &&
                   !(e.name == QLatin1String("database") && !database_file)) {
            // Errors for this value now name the file and key, as in "FILE: line-rate takes ...".
            text = file_text(e.name);
            said_as = QStringLiteral("%1: %2").arg(config->fileName(), e.name);
        }
        // Errors are worded by option. database and trusted-proxies put "--database: " or the file
        // and key before the message. Messages starting with "takes" get the name before them, as
        // in "--line-rate takes a positive number, or two as N/BURST". Any other message is
        // returned unchanged, and the first failing entry ends the resolution.
        if (auto error = e.apply(text, o))
            return e.name == QLatin1String("database") || e.name == QLatin1String("trusted-proxies")
                       ? QStringLiteral("%1: %2").arg(said_as, *error)
                   : error->startsWith(QLatin1String("takes"))
                       ? QStringLiteral("%1 %2").arg(said_as, *error)
                       : *error;
        // The accepted text, whether from a flag, the file or the default, is kept under the
        // option's name for option_changes().
        o.texts[e.name] = text;
    }
    // With PostgreSQL the SQLite path is dropped from the options, though o.texts still holds its
    // text.
    if (o.database) {
        o.db.clear();
        if (o.retention.public_lines == 0)
            return QStringLiteral("--history-lines 0 cannot go with --database: the nodes pass "
                                  "their lines on through the history");
    } else if (o.db.isEmpty()) {
        // db resolves to empty text, so the default path given to the constructor is filled in
        // only here, when no database is given.
        o.db = _default_db;
    }
    // Only an explicit folder is refused; "none" and the empty default pass.
    if (o.database && !o.files.isEmpty() && o.files != QLatin1String("none"))
        return QStringLiteral("--files DIR cannot go with --database: the nodes keep their files "
                              "in the database, so that any node serves any file");
    // Files live in the database whenever PostgreSQL is used and files are not set to none.
    o.files_in_database = o.database && o.files != QLatin1String("none");
    // "none" leaves the path empty. Otherwise, with SQLite and no folder given, the folder is the
    // db path plus ".files", so "chat.db" gives "chat.db.files". A db starting with ':' or "file:"
    // gets no folder.
    if (o.files == QLatin1String("none"))
        o.files.clear();
    else if (o.files.isEmpty() && !o.database && !o.db.startsWith(u':') &&
             !o.db.startsWith(QLatin1String("file:")))
        o.files = o.db + QStringLiteral(".files");
    return o;
}

// Reports each option whose recorded text differs, as in "line-rate: 5 -> 10", showing an empty
// text as (none). Only names in after.texts are visited, so an option recorded only in before is
// not reported.
QStringList option_changes(const ServerOptions& before, const ServerOptions& after) {
    QStringList out;
    for (const auto& [name, text] : after.texts) {
        const auto it = before.texts.find(name);
        const QString old = it == before.texts.end() ? QString() : it->second;
        if (old != text)
            out << QStringLiteral("%1: %2 -> %3")
                       .arg(name, old.isEmpty() ? QStringLiteral("(none)") : old,
                            text.isEmpty() ? QStringLiteral("(none)") : text);
    }
    return out;
}

} // namespace nuvra::server
