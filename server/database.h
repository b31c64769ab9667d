#pragma once

#include <QObject>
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
// until reopened() (prepare them again, subscribe again, catch up).
class PgConnection : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kFirstRetry{250};
    static constexpr std::chrono::milliseconds kLastRetry{5'000};

    // `purpose` names it in the log: "accounts", "history", "cluster".
    PgConnection(DatabaseAddress address, QString purpose, QObject* parent = nullptr);
    ~PgConnection() override;

    // The first open, at start-up: the failure's description. Not retried.
    std::optional<QString> open();

    QSqlDatabase db() const;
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

    DatabaseAddress _address;
    QString _purpose;
    QString _connection;
    bool _up = false;
    int _attempts = 0;
    std::chrono::milliseconds _delay = kFirstRetry;
    QTimer _retry_timer;
};

} // namespace nuvra::server
