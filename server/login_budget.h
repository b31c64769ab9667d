#pragma once

#include "server/rate_limit.h"

#include <QString>
#include <chrono>
#include <deque>
#include <map>

namespace nuvra::server {

// The password checks an account may cost. Each address prefix has a budget of its own
// for each account, so that attempts from elsewhere never spend the owner's; over them a
// cap for the whole room, far above what a person types, bounds guessing from many
// prefixes at once. A prefix the account logged in from lately is held to its own budget
// alone, so that even a crowd of prefixes that drains the room's cap locks nobody out
// where they usually log in.
class LoginBudget {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kKnownPrefixes = 4;           // per account, the latest
    static constexpr std::size_t kMaxAccounts = 65536; // remembered with their prefixes

    LoginBudget(Rate per_prefix, Rate per_account);

    // Whether a check for the account (its folded name) from the prefix may be made; it is
    // paid for if so.
    bool take(const QString& account, const QString& prefix, Clock::time_point now);
    // The check was not made after all (the pool was busy): it costs nothing.
    void give_back(const QString& account, const QString& prefix, Clock::time_point now);
    // The account logged in from the prefix.
    void logged_in(const QString& account, const QString& prefix);

private:
    bool _known(const QString& account, const QString& prefix) const;
    static QString _key(const QString& account, const QString& prefix);

    KeyedLimiter _per_prefix; // by account and prefix
    KeyedLimiter _room;       // by account
    std::map<QString, std::deque<QString>> _known_prefixes;
};

} // namespace nuvra::server
