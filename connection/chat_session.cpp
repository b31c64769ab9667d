#include "connection/chat_session.h"

#include "connection/protocol.h"
#include "connection/tcp_client.h"

#include <QJsonObject>
#include <QRandomGenerator>
#include <algorithm>
#include <utility>

namespace nuvra::connection {

namespace {
const QString kLoginFailed = QStringLiteral("登录失败");
const QString kNoAnswer = QStringLiteral("服务器没有回应");
constexpr int kLoginHistoryLines = protocol::kLoginHistoryLines;
constexpr int kResumeLines = protocol::kMaxHistoryLines;
// The server answers about one history request a second; a page asked sooner is refused.
constexpr std::chrono::milliseconds kPageInterval{1200};
// A page (or an answer a page waits for) that stops coming this long is given up.
constexpr std::chrono::milliseconds kPageSilence{3000};
// What one connection's server may have said it skipped and is still to be fetched.
constexpr std::size_t kMostGaps = 64;
} // namespace

ReconnectSchedule ReconnectSchedule::never() {
    ReconnectSchedule schedule;
    schedule.delays.clear();
    return schedule;
}

std::chrono::milliseconds ReconnectSchedule::delay(std::size_t index) const {
    if (delays.empty())
        return std::chrono::milliseconds(0);
    const auto base = delays[std::min(index, delays.size() - 1)];
    const double spread = (QRandomGenerator::global()->generateDouble() * 2.0 - 1.0) * jitter;
    return std::chrono::milliseconds(
        qMax<qint64>(0, qint64(double(base.count()) * (1.0 + spread))));
}

ChatSession::ChatSession(TcpClient& client, QString username, Relogin relogin, QObject* parent)
    : QObject(parent)
    , _client(client)
    , _username(std::move(username))
    , _relogin(std::move(relogin))
    , _keeps_history(_relogin.keeps_history) {
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &ChatSession::_start_try);
    _answer_timer.setSingleShot(true);
    connect(&_answer_timer, &QTimer::timeout, this, [this] {
        if (_state != State::LoggingIn)
            return;
        // A server that takes the connection but never answers is no way back either.
        _client.close();
        _try_failed(kNoAnswer);
    });
    _page_timer.setSingleShot(true);
    connect(&_page_timer, &QTimer::timeout, this, [this] {
        if (_page_asked) {
            _end_missed();
            return;
        }
        // An answer that never ended (a refused request ends with a notice) is not waited
        // for any more.
        _answer_pending = false;
        _request_page();
    });
    connect(&_client, &TcpClient::message_received, this, &ChatSession::_on_message);
    connect(&_client, &TcpClient::disconnected, this, &ChatSession::_on_disconnected);
    connect(&_client, &TcpClient::connected, this, &ChatSession::_on_connected);
}

ChatSession::~ChatSession() {
    // A try still connecting would otherwise hand its socket to a client nobody logs in.
    if (_state == State::Connecting)
        _client.close();
}

void ChatSession::_set_state(State state, const QString& reason) {
    if (state == _state)
        return;
    _previous = std::exchange(_state, state);
    if (state == State::Online)
        _why_down.clear();
    else if (!reason.isEmpty() && !(_server_ended && state == State::Stopped))
        _why_down = reason;
    emit state_changed(state, reason);
}

bool ChatSession::_in_outage() const {
    return _state == State::Waiting || _state == State::Connecting || _state == State::LoggingIn;
}

bool ChatSession::tries_on_request() const {
    if (_state == State::Refused)
        return true;
    return _state == State::Stopped && _started && !_closing && _relogin.schedule.retries() &&
           (_server_ended || _single_try);
}

void ChatSession::start() {
    _started = true;
}

void ChatSession::try_now() {
    if (_state == State::Waiting) {
        _timer.stop();
        _start_try();
    } else if (tries_on_request()) {
        _tries = 0;
        _single_try = true;
        _start_try();
    }
}

void ChatSession::stop() {
    _end_missed();
    _closing = true;
    _timer.stop();
    _answer_timer.stop();
    _set_state(State::Stopped);
}

void ChatSession::request_login_history() {
    if (!_relogin.keeps_history || std::exchange(_login_history_asked, true))
        return;
    if (_send_history(std::nullopt, kLoginHistoryLines))
        return;
    _answer_pending = true;
    _pending_at_login = true;
    emit history_requested(true);
}

std::optional<QString> ChatSession::_send_history(std::optional<qint64> after, int limit,
                                                  std::optional<qint64> before) {
    auto failed = _client.send(protocol::history_request(after, limit, before));
    if (!failed)
        _last_request = std::chrono::steady_clock::now();
    return failed;
}

void ChatSession::_on_missed(const protocol::Missed& missed) {
    // Only a server that keeps history has lines to fetch; nothing goes to another.
    if (!_keeps_history || _state != State::Online)
        return;
    if (_gaps.size() >= kMostGaps) {
        _missed_omitted += missed.count;
        return;
    }
    _gaps.push_back({missed.after, missed.last + 1, missed.count, 0});
    if (std::exchange(_fetching, true))
        return;
    _missed_fetched = 0;
    _missed_omitted = 0;
    emit missed_requested();
    _request_page();
}

// Pages go one at a time, after any other answer under way, and no sooner than the
// server takes them.
void ChatSession::_request_page() {
    if (!_fetching || _page_asked)
        return;
    if (_answer_pending) {
        if (!_page_timer.isActive())
            _page_timer.start(kPageSilence);
        return;
    }
    if (_gaps.empty())
        return _end_missed(false);
    const auto wait = _last_request + kPageInterval - std::chrono::steady_clock::now();
    if (wait.count() > 0) {
        _page_timer.start(std::chrono::ceil<std::chrono::milliseconds>(wait));
        return;
    }
    const Gap& gap = _gaps.front();
    // A failure comes back at once through disconnected, which ends the fetch.
    if (_send_history(gap.after, kResumeLines, gap.before))
        return;
    _page_asked = true;
    _page_lowest.reset();
    _page_lines = 0;
    _page_timer.start(kPageSilence);
}

void ChatSession::_on_history_end(qint64 omitted) {
    if (!_page_asked) {
        if (std::exchange(_answer_pending, false) && _fetching) {
            // Left out of a reconnect's answer: as missed as what the gaps hold.
            if (!_pending_at_login)
                _missed_omitted += omitted;
            _request_page();
        }
        _pending_at_login = false;
        return;
    }
    _page_asked = false;
    _page_timer.stop();
    Gap& gap = _gaps.front();
    gap.fetched += _page_lines;
    // A page that leaves lines out holds an answer's worth, whatever it held: a server
    // that sends fewer does not keep the fetch going for longer.
    _missed_fetched += omitted > 0 ? std::max<qint64>(_page_lines, kResumeLines) : _page_lines;
    // The answer holds the gap's newest lines; the older ones it left out come next, below
    // the lowest it held. An answer that got no lower ends the gap.
    const bool lower = _page_lowest && *_page_lowest > gap.after && *_page_lowest < gap.before;
    if (omitted > 0 && lower && _missed_fetched < kMostMissedLines) {
        gap.before = *_page_lowest;
    } else {
        _missed_omitted += omitted;
        _gaps.pop_front();
    }
    _request_page();
}

void ChatSession::_end_missed(bool given_up) {
    _page_timer.stop();
    if (given_up) {
        if (_page_asked && !_gaps.empty())
            _gaps.front().fetched += _page_lines;
        for (const Gap& gap : _gaps)
            _missed_omitted += std::max<qint64>(0, gap.count - gap.fetched);
    }
    _gaps.clear();
    _page_asked = false;
    if (std::exchange(_fetching, false))
        emit missed_fetched(_missed_omitted);
}

void ChatSession::_on_disconnected(const QString& text) {
    if (_state == State::Online) {
        _answer_pending = false;
        _pending_at_login = false;
        _end_missed();
        if (!_started || _closing || _server_ended || !_relogin.schedule.retries()) {
            _set_state(State::Stopped, text);
            return;
        }
        _tries = 0;
        // A connection whose write failed may still be open: it is given up all the same.
        _client.close();
        _timer.start(_relogin.schedule.delay(0));
        _set_state(State::Waiting, text);
    } else if (_state == State::LoggingIn) {
        _try_failed(text); // the try's own connection ended before the answer
    }
}

void ChatSession::_on_connected() {
    // A try's connection is not logged in yet: that is told by its answer.
    if (!_in_outage()) {
        _server_ended = false;
        _single_try = false;
        _set_state(State::Online);
    }
}

void ChatSession::_on_message(const QJsonObject& message) {
    const protocol::Incoming incoming = protocol::parse(message);
    if (const auto* line = std::get_if<protocol::ChatLine>(&incoming); line && line->id) {
        _last_id = std::max(_last_id.value_or(0), *line->id);
        if (line->history && _page_asked) {
            _page_lowest = std::min(_page_lowest.value_or(*line->id), *line->id);
            ++_page_lines;
        }
        if (line->history && _fetching && (_page_asked || _answer_pending))
            _page_timer.start(kPageSilence);
    }
    if (const auto* missed = std::get_if<protocol::Missed>(&incoming))
        return _on_missed(*missed);
    if (const auto* end = std::get_if<protocol::HistoryEnd>(&incoming))
        return _on_history_end(end->omitted);
    if (std::holds_alternative<protocol::Error>(incoming)) {
        // The server meant it: the connection is closed (by the login window).
        _server_ended = true;
        _why_down = std::get<protocol::Error>(incoming).message;
        if (_state != State::Online) {
            _timer.stop();
            _answer_timer.stop();
            _set_state(State::Stopped);
        }
        return;
    }
    const auto* response = std::get_if<protocol::LoginResponse>(&incoming);
    if (!response || _state != State::LoggingIn)
        return;
    _answer_timer.stop();
    if (response->success) {
        _server_ended = false;
        _single_try = false;
        _line_limit = response->max_length;
        _keeps_history = response->keeps_history;
        // Announced first: should this request fail, the new end follows the news.
        _set_state(State::Online);
        if (_client.send(protocol::get_users()))
            return;
        // Without a line seen or a first answer from a history server, asking after 0 would
        // replay what was said before the window opened.
        if (response->keeps_history && (_last_id || _login_history_asked) &&
            !_send_history(_last_id.value_or(0), kResumeLines)) {
            _answer_pending = true;
            emit history_requested(false);
        }
        return;
    }
    // A wrong name or password does not become right by asking again: no try follows
    // unless the user asks for one by sending.
    _client.close();
    _single_try = false;
    _set_state(State::Refused, response->message.value_or(kLoginFailed));
}

void ChatSession::_start_try() {
    ++_tries;
    _client.connect_async(_client.host, _client.port, this,
                          [this](const std::optional<QString>& error) { _on_connect_done(error); });
    _set_state(State::Connecting);
}

void ChatSession::_on_connect_done(const std::optional<QString>& error) {
    if (_state != State::Connecting)
        return;
    if (error) {
        _try_failed(*error);
        return;
    }
    _set_state(State::LoggingIn);
    _answer_timer.start(_relogin.schedule.answer_timeout);
    // A failure here comes back at once through disconnected, and the try counts as failed.
    _client.send(protocol::login(_username, _relogin.password));
}

void ChatSession::_try_failed(const QString& reason) {
    if (!_single_try) {
        _wait_for_next(reason);
        return;
    }
    _answer_timer.stop();
    _server_ended = false;
    _set_state(State::Stopped, reason);
}

void ChatSession::_wait_for_next(const QString& reason) {
    _answer_timer.stop();
    _timer.start(_relogin.schedule.delay(_tries));
    _set_state(State::Waiting, reason);
}

} // namespace nuvra::connection
