#include "server/database.h"

#include "server/log.h"

#include <QAtomicInteger>
#include <QScopeGuard>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>
#include <algorithm>

namespace nuvra::server {
namespace {

// Any number, the same on every node: the key of the lock that orders schema changes.
constexpr qint64 kSchemaLock = 0x6e75767261; // "nuvra"

// The SQLSTATE of a statement sent to a transaction that an earlier one spoiled.
const QString kInFailedTransaction = QStringLiteral("25P02");

// Bumped at every loss and every return of any connection of the process: the others
// then check theirs before the next use.
QAtomicInteger<quint64> losses;

QString next_connection_name() {
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("nuvra-pg-%1").arg(counter.fetchAndAddRelaxed(1));
}

// A dead peer is noticed within seconds, not at the system's two-hour keepalive; a
// connect to a host that does not answer gives up rather than holding the event loop.
const QString kConnectOptions =
    QStringLiteral("connect_timeout=3;application_name=nuvra-server;keepalives=1;keepalives_idle=5;"
                   "keepalives_interval=2;keepalives_count=3");

} // namespace

QString DatabaseAddress::describe() const {
    // An IPv6 address in brackets, as in the URL, or its last group reads as the port.
    const QString shown = host.contains(QLatin1Char(':')) ? u'[' + host + u']' : host;
    return QStringLiteral("postgresql://%1%2:%3/%4")
        .arg(user.isEmpty() ? QString() : user + QLatin1Char('@'), shown)
        .arg(port)
        .arg(database);
}

std::variant<DatabaseAddress, QString> parse_database_url(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() ||
        (url.scheme() != QLatin1String("postgresql") && url.scheme() != QLatin1String("postgres")))
        return QStringLiteral("expected postgresql://USER@HOST:PORT/DATABASE");
    if (!url.password().isEmpty())
        return QStringLiteral("the database URL must not hold a password: set PGPASSWORD or use"
                              " ~/.pgpass");
    if (url.hasQuery() || url.hasFragment())
        return QStringLiteral("the database URL takes no options");
    DatabaseAddress a;
    a.user = url.userName();
    a.host = url.host();
    a.port = url.port(5432);
    a.database = url.path().mid(1);
    if (a.host.isEmpty())
        return QStringLiteral("the database URL has no host");
    if (a.database.isEmpty() || a.database.contains(QLatin1Char('/')))
        return QStringLiteral("the database URL names no database");
    if (a.port < 1 || a.port > 65535)
        return QStringLiteral("the database port must be a number from 1 to 65535");
    return a;
}

PgConnection::PgConnection(DatabaseAddress address, QString purpose, QObject* parent)
    : QObject(parent)
    , _address(std::move(address))
    , _purpose(std::move(purpose))
    , _connection(next_connection_name()) {
    _retry_timer.setSingleShot(true);
    connect(&_retry_timer, &QTimer::timeout, this, [this] { _retry(); });
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), _connection);
    db.setHostName(_address.host);
    db.setPort(_address.port);
    db.setDatabaseName(_address.database);
    if (!_address.user.isEmpty())
        db.setUserName(_address.user);
    db.setConnectOptions(kConnectOptions);
}

PgConnection::~PgConnection() {
    if (QSqlDatabase::contains(_connection)) {
        QSqlDatabase::database(_connection, false).close();
        QSqlDatabase::removeDatabase(_connection);
    }
}

std::optional<QString> PgConnection::open() {
    QSqlDatabase db = QSqlDatabase::database(_connection, false);
    if (!db.isValid())
        return QStringLiteral("Qt has no PostgreSQL driver (install libqt6sql6-psql)");
    if (!db.open())
        return db.lastError().text().trimmed();
    if (!_configure()) {
        const QString why = db.lastError().text().trimmed();
        db.close();
        return why;
    }
    _up = true;
    _checked_epoch = losses.loadRelaxed();
    _used.start();
    return std::nullopt;
}

bool PgConnection::_configure() {
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    const auto ms = [](std::chrono::milliseconds d) { return QString::number(d.count()); };
    return q.exec(QStringLiteral("SET lock_timeout = %1").arg(ms(kLockTimeout))) &&
           q.exec(QStringLiteral("SET statement_timeout = %1").arg(ms(kStatementTimeout))) &&
           q.exec(QStringLiteral("SET idle_in_transaction_session_timeout = %1")
                      .arg(ms(kIdleInTransaction)));
}

QSqlDatabase PgConnection::db() {
    QSqlDatabase conn = QSqlDatabase::database(_connection, false);
    const quint64 epoch = losses.loadRelaxed();
    const bool stale =
        epoch != _checked_epoch || (_used.isValid() && _used.elapsed() > kCheckIdle.count());
    if (_up && stale && conn.isOpen()) {
        _checked_epoch = epoch;
        QSqlQuery probe(conn);
        // Inside a transaction the probe would wait for nothing; a spoiled one fails it
        // over a connection that works.
        if (!probe.exec(QStringLiteral("SELECT 1")) &&
            probe.lastError().nativeErrorCode() != kInFailedTransaction) {
            qCWarning(lc_server).noquote()
                << QStringLiteral("database (%1): connection found lost before use (%2);"
                                  " opening it again")
                       .arg(_purpose, probe.lastError().text().trimmed());
            conn.close();
            _up = false;
            losses.fetchAndAddRelaxed(1);
            _checked_epoch = losses.loadRelaxed();
            emit lost();
            if (conn.open() && _configure()) {
                _up = true;
                ++_reopenings;
                qCInfo(lc_server).noquote()
                    << QStringLiteral("database (%1): reconnected at once").arg(_purpose);
                emit reopened();
            } else {
                conn.close();
                _attempts = 0;
                _delay = kFirstRetry;
                _wait_retry();
            }
        }
    }
    _used.start();
    return conn;
}

bool PgConnection::failed(const QSqlError& error) {
    if (!_up)
        return true;
    // A statement may fail on its own (a constraint, say) over a connection that is fine.
    QSqlDatabase conn = QSqlDatabase::database(_connection, false);
    if (conn.isOpen()) {
        QSqlQuery probe(conn);
        if (probe.exec(QStringLiteral("SELECT 1")))
            return false;
        // After a failed statement a transaction refuses every other until it ends, the
        // probe too, over a connection that works.
        if (probe.lastError().nativeErrorCode() == kInFailedTransaction)
            return false;
    }
    _lose(error.text().trimmed());
    return true;
}

void PgConnection::_lose(const QString& why) {
    _up = false;
    _attempts = 0;
    _delay = kFirstRetry;
    QSqlDatabase::database(_connection, false).close();
    losses.fetchAndAddRelaxed(1);
    _checked_epoch = losses.loadRelaxed();
    qCWarning(lc_server).noquote()
        << QStringLiteral("database (%1): connection lost (%2); reconnecting").arg(_purpose, why);
    _wait_retry();
    emit lost();
}

// Between half and the whole of the delay: nodes cut off together spread their returns.
void PgConnection::_wait_retry() {
    const auto ms = _delay.count();
    _retry_timer.start(
        std::chrono::milliseconds(ms / 2 + qint64(_jitter.bounded(quint32(ms / 2 + 1)))));
}

void PgConnection::_retry() {
    ++_attempts;
    QSqlDatabase conn = QSqlDatabase::database(_connection, false);
    const bool opened = conn.open() && _configure();
    if (!opened) {
        const QString why = conn.lastError().text().trimmed();
        conn.close();
        // Logged at the first failures and then at the slowest pace, not at every try.
        if (_attempts == 1 || _delay == kLastRetry)
            qCWarning(lc_server).noquote()
                << QStringLiteral("database (%1): still unreachable after %2 attempts (%3)")
                       .arg(_purpose)
                       .arg(_attempts)
                       .arg(why);
        _delay = std::min(_delay * 2, kLastRetry);
        _wait_retry();
        return;
    }
    _up = true;
    ++_reopenings;
    losses.fetchAndAddRelaxed(1);
    _checked_epoch = losses.loadRelaxed();
    _used.start();
    qCInfo(lc_server).noquote() << QStringLiteral("database (%1): reconnected after %2 attempts")
                                       .arg(_purpose)
                                       .arg(_attempts);
    emit reopened();
}

// Another node's migration may take a while: this wait has no limit, nor the steps.
bool PgConnection::lock_schema() {
    QSqlQuery q(db());
    return q.exec(QStringLiteral("SET lock_timeout = 0")) &&
           q.exec(QStringLiteral("SET statement_timeout = 0")) &&
           q.exec(QStringLiteral("SELECT pg_advisory_lock(%1)").arg(kSchemaLock));
}

void PgConnection::unlock_schema() {
    QSqlQuery q(db());
    q.exec(QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(kSchemaLock));
    _configure();
}

std::optional<QString> PgConnection::migrate(const QString& component,
                                             const std::vector<QStringList>& steps) {
    QSqlDatabase conn = db();
    if (!lock_schema())
        return QStringLiteral("cannot lock the schema: %1").arg(conn.lastError().text().trimmed());
    const auto unlock = qScopeGuard([this] { unlock_schema(); });
    QSqlQuery q(conn);
    const auto why = [&q] { return q.lastError().text().trimmed(); };
    // The notice that the table is there already is of no use in the log of every node.
    q.exec(QStringLiteral("SET client_min_messages = warning"));
    const auto notices = qScopeGuard([&q] { q.exec(QStringLiteral("RESET client_min_messages")); });
    if (!q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS nuvra_schema ("
                               " component text PRIMARY KEY, version integer NOT NULL)")))
        return why();
    q.prepare(QStringLiteral("SELECT version FROM nuvra_schema WHERE component = ?"));
    q.addBindValue(component);
    if (!q.exec())
        return why();
    const int found = q.next() ? q.value(0).toInt() : 0;
    q.finish();
    if (found > int(steps.size()))
        return QStringLiteral("the %1 tables are of version %2, newer than this server's %3")
            .arg(component)
            .arg(found)
            .arg(steps.size());
    for (int version = found; version < int(steps.size()); ++version) {
        if (!conn.transaction())
            return conn.lastError().text().trimmed();
        bool ok = true;
        for (const QString& statement : steps[std::size_t(version)])
            ok = ok && q.exec(statement);
        if (ok) {
            ok = q.prepare(QStringLiteral(
                "INSERT INTO nuvra_schema (component, version) VALUES (?, ?)"
                " ON CONFLICT (component) DO UPDATE SET version = EXCLUDED.version"));
            q.addBindValue(component);
            q.addBindValue(version + 1);
            ok = ok && q.exec();
        }
        if (!ok) {
            const QString error = why();
            conn.rollback();
            return QStringLiteral("cannot bring the %1 tables to version %2: %3")
                .arg(component)
                .arg(version + 1)
                .arg(error);
        }
        if (!conn.commit())
            return conn.lastError().text().trimmed();
    }
    return std::nullopt;
}

} // namespace nuvra::server
