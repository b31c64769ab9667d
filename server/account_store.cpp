#include "server/account_store.h"

#include "server/confusable.h"
#include "server/private_files.h"
#include "server/text.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <set>
#include <sodium.h>
#include <tuple>
#include <unistd.h>

namespace nuvra::server {
namespace {

constexpr int kMaxNameLength = 32;
constexpr int kMinPasswordLength = 4;
constexpr int kMaxHashThreads = 16;
constexpr int kQueuedPerThread = 64;
// Sources not heard of for this many checks are forgotten; they then go first, as they
// would anyway, having waited longest.
constexpr quint64 kRememberedChecks = 65536;
// The registration dialog reads its answer for 5 s; one that would come later is of no
// use, so it is refused at once instead.
constexpr std::chrono::milliseconds kRegistrationWait{5'000};
// How much a new hashing time counts in the running average.
constexpr double kHashTimeWeight = 0.2;

// The NOCASE collation makes "Alice" and "alice" one account, so nobody can register
// a look-alike of a name in use.
const QString kSchema = QStringLiteral("CREATE TABLE IF NOT EXISTS accounts ("
                                       " name TEXT PRIMARY KEY NOT NULL COLLATE NOCASE,"
                                       " password_hash TEXT NOT NULL,"
                                       " created_at TEXT NOT NULL)");
// Names that read alike share a skeleton (server/confusable.h). Older files have no such
// column; it is added and filled when they are opened.
const QString kSkeletonColumn = QStringLiteral("ALTER TABLE accounts ADD COLUMN skeleton TEXT");
const QString kSkeletonIndex =
    QStringLiteral("CREATE INDEX IF NOT EXISTS accounts_skeleton ON accounts (skeleton)");

// In PostgreSQL names fold A to Z under the "C" collation, as NOCASE does, whatever the
// database's locale (a Turkish one folds I to a dotless i). Look-alikes share a skeleton,
// so a unique skeleton keeps two nodes from registering a pair of them at the same moment.
const std::vector<QStringList> kPostgresSteps = {
    {
        QStringLiteral("CREATE TABLE accounts ("
                       " name text NOT NULL,"
                       " password_hash text NOT NULL,"
                       " created_at text NOT NULL,"
                       " skeleton text NOT NULL)"),
        QStringLiteral("CREATE UNIQUE INDEX accounts_name ON accounts (lower(name COLLATE \"C\"))"),
        QStringLiteral("CREATE UNIQUE INDEX accounts_skeleton ON accounts (skeleton)"),
    },
    {
        QStringLiteral("ALTER TABLE accounts ADD COLUMN disabled boolean NOT NULL DEFAULT false,"
                       " ADD COLUMN must_change boolean NOT NULL DEFAULT false"),
    },
};

// Stands for a refused request where a hash or a verdict would be; neither can look like it.
const QByteArray kBusyMark = QByteArrayLiteral("busy");

using Refusal = AccountStore::Refusal;

AccountStore::Result refused(Refusal why, const QString& reason) {
    return {false, reason, {}, why};
}

// Every refusal, each with its kind and the text the peer is shown.
const AccountStore::Result kNameRule =
    refused(Refusal::Rule, QStringLiteral("用户名只能包含字母、数字和下划线，长度为1到32个字符"));
const AccountStore::Result kPasswordRule =
    refused(Refusal::Rule, QStringLiteral("密码至少需要4个字符"));
const AccountStore::Result kNameTaken = refused(Refusal::Rule, QStringLiteral("用户名已被注册"));
const AccountStore::Result kNameLookalike = refused(
    Refusal::Rule, QStringLiteral("用户名与已注册的用户名太相似（如 I、l、1 或 O、0），请换一个"));
const AccountStore::Result kBadCredentials =
    refused(Refusal::BadCredentials, QStringLiteral("用户名或密码错误"));
const AccountStore::Result kPasswordNotText =
    refused(Refusal::Rule, QStringLiteral("密码包含无效的字符"));
const AccountStore::Result kServerFault =
    refused(Refusal::Fault, QStringLiteral("服务器内部错误，请稍后再试"));
const AccountStore::Result kBusy = refused(Refusal::Busy, QStringLiteral("服务器忙，请稍后再试"));
const AccountStore::Result kDisabled =
    refused(Refusal::Disabled, QStringLiteral("该账号已被管理员停用，请联系管理员"));
const AccountStore::Result kMustChange = refused(
    Refusal::PasswordReset, QStringLiteral("该账号的密码已被管理员重置，须先修改密码才能登录，"
                                           "请使用支持修改密码的客户端"));

// A one-time password: long enough, and without the characters that read alike.
constexpr char kPasswordAlphabet[] = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr int kOneTimePasswordLength = 16;

// A hash string of the store's cost for a password nobody knows: a login for a name that
// has no account is checked against it, so that its refusal takes as long as a wrong
// password's.
QByteArray make_dummy_hash(const AccountStore::HashCost& cost) {
    unsigned char secret[32];
    randombytes_buf(secret, sizeof secret);
    char out[crypto_pwhash_argon2id_STRBYTES];
    const int failed = crypto_pwhash_argon2id_str(out, reinterpret_cast<const char*>(secret),
                                                  sizeof secret, cost.ops, cost.mem);
    sodium_memzero(secret, sizeof secret);
    if (failed != 0)
        qFatal("the password hash could not be computed");
    return QByteArray(out);
}

// The password's bytes are wiped as soon as the hash is done with them.
struct SecretBytes {
    explicit SecretBytes(const QString& text)
        : bytes(text.toUtf8()) {}
    ~SecretBytes() { sodium_memzero(bytes.data(), std::size_t(bytes.size())); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    QByteArray bytes;
};

// Whether an SQLite accounts table from an older version has this column yet; nothing
// when it cannot be read (the query holds the error).
std::optional<bool> accounts_column(QSqlQuery& q, const QString& name) {
    if (!q.exec(QStringLiteral("PRAGMA table_info(accounts)")))
        return std::nullopt;
    bool found = false;
    while (q.next())
        found = found || q.value(1).toString() == name;
    return found;
}

// A new password's hash, on a pool thread; empty when it could not be made.
QByteArray hash_of(const QString& password, const AccountStore::HashCost& cost) {
    const SecretBytes utf8(password);
    char out[crypto_pwhash_argon2id_STRBYTES];
    if (crypto_pwhash_argon2id_str(out, utf8.bytes.constData(), quint64(utf8.bytes.size()),
                                   cost.ops, cost.mem) != 0)
        return QByteArray();
    return QByteArray(out);
}

// What a source shares its turns with: the /48 of an IPv6 /64, else the source itself.
QString share_group(const QString& source) {
    if (!source.endsWith(u"/64"))
        return source;
    QHostAddress address;
    if (!address.setAddress(source.chopped(3)) ||
        address.protocol() != QAbstractSocket::IPv6Protocol)
        return source;
    Q_IPV6ADDR bytes = address.toIPv6Address();
    std::fill(std::begin(bytes.c) + 6, std::end(bytes.c), quint8(0));
    return QHostAddress(bytes).toString() + QStringLiteral("/48");
}

QString next_connection_name() {
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("nuvra-accounts-%1").arg(counter.fetchAndAddRelaxed(1));
}

} // namespace

// The statements that differ between the two databases; their placeholders are the same.
struct AccountDialect {
    // The name in any letter case (true) or a look-alike of it (false); name, name,
    // skeleton, skeleton with its digits read as letters.
    QString name_taken;
    QString insert;          // name, hash, time, skeleton; no row when the name is taken
    QString hash_of;         // the name spelled as registered: hash, disabled, must change
    QString registered_name; // the name in any letter case
    QString set_skeleton;    // skeleton, the name spelled as registered
};

namespace {

const AccountDialect kSqlite{
    QStringLiteral("SELECT name = ? FROM accounts WHERE name = ? OR skeleton IN (?, ?)"),
    QStringLiteral("INSERT INTO accounts (name, password_hash, created_at, skeleton)"
                   " VALUES (?, ?, ?, ?) ON CONFLICT(name) DO NOTHING"),
    QStringLiteral("SELECT password_hash, disabled, must_change FROM accounts"
                   " WHERE name = ? COLLATE BINARY"),
    QStringLiteral("SELECT name FROM accounts WHERE name = ?"),
    QStringLiteral("UPDATE accounts SET skeleton = ? WHERE name = ? COLLATE BINARY"),
};

const QString kFoldedName = QStringLiteral("lower(name COLLATE \"C\")");
const QString kFoldedValue = QStringLiteral("lower(CAST(? AS text) COLLATE \"C\")");
const AccountDialect kPostgres{
    QStringLiteral("SELECT %1 = %2 FROM accounts WHERE %1 = %2 OR skeleton IN (?, ?)")
        .arg(kFoldedName, kFoldedValue),
    QStringLiteral("INSERT INTO accounts (name, password_hash, created_at, skeleton)"
                   " VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING"),
    QStringLiteral("SELECT password_hash, disabled, must_change FROM accounts WHERE name = ?"),
    QStringLiteral("SELECT name FROM accounts WHERE %1 = %2").arg(kFoldedName, kFoldedValue),
    QStringLiteral("UPDATE accounts SET skeleton = ? WHERE name = ?"),
};

} // namespace

AccountStore::HashCost AccountStore::HashCost::interactive() {
    return {crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE,
            crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE};
}

AccountStore::HashCost AccountStore::HashCost::minimal() {
    return {crypto_pwhash_argon2id_OPSLIMIT_MIN, crypto_pwhash_argon2id_MEMLIMIT_MIN};
}

AccountStore::Pool AccountStore::Pool::for_machine(const HashCost& cost) {
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    int threads = std::clamp(cores / 2, 1, kMaxHashThreads);
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0 && cost.mem > 0) {
        const double quarter = double(pages) * double(page) / 4;
        threads = std::clamp(int(quarter / double(cost.mem)), 1, threads);
    }
    return {threads, threads * kQueuedPerThread};
}

AccountStore::AccountStore(HashCost cost, Mode mode, QObject* parent)
    : AccountStore(cost, mode, Pool::for_machine(cost), parent) {}

AccountStore::AccountStore(HashCost cost, Mode mode, Pool pool, QObject* parent)
    : QObject(parent)
    , _cost(cost)
    , _mode(mode)
    , _pool{std::max(1, pool.threads), std::max(1, pool.queue)}
    , _connection(next_connection_name())
    , _dialect(&kSqlite) {
    if (sodium_init() < 0)
        qFatal("libsodium could not be initialised");
    QElapsedTimer timer;
    timer.start();
    _dummy_hash = make_dummy_hash(_cost);
    _hash_ms = double(timer.nsecsElapsed()) / 1e6;
    if (_mode == Mode::Background) {
        for (int i = 0; i < _pool.threads; ++i)
            _workers.emplace_back(&AccountStore::_work_loop, this);
    }
}

AccountStore::~AccountStore() {
    // Workers post their answers to this object; none may be running once it goes.
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _work_ready.notify_all();
    for (std::thread& t : _workers)
        t.join();
    if (QSqlDatabase::contains(_connection)) {
        QSqlDatabase::database(_connection, false).close();
        QSqlDatabase::removeDatabase(_connection);
    }
}

std::optional<QString> AccountStore::open(const QString& path) {
    _pg.reset();
    _dialect = &kSqlite;
    QSqlDatabase db = QSqlDatabase::contains(_connection)
                          ? QSqlDatabase::database(_connection, false)
                          : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _connection);
    if (!db.isValid())
        return QStringLiteral("the SQLite driver for Qt is missing");
    db.close();
    if (auto why = create_private_file(path))
        return why;
    db.setDatabaseName(path);
    if (!db.open())
        return db.lastError().text();
    QSqlQuery schema(db);
    if (!schema.exec(kSchema)) {
        const QString why = schema.lastError().text();
        db.close();
        return why;
    }
    if (auto why = _add_skeletons(db)) {
        db.close();
        return why;
    }
    if (auto why = _add_account_flags(db)) {
        db.close();
        return why;
    }
    return std::nullopt;
}

std::optional<QString> AccountStore::open(const DatabaseAddress& address) {
    if (QSqlDatabase::contains(_connection))
        QSqlDatabase::database(_connection, false).close();
    _dialect = &kPostgres;
    _pg = std::make_unique<PgConnection>(address, QStringLiteral("accounts"));
    if (auto why = _pg->open())
        return why;
    if (auto why = _pg->migrate(QStringLiteral("accounts"), kPostgresSteps))
        return why;
    QSqlDatabase db = _pg->db();
    return _refresh_skeletons(db, false);
}

QSqlDatabase AccountStore::_db() const {
    return _pg ? _pg->db() : QSqlDatabase::database(_connection, false);
}

void AccountStore::_query_failed(const QSqlError& error) const {
    // A lost connection is reopened by itself; the request that found it is a fault.
    if (_pg)
        _pg->failed(error);
}

std::optional<QString> AccountStore::_add_skeletons(QSqlDatabase& db) {
    QSqlQuery q(db);
    const auto has_column = accounts_column(q, QStringLiteral("skeleton"));
    if (!has_column)
        return q.lastError().text();
    if (!*has_column && !q.exec(kSkeletonColumn))
        return q.lastError().text();
    if (!q.exec(kSkeletonIndex))
        return q.lastError().text();
    return _refresh_skeletons(db, true);
}

// Skeletons missing, or made by an older rule, are made again. In PostgreSQL, where
// skeletons are unique, two names that only the newer rule reads alike keep their older
// skeletons: each was registered first by the rule of its day.
std::optional<QString> AccountStore::_refresh_skeletons(QSqlDatabase& db, bool all_or_none) {
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT name, skeleton FROM accounts")))
        return q.lastError().text();
    QStringList names;
    while (q.next()) {
        const QString name = q.value(0).toString();
        if (q.value(1).isNull() || q.value(1).toString() != name_skeleton(name))
            names << name;
    }
    if (names.isEmpty())
        return std::nullopt;
    if (all_or_none)
        db.transaction();
    QSqlQuery fill(db);
    fill.prepare(_dialect->set_skeleton);
    for (const QString& name : names) {
        fill.addBindValue(name_skeleton(name));
        fill.addBindValue(name);
        if (!fill.exec() && all_or_none) {
            const QString why = fill.lastError().text();
            db.rollback();
            return why;
        }
    }
    if (all_or_none && !db.commit())
        return db.lastError().text();
    return std::nullopt;
}

bool AccountStore::valid_name(const QString& name) {
    if (name.isEmpty() || name.size() > kMaxNameLength)
        return false;
    for (QChar c : name) {
        const char16_t u = c.unicode();
        const bool ok =
            (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
        if (!ok)
            return false;
    }
    return true;
}

bool AccountStore::valid_password(const QString& password) {
    return code_points(password) >= kMinPasswordLength;
}

std::optional<AccountStore::Result> AccountStore::_name_taken(const QString& name) const {
    QSqlQuery q(_db());
    q.prepare(_dialect->name_taken);
    q.addBindValue(name);
    q.addBindValue(name);
    q.addBindValue(name_skeleton(name));
    q.addBindValue(digits_as_letters_skeleton(name));
    if (!q.exec()) {
        _query_failed(q.lastError());
        return kServerFault;
    }
    bool lookalike = false;
    while (q.next()) {
        if (q.value(0).toBool())
            return kNameTaken;
        lookalike = true;
    }
    if (lookalike)
        return kNameLookalike;
    return std::nullopt;
}

AccountStore::Ticket AccountStore::create(const QString& name, const QString& password,
                                          QObject* context, Done done, const QString& source) {
    if (!valid_name(name))
        return done(kNameRule), 0;
    if (has_lone_surrogate(password))
        return done(kPasswordNotText), 0;
    if (!valid_password(password))
        return done(kPasswordRule), 0;
    // Checked before hashing so a taken name costs no hashing; _insert() checks again.
    if (auto taken = _name_taken(name))
        return done(*taken), 0;

    const HashCost cost = _cost;
    return _offload(
        kRegistrations, source, context, [password, cost] { return hash_of(password, cost); },
        [this, name, done](const QByteArray& hash) {
            if (hash == kBusyMark)
                return done(kBusy);
            done(hash.isEmpty() ? kServerFault : _insert(name, hash));
        });
}

AccountStore::Ticket AccountStore::change_password(const QString& name, const QString& password,
                                                   QObject* context, Done done,
                                                   const QString& source) {
    if (has_lone_surrogate(password))
        return done(kPasswordNotText), 0;
    if (!valid_password(password))
        return done(kPasswordRule), 0;
    const HashCost cost = _cost;
    return _offload(
        kRegistrations, source, context, [password, cost] { return hash_of(password, cost); },
        [this, name, done](const QByteArray& hash) {
            if (hash == kBusyMark)
                return done(kBusy);
            if (hash.isEmpty())
                return done(kServerFault);
            QSqlQuery q(_db());
            // Only an account still waiting for its change: a second change is no reset.
            q.prepare(QStringLiteral("UPDATE accounts SET password_hash = ?, must_change = ? "
                                     "WHERE name = ? AND must_change = ?"));
            q.addBindValue(QString::fromLatin1(hash));
            q.addBindValue(false);
            q.addBindValue(name);
            q.addBindValue(true);
            if (!q.exec()) {
                _query_failed(q.lastError());
                return done(kServerFault);
            }
            if (q.numRowsAffected() != 1)
                return done(kBadCredentials);
            done(Result{true, {}, name});
        });
}

AccountStore::Result AccountStore::_insert(const QString& name, const QByteArray& hash) {
    // Another registration may have taken the name, or a look-alike, while this one hashed.
    if (auto taken = _name_taken(name))
        return *taken;
    QSqlQuery q(_db());
    q.prepare(_dialect->insert);
    q.addBindValue(name);
    q.addBindValue(QString::fromLatin1(hash));
    q.addBindValue(QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    q.addBindValue(name_skeleton(name));
    if (!q.exec()) {
        _query_failed(q.lastError());
        return kServerFault;
    }
    if (q.numRowsAffected() != 1)
        return kNameTaken;
    return {true, {}, name};
}

AccountStore::Ticket AccountStore::verify(const QString& name, const QString& password,
                                          QObject* context, Done done, const QString& source) {
    // A password that is not text matches no account: it was never accepted as one.
    if (!valid_name(name) || has_lone_surrogate(password))
        return done(kBadCredentials), 0;
    QSqlQuery q(_db());
    q.prepare(_dialect->hash_of);
    q.addBindValue(name);
    if (!q.exec()) {
        _query_failed(q.lastError());
        return done(kServerFault), 0;
    }
    // A name without an account costs the same check as one with, against a hash that no
    // password matches, so that the time of the refusal tells nothing.
    const bool known = q.next();
    const QByteArray hash = known ? q.value(0).toString().toLatin1() : _dummy_hash;
    // Told only to whoever knows the password, so that they tell nobody else that the
    // account exists.
    const bool disabled = known && q.value(1).toBool();
    const bool must_change = known && q.value(2).toBool();

    return _offload(
        kLogins, source, context,
        [password, hash] {
            const SecretBytes utf8(password);
            const bool ok =
                crypto_pwhash_argon2id_str_verify(hash.constData(), utf8.bytes.constData(),
                                                  quint64(utf8.bytes.size())) == 0;
            return ok ? QByteArray("1") : QByteArray();
        },
        [name, known, disabled, must_change, done](const QByteArray& ok) {
            if (ok == kBusyMark)
                return done(kBusy);
            if (ok.isEmpty() || !known)
                return done(kBadCredentials);
            if (disabled)
                return done(kDisabled);
            if (must_change) {
                Result r = kMustChange;
                r.name = name;
                return done(r);
            }
            done(Result{true, {}, name});
        });
}

std::optional<QString> AccountStore::_add_account_flags(QSqlDatabase& db) {
    QSqlQuery q(db);
    const auto has_flags = accounts_column(q, QStringLiteral("disabled"));
    if (!has_flags)
        return q.lastError().text();
    if (*has_flags)
        return std::nullopt;
    for (const char* column : {"disabled", "must_change"}) {
        if (!q.exec(QStringLiteral("ALTER TABLE accounts ADD COLUMN %1 INTEGER NOT NULL DEFAULT 0")
                        .arg(QLatin1String(column))))
            return q.lastError().text();
    }
    return std::nullopt;
}

bool AccountStore::database_usable() const {
    return _pg ? _pg->usable() : _db().isOpen();
}

std::optional<QString> AccountStore::list_accounts(std::vector<Account>* out) const {
    QSqlQuery q(_db());
    if (!q.exec(QStringLiteral(
            "SELECT name, created_at, disabled, must_change FROM accounts ORDER BY name"))) {
        _query_failed(q.lastError());
        return q.lastError().text().trimmed();
    }
    while (q.next())
        out->push_back({q.value(0).toString(), q.value(1).toString(), q.value(2).toBool(),
                        q.value(3).toBool()});
    return std::nullopt;
}

std::optional<QString> AccountStore::set_disabled(const QString& name, bool disabled) {
    const auto registered = registered_name(name);
    if (!registered)
        return QStringLiteral("no account is named %1").arg(name);
    QSqlQuery q(_db());
    q.prepare(QStringLiteral("UPDATE accounts SET disabled = ? WHERE name = ?"));
    q.addBindValue(disabled);
    q.addBindValue(*registered);
    if (!q.exec()) {
        _query_failed(q.lastError());
        return q.lastError().text().trimmed();
    }
    return std::nullopt;
}

std::optional<QString> AccountStore::reset_password(const QString& name, QString* password) {
    const auto registered = registered_name(name);
    if (!registered)
        return QStringLiteral("no account is named %1").arg(name);
    QString fresh;
    for (int i = 0; i < kOneTimePasswordLength; ++i)
        fresh += QLatin1Char(kPasswordAlphabet[randombytes_uniform(sizeof kPasswordAlphabet - 1)]);
    char hash[crypto_pwhash_argon2id_STRBYTES];
    const QByteArray utf8 = fresh.toUtf8();
    if (crypto_pwhash_argon2id_str(hash, utf8.constData(), quint64(utf8.size()), _cost.ops,
                                   _cost.mem) != 0)
        return QStringLiteral("the password hash could not be computed");
    QSqlQuery q(_db());
    q.prepare(
        QStringLiteral("UPDATE accounts SET password_hash = ?, must_change = ? WHERE name = ?"));
    q.addBindValue(QString::fromLatin1(hash));
    q.addBindValue(true);
    q.addBindValue(*registered);
    if (!q.exec()) {
        _query_failed(q.lastError());
        return q.lastError().text().trimmed();
    }
    *password = fresh;
    return std::nullopt;
}

std::optional<QString> AccountStore::stored_hash(const QString& name) const {
    QSqlQuery q(_db());
    q.prepare(_dialect->hash_of);
    q.addBindValue(name);
    if (!q.exec()) {
        _query_failed(q.lastError());
        return std::nullopt;
    }
    if (!q.next())
        return std::nullopt;
    return q.value(0).toString();
}

std::optional<QString> AccountStore::registered_name(const QString& name) const {
    if (!valid_name(name))
        return std::nullopt;
    QSqlQuery q(_db());
    q.prepare(_dialect->registered_name);
    q.addBindValue(name);
    if (!q.exec()) {
        _query_failed(q.lastError());
        return std::nullopt;
    }
    if (!q.next())
        return std::nullopt;
    return q.value(0).toString();
}

AccountStore::Ticket AccountStore::_offload(Lane lane, const QString& source, QObject* context,
                                            Work work, Then then) {
    if (_mode == Mode::Inline) {
        then(work());
        return 0;
    }
    bool full = false;
    quint64 gives_way = 0;
    {
        std::lock_guard lock(_mutex);
        auto at = _waiting.find(source);
        full = !source.isEmpty() && at != _waiting.end() && at->second >= kMaxWaitingPerSource;
        // Refused now rather than answered after the peer has given up on it.
        const auto limit = lane == kLogins ? _max_login_wait : kRegistrationWait;
        full = full || (!source.isEmpty() && _expected_wait(lane, source) > limit);
        if (!full && !source.isEmpty() && int(_queued.size()) >= _pool.queue) {
            gives_way = _give_way(lane, source);
            full = gives_way == 0 || !_unqueue(gives_way);
        }
    }
    if (full) {
        then(kBusyMark);
        return 0;
    }
    if (const auto it = _jobs.find(gives_way); it != _jobs.end()) {
        Job job = std::move(it->second);
        _jobs.erase(it);
        if (job.context)
            job.then(kBusyMark);
    }
    // The worker sees only values; the context is checked back on this thread.
    const quint64 id = ++_next_job;
    _jobs.emplace(id, Job{QPointer<QObject>(context), std::move(then)});
    {
        std::lock_guard lock(_mutex);
        Queue& q = _queues[lane];
        auto [mine, added] = q.by_source.try_emplace(source);
        if (added)
            mine->second.group = share_group(source);
        mine->second.jobs.push_back({id, std::move(work)});
        _queued.emplace(id, std::make_pair(lane, source));
        ++_waiting[source];
    }
    _work_ready.notify_one();
    return id;
}

bool AccountStore::cancel(Ticket ticket) {
    if (ticket == 0)
        return false;
    _jobs.erase(ticket);
    std::lock_guard lock(_mutex);
    return _unqueue(ticket); // else running or done; its answer will find no job
}

bool AccountStore::_unqueue(quint64 ticket) {
    auto at = _queued.find(ticket);
    if (at == _queued.end())
        return false;
    const auto [lane, source] = at->second;
    _queued.erase(at);
    Queue& q = _queues[lane];
    auto mine = q.by_source.find(source);
    auto& jobs = mine->second.jobs;
    jobs.erase(std::find_if(jobs.begin(), jobs.end(),
                            [ticket](const Queued& j) { return j.id == ticket; }));
    if (jobs.empty())
        q.by_source.erase(mine);
    if (--_waiting[source] == 0)
        _waiting.erase(source);
    return true;
}

// With the queue full, the request last in line (a registration before any login; among
// them the newest of the source served most recently) gives way to one that would be
// served before it. Its id, or 0 when none would.
quint64 AccountStore::_give_way(Lane lane, const QString& source) const {
    using Key = std::tuple<quint64, quint64, quint64>;
    const Key mine{_group_last_check(share_group(source)), _last_check(source),
                   std::numeric_limits<quint64>::max()};
    for (int l = kLanes - 1; l >= int(lane); --l) {
        std::optional<Key> worst;
        quint64 id = 0;
        for (const auto& [from, queued] : _queues[l].by_source) {
            const Key key{_group_last_check(queued.group), _last_check(from),
                          queued.jobs.back().id};
            if (!worst || key > *worst) {
                worst = key;
                id = queued.jobs.back().id;
            }
        }
        if (worst && (l > int(lane) || mine < *worst))
            return id;
    }
    return 0;
}

quint64 AccountStore::_last_check(const QString& source) const {
    const auto it = _source_checks.find(source);
    return it == _source_checks.end() ? 0 : it->second;
}

quint64 AccountStore::_group_last_check(const QString& group) const {
    const auto it = _group_checks.find(group);
    return it == _group_checks.end() ? 0 : it->second;
}

void AccountStore::_started(const QString& source, const QString& group) {
    const quint64 now = ++_checks_started;
    _source_checks[source] = now;
    _group_checks[group] = now;
    if (_source_checks.size() + _group_checks.size() > 4 * kRememberedChecks) {
        const auto old = [now](const auto& entry) {
            return now - entry.second > kRememberedChecks;
        };
        std::erase_if(_source_checks, old);
        std::erase_if(_group_checks, old);
    }
}

// The group that waited longest is served first, and within it the source that did; a
// served group goes to the back. So a request waits for the groups ahead of its own, then
// a round of every waiting group for each source of its group ahead of it and for each of
// its own queued before it; for the checks running; and, for a registration, for every
// login: logins go first.
std::chrono::milliseconds AccountStore::_expected_wait(Lane lane, const QString& source) const {
    // A check running is half done, on average.
    double ahead = 0;
    for (const auto& [source_running, running] : _running)
        ahead += 0.5 * running;
    const Queue& q = _queues[lane];
    const QString group = share_group(source);
    const quint64 group_last = _group_last_check(group);
    const quint64 last = _last_check(source);
    std::set<QString> groups{group}, groups_ahead;
    double sources_ahead = 0, in_group = 1, own = 0;
    for (const auto& [from, queued] : q.by_source) {
        groups.insert(queued.group);
        if (from == source) {
            own = double(queued.jobs.size());
        } else if (queued.group == group) {
            ++in_group;
            if (_last_check(from) <= last)
                ++sources_ahead;
        } else if (_group_last_check(queued.group) <= group_last) {
            groups_ahead.insert(queued.group);
        }
    }
    ahead += double(groups_ahead.size()) + (sources_ahead + own * in_group) * double(groups.size());
    if (lane == kRegistrations) {
        for (const auto& [from, queued] : _queues[kLogins].by_source)
            ahead += double(queued.jobs.size());
    }
    // Its own check comes on top of its share of the threads' work.
    const double ms = (ahead / _pool.threads + 1) * _hash_ms;
    return std::chrono::milliseconds(qint64(std::ceil(ms)));
}

void AccountStore::set_max_login_wait(std::chrono::milliseconds wait) {
    std::lock_guard lock(_mutex);
    _max_login_wait = wait;
}

int AccountStore::waiting() const {
    std::lock_guard lock(_mutex);
    return int(_queued.size());
}

double AccountStore::check_ms() const {
    std::lock_guard lock(_mutex);
    return _hash_ms;
}

bool AccountStore::_take(Taken* job) {
    for (Queue& q : _queues) {
        if (q.by_source.empty())
            continue;
        // The group, then the source, that waited longest since its last check; among
        // those never served, the one that asked first.
        auto pick = q.by_source.end();
        std::tuple<quint64, quint64, quint64> best;
        for (auto it = q.by_source.begin(); it != q.by_source.end(); ++it) {
            const std::tuple<quint64, quint64, quint64> key{_group_last_check(it->second.group),
                                                            _last_check(it->first),
                                                            it->second.jobs.front().id};
            if (pick == q.by_source.end() || key < best) {
                pick = it;
                best = key;
            }
        }
        const QString source = pick->first;
        const QString group = pick->second.group;
        Queued next = std::move(pick->second.jobs.front());
        pick->second.jobs.pop_front();
        if (pick->second.jobs.empty())
            q.by_source.erase(pick);
        _queued.erase(next.id);
        if (--_waiting[source] == 0)
            _waiting.erase(source);
        ++_running[source];
        _started(source, group);
        *job = {next.id, source, std::move(next.work)};
        return true;
    }
    return false;
}

void AccountStore::_work_loop() {
    for (;;) {
        Taken job;
        {
            std::unique_lock lock(_mutex);
            _work_ready.wait(lock, [this, &job] { return _stopping || _take(&job); });
            if (_stopping)
                return;
        }
        QElapsedTimer timer;
        timer.start();
        QByteArray out = job.work();
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        {
            std::lock_guard lock(_mutex);
            _hash_ms += (ms - _hash_ms) * kHashTimeWeight;
            if (--_running[job.source] == 0)
                _running.erase(job.source);
            _results.emplace_back(job.id, std::move(out));
        }
        // Only a wake-up crosses through the event queue; the answer itself is handed
        // over under _mutex. By name, not as a functor: a functor is memory made here and
        // read there through Qt's queue, a hand-over ThreadSanitizer cannot follow.
        QMetaObject::invokeMethod(this, "_drain_results", Qt::QueuedConnection);
    }
}

void AccountStore::_drain_results() {
    std::deque<std::pair<quint64, QByteArray>> done;
    {
        std::lock_guard lock(_mutex);
        done.swap(_results);
    }
    for (auto& [id, out] : done)
        _finish(id, out);
}

void AccountStore::_finish(quint64 id, const QByteArray& out) {
    auto it = _jobs.find(id);
    if (it == _jobs.end())
        return;
    Job job = std::move(it->second);
    _jobs.erase(it);
    if (job.context)
        job.then(out);
}

} // namespace nuvra::server
