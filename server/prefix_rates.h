#pragma once

#include "server/rate_limit.h"

#include <QString>
#include <cstddef>
#include <map>

namespace nuvra::server {

// What may be said, kept by the room rather than by a session: one set of buckets per
// account and address prefix, so that a reconnect does not refill them, and one per
// prefix, summed over every session from it, so that many accounts do not multiply the
// rate. A line or command passes when both sets have room for it.
class PrefixRates {
public:
    using Clock = TokenBucket::Clock;
    using Verdict = SpeakingRates::Verdict;
    static constexpr std::size_t kMaxKeys = 65536; // of each kind

    struct Rates {
        Rate lines, line_bytes, commands, command_bytes;
        bool operator==(const Rates& o) const;
    };

    PrefixRates(const Rates& per_account, const Rates& per_prefix, std::size_t max_keys = kMaxKeys);
    // Buckets start afresh only when a rate changed.
    void set_rates(const Rates& per_account, const Rates& per_prefix);

    // `refused`: the session's own mark of a refusal since its last pass, so that each
    // session hears of its first one.
    Verdict line(const QString& account, const QString& prefix, qsizetype bytes,
                 Clock::time_point now, bool& refused);
    Verdict command(const QString& account, const QString& prefix, qsizetype bytes,
                    Clock::time_point now, bool& refused);

    std::size_t keys() const { return _accounts.size() + _prefixes.size(); }

private:
    struct Buckets {
        Buckets(const Rates& rates, Clock::time_point now);
        bool full(Clock::time_point now) const;
        TokenBucket lines, line_bytes, commands, command_bytes;
    };
    using Table = std::map<QString, Buckets>;

    Buckets& _find(Table& table, const Rates& rates, const QString& key, Clock::time_point now);
    Verdict _take(bool line, const QString& account, const QString& prefix, qsizetype bytes,
                  Clock::time_point now, bool& refused);

    Rates _per_account, _per_prefix;
    std::size_t _max_keys;
    Table _accounts, _prefixes;
    std::size_t _since_sweep = 0;
};

} // namespace nuvra::server
