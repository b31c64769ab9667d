/*
 * Token buckets need no timer: a bucket's level is worked out from its stored tokens and the time
 * since its last change, capped at the burst. SpeakingRates charges one session's count and byte
 * buckets together. KeyedLimiter keeps a bounded map of buckets by key. address_prefix gives the
 * /24 or /64 key of an address.
 */
#include "server/rate_limit.h"

#include <QHostAddress>
#include <QStringList>
#include <algorithm>
#include <iterator>
#include <utility>

namespace nuvra::server {
namespace {
constexpr int kIpv4Prefix = 24;
constexpr int kIpv6Prefix = 64;
} // namespace

TokenBucket::TokenBucket(Rate rate, Clock::time_point now)
    : _rate(rate)
    , _tokens(rate.burst)
    , _at(now) {}

double TokenBucket::_level(Clock::time_point now) const {
    const double seconds = std::chrono::duration<double>(now - _at).count();
    // Time going backwards adds nothing. For example, with a burst of 10, 2 tokens and 3 s at 2
    // per second, the level is min(10, 2 + 6) = 8; a debt below zero refills the same way.
    return std::min(_rate.burst, _tokens + std::max(0.0, seconds) * _rate.per_second);
}

bool TokenBucket::can_take(double cost, Clock::time_point now) const {
    // A cost above the burst only needs a full bucket: with a burst of 10, a cost of 25 passes at
    // level 10 and leaves -15.
    return _level(now) >= std::min(cost, _rate.burst);
}

bool TokenBucket::take(double cost, Clock::time_point now) {
    if (!can_take(cost, now))
        return false;
    _tokens = _level(now) - cost;
    // An older now leaves _at as it is, so refill is still measured from the latest time seen.
    _at = std::max(_at, now);
    return true;
}

void TokenBucket::give_back(double cost, Clock::time_point now) {
    _tokens = std::min(_rate.burst, _level(now) + cost);
    _at = std::max(_at, now);
}

bool TokenBucket::full(Clock::time_point now) const {
    return _level(now) >= _rate.burst;
}

KeyedLimiter::KeyedLimiter(Rate rate, std::size_t max_keys)
    : _rate(rate)
    , _max_keys(std::max<std::size_t>(1, max_keys)) {}

SpeakingRates::SpeakingRates(Rate lines, Rate line_bytes, Rate commands, Rate command_bytes,
                             Clock::time_point now)
    : _lines(lines, now)
    , _line_bytes(line_bytes, now)
    , _commands(commands, now)
    , _command_bytes(command_bytes, now) {}

SpeakingRates::Verdict SpeakingRates::line(qsizetype bytes, Clock::time_point now) {
    return _take(_lines, _line_bytes, bytes, now);
}

SpeakingRates::Verdict SpeakingRates::command(qsizetype bytes, Clock::time_point now) {
    return _take(_commands, _command_bytes, bytes, now);
}

SpeakingRates::Verdict SpeakingRates::_take(TokenBucket& count, TokenBucket& bytes, qsizetype size,
                                            Clock::time_point now) {
    if (count.can_take(1, now) && bytes.can_take(double(size), now)) {
        count.take(1, now);
        bytes.take(double(size), now);
        _refused = false;
        return Verdict::Passed;
    }
    // exchange sets the mark and returns its old value: the first refusal after a pass gives
    // Refused, and later ones give RefusedAgain until the next pass.
    return std::exchange(_refused, true) ? Verdict::RefusedAgain : Verdict::Refused;
}

bool KeyedLimiter::take(const QString& key, double cost, TokenBucket::Clock::time_point now) {
    auto it = _buckets.find(key);
    if (it == _buckets.end()) {
        // At the bound, every full bucket is dropped first; if none was full, the first key in
        // sort order goes, one for each new key.
        if (_buckets.size() >= _max_keys) {
            std::erase_if(_buckets, [now](const auto& entry) { return entry.second.full(now); });
            if (_buckets.size() >= _max_keys)
                _buckets.erase(_buckets.begin());
        }
        it = _buckets.emplace(key, TokenBucket(_rate, now)).first;
    }
    return it->second.take(cost, now);
}

bool KeyedLimiter::can_take(const QString& key, double cost,
                            TokenBucket::Clock::time_point now) const {
    const auto it = _buckets.find(key);
    // An unknown key is judged as a fresh, full bucket, and nothing is stored for it.
    return it == _buckets.end() ? TokenBucket(_rate, now).can_take(cost, now)
                                : it->second.can_take(cost, now);
}

void KeyedLimiter::give_back(const QString& key, double cost, TokenBucket::Clock::time_point now) {
    if (const auto it = _buckets.find(key); it != _buckets.end())
        it->second.give_back(cost, now);
}

QString address_prefix(const QString& address) {
    QHostAddress host;
    if (!host.setAddress(address))
        return address;
    bool v4 = false;
    const quint32 mapped = host.toIPv4Address(&v4);
    if (v4)
        return QHostAddress(mapped & ~((1u << (32 - kIpv4Prefix)) - 1)).toString() +
               QStringLiteral("/%1").arg(kIpv4Prefix);
    Q_IPV6ADDR bytes = host.toIPv6Address();
    // Keeps the first 8 bytes and zeroes the rest: 2001:db8:1:2:3:4:5:6 gives "2001:db8:1:2::/64".
    std::fill(std::begin(bytes.c) + kIpv6Prefix / 8, std::end(bytes.c), quint8(0));
    return QHostAddress(bytes).toString() + QStringLiteral("/%1").arg(kIpv6Prefix);
}

std::optional<Rate> parse_rate(const QString& text, double period, double default_burst) {
    const QStringList parts = text.split(u'/');
    if (parts.size() > 2)
        return std::nullopt;
    bool ok = false;
    const double rate = parts[0].toDouble(&ok);
    // !(rate > 0) also refuses NaN, and the 1e12 cap keeps out infinity.
    if (!ok || !(rate > 0) || rate > 1e12)
        return std::nullopt;
    // For example, "30" with a period of 60 and a default burst of 0.1 gives 0.5 per second with a
    // burst of max(1, 3) = 3; "30/5" sets the burst to 5.
    double burst = std::max(1.0, rate * default_burst);
    if (parts.size() == 2) {
        burst = parts[1].toDouble(&ok);
        if (!ok || !(burst >= 1) || burst > 1e12)
            return std::nullopt;
    }
    return Rate{rate / period, burst};
}

QString rate_text(Rate rate, double period) {
    // Writes a rate the way parse_rate reads it: 0.5 per second with a period of 60 and a burst of
    // 3 gives "30/3".
    return QStringLiteral("%1/%2").arg(rate.per_second * period).arg(rate.burst);
}

} // namespace nuvra::server
