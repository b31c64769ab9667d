#pragma once

#include "connection/protocol.h"
#include "server/account_store.h"
#include "server/login_budget.h"
#include "server/metrics.h"
#include "server/rate_limit.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <utility>

namespace nuvra::server {

// Logins and registrations up to their answer: the lockout after failed logins, the
// limits on password checks and registrations, the checks themselves on the account
// store's threads, and the delay of a refused login. It answers through its handlers.
class LoginDesk : public QObject {
    Q_OBJECT

public:
    using SessionId = quint64;
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    struct Limits {
        std::chrono::milliseconds refusal_delay;
        int max_failures;
        std::chrono::milliseconds failure_window;
        Rate logins_per_account_prefix;
        Rate logins_per_account;
        Rate registrations_per_prefix;
    };
    // Who asks: for the log, the lockout and the sharing out of checks.
    struct Caller {
        QString where;
        QString source;
        QString prefix;
    };
    struct Handlers {
        // The password was right: `user` is the name as registered.
        std::function<void(SessionId, const QString& user)> logged_in;
        // A refused login or a registration's outcome, for the session to send.
        std::function<void(SessionId, const connection::Message& reply)> answered;
        // The password was right but must be changed first: `user` as registered. Unset,
        // the refusal is answered like any other.
        std::function<void(SessionId, const QString& user, const QString& reason)> must_change;
    };

    // Every login's and registration's outcome is counted in `metrics`, which must
    // outlive the desk.
    LoginDesk(AccountStore& accounts, const Limits& limits, Now now, Handlers handlers,
              Metrics& metrics, QObject* parent = nullptr);

    // For requests from then on; the buckets of accounts and prefixes start afresh only
    // where their rate changed.
    void set_limits(const Limits& limits);

    void login(SessionId id, const Caller& who, const QString& name, const QString& password);
    void enrol(SessionId id, const Caller& who, const QString& name, const QString& password);
    // The session has ended: its answer is not wanted. Returns whether a password check
    // still waiting for a thread was dropped.
    bool cancel(SessionId id);
    void clear();

private:
    struct Pending {
        Caller who;
        Clock::time_point asked;
        quint64 serial = 0; // tells this request's answer from an older one's
        AccountStore::Ticket check = 0;
    };
    struct Failures {
        int count = 0;
        Clock::time_point since;
    };
    using FailureKey = std::pair<QString, QString>; // source, folded name

    void _settle(const QString& name, const QString& prefix, const AccountStore::Result& r);
    void _on_login(SessionId id, const QString& name, const AccountStore::Result& r);
    void _refuse_later(SessionId id, const QString& name, const QString& reason);
    void _on_register(SessionId id, const QString& name, const AccountStore::Result& r);
    bool _locked_out(const FailureKey& key);
    void _count_failure(const FailureKey& key);

    AccountStore& _accounts;
    Limits _limits;
    Now _now;
    Handlers _handlers;
    Metrics& _metrics;
    std::map<SessionId, Pending> _pending;
    quint64 _serial = 0;
    std::map<FailureKey, Failures> _failures;
    LoginBudget _logins;         // by folded name and prefix
    KeyedLimiter _registrations; // by address prefix
};

} // namespace nuvra::server
