#include "server/account_store.h"
#include "server/chat_server.h"
#include "server/cluster.h"
#include "server/database.h"
#include "server/listen_address.h"
#include "server/log.h"
#include "server/postgres_history_store.h"
#include "server/private_files.h"
#include "server/process_guard.h"
#include "server/rate_limit.h"
#include "server/signal_watcher.h"
#include "server/sqlite_history_store.h"
#include "server/tls_config.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QSslSocket>
#include <QStandardPaths>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

using namespace nuvra::server;

namespace {

const QString kDefaultListen = QStringLiteral("127.0.0.1:14725");
const QString kDatabaseFile = QStringLiteral("nuvra-server.sqlite");

constexpr int kBadTls = 2;     // a certificate or key that cannot serve
constexpr int kNoDatabase = 2; // the shared database unreachable at start-up
constexpr int kMaxHistoryLines = 10'000'000;
constexpr int kMaxHistoryDays = 36'500;

int fail(const QString& text, int status = 1) {
    std::fprintf(stderr, "nuvra-server: %s\n", qPrintable(text));
    return status;
}

// A whole number from 1 to `most`, or nothing.
std::optional<int> count_option(const QString& text, int most) {
    bool ok = false;
    const int n = text.toInt(&ok);
    if (!ok || n < 1 || n > most)
        return std::nullopt;
    return n;
}

} // namespace

int main(int argc, char* argv[]) {
    // Before anything holds a secret.
    if (const auto error = forbid_core_dumps())
        return fail(*error);
    keep_new_files_private();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nuvra-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(NUVRA_VERSION));
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-dd hh:mm:ss} %{message}"));

    // Before anything else, so a signal during start-up still ends in a clean exit.
    SignalWatcher signals_in({SIGINT, SIGTERM});

    const QString data_dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The Nuvra chat server."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption listen_option(QStringLiteral("listen"),
                                           QStringLiteral("Address and port to listen on."),
                                           QStringLiteral("HOST:PORT"), kDefaultListen);
    const QCommandLineOption db_option(QStringLiteral("db"),
                                       QStringLiteral("The account database (SQLite)."),
                                       QStringLiteral("PATH"), data_dir + u'/' + kDatabaseFile);
    const QCommandLineOption database_option(
        QStringLiteral("database"),
        QStringLiteral("Keep accounts, history and presence in PostgreSQL, as one node of the "
                       "room every node on that database serves (the password from PGPASSWORD "
                       "or ~/.pgpass). Instead of --db."),
        QStringLiteral("postgresql://USER@HOST:PORT/DB"));
    const ChatServer::Limits defaults;
    const QCommandLineOption max_connections_option(
        QStringLiteral("max-connections"),
        QStringLiteral("Connections open at once, at most (lowered to fit the descriptor limit)."),
        QStringLiteral("N"), QString::number(defaults.max_connections));
    const QCommandLineOption max_per_address_option(
        QStringLiteral("max-per-address"),
        QStringLiteral("Connections open at once from one address, at most."), QStringLiteral("N"),
        QString::number(defaults.max_per_address));
    const QCommandLineOption login_deadline_option(
        QStringLiteral("login-deadline"),
        QStringLiteral("Seconds a connection may stay open without logging in."),
        QStringLiteral("SECONDS"), QString::number(defaults.login_deadline.count() / 1000));
    const QCommandLineOption idle_timeout_option(
        QStringLiteral("idle-timeout"),
        QStringLiteral("Seconds of silence after which a connection is closed."),
        QStringLiteral("SECONDS"), QString::number(defaults.idle_timeout.count() / 1000));
    const QCommandLineOption tls_cert_option(
        QStringLiteral("tls-cert"),
        QStringLiteral("Accept TLS only, with this PEM certificate (then any intermediates)."),
        QStringLiteral("FILE"));
    const QCommandLineOption tls_key_option(
        QStringLiteral("tls-key"), QStringLiteral("The certificate's unencrypted PEM private key."),
        QStringLiteral("FILE"));
    parser.addOption(listen_option);
    parser.addOption(db_option);
    parser.addOption(database_option);
    parser.addOption(tls_cert_option);
    parser.addOption(tls_key_option);
    parser.addOption(max_connections_option);
    parser.addOption(max_per_address_option);
    parser.addOption(login_deadline_option);
    parser.addOption(idle_timeout_option);
    AccountStore::Pool pool =
        AccountStore::Pool::for_machine(AccountStore::HashCost::interactive());
    const QCommandLineOption hash_threads_option(
        QStringLiteral("hash-threads"),
        QStringLiteral("Threads that check passwords (half the cores, as memory allows)."),
        QStringLiteral("N"), QString::number(pool.threads));
    const QCommandLineOption hash_queue_option(
        QStringLiteral("hash-queue"),
        QStringLiteral("Password checks that may wait for a thread, from all peers together."),
        QStringLiteral("N"), QString::number(pool.queue));
    parser.addOption(hash_threads_option);
    parser.addOption(hash_queue_option);

    // What one session, one account or one address prefix may ask for.
    const Room::Limits room_defaults;
    const struct {
        QCommandLineOption option;
        double period; // seconds the rate is given per
        Rate Room::Limits::*field;
    } rates[] = {
        {{QStringLiteral("line-rate"),
          QStringLiteral("Chat lines a session may send per second, and in a burst."),
          QStringLiteral("N[/BURST]"), rate_text(room_defaults.lines, 1)},
         1,
         &Room::Limits::lines},
        {{QStringLiteral("line-bytes"),
          QStringLiteral("Bytes of chat text a session may send per second, and in a burst."),
          QStringLiteral("N[/BURST]"), rate_text(room_defaults.line_bytes, 1)},
         1,
         &Room::Limits::line_bytes},
        {{QStringLiteral("command-rate"),
          QStringLiteral("Commands a session may send per second, and in a burst."),
          QStringLiteral("N[/BURST]"), rate_text(room_defaults.commands, 1)},
         1,
         &Room::Limits::commands},
        {{QStringLiteral("command-bytes"),
          QStringLiteral("Bytes of answers to commands a session may ask for per second, and in "
                         "a burst."),
          QStringLiteral("N[/BURST]"), rate_text(room_defaults.command_bytes, 1)},
         1,
         &Room::Limits::command_bytes},
        {{QStringLiteral("login-attempts"),
          QStringLiteral("Password checks one account may have per minute from the whole room, "
                         "and in a burst (prefixes it logged in from lately not counted)."),
          QStringLiteral("N[/BURST]"), rate_text(room_defaults.logins_per_account, 60)},
         60,
         &Room::Limits::logins_per_account},
        {{QStringLiteral("login-attempts-per-prefix"),
          QStringLiteral("Password checks one account may have per minute from one address "
                         "prefix (/24, /64), and in a burst."),
          QStringLiteral("N[/BURST]"), rate_text(room_defaults.logins_per_account_prefix, 60)},
         60,
         &Room::Limits::logins_per_account_prefix},
        {{QStringLiteral("registrations"),
          QStringLiteral("Registrations one address prefix (/24, /64) may ask for per minute, "
                         "and in a burst."),
          QStringLiteral("N[/BURST]"), rate_text(room_defaults.registrations_per_prefix, 60)},
         60,
         &Room::Limits::registrations_per_prefix},
    };
    for (const auto& r : rates)
        parser.addOption(r.option);
    // History: what is kept, and for how long.
    const Retention retention_defaults;
    const QCommandLineOption history_lines_option(
        QStringLiteral("history-lines"),
        QStringLiteral("Public lines kept, the newest; 0 keeps no history at all."),
        QStringLiteral("N"), QString::number(retention_defaults.public_lines));
    const QCommandLineOption history_days_option(
        QStringLiteral("history-days"), QStringLiteral("Days a private line is kept."),
        QStringLiteral("N"), QString::number(retention_defaults.private_days));
    parser.addOption(history_lines_option);
    parser.addOption(history_days_option);

    parser.process(app);

    ChatServer::Limits limits;
    const struct {
        const QCommandLineOption& option;
        int most;
        std::function<void(int)> set;
    } counts[] = {
        {max_connections_option, 1'000'000, [&](int n) { limits.max_connections = n; }},
        {max_per_address_option, 1'000'000, [&](int n) { limits.max_per_address = n; }},
        {login_deadline_option, 86'400,
         [&](int n) { limits.login_deadline = std::chrono::seconds(n); }},
        {idle_timeout_option, 86'400,
         [&](int n) { limits.idle_timeout = std::chrono::seconds(n); }},
        {hash_threads_option, 256, [&](int n) { pool.threads = n; }},
        {hash_queue_option, 1'000'000, [&](int n) { pool.queue = n; }},
    };
    for (const auto& c : counts) {
        const auto n = count_option(parser.value(c.option), c.most);
        if (!n)
            return fail(QStringLiteral("--%1 takes a whole number from 1 to %2")
                            .arg(c.option.names().first())
                            .arg(c.most));
        c.set(*n);
    }

    for (const auto& r : rates) {
        const auto rate = parse_rate(parser.value(r.option), r.period, 4);
        if (!rate)
            return fail(QStringLiteral("--%1 takes a positive number, or two as N/BURST")
                            .arg(r.option.names().first()));
        limits.room.*r.field = *rate;
    }
    Retention retention;
    {
        bool ok = false;
        retention.public_lines = parser.value(history_lines_option).toInt(&ok);
        if (!ok || retention.public_lines < 0 || retention.public_lines > kMaxHistoryLines)
            return fail(QStringLiteral("--history-lines takes a whole number from 0 to %1")
                            .arg(kMaxHistoryLines));
        const auto days = count_option(parser.value(history_days_option), kMaxHistoryDays);
        if (!days)
            return fail(QStringLiteral("--history-days takes a whole number from 1 to %1")
                            .arg(kMaxHistoryDays));
        retention.private_days = *days;
    }

    const auto listen = parse_listen_address(parser.value(listen_option));
    if (const QString* error = std::get_if<QString>(&listen))
        return fail(*error);
    const ListenAddress& at = std::get<ListenAddress>(listen);

    // All before the database and the socket: a server that cannot encrypt never opens.
    std::optional<QSslConfiguration> tls;
    if (parser.isSet(tls_cert_option) || parser.isSet(tls_key_option)) {
        if (!parser.isSet(tls_cert_option) || !parser.isSet(tls_key_option))
            return fail(QStringLiteral("--tls-cert and --tls-key go together"), kBadTls);
        if (!QSslSocket::supportsSsl())
            return fail(QStringLiteral("this system's Qt has no TLS backend"), kBadTls);
        const auto loaded =
            load_tls_config(parser.value(tls_cert_option), parser.value(tls_key_option));
        if (const QString* error = std::get_if<QString>(&loaded))
            return fail(*error, kBadTls);
        tls = std::get<QSslConfiguration>(loaded);
    }

    std::optional<DatabaseAddress> shared;
    if (parser.isSet(database_option)) {
        if (parser.isSet(db_option))
            return fail(QStringLiteral("--db and --database exclude each other"));
        const auto parsed = parse_database_url(parser.value(database_option));
        if (const QString* error = std::get_if<QString>(&parsed))
            return fail(QStringLiteral("--database: %1").arg(*error));
        shared = std::get<DatabaseAddress>(parsed);
        if (retention.public_lines == 0)
            return fail(QStringLiteral("--history-lines 0 cannot go with --database: the nodes "
                                       "pass their lines on through the history"));
    }

    const QString db_path = parser.value(db_option);
    if (!shared && !parser.isSet(db_option) && !QDir().mkpath(data_dir))
        return fail(QStringLiteral("cannot create %1").arg(data_dir));
    const QString stored_in = shared ? shared->describe() : db_path;
    // libpq's reasons run over several lines; the exit is said in one.
    const auto unreachable = [&](const QString& error) {
        return fail(
            QStringLiteral("cannot use the database %1: %2").arg(stored_in, error.simplified()),
            kNoDatabase);
    };

    AccountStore accounts(AccountStore::HashCost::interactive(), AccountStore::Mode::Background,
                          pool);
    if (shared) {
        if (auto error = accounts.open(*shared))
            return unreachable(*error);
    } else if (auto error = accounts.open(db_path)) {
        return fail(QStringLiteral("cannot open %1: %2").arg(db_path, *error));
    }
    // A login answered after the deadline finds its connection closed.
    accounts.set_max_login_wait(limits.login_deadline);

    std::unique_ptr<HistoryStore> history;
    if (shared) {
        auto store = std::make_unique<PostgresHistoryStore>(retention, *shared);
        if (auto error = store->open())
            return unreachable(*error);
        history = std::move(store);
    } else if (retention.public_lines > 0) {
        auto store = std::make_unique<SqliteHistoryStore>(retention);
        if (auto error = store->open(db_path))
            return fail(QStringLiteral("cannot open the history in %1: %2").arg(db_path, *error));
        history = std::move(store);
    }

    ChatServer server(accounts, limits);
    if (history)
        server.keep_history(*history);
    // Destroyed before the server: its room forgets the link first.
    std::unique_ptr<Cluster> cluster;
    if (shared) {
        cluster = std::make_unique<Cluster>(*shared, *history,
                                            QString(PostgresHistoryStore::kLineChannel));
        if (auto error = cluster->start(server.room()))
            return unreachable(*error);
    }
    if (tls)
        server.use_tls(*tls);
    if (auto error = server.listen(at.address, at.port))
        return fail(QStringLiteral("cannot listen on %1:%2: %3")
                        .arg(at.address.toString())
                        .arg(at.port)
                        .arg(*error));
    qCInfo(lc_server).noquote() << QStringLiteral("listening on %1:%2%3, accounts in %4")
                                       .arg(server.address().toString())
                                       .arg(server.port())
                                       .arg(tls ? QStringLiteral(" (TLS)") : QString(), stored_in);
    qCInfo(lc_server).noquote()
        << QStringLiteral("limits: %1 connections, %2 per address; log in within %3 s, idle %4 s")
               .arg(server.max_connections())
               .arg(limits.max_per_address)
               .arg(limits.login_deadline.count() / 1000)
               .arg(limits.idle_timeout.count() / 1000);
    qCInfo(lc_server).noquote()
        << (history
                ? QStringLiteral("history: the newest %1 public lines, private lines for %2 days")
                      .arg(retention.public_lines)
                      .arg(retention.private_days)
                : QStringLiteral("history: none kept"));

    QObject::connect(&signals_in, &SignalWatcher::caught, &app, [&](int number) {
        qCInfo(lc_server).noquote() << "signal" << number << "received, shutting down";
        server.close();
        app.quit();
    });
    return app.exec();
}
