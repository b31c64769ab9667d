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
constexpr int kLoginHistoryLines = 50;
constexpr int kResumeLines = 1000; // the most one answer holds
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
    , _relogin(std::move(relogin)) {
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
    _closing = true;
    _timer.stop();
    _answer_timer.stop();
    _set_state(State::Stopped);
}

void ChatSession::request_login_history() {
    if (!_relogin.keeps_history || std::exchange(_login_history_asked, true))
        return;
    if (_client.send(protocol::history_request(std::nullopt, kLoginHistoryLines)))
        return;
    emit history_requested(true);
}

void ChatSession::_on_disconnected(const QString& text) {
    if (_state == State::Online) {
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
    if (const auto* line = std::get_if<protocol::ChatLine>(&incoming); line && line->id)
        _last_id = std::max(_last_id.value_or(0), *line->id);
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
        // Announced first: should this request fail, the new end follows the news.
        _set_state(State::Online);
        if (_client.send(protocol::get_users()))
            return;
        // Without a line seen or a first answer from a history server, asking after 0 would
        // replay what was said before the window opened.
        if (response->keeps_history && (_last_id || _login_history_asked) &&
            !_client.send(protocol::history_request(_last_id.value_or(0), kResumeLines)))
            emit history_requested(false);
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
