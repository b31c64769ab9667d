/*
 * Starts the chat server, or runs one administrative command against its database and exits.
 * Options come from the command line and an optional config file through OptionTable. Start-up
 * then runs in order: TLS is loaded, the account store, the history and the file store are opened
 * (on a shared database or a local SQLite file), the server listens, and an optional ops endpoint
 * starts, with each setting logged. Any start-up failure returns a nonzero status before the event
 * loop runs. After that, signals drive everything: SIGHUP reloads what can change live, and
 * SIGTERM or SIGINT drain the sessions before quitting, with a timer as a backstop.
 */
#include "server/account_store.h"
#include "server/admin.h"
#include "server/chat_server.h"
#include "server/cluster.h"
#include "server/database.h"
#include "server/file_folder_store.h"
#include "server/file_pruner.h"
#include "server/log.h"
#include "server/ops_endpoint.h"
#include "server/options.h"
#include "server/postgres_file_store.h"
#include "server/postgres_history_store.h"
#include "server/private_files.h"
#include "server/process_guard.h"
#include "server/signal_watcher.h"
#include "server/sqlite_history_store.h"
#include "server/tls_config.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QSslSocket>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <sys/resource.h>

using namespace nuvra::server;

namespace {

// Joined to the app data folder to give the default database path that the option table is built
// with.
const QString kDatabaseFile = QStringLiteral("nuvra-server.sqlite");

// Both of these failures exit with status 2, while fail() returns 1 for every other start-up error
// unless told otherwise.
constexpr int kBadTls = 2;     // a certificate or key that cannot serve
constexpr int kNoDatabase = 2; // the shared database unreachable at start-up
// Each connection's flush has its own deadline (5 s); this is for the drain as a whole.
constexpr std::chrono::milliseconds kDrainTimeout{8'000};
// Handed to server.drain, so every session receives it when a drain begins.
const QString kGoingAway = QStringLiteral("服务器即将关闭，稍后将自动重新连接");

// Prints one prefixed line to stderr and returns the status, so main can write `return fail(...)`
// at each exit.
int fail(const QString& text, int status = 1) {
    std::fprintf(stderr, "nuvra-server: %s\n", qPrintable(text));
    return status;
}

// A server's connections are its descriptors, and the usual soft limit of 1024 is far
// below what the hard one allows: the soft one is raised to it. Both before and after.
std::pair<rlim_t, rlim_t> raise_descriptor_limit() {
    // If getrlimit fails, {0, 0} comes back, and the start-up log then reports a soft limit of 0
    // with no "raised from" part, because both values are equal.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return {0, 0};
    const rlim_t before = limit.rlim_cur;
    // The limit is raised only when the two differ. For example, with soft 1024 and hard 524288,
    // setrlimit asks for 524288 and {1024, 524288} is returned. If setrlimit fails, the pair shows
    // no change.
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return {before, before};
    }
    return {before, limit.rlim_cur};
}

// This is the name the log and the cluster show for this node. It is computed again after
// listening from server.port(), in case the bound port differs from the one asked for.
QString node_name(const ServerOptions& options, quint16 port) {
    return options.node_name.isEmpty()
               ? QStringLiteral("%1:%2").arg(QSysInfo::machineHostName()).arg(port)
               : options.node_name;
}

} // namespace

int main(int argc, char* argv[]) {
    // Before anything holds a secret.
    if (const auto error = forbid_core_dumps())
        return fail(*error);
    // Called before any store, log file or database below is opened.
    keep_new_files_private();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nuvra-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(NUVRA_VERSION));
    server_log::install();

    // Before anything else, so a signal during start-up still ends in a clean exit.
    SignalWatcher signals_in({SIGINT, SIGTERM, SIGHUP});

    // AppDataLocation depends on the application name set above, so this must come after it.
    const QString data_dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const OptionTable table(data_dir + u'/' + kDatabaseFile);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The Nuvra chat server. Without a command it serves; the commands work "
                       "on its database, while it runs or not."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(
        QStringLiteral("command"),
        QStringLiteral("accounts list | accounts disable NAME | accounts enable NAME | "
                       "accounts reset-password NAME (prints a one-time password) | backup FILE "
                       "(a copy of the SQLite database, taken while it runs)"),
        QStringLiteral("[command]"));
    table.add_to(parser);
    // Qt's process() ends the program itself on --help, --version or an unknown option, so nothing
    // below sees those cases.
    parser.process(app);

    const QString config_path = parser.value(QStringLiteral("config"));
    // Kept as a lambda so reload can read the same path again. An empty --config gives a null
    // settings pointer rather than an error.
    const auto read_config = [&]() -> std::variant<std::shared_ptr<QSettings>, QString> {
        if (config_path.isEmpty())
            return std::shared_ptr<QSettings>();
        return read_config_file(config_path);
    };
    const auto config = read_config();
    if (const QString* error = std::get_if<QString>(&config))
        return fail(*error);
    auto resolved = table.resolve(parser, std::get<0>(config).get());
    if (const QString* error = std::get_if<QString>(&resolved))
        return fail(*error);
    ServerOptions options = std::get<ServerOptions>(std::move(resolved));

    // A command returns here with its own status, so it never sets up the log file, TLS, the
    // stores or the socket.
    const QStringList command = parser.positionalArguments();
    if (!command.isEmpty()) {
        if (!is_admin_command(command))
            return fail(QStringLiteral("unknown command %1 (see --help)").arg(command.first()));
        return run_admin_command(command, options);
    }

    server_log::set_json(options.json_log);
    // The configured port is used until the real one is known after listen.
    server_log::set_node(node_name(options, options.listen.port));
    if (auto error = server_log::set_file(options.log_file))
        return fail(*error);

    // All before the database and the socket: a server that cannot encrypt never opens.
    std::optional<QSslConfiguration> tls;
    // Setting either the certificate or the key demands the other, so a half-given pair fails
    // instead of serving in plain text.
    if (!options.tls_cert.isEmpty() || !options.tls_key.isEmpty()) {
        if (options.tls_cert.isEmpty() || options.tls_key.isEmpty())
            return fail(QStringLiteral("--tls-cert and --tls-key go together"), kBadTls);
        if (!QSslSocket::supportsSsl())
            return fail(QStringLiteral("this system's Qt has no TLS backend"), kBadTls);
        const auto loaded = load_tls_config(options.tls_cert, options.tls_key);
        if (const QString* error = std::get_if<QString>(&loaded))
            return fail(*error, kBadTls);
        tls = std::get<QSslConfiguration>(loaded);
    }

    const std::optional<DatabaseAddress>& shared = options.database;
    const QString& db_path = options.db;
    // Only this case gets its folder created: the SQLite file goes in data_dir, which may not
    // exist yet on a first run.
    const bool default_db = !shared && options.texts[QStringLiteral("db")].isEmpty();
    if (default_db && !QDir().mkpath(data_dir))
        return fail(QStringLiteral("cannot create %1").arg(data_dir));
    const QString stored_in = shared ? shared->describe() : db_path;
    // Every shared-database failure exits with kNoDatabase. simplified() puts a multi-line driver
    // error onto one line.
    const auto unreachable = [&](const QString& error) {
        return fail(
            QStringLiteral("cannot use the database %1: %2").arg(stored_in, error.simplified()),
            kNoDatabase);
    };

    AccountStore accounts(AccountStore::HashCost::interactive(), AccountStore::Mode::Background,
                          options.pool);
    if (shared) {
        if (auto error = accounts.open(*shared))
            return unreachable(*error);
    } else if (auto error = accounts.open(db_path)) {
        return fail(QStringLiteral("cannot open %1: %2").arg(db_path, *error));
    }
    // A login answered after the deadline finds its connection closed.
    accounts.set_max_login_wait(options.limits.login_deadline);

    std::unique_ptr<HistoryStore> history;
    // On a shared database, the room's, agreed when the first node opened it.
    Retention retention = options.retention;
    // A shared database always gets a Postgres history, and its retention replaces the configured
    // one. A local database keeps history only when public_lines is above 0. With 0, history stays
    // null, and so do files and the pruner, even if --files was given.
    if (shared) {
        auto store = std::make_unique<PostgresHistoryStore>(options.retention, *shared);
        if (auto error = store->open())
            return unreachable(*error);
        retention = store->retention();
        history = std::move(store);
    } else if (options.retention.public_lines > 0) {
        auto store = std::make_unique<SqliteHistoryStore>(options.retention);
        if (auto error = store->open(db_path))
            return fail(QStringLiteral("cannot open the history in %1: %2").arg(db_path, *error));
        history = std::move(store);
    }

    // Files live as long as their lines: without a history that keeps lines, none.
    std::unique_ptr<FileStore> files;
    QString files_in;
    // Files in the database win over a folder when both are set. Either way, files require a
    // history.
    if (history && options.files_in_database) {
        auto store = std::make_unique<PostgresFileStore>(*shared);
        if (auto error = store->open())
            return unreachable(*error);
        files = std::move(store);
        files_in = QStringLiteral("the database");
    } else if (history && !options.files.isEmpty()) {
        auto store = std::make_unique<FolderFileStore>();
        if (auto error = store->open(options.files))
            return fail(QStringLiteral("cannot keep files in %1: %2").arg(options.files, *error));
        files = std::move(store);
        files_in = options.files;
    }

    // The limit is raised before the ChatServer is built, and the server's max_connections is
    // logged below against the number asked for.
    const auto [descriptors_before, descriptors] = raise_descriptor_limit();
    ChatServer server(accounts, options.limits);
    if (history)
        server.keep_history(*history);
    std::unique_ptr<FilePruner> file_pruner;
    if (files) {
        server.keep_files(*files, options.file_limits);
        // The pruner uses *history, which is always set here because files are opened only when a
        // history exists.
        file_pruner = std::make_unique<FilePruner>(*files, *history);
        file_pruner->start();
    }
    // Destroyed before the server: its room forgets the link first.
    std::unique_ptr<Cluster> cluster;
    // *history is set here, because a shared database always opens a Postgres history above.
    if (shared) {
        cluster = std::make_unique<Cluster>(*shared, *history,
                                            QString(PostgresHistoryStore::kLineChannel));
        if (auto error = cluster->start(server.room()))
            return unreachable(*error);
    }
    // Must come before listen, so the first connection is already encrypted.
    if (tls)
        server.use_tls(*tls);
    const ListenAddress& at = options.listen;
    if (auto error = server.listen(at.address, at.port))
        return fail(QStringLiteral("cannot listen on %1:%2: %3")
                        .arg(at.address.toString())
                        .arg(at.port)
                        .arg(*error));
    // Now the bound port is known, so the node name used in the log and the cluster is corrected.
    server_log::set_node(node_name(options, server.port()));
    const QString listening_at =
        QStringLiteral("%1:%2").arg(server.address().toString()).arg(server.port());
    if (cluster)
        cluster->describe(node_name(options, server.port()), listening_at);

    std::unique_ptr<OpsEndpoint> ops;
    // The endpoint is optional. If it cannot listen, the whole start-up fails, even though the
    // chat socket is already open.
    if (options.metrics) {
        ops = std::make_unique<OpsEndpoint>(server, accounts);
        if (auto error = ops->listen(options.metrics->address, options.metrics->port))
            return fail(*error);
    }

    qCInfo(lc_server).noquote() << QStringLiteral("listening on %1:%2%3, accounts in %4")
                                       .arg(server.address().toString())
                                       .arg(server.port())
                                       .arg(tls ? QStringLiteral(" (TLS)") : QString(), stored_in);
    if (ops)
        qCInfo(lc_server).noquote()
            << QStringLiteral("health and metrics on http://%1:%2/ (livez, readyz, metrics)")
                   .arg(options.metrics->address.toString())
                   .arg(ops->port());
    // Example: the server allows 1000 connections and 5000 were asked for, so the line ends with
    // the LimitNOFILE hint. When nothing was raised, the "raised from" part is left out.
    qCInfo(lc_server).noquote()
        << QStringLiteral("descriptors: soft limit %1%2; room for %3 connections%4")
               .arg(descriptors)
               .arg(descriptors_before != descriptors
                        ? QStringLiteral(" (raised from %1)").arg(descriptors_before)
                        : QString())
               .arg(server.max_connections())
               .arg(server.max_connections() < options.limits.max_connections
                        ? QStringLiteral(", fewer than the %1 asked for: raise LimitNOFILE")
                              .arg(options.limits.max_connections)
                        : QString());
    // Integer division: a login_deadline of 2500 ms prints as 2 s.
    qCInfo(lc_server).noquote()
        << QStringLiteral("limits: %1 connections, %2 per address; log in within %3 s, idle %4 s")
               .arg(server.max_connections())
               .arg(options.limits.max_per_address)
               .arg(options.limits.login_deadline.count() / 1000)
               .arg(options.limits.idle_timeout.count() / 1000);
    qCInfo(lc_server).noquote()
        << (history ? QStringLiteral("history: the newest %1 public lines, private lines for %2 "
                                     "days%3")
                          .arg(retention.public_lines)
                          .arg(retention.private_days)
                          .arg(shared ? QStringLiteral(" (the room's)") : QString())
                    : QStringLiteral("history: none kept"));
    qCInfo(lc_server).noquote()
        << (files ? QStringLiteral("files: in %1, each at most %2 bytes, %3 per user, %4 in all")
                        .arg(files_in)
                        .arg(options.file_limits.max_file_bytes)
                        .arg(options.file_limits.quota)
                        .arg(options.file_limits.total)
                  : QStringLiteral("files: none taken"));

    // SIGHUP: the log reopened (after a rotation), the file read again, and what can change
    // while connections stay open applied. A file that no longer reads changes nothing.
    const auto reload = [&] {
        // The log is reopened first, so even a reload refused below still follows a rotated log.
        if (auto error = server_log::reopen())
            qCWarning(lc_server).noquote() << "reload: cannot reopen the log:" << *error;
        // This reads the same path again. Command-line values come from the parser filled at
        // start-up.
        const auto fresh = read_config();
        if (const QString* error = std::get_if<QString>(&fresh)) {
            qCWarning(lc_server).noquote() << "reload refused, nothing changed:" << *error;
            return;
        }
        // Resolved against the original command line, so command-line values still override the
        // file.
        auto again = table.resolve(parser, std::get<0>(fresh).get());
        if (const QString* error = std::get_if<QString>(&again)) {
            qCWarning(lc_server).noquote() << "reload refused, nothing changed:" << *error;
            return;
        }
        const ServerOptions next = std::get<ServerOptions>(std::move(again));
        QStringList applied, later;
        // Each change's text up to its first colon is taken as the option name, which decides
        // whether it applies now or waits for a restart.
        for (const QString& change : option_changes(options, next))
            (OptionTable::reloadable(change.section(u':', 0, 0)) ? applied : later) << change;
        // Only these three fields are copied, so the other options keep describing what is
        // actually running.
        options.limits = next.limits;
        options.json_log = next.json_log;
        options.node_name = next.node_name;
        // What waits for a restart is said again at the next reload.
        for (const auto& [name, text] : next.texts) {
            if (OptionTable::reloadable(name))
                options.texts[name] = text;
        }
        // The new limits reach both the server and the account store's login wait. The node name
        // is recomputed with the bound port.
        server.set_limits(options.limits);
        accounts.set_max_login_wait(options.limits.login_deadline);
        server_log::set_json(options.json_log);
        server_log::set_node(node_name(options, server.port()));
        if (cluster)
            cluster->describe(node_name(options, server.port()), listening_at);
        qCInfo(lc_server).noquote()
            << (applied.isEmpty()
                    ? QStringLiteral("reload: no rate or limit changed")
                    : QStringLiteral("reload: ") + applied.join(QStringLiteral("; ")));
        if (!later.isEmpty())
            qCWarning(lc_server).noquote() << "reload: these take effect only at a restart:"
                                           << later.join(QStringLiteral("; "));
    };

    // SIGTERM and SIGINT drain: no new connection, every session told and closed, so that
    // its client comes back at once on another node (or on this one once restarted); then
    // the exit. A second one ends it at once.
    QTimer drain_deadline;
    // Single-shot, and started only by the first draining signal.
    drain_deadline.setSingleShot(true);
    drain_deadline.setInterval(kDrainTimeout);
    // If the drain is not done by the deadline, the loop quits anyway with connections still open.
    QObject::connect(&drain_deadline, &QTimer::timeout, &app, [&] {
        qCWarning(lc_server).noquote()
            << server.connections() << "connections still open after the drain; closing them";
        app.quit();
    });
    // A drain that finishes early quits at once, without waiting for the timer.
    QObject::connect(&server, &ChatServer::drained, &app, [&] {
        qCInfo(lc_server).noquote() << "drained: every session closed";
        app.quit();
    });
    QObject::connect(&signals_in, &SignalWatcher::caught, &app, [&](int number) {
        if (number == SIGHUP)
            return reload();
        // Checking draining() makes a second SIGTERM or SIGINT quit immediately instead of
        // starting the drain again.
        if (server.draining()) {
            qCInfo(lc_server).noquote() << "signal" << number << "received again, exiting now";
            return app.quit();
        }
        qCInfo(lc_server).noquote() << "signal" << number << "received: draining"
                                    << server.room().sessions() << "sessions, then shutting down";
        // The ops endpoint is told before the drain starts.
        if (ops)
            ops->set_draining(true);
        // The timer starts before drain(), so even a drain that never signals drained ends after
        // kDrainTimeout.
        drain_deadline.start();
        server.drain(kGoingAway);
    });
    return app.exec();
}
