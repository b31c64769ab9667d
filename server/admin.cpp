/*
 * Runs the operator's command-line commands against the server's database. run_admin_command sends
 * "accounts ..." to accounts_command and "backup FILE" to backup_sqlite. accounts_command checks
 * the argument count for each subcommand, opens an AccountStore on the configured database or the
 * SQLite file, and prints results to standard output. Failures go to standard error through
 * failed(), with a nonzero exit status. run_admin_command reads args[0] without a check, so
 * callers test is_admin_command first.
 */
#include "server/admin.h"

#include "server/account_store.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextStream>
#include <cstdio>
#include <sys/stat.h>

namespace nuvra::server {
namespace {

// Both addDatabase and removeDatabase use this name, so each backup sets up and tears down the
// same Qt connection.
const QString kBackupConnection = QStringLiteral("nuvra-backup");

// Every malformed command line ends here: it prints the whole grammar and returns the usage
// status.
int usage() {
    std::fprintf(stderr, "nuvra-server: expected accounts list | accounts disable NAME | "
                         "accounts enable NAME | accounts reset-password NAME | "
                         "accounts grant-moderator NAME | accounts revoke-moderator NAME | "
                         "accounts moderators | backup FILE\n");
    return 64; // EX_USAGE
}

int failed(const QString& text) {
    std::fprintf(stderr, "nuvra-server: %s\n", qPrintable(text));
    return 1;
}

int accounts_command(const QStringList& args, const ServerOptions& options) {
    if (args.size() < 2)
        return usage();
    const QString& what = args[1];
    const bool takes_name = what == QLatin1String("disable") || what == QLatin1String("enable") ||
                            what == QLatin1String("reset-password") ||
                            what == QLatin1String("grant-moderator") ||
                            what == QLatin1String("revoke-moderator");
    const bool listing = what == QLatin1String("list") || what == QLatin1String("moderators");
    // "list" and "moderators" must stand alone, while the others need exactly one NAME, as in
    // "accounts disable alice". An unknown subcommand sets neither flag and is rejected, so
    // args[2] exists further down.
    if (!(listing && args.size() == 2) && !(takes_name && args.size() == 3))
        return usage();

    // Opening an SQLite file creates it: a mistyped path would list an empty new database.
    if (!options.database && !QFileInfo::exists(options.db))
        return failed(QStringLiteral("%1: no such database").arg(options.db));
    AccountStore store(AccountStore::HashCost::interactive(), AccountStore::Mode::Inline);
    // A configured external database wins over the SQLite path in options.db.
    const auto error = options.database ? store.open(*options.database) : store.open(options.db);
    if (error)
        return failed(QStringLiteral("cannot open the accounts in %1: %2")
                          .arg(options.database ? options.database->describe() : options.db,
                               error->simplified()));
    QTextStream out(stdout);
    if (what == QLatin1String("list")) {
        std::vector<AccountStore::Account> accounts;
        if (auto why = store.list_accounts(&accounts))
            return failed(*why);
        for (const auto& a : accounts) {
            QStringList flags;
            if (a.disabled)
                flags << QStringLiteral("disabled");
            if (a.must_change)
                flags << QStringLiteral("password-reset");
            // Each account becomes one tab-separated line: name, creation time, then "active" or
            // the comma-joined flags, such as "disabled,password-reset".
            out << a.name << '\t' << a.created_at << '\t'
                << (flags.isEmpty() ? QStringLiteral("active") : flags.join(u',')) << '\n';
        }
        return 0;
    }
    if (what == QLatin1String("moderators")) {
        QStringList names;
        if (auto why = store.granted_moderators(&names))
            return failed(*why);
        for (const QString& n : names)
            out << n << '\n';
        return 0;
    }
    const QString& name = args[2];
    if (what == QLatin1String("grant-moderator") || what == QLatin1String("revoke-moderator")) {
        if (auto why = store.set_moderator(name, what == QLatin1String("grant-moderator")))
            return failed(*why);
        return 0;
    }
    if (what == QLatin1String("reset-password")) {
        QString password;
        if (auto why = store.reset_password(name, &password))
            return failed(*why);
        // The new password appears only here, on standard output, for the operator to pass on.
        out << password << '\n';
        return 0;
    }
    // Only "disable" and "enable" reach this point, so anything other than "disable" enables.
    if (auto why = store.set_disabled(name, what == QLatin1String("disable")))
        return failed(*why);
    return 0;
}

} // namespace

bool is_admin_command(const QStringList& arguments) {
    return !arguments.isEmpty() &&
           (arguments[0] == QLatin1String("accounts") || arguments[0] == QLatin1String("backup"));
}

std::optional<QString> backup_sqlite(const QString& from, const QString& to) {
    // The target is checked first, so an existing file is reported even when the source is also
    // missing.
    if (QFileInfo::exists(to))
        return QStringLiteral("%1 exists already").arg(to);
    if (!QFileInfo::exists(from))
        return QStringLiteral("%1: no such database").arg(from);
    std::optional<QString> error;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kBackupConnection);
        db.setDatabaseName(from);
        // The copy holds the password hashes: for the server's user alone.
        const mode_t old_mask = ::umask(077);
        if (!db.open()) {
            error = db.lastError().text();
        } else {
            QSqlQuery q(db);
            // One read transaction: a copy of one moment, while the server goes on writing.
            q.prepare(QStringLiteral("VACUUM INTO ?"));
            q.addBindValue(to);
            if (!q.exec())
                error = q.lastError().text();
        }
        ::umask(old_mask);
        // The handle is closed and goes out of scope before removeDatabase, which needs no live
        // QSqlDatabase left on that connection name.
        db.close();
    }
    QSqlDatabase::removeDatabase(kBackupConnection);
    return error;
}

int run_admin_command(const QStringList& args, const ServerOptions& options) {
    if (args[0] == QLatin1String("accounts"))
        return accounts_command(args, options);
    // A backup takes exactly one FILE argument.
    if (args.size() != 2)
        return usage();
    if (options.database)
        return failed(QStringLiteral("backup copies an SQLite database; for PostgreSQL use "
                                     "pg_dump (see the README)"));
    if (auto why = backup_sqlite(options.db, args[1]))
        return failed(QStringLiteral("backup failed: %1").arg(*why));
    // On success, only the target path is printed, on standard output.
    std::fprintf(stdout, "%s\n", qPrintable(args[1]));
    return 0;
}

} // namespace nuvra::server
