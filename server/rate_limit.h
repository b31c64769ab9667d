#pragma once

#include <QString>
#include <QtGlobal>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>

namespace nuvra::server {

// So many units a second, and a burst of so many at once.
struct Rate {
    double per_second = 0;
    double burst = 0;
};

// A token bucket. It starts full. A cost larger than the burst passes when the bucket is
// full and leaves it in debt, so that one large item is never refused for ever.
class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    TokenBucket() = default;
    TokenBucket(Rate rate, Clock::time_point now);

    bool can_take(double cost, Clock::time_point now) const;
    bool take(double cost, Clock::time_point now);
    // What a take() cost, returned when what it paid for did not happen.
    void give_back(double cost, Clock::time_point now);
    // Back to full by now: the bucket remembers nothing worth keeping.
    bool full(Clock::time_point now) const;

private:
    double _level(Clock::time_point now) const;

    Rate _rate;
    double _tokens = 0;
    Clock::time_point _at;
};

// What one session may say: chat lines counted as lines and as bytes, commands as
// commands and as bytes of their answers. Both buckets of a kind are asked first, so
// that what one refuses is not spent from the other.
class SpeakingRates {
public:
    using Clock = TokenBucket::Clock;
    // Refused: the first refusal since the last pass, which its sender is told of;
    // RefusedAgain: a later one, told of no more, or the notices would be a flood of
    // their own.
    enum class Verdict { Passed, Refused, RefusedAgain };

    SpeakingRates(Rate lines, Rate line_bytes, Rate commands, Rate command_bytes,
                  Clock::time_point now);
    Verdict line(qsizetype bytes, Clock::time_point now);
    Verdict command(qsizetype bytes, Clock::time_point now);

private:
    Verdict _take(TokenBucket& count, TokenBucket& bytes, qsizetype size, Clock::time_point now);

    TokenBucket _lines, _line_bytes, _commands, _command_bytes;
    bool _refused = false; // since the last pass
};

// One bucket per key (an address prefix, an account), bounded in number: at the bound,
// buckets that are full again are forgotten first, then the oldest key.
class KeyedLimiter {
public:
    static constexpr std::size_t kMaxKeys = 65536;

    explicit KeyedLimiter(Rate rate, std::size_t max_keys = kMaxKeys);
    bool take(const QString& key, double cost, TokenBucket::Clock::time_point now);
    bool can_take(const QString& key, double cost, TokenBucket::Clock::time_point now) const;
    void give_back(const QString& key, double cost, TokenBucket::Clock::time_point now);
    std::size_t keys() const { return _buckets.size(); }

private:
    Rate _rate;
    std::size_t _max_keys;
    std::map<QString, TokenBucket> _buckets;
};

// The part of an address that one party is likely to hold: the /24 of an IPv4 address,
// the /64 of an IPv6 one (an IPv4-mapped one as IPv4). Anything that is no address is
// its own prefix.
QString address_prefix(const QString& address);

// "RATE" or "RATE/BURST", each a positive number (RATE per `period` seconds, so that a
// rate per minute reads as such); a burst not given is `default_burst` times the rate,
// at least 1.
std::optional<Rate> parse_rate(const QString& text, double period, double default_burst);
QString rate_text(Rate rate, double period);

} // namespace nuvra::server
