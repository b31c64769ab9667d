/*
 * Handles logins and registrations for sessions. login() checks the failure lockout and the
 * LoginBudget, then hands the password check to AccountStore, whose answer goes through _settle
 * and _on_login. enrol() spends the prefix's registration budget and calls create(). Each request
 * waits in _pending under its session with a serial, so answers for cancelled or replaced requests
 * are dropped.
 */
#include "server/login_desk.h"

#include "server/log.h"
#include "server/text.h"

#include <QTimer>

namespace nuvra::server {
namespace {

// Failed logins remembered at most; expired ones go first when it is reached.
constexpr std::size_t kMaxFailureRecords = 65536;

const QString kTooManyAttempts = QStringLiteral("该账号登录尝试过于频繁，请稍后再试");
const QString kTooManyRegistrations = QStringLiteral("注册过于频繁，请稍后再试");
const QString kTooManyFailures = QStringLiteral("登录失败次数过多，请一分钟后再试");

namespace protocol = connection::protocol;

// A failed login's name field may hold what was meant for the password field.
QString logged_name(const QString& name) {
    return AccountStore::valid_name(name) ? log_quote(name) : QStringLiteral("(an invalid name)");
}

} // namespace

LoginDesk::LoginDesk(AccountStore& accounts, const Limits& limits, Now now, Handlers handlers,
                     Metrics& metrics, QObject* parent)
    : QObject(parent)
    , _accounts(accounts)
    , _limits(limits)
    , _now(std::move(now))
    , _handlers(std::move(handlers))
    , _metrics(metrics)
    , _logins(limits.logins_per_account_prefix, limits.logins_per_account)
    , _registrations(limits.registrations_per_prefix) {}

void LoginDesk::set_limits(const Limits& limits) {
    // A limiter is rebuilt only when its rates change, because a new one starts with full budgets
    // and forgets known prefixes.
    const auto same = [](Rate a, Rate b) {
        return a.per_second == b.per_second && a.burst == b.burst;
    };
    if (!same(limits.logins_per_account, _limits.logins_per_account) ||
        !same(limits.logins_per_account_prefix, _limits.logins_per_account_prefix))
        _logins = LoginBudget(limits.logins_per_account_prefix, limits.logins_per_account);
    if (!same(limits.registrations_per_prefix, _limits.registrations_per_prefix))
        _registrations = KeyedLimiter(limits.registrations_per_prefix);
    _limits = limits;
}

void LoginDesk::login(SessionId id, const Caller& who, const QString& name,
                      const QString& password) {
    const Clock::time_point asked = _now();
    // The serial tells this request apart from a later one under the same session id; the ticket
    // store below and the delayed refusals both test it.
    const quint64 serial = ++_serial;
    _pending[id] = {who, asked, serial};
    // A source and name locked out by earlier failures is refused before any budget is spent.
    if (_locked_out({who.source, fold_name(name)})) {
        ++_metrics.logins_refused[Metrics::kTooManyFailures];
        return _refuse_later(id, name, kTooManyFailures);
    }
    // Only checks that cost a hash are counted: a refusal without one costs nothing.
    if (AccountStore::valid_name(name) && !_logins.take(fold_name(name), who.prefix, asked)) {
        ++_metrics.logins_refused[Metrics::kTooManyAttempts];
        return _refuse_later(id, name, kTooManyAttempts);
    }
    // Password checks are shared out by prefix: one party holds a whole /24 or /64 as
    // easily as one address.
    const AccountStore::Ticket check = _accounts.verify(
        name, password, this,
        [this, id, name, prefix = who.prefix](const AccountStore::Result& r) {
            _settle(name, prefix, r);
            _on_login(id, name, r);
        },
        who.prefix);
    // In Inline mode the answer has come already.
    if (auto it = _pending.find(id); it != _pending.end() && it->second.serial == serial)
        it->second.check = check;
}

// Also when the session has gone meanwhile: the check was made or not all the same.
void LoginDesk::_settle(const QString& name, const QString& prefix, const AccountStore::Result& r) {
    // A check the pool was too busy to make costs nothing; where the account logs in is
    // held to that prefix's budget alone.
    if (r.refusal == AccountStore::Refusal::Busy)
        _logins.give_back(fold_name(name), prefix, _now());
    else if (r.ok)
        _logins.logged_in(fold_name(r.name), prefix);
}

void LoginDesk::_on_login(SessionId id, const QString& name, const AccountStore::Result& r) {
    if (!r.ok)
        _metrics.login_refused(int(r.refusal));
    auto it = _pending.find(id);
    if (it == _pending.end())
        return;
    it->second.check = 0;
    // Bad credentials count toward the lockout and keep the entry, which _refuse_later needs for
    // the request time.
    if (!r.ok && r.refusal == AccountStore::Refusal::BadCredentials) {
        _count_failure({it->second.who.source, fold_name(name)});
        return _refuse_later(id, name, r.reason);
    }
    const Caller who = it->second.who;
    _pending.erase(it);
    if (!r.ok) {
        if (refusal_log().allow())
            qCInfo(lc_server).noquote()
                << who.where << "login refused for" << logged_name(name) << "(" << r.reason << ")";
        // A required password reset goes to must_change when that handler is set; otherwise it is
        // answered as an error like any other refusal.
        if (r.refusal == AccountStore::Refusal::PasswordReset && _handlers.must_change)
            return _handlers.must_change(id, r.name, r.reason);
        return _handlers.answered(id, protocol::login_response(protocol::kError, r.reason));
    }
    // A good login clears the failure count for its source and name.
    _failures.erase({who.source, fold_name(r.name)});
    ++_metrics.logins_accepted;
    _handlers.logged_in(id, r.name);
}

// The delay counts from the request, so a refusal comes at the same time whether a hash
// was checked or not, and however long the check took.
void LoginDesk::_refuse_later(SessionId id, const QString& name, const QString& reason) {
    const Pending& pending = _pending.at(id);
    const Clock::time_point asked = pending.asked;
    auto answer = [this, id, name, reason, serial = pending.serial] {
        auto it = _pending.find(id);
        // The session may have been cancelled, or reused for a new request, while the timer ran;
        // only a matching serial answers.
        if (it == _pending.end() || it->second.serial != serial)
            return;
        const QString where = it->second.who.where;
        _pending.erase(it);
        if (refusal_log().allow())
            qCInfo(lc_server).noquote() << where << "login refused for" << logged_name(name);
        _handlers.answered(id, protocol::login_response(protocol::kError, reason));
    };
    // Example: with a refusal_delay of 1000 ms, a request asked at t and a current time of t+300
    // ms leave 700 ms; a check that took longer than the delay leaves zero or less.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(asked + _limits.refusal_delay - _now());
    if (left.count() <= 0)
        return answer();
    QTimer::singleShot(left, this, answer);
}

void LoginDesk::enrol(SessionId id, const Caller& who, const QString& name,
                      const QString& password) {
    // Every answer counts, "name taken" too: it tells whether an account exists.
    if (!_registrations.take(who.prefix, 1, _now())) {
        ++_metrics.registrations_refused;
        if (registration_log().allow())
            qCInfo(lc_server).noquote()
                << who.where << "registration refused: too many from" << who.prefix;
        return _handlers.answered(id, protocol::register_reply(false, kTooManyRegistrations));
    }
    const quint64 serial = ++_serial;
    // A registration refusal is not delayed; the entry lets cancel() and clear() drop the store's
    // work.
    _pending[id] = {who, _now(), serial};
    const AccountStore::Ticket check = _accounts.create(
        name, password, this,
        [this, id, name](const AccountStore::Result& r) { _on_register(id, name, r); }, who.prefix);
    if (auto it = _pending.find(id); it != _pending.end() && it->second.serial == serial)
        it->second.check = check;
}

void LoginDesk::_on_register(SessionId id, const QString& name, const AccountStore::Result& r) {
    auto it = _pending.find(id);
    if (it == _pending.end())
        return;
    const QString where = it->second.who.where;
    _pending.erase(it);
    ++(r.ok ? _metrics.registrations_accepted : _metrics.registrations_refused);
    if (registration_log().allow())
        qCInfo(lc_server).noquote()
            << where << (r.ok ? "registered" : "registration refused for") << logged_name(name);
    _handlers.answered(
        id, protocol::register_reply(r.ok, r.ok ? QStringLiteral("注册成功") : r.reason));
}

bool LoginDesk::cancel(SessionId id) {
    auto it = _pending.find(id);
    if (it == _pending.end())
        return false;
    // Returns whether the store dropped the check; the entry goes either way, so any later answer
    // finds nothing.
    const bool dropped = _accounts.cancel(it->second.check);
    _pending.erase(it);
    return dropped;
}

void LoginDesk::clear() {
    // Cancels every outstanding check before dropping the entries, so a callback still on its way
    // finds no session.
    for (auto& [id, pending] : _pending)
        _accounts.cancel(pending.check);
    _pending.clear();
}

bool LoginDesk::_locked_out(const FailureKey& key) {
    auto it = _failures.find(key);
    if (it == _failures.end())
        return false;
    // An expired record is erased here, so a locked pair is let in again once failure_window has
    // passed since its first counted failure.
    if (_now() - it->second.since >= _limits.failure_window) {
        _failures.erase(it);
        return false;
    }
    return it->second.count >= _limits.max_failures;
}

void LoginDesk::_count_failure(const FailureKey& key) {
    const Clock::time_point now = _now();
    // When the cap is reached, expired records go first; if none has expired, the first record in
    // the container's order is dropped.
    if (_failures.size() >= kMaxFailureRecords) {
        std::erase_if(_failures, [&](const auto& entry) {
            return now - entry.second.since >= _limits.failure_window;
        });
        if (_failures.size() >= kMaxFailureRecords)
            _failures.erase(_failures.begin());
    }
    Failures& f = _failures[key];
    // A new or expired record starts a fresh window at this failure, so the window counts from the
    // first failure, not the last.
    if (f.count == 0 || now - f.since >= _limits.failure_window)
        f = {0, now};
    ++f.count;
}

} // namespace nuvra::server
