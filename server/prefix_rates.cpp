/*
 * Limits lines and commands twice over: per account within a prefix, and per prefix shared by all
 * its accounts, each with a count bucket and a byte bucket. A take passes only when all four
 * buckets in play can give, and only then does it draw from them. Each table holds at most
 * max_keys entries, and entries whose buckets have refilled are swept out every kSweepEvery takes
 * or when a table is full. Changing a rate drops that table's entries.
 */
#include "server/prefix_rates.h"

#include <iterator>
#include <utility>

namespace nuvra::server {
namespace {

bool same(Rate a, Rate b) {
    return a.per_second == b.per_second && a.burst == b.burst;
}

// Entries that are full again remember nothing worth keeping; they are looked for now
// and then, not at every take.
constexpr std::size_t kSweepEvery = 4096;

} // namespace

bool PrefixRates::Rates::operator==(const Rates& o) const {
    return same(lines, o.lines) && same(line_bytes, o.line_bytes) && same(commands, o.commands) &&
           same(command_bytes, o.command_bytes);
}

PrefixRates::Buckets::Buckets(const Rates& rates, Clock::time_point now)
    : lines(rates.lines, now)
    , line_bytes(rates.line_bytes, now)
    , commands(rates.commands, now)
    , command_bytes(rates.command_bytes, now) {}

bool PrefixRates::Buckets::full(Clock::time_point now) const {
    return lines.full(now) && line_bytes.full(now) && commands.full(now) && command_bytes.full(now);
}

// A max_keys of zero becomes one, so _find always has room to insert the new key.
PrefixRates::PrefixRates(const Rates& per_account, const Rates& per_prefix, std::size_t max_keys)
    : _per_account(per_account)
    , _per_prefix(per_prefix)
    , _max_keys(std::max<std::size_t>(1, max_keys)) {}

void PrefixRates::set_rates(const Rates& per_account, const Rates& per_prefix) {
    if (!(per_account == _per_account)) {
        _per_account = per_account;
        _accounts.clear();
    }
    if (!(per_prefix == _per_prefix)) {
        _per_prefix = per_prefix;
        _prefixes.clear();
    }
}

PrefixRates::Buckets& PrefixRates::_find(Table& table, const Rates& rates, const QString& key,
                                         Clock::time_point now) {
    auto it = table.find(key);
    if (it != table.end())
        return it->second;
    // At the cap, refilled entries go first; if none has refilled, the entry at table.begin() is
    // evicted, which lets its key start over with full buckets.
    if (table.size() >= _max_keys) {
        std::erase_if(table, [now](const auto& entry) { return entry.second.full(now); });
        if (table.size() >= _max_keys)
            table.erase(table.begin());
    }
    return table.emplace(key, Buckets(rates, now)).first->second;
}

PrefixRates::Verdict PrefixRates::line(const QString& account, const QString& prefix,
                                       qsizetype bytes, Clock::time_point now, bool& refused) {
    return _take(true, account, prefix, bytes, now, refused);
}

PrefixRates::Verdict PrefixRates::command(const QString& account, const QString& prefix,
                                          qsizetype bytes, Clock::time_point now, bool& refused) {
    return _take(false, account, prefix, bytes, now, refused);
}

PrefixRates::Verdict PrefixRates::_take(bool line, const QString& account, const QString& prefix,
                                        qsizetype bytes, Clock::time_point now, bool& refused) {
    if (++_since_sweep >= kSweepEvery) {
        _since_sweep = 0;
        for (Table* table : {&_accounts, &_prefixes})
            std::erase_if(*table, [now](const auto& entry) { return entry.second.full(now); });
    }
    // The newline joins account and prefix into one key, so the same account under two prefixes
    // gets two separate entries.
    Buckets& mine = _find(_accounts, _per_account, account + QChar(u'\n') + prefix, now);
    Buckets& shared = _find(_prefixes, _per_prefix, prefix, now);
    const auto count = [line](Buckets& b) -> TokenBucket& { return line ? b.lines : b.commands; };
    const auto size = [line](Buckets& b) -> TokenBucket& {
        return line ? b.line_bytes : b.command_bytes;
    };
    const double cost = double(bytes);
    // Every bucket is checked before any is drawn from, so a refused take leaves all four
    // untouched.
    if (count(mine).can_take(1, now) && size(mine).can_take(cost, now) &&
        count(shared).can_take(1, now) && size(shared).can_take(cost, now)) {
        for (Buckets* b : {&mine, &shared}) {
            count(*b).take(1, now);
            size(*b).take(cost, now);
        }
        refused = false;
        return Verdict::Passed;
    }
    // refused is the caller's state between takes: the first refusal after a pass gives Refused,
    // later ones give RefusedAgain, and a pass clears it.
    return std::exchange(refused, true) ? Verdict::RefusedAgain : Verdict::Refused;
}

} // namespace nuvra::server
