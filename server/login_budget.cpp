/*
 * Spends login checks from two KeyedLimiters, one keyed by account and prefix and one by account
 * alone. It also remembers, per account, the prefixes it last logged in from; a remembered prefix
 * pays only its own limiter.
 */
#include "server/login_budget.h"

#include <algorithm>

namespace nuvra::server {

LoginBudget::LoginBudget(Rate per_prefix, Rate per_account)
    : _per_prefix(per_prefix)
    , _room(per_account) {}

QString LoginBudget::_key(const QString& account, const QString& prefix) {
    // No name holds a space: the pair cannot be read as another.
    return account + u' ' + prefix;
}

bool LoginBudget::_known(const QString& account, const QString& prefix) const {
    const auto it = _known_prefixes.find(account);
    return it != _known_prefixes.end() &&
           std::find(it->second.begin(), it->second.end(), prefix) != it->second.end();
}

bool LoginBudget::take(const QString& account, const QString& prefix, Clock::time_point now) {
    const QString key = _key(account, prefix);
    if (_known(account, prefix))
        return _per_prefix.take(key, 1, now);
    // Both or neither: a refusal by one spends nothing of the other.
    if (!_per_prefix.can_take(key, 1, now) || !_room.can_take(account, 1, now))
        return false;
    _per_prefix.take(key, 1, now);
    _room.take(account, 1, now);
    return true;
}

// Refunds what take() would spend for this pair now: the pair's token always, and the account's
// token only for a prefix that is not remembered.
void LoginBudget::give_back(const QString& account, const QString& prefix, Clock::time_point now) {
    _per_prefix.give_back(_key(account, prefix), 1, now);
    if (!_known(account, prefix))
        _room.give_back(account, 1, now);
}

void LoginBudget::logged_in(const QString& account, const QString& prefix) {
    auto it = _known_prefixes.find(account);
    if (it == _known_prefixes.end()) {
        // When the cap is reached, the account that comes first in key order is dropped to make
        // room.
        if (_known_prefixes.size() >= kMaxAccounts)
            _known_prefixes.erase(_known_prefixes.begin());
        it = _known_prefixes.emplace(account, std::deque<QString>()).first;
    }
    std::deque<QString>& prefixes = it->second;
    // Moves the prefix to the front, most recent first; past kKnownPrefixes the oldest falls off
    // the back, so a fifth prefix makes the account forget the first.
    prefixes.erase(std::remove(prefixes.begin(), prefixes.end(), prefix), prefixes.end());
    prefixes.push_front(prefix);
    if (prefixes.size() > std::size_t(kKnownPrefixes))
        prefixes.pop_back();
}

} // namespace nuvra::server
