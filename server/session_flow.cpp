#include "server/session_flow.h"

#include "server/log.h"

#include <algorithm>
#include <sodium.h>

namespace nuvra::server {
namespace {

// Input is decoded in slices so that, while a password check is pending, at most one
// slice's worth of decoded messages waits in memory; the rest stays as raw bytes.
constexpr qsizetype kFeedSlice = 4096;

namespace protocol = connection::protocol;

} // namespace

SessionFlow::SessionFlow(Peer& peer, Now now, std::chrono::milliseconds stalled_reader,
                         Metrics* metrics)
    : _peer(&peer)
    , _now(std::move(now))
    , _stalled_reader(stalled_reader)
    , _metrics(metrics)
    , _where(peer.describe()) {}

void SessionFlow::take(QByteArrayView bytes) {
    _held.append(bytes.data(), bytes.size());
}

std::optional<protocol::Request> SessionFlow::next(bool secret) {
    for (;;) {
        if (!_queue.empty()) {
            const QJsonValue value = std::move(_queue.front());
            _queue.pop_front();
            return protocol::parse_request(value);
        }
        if (_decoder_fault) {
            _input_fault = _decoder_fault;
            return std::nullopt;
        }
        if (_held_pos >= _held.size()) {
            // Before a login the bytes held a password; they are not left in freed memory.
            if (secret)
                sodium_memzero(_held.data(), std::size_t(_held.size()));
            _held.clear();
            _held_pos = 0;
            return std::nullopt;
        }
        const qsizetype n = std::min(kFeedSlice, _held.size() - _held_pos);
        const QList<QJsonValue> values =
            _decoder.feed(QByteArrayView(_held.constData() + _held_pos, n));
        _held_pos += n;
        _queue.insert(_queue.end(), values.begin(), values.end());
        if (_decoder.failed())
            _decoder_fault = QStringLiteral("bad input: ") + _decoder.error();
    }
}

// What is left after decoding counts, not what arrived: one large read of many small
// messages is no fault, input held back during a password check is.
std::optional<QString> SessionFlow::over_input_budget() const {
    if (_held.size() - _held_pos + _decoder.buffered() <= kMaxInput)
        return std::nullopt;
    return QStringLiteral("input over %1 bytes without a complete message").arg(kMaxInput);
}

std::optional<QString> SessionFlow::write(const Reply& reply) {
    if (!_peer)
        return std::nullopt;
    std::optional<QString> fault;
    if (reply.line_id > 0 && _skip_while_lagging(reply.line_id, fault)) {
        if (_metrics)
            ++_metrics->lines_skipped;
        return fault;
    }
    if (fault)
        return fault;
    _peer->send(reply.bytes);
    if (reply.line_id > 0 && _metrics)
        ++_metrics->lines_delivered;
    // Pushed out only past the bound, so the turn's writes stay gathered; what counts is
    // what the peer has not taken, not what this turn has queued for it.
    if (_peer->backlog() > kMaxBacklog && _peer->push() > kMaxBacklog)
        return QStringLiteral("not reading: over %1 bytes of output pending").arg(kMaxBacklog);
    return std::nullopt;
}

// Whether the line is skipped: the session lags and can fetch the line later. Every line
// from the first skipped on is skipped until the session is told of them, so nothing
// newer than the gap reaches it before its "missed".
bool SessionFlow::_skip_while_lagging(qint64 line_id, std::optional<QString>& fault) {
    if (!_can_fetch)
        return false;
    const Clock::time_point now = _now();
    if (!_skipping) {
        // Pushed out only past the mark, so the turn's writes stay gathered.
        if (_peer->backlog() <= kSkipAbove || _peer->push() <= kSkipAbove)
            return false;
        _skipping = true;
        _skipped_first = line_id;
        _skipped_count = 0;
        _unsent = _peer->backlog();
        _took = now;
        if (connection_log().allow())
            qCInfo(lc_server).noquote()
                << _where << "lagging: over" << kSkipAbove << "bytes pending, skipping lines";
    } else {
        const qint64 left = _peer->push();
        if (left < _unsent)
            _took = now;
        _unsent = left;
        if (_unsent < kResumeBelow) {
            fault = _caught_up();
            return false;
        }
        if (now - _took > _stalled_reader) {
            fault =
                QStringLiteral("not reading: nothing taken for %1 s while its lines were skipped")
                    .arg(_stalled_reader.count() / 1000.0);
            return true;
        }
    }
    _skipped_last = line_id;
    ++_skipped_count;
    return true;
}

std::optional<QString> SessionFlow::drained() {
    if (!_peer || !_skipping)
        return std::nullopt;
    _took = _now();
    _unsent = _peer->backlog();
    return _caught_up();
}

// Caught up: the session hears what it missed, before any newer line.
std::optional<QString> SessionFlow::_caught_up() {
    if (_unsent >= kResumeBelow)
        return std::nullopt;
    _skipping = false;
    if (connection_log().allow())
        qCInfo(lc_server).noquote() << _where << "caught up:" << _skipped_count << "lines skipped";
    return write(Reply::of(protocol::missed(_skipped_first - 1, _skipped_last, _skipped_count)));
}

bool SessionFlow::ready() {
    return !_peer || _peer->backlog() <= kAnswerBelow || _peer->push() <= kAnswerBelow;
}

void SessionFlow::logged_in() {
    if (_peer)
        _peer->logged_in();
}

void SessionFlow::close(bool flush) {
    if (Peer* peer = std::exchange(_peer, nullptr))
        peer->close(flush);
}

} // namespace nuvra::server
