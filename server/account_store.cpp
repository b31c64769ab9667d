#include "account_store.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <sodium.h>

namespace nuvra::server {
namespace {

constexpr int kMaxNameLength = 32;
constexpr int kMinPasswordLength = 4;
constexpr int kHashThreads = 2;

const QString kNameRule = QStringLiteral("用户名只能包含字母、数字和下划线，长度为1到32个字符");
const QString kPasswordRule = QStringLiteral("密码至少需要4个字符");
const QString kNameTaken = QStringLiteral("用户名已被注册");
const QString kBadCredentials = QStringLiteral("用户名或密码错误");
const QString kServerFault = QStringLiteral("服务器内部错误，请稍后再试");

// The NOCASE collation makes "Alice" and "alice" one account, so nobody can register
// a look-alike of a name in use.
const QString kSchema = QStringLiteral("CREATE TABLE IF NOT EXISTS accounts ("
                                       " name TEXT PRIMARY KEY NOT NULL COLLATE NOCASE,"
                                       " password_hash TEXT NOT NULL,"
                                       " created_at TEXT NOT NULL)");

qsizetype code_points(QStringView s) {
    qsizetype n = 0;
    for (QChar c : s)
        n += c.isLowSurrogate() ? 0 : 1;
    return n;
}

QString next_connection_name() {
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("nuvra-accounts-%1").arg(counter.fetchAndAddRelaxed(1));
}

} // namespace

AccountStore::HashCost AccountStore::HashCost::interactive() {
    return {crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE,
            crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE};
}

AccountStore::HashCost AccountStore::HashCost::minimal() {
    return {crypto_pwhash_argon2id_OPSLIMIT_MIN, crypto_pwhash_argon2id_MEMLIMIT_MIN};
}

AccountStore::AccountStore(HashCost cost, Mode mode, QObject* parent)
    : QObject(parent)
    , _cost(cost)
    , _mode(mode)
    , _connection(next_connection_name()) {
    if (sodium_init() < 0)
        qFatal("libsodium could not be initialised");
    if (_mode == Mode::Background) {
        for (int i = 0; i < kHashThreads; ++i)
            _workers.emplace_back(&AccountStore::work_loop, this);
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
    QSqlDatabase db = QSqlDatabase::contains(_connection)
                          ? QSqlDatabase::database(_connection, false)
                          : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _connection);
    if (!db.isValid())
        return QStringLiteral("the SQLite driver for Qt is missing");
    db.close();
    db.setDatabaseName(path);
    if (!db.open())
        return db.lastError().text();
    QSqlQuery schema(db);
    if (!schema.exec(kSchema)) {
        const QString why = schema.lastError().text();
        db.close();
        return why;
    }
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

bool AccountStore::name_taken(const QString& name, bool* failed) const {
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    q.prepare(QStringLiteral("SELECT 1 FROM accounts WHERE name = ?"));
    q.addBindValue(name);
    *failed = !q.exec();
    return !*failed && q.next();
}

void AccountStore::create(const QString& name, const QString& password, QObject* context,
                          Done done) {
    if (!valid_name(name))
        return done({false, kNameRule, {}});
    if (!valid_password(password))
        return done({false, kPasswordRule, {}});
    bool failed = false;
    // Checked before hashing so a taken name costs no hashing; insert() checks again.
    if (name_taken(name, &failed))
        return done({false, kNameTaken, {}});
    if (failed)
        return done({false, kServerFault, {}});

    const HashCost cost = _cost;
    offload(
        context,
        [password, cost] {
            const QByteArray utf8 = password.toUtf8();
            char out[crypto_pwhash_argon2id_STRBYTES];
            if (crypto_pwhash_argon2id_str(out, utf8.constData(), quint64(utf8.size()), cost.ops,
                                           cost.mem) != 0)
                return QByteArray();
            return QByteArray(out);
        },
        [this, name, done](const QByteArray& hash) {
            done(hash.isEmpty() ? Result{false, kServerFault, {}} : insert(name, hash));
        });
}

AccountStore::Result AccountStore::insert(const QString& name, const QByteArray& hash) {
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    q.prepare(
        QStringLiteral("INSERT INTO accounts (name, password_hash, created_at) VALUES (?, ?, ?)"
                       " ON CONFLICT(name) DO NOTHING"));
    q.addBindValue(name);
    q.addBindValue(QString::fromLatin1(hash));
    q.addBindValue(QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    if (!q.exec())
        return {false, kServerFault, {}};
    if (q.numRowsAffected() != 1)
        return {false, kNameTaken, {}};
    return {true, {}, name};
}

void AccountStore::verify(const QString& name, const QString& password, QObject* context,
                          Done done) {
    if (!valid_name(name))
        return done({false, kBadCredentials, {}});
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    q.prepare(QStringLiteral("SELECT password_hash FROM accounts WHERE name = ? COLLATE BINARY"));
    q.addBindValue(name);
    if (!q.exec())
        return done({false, kServerFault, {}});
    if (!q.next())
        return done({false, kBadCredentials, {}});
    const QByteArray hash = q.value(0).toString().toLatin1();

    offload(
        context,
        [password, hash] {
            const QByteArray utf8 = password.toUtf8();
            const bool ok = crypto_pwhash_argon2id_str_verify(hash.constData(), utf8.constData(),
                                                              quint64(utf8.size())) == 0;
            return ok ? QByteArray("1") : QByteArray();
        },
        [name, done](const QByteArray& ok) {
            done(ok.isEmpty() ? Result{false, kBadCredentials, {}} : Result{true, {}, name});
        });
}

std::optional<QString> AccountStore::stored_hash(const QString& name) const {
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    q.prepare(QStringLiteral("SELECT password_hash FROM accounts WHERE name = ? COLLATE BINARY"));
    q.addBindValue(name);
    if (!q.exec() || !q.next())
        return std::nullopt;
    return q.value(0).toString();
}

void AccountStore::offload(QObject* context, std::function<QByteArray()> work, Then then) {
    if (_mode == Mode::Inline) {
        then(work());
        return;
    }
    // The worker sees only values; the context is checked back on this thread.
    const quint64 id = ++_next_job;
    _jobs.emplace(id, Job{QPointer<QObject>(context), std::move(then)});
    {
        std::lock_guard lock(_mutex);
        _work.emplace_back(id, std::move(work));
    }
    _work_ready.notify_one();
}

void AccountStore::work_loop() {
    for (;;) {
        std::pair<quint64, std::function<QByteArray()>> job;
        {
            std::unique_lock lock(_mutex);
            _work_ready.wait(lock, [this] { return _stopping || !_work.empty(); });
            if (_stopping)
                return;
            job = std::move(_work.front());
            _work.pop_front();
        }
        QByteArray out = job.second();
        {
            std::lock_guard lock(_mutex);
            _results.emplace_back(job.first, std::move(out));
        }
        // Only a wake-up crosses through the event queue; the answer itself is handed
        // over under _mutex.
        QMetaObject::invokeMethod(this, "drain_results", Qt::QueuedConnection);
    }
}

void AccountStore::drain_results() {
    std::deque<std::pair<quint64, QByteArray>> done;
    {
        std::lock_guard lock(_mutex);
        done.swap(_results);
    }
    for (auto& [id, out] : done)
        finish(id, out);
}

void AccountStore::finish(quint64 id, const QByteArray& out) {
    auto it = _jobs.find(id);
    if (it == _jobs.end())
        return;
    Job job = std::move(it->second);
    _jobs.erase(it);
    if (job.context)
        job.then(out);
}

} // namespace nuvra::server
