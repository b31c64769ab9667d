#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <optional>
#include <variant>
#include <vector>

namespace nuvra::server {

// Where the database shared by the nodes is: postgresql://USER@HOST:PORT/DB. The password
// comes from PGPASSWORD or ~/.pgpass, read by libpq itself, so it is never on a command
// line or in a log.
struct DatabaseAddress {
    QString user;
    QString host;
    int port = 5432;
    QString database;

    // For log lines: the URL, which holds no secret.
    QString describe() const;
};

// The address from its URL, or why it is refused (a password in it, for one).
std::variant<DatabaseAddress, QString> parse_database_url(const QString& url);

// One connection to PostgreSQL, used on the owning thread. Once lost (the database
// restarted, the network cut), it is reopened by a timer with backoff, so it comes back
// even when nothing is asked of it; each loss and each return is logged once.
//
// A caller runs its queries on db() and tells failed() when one fails: the connection is
// then checked, and if it is gone the caller's prepared queries are of no further use
// until reopened() (prepare them again, subscribe again, catch up). Once any connection of
// the process was lost, and after a while unused, db() checks the connection before it
// hands it out, and opens it again at once if it is gone: a request after a database
// restart is not refused because its connection was the last to find out. The reopening
// waits are spread by a random part, so that nodes do not come back all at once, and the
// host is looked up again at each try.
//
// The server sets the database's own limits on every connection: a statement waits at
// most kLockTimeout for a lock and runs at most kStatementTimeout, and a transaction left
// idle (its node stopped or cut off) is ended after kIdleInTransaction, which frees what
// it held before anyone waiting for it gives up.
class PgConnection : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kFirstRetry{250};
    static constexpr std::chrono::milliseconds kLastRetry{5'000};
    static constexpr std::chrono::milliseconds kLockTimeout{2'000};
    static constexpr std::chrono::milliseconds kStatementTimeout{10'000};
    static constexpr std::chrono::milliseconds kIdleInTransaction{1'000};
    // Unused this long, a connection is checked before it is handed out.
    static constexpr std::chrono::milliseconds kCheckIdle{5'000};

    // `purpose` names it in the log: "accounts", "history", "cluster".
    PgConnection(DatabaseAddress address, QString purpose, QObject* parent = nullptr);
    ~PgConnection() override;

    // The first open, at start-up: the failure's description. Not retried.
    std::optional<QString> open();

    // For tests: the random part of the reopening waits comes from this seed.
    void seed_jitter(quint32 seed) { _jitter.seed(seed); }
    // Reopenings so far.
    int reopenings() const { return _reopenings; }

    QSqlDatabase db();
    // Open and believed to work; false while it is being reopened.
    bool usable() const { return _up; }

    // A query on db() failed with this error. Returns true when the connection itself is
    // gone: it is closed and the reopening begins.
    bool failed(const QSqlError& error);

    // A session-level advisory lock for the duration of a scope, on this connection:
    // nodes starting at once create or migrate the schema one after the other.
    bool lock_schema();
    void unlock_schema();

    // Brings the tables of `component` ("history", "accounts") to the newest version, under
    // the schema lock: step i takes them from version i to i + 1, each in a transaction of
    // its own, and the version reached is kept in the table nuvra_schema. Nothing is run
    // for a version already reached, so a second node finds nothing to do. The failure's
    // description; a database newer than `steps` knows is refused.
    std::optional<QString> migrate(const QString& component, const std::vector<QStringList>& steps);

signals:
    void lost();
    void reopened();

private:
    void _retry();
    bool _configure();
    void _lose(const QString& why);
    void _wait_retry();

    DatabaseAddress _address;
    QString _purpose;
    QString _connection;
    bool _up = false;
    int _attempts = 0;
    std::chrono::milliseconds _delay = kFirstRetry;
    QTimer _retry_timer;
    QRandomGenerator _jitter{QRandomGenerator::system()->generate()};
    quint64 _checked_epoch = 0; // the process's losses this connection was checked after
    QElapsedTimer _used;
    int _reopenings = 0;
};

} // namespace nuvra::server
