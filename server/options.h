#pragma once

#include "server/account_store.h"
#include "server/chat_server.h"
#include "server/database.h"
#include "server/history_store.h"
#include "server/listen_address.h"

#include <QCommandLineParser>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace nuvra::server {

// What the server is told: each option from its flag, else from the configuration file,
// else its default.
struct ServerOptions {
    ListenAddress listen;
    QString db;                              // the SQLite file, unless `database` is set
    std::optional<DatabaseAddress> database; // the nodes' shared PostgreSQL
    QString tls_cert;
    QString tls_key;
    ChatServer::Limits limits;
    AccountStore::Pool pool =
        AccountStore::Pool::for_machine(AccountStore::HashCost::interactive());
    Retention retention;
    // The files' folder; empty when files are off or in the shared database. Beside the
    // SQLite file unless told.
    QString files;
    // With `database`: files are kept there, so that any node serves any file.
    bool files_in_database = false;
    Room::FileLimits file_limits;
    QString node_name; // empty: the host name and the port listened on
    QString log_file;  // empty: standard error
    bool json_log = false;
    std::optional<ListenAddress> metrics; // the health and metrics address, when on
    // Each option's text as it was resolved, by name: what a reload compares.
    std::map<QString, QString> texts;
};

// The configuration file: INI as QSettings reads it, "name = value" lines whose names are
// the long options' without "--". The file's settings, or why it cannot serve (missing,
// unreadable, malformed, or naming an option there is not).
std::variant<std::shared_ptr<QSettings>, QString> read_config_file(const QString& path);

// Every option of the server, once: its flag, its key in the configuration file, its
// default (shown in --help) and whether a reload may change it.
class OptionTable {
public:
    // `default_db`: the SQLite file used when neither --db nor --database is given.
    explicit OptionTable(QString default_db);
    ~OptionTable();

    // Adds every option, each description ending with its default.
    void add_to(QCommandLineParser& parser) const;
    static bool known(const QString& name);
    // Whether a change of the option takes effect at a reload, not only at a restart.
    static bool reloadable(const QString& name);

    // The options from the parsed flags over the file's settings (null: no file), or
    // what is wrong with one of them.
    std::variant<ServerOptions, QString> resolve(const QCommandLineParser& parser,
                                                 const QSettings* config) const;

private:
    struct Entry;
    std::vector<Entry> _entries;
    QString _default_db;
};

// "NAME: OLD -> NEW" for each option whose text differs.
QStringList option_changes(const ServerOptions& before, const ServerOptions& after);

} // namespace nuvra::server
