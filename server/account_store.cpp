#include "server/account_store.h"

#include "server/text.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <algorithm>
#include <sodium.h>

namespace nuvra::server {
namespace {

constexpr int kMaxNameLength = 32;
constexpr int kMinPasswordLength = 4;
constexpr int kHashThreads = 2;

// The NOCASE collation makes "Alice" and "alice" one account, so nobody can register
// a look-alike of a name in use.
const QString kSchema = QStringLiteral("CREATE TABLE IF NOT EXISTS accounts ("
                                       " name TEXT PRIMARY KEY NOT NULL COLLATE NOCASE,"
                                       " password_hash TEXT NOT NULL,"
                                       " created_at TEXT NOT NULL)");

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
const AccountStore::Result kBadCredentials =
    refused(Refusal::BadCredentials, QStringLiteral("用户名或密码错误"));
const AccountStore::Result kPasswordNotText =
    refused(Refusal::Rule, QStringLiteral("密码包含无效的字符"));
const AccountStore::Result kServerFault =
    refused(Refusal::Fault, QStringLiteral("服务器内部错误，请稍后再试"));
const AccountStore::Result kBusy = refused(Refusal::Busy, QStringLiteral("服务器忙，请稍后再试"));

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

bool AccountStore::_name_taken(const QString& name, bool* failed) const {
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    q.prepare(QStringLiteral("SELECT 1 FROM accounts WHERE name = ?"));
    q.addBindValue(name);
    *failed = !q.exec();
    return !*failed && q.next();
}

AccountStore::Ticket AccountStore::create(const QString& name, const QString& password,
                                          QObject* context, Done done, const QString& source) {
    if (!valid_name(name))
        return done(kNameRule), 0;
    if (has_lone_surrogate(password))
        return done(kPasswordNotText), 0;
    if (!valid_password(password))
        return done(kPasswordRule), 0;
    bool failed = false;
    // Checked before hashing so a taken name costs no hashing; _insert() checks again.
    if (_name_taken(name, &failed))
        return done(kNameTaken), 0;
    if (failed)
        return done(kServerFault), 0;

    const HashCost cost = _cost;
    return _offload(
        kRegistrations, source, context,
        [password, cost] {
            const QByteArray utf8 = password.toUtf8();
            char out[crypto_pwhash_argon2id_STRBYTES];
            if (crypto_pwhash_argon2id_str(out, utf8.constData(), quint64(utf8.size()), cost.ops,
                                           cost.mem) != 0)
                return QByteArray();
            return QByteArray(out);
        },
        [this, name, done](const QByteArray& hash) {
            if (hash == kBusyMark)
                return done(kBusy);
            done(hash.isEmpty() ? kServerFault : _insert(name, hash));
        });
}

AccountStore::Result AccountStore::_insert(const QString& name, const QByteArray& hash) {
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    q.prepare(
        QStringLiteral("INSERT INTO accounts (name, password_hash, created_at) VALUES (?, ?, ?)"
                       " ON CONFLICT(name) DO NOTHING"));
    q.addBindValue(name);
    q.addBindValue(QString::fromLatin1(hash));
    q.addBindValue(QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    if (!q.exec())
        return kServerFault;
    if (q.numRowsAffected() != 1)
        return kNameTaken;
    return {true, {}, name};
}

AccountStore::Ticket AccountStore::verify(const QString& name, const QString& password,
                                          QObject* context, Done done, const QString& source) {
    // A password that is not text matches no account: it was never accepted as one.
    if (!valid_name(name) || has_lone_surrogate(password))
        return done(kBadCredentials), 0;
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    q.prepare(QStringLiteral("SELECT password_hash FROM accounts WHERE name = ? COLLATE BINARY"));
    q.addBindValue(name);
    if (!q.exec())
        return done(kServerFault), 0;
    if (!q.next())
        return done(kBadCredentials), 0;
    const QByteArray hash = q.value(0).toString().toLatin1();

    return _offload(
        kLogins, source, context,
        [password, hash] {
            const QByteArray utf8 = password.toUtf8();
            const bool ok = crypto_pwhash_argon2id_str_verify(hash.constData(), utf8.constData(),
                                                              quint64(utf8.size())) == 0;
            return ok ? QByteArray("1") : QByteArray();
        },
        [name, done](const QByteArray& ok) {
            if (ok == kBusyMark)
                return done(kBusy);
            done(ok.isEmpty() ? kBadCredentials : Result{true, {}, name});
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

std::optional<QString> AccountStore::registered_name(const QString& name) const {
    if (!valid_name(name))
        return std::nullopt;
    QSqlQuery q(QSqlDatabase::database(_connection, false));
    q.prepare(QStringLiteral("SELECT name FROM accounts WHERE name = ?"));
    q.addBindValue(name);
    if (!q.exec() || !q.next())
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
    {
        std::lock_guard lock(_mutex);
        auto at = _waiting.find(source);
        full = !source.isEmpty() && at != _waiting.end() && at->second >= kMaxWaitingPerSource;
    }
    if (full) {
        then(kBusyMark);
        return 0;
    }
    // The worker sees only values; the context is checked back on this thread.
    const quint64 id = ++_next_job;
    _jobs.emplace(id, Job{QPointer<QObject>(context), std::move(then)});
    {
        std::lock_guard lock(_mutex);
        Queue& q = _queues[lane];
        auto& mine = q.by_source[source];
        if (mine.empty())
            q.turns.push_back(source);
        mine.push_back({id, std::move(work)});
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
    auto at = _queued.find(ticket);
    if (at == _queued.end())
        return false; // running or done; its answer will find no job
    const auto [lane, source] = at->second;
    _queued.erase(at);
    Queue& q = _queues[lane];
    auto mine = q.by_source.find(source);
    auto& jobs = mine->second;
    jobs.erase(std::find_if(jobs.begin(), jobs.end(),
                            [ticket](const Queued& j) { return j.id == ticket; }));
    if (jobs.empty()) {
        q.by_source.erase(mine);
        q.turns.erase(std::find(q.turns.begin(), q.turns.end(), source));
    }
    if (--_waiting[source] == 0)
        _waiting.erase(source);
    return true;
}

int AccountStore::waiting() const {
    std::lock_guard lock(_mutex);
    return int(_queued.size());
}

bool AccountStore::_take(Taken* job) {
    for (Queue& q : _queues) {
        if (q.turns.empty())
            continue;
        // Sources take turns, and one with fewer checks running goes first: a newcomer
        // does not wait behind a source that already holds the threads.
        const auto running = [this](const QString& source) {
            const auto r = _running.find(source);
            return r == _running.end() ? 0 : r->second;
        };
        auto pick = q.turns.begin();
        int least = running(*pick);
        for (auto it = std::next(pick); it != q.turns.end() && least > 0; ++it) {
            if (const int n = running(*it); n < least) {
                least = n;
                pick = it;
            }
        }
        const QString source = *pick;
        q.turns.erase(pick);
        auto mine = q.by_source.find(source);
        Queued next = std::move(mine->second.front());
        mine->second.pop_front();
        if (mine->second.empty())
            q.by_source.erase(mine);
        else
            q.turns.push_back(source);
        _queued.erase(next.id);
        if (--_waiting[source] == 0)
            _waiting.erase(source);
        ++_running[source];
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
        QByteArray out = job.work();
        {
            std::lock_guard lock(_mutex);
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
