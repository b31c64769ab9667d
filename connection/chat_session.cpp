#include "connection/chat_session.h"

#include "connection/tcp_client.h"

#include <algorithm>
#include <random>
#include <utility>

namespace nuvra::connection {

namespace {
const QString kLoginFailed = QStringLiteral("登录失败");
const QString kNoAnswer = QStringLiteral("服务器没有回应");
const QString kConnectionEnded = QStringLiteral("连接已断开");
const QString kClosedBeforeAnswer = QStringLiteral("服务器未回应登录就关闭了连接");

const QString kBusy = QStringLiteral("服务器忙");
const QString kServerFault = QStringLiteral("服务器内部错误");

quint32 seed_of(const std::optional<quint32>& seed) {
    return seed ? *seed : std::random_device{}();
}
} // namespace

bool refusal_passes(const QString& reason) {
    return reason.startsWith(kBusy) || reason.startsWith(kServerFault);
}

ReconnectSchedule ReconnectSchedule::never() {
    ReconnectSchedule schedule;
    schedule.delays.clear();
    return schedule;
}

std::chrono::milliseconds ReconnectSchedule::delay(std::size_t index,
                                                   QRandomGenerator& random) const {
    if (delays.empty())
        return std::chrono::milliseconds(0);
    const auto base = delays[std::min(index, delays.size() - 1)];
    const double spread = (random.generateDouble() * 2.0 - 1.0) * jitter;
    return std::min(longest, std::chrono::milliseconds(
                                 qMax<qint64>(0, qint64(double(base.count()) * (1.0 + spread)))));
}

ChatSession::ChatSession(TcpClient& client, Relogin relogin, QObject* parent)
    : ChatSession(client, QString(), std::move(relogin), parent) {
    _state = _previous = State::Stopped;
}

ChatSession::ChatSession(TcpClient& client, QString username, Relogin relogin, QObject* parent)
    : QObject(parent)
    , _client(client)
    , _username(std::move(username))
    , _password(std::move(relogin.password))
    , _schedule(std::move(relogin.schedule))
    , _random(seed_of(relogin.seed))
    , _max_file_bytes(relogin.max_file_bytes)
    , _flow([&client](const Message& m) { return client.send(m); }, relogin.pace) {
    _flow.set_keeps_history(relogin.keeps_history);
    _reports_read = relogin.keeps_history && relogin.reports_read;
    _read_timer.setSingleShot(true);
    _read_timer.setInterval(relogin.pace.read_report);
    connect(&_read_timer, &QTimer::timeout, this, &ChatSession::_tell_read);
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &ChatSession::_start_try);
    _answer_timer.setSingleShot(true);
    connect(&_answer_timer, &QTimer::timeout, this, &ChatSession::_on_answer_timeout);
    connect(&_client, &TcpClient::incoming_received, this, &ChatSession::take);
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
    if (state == State::Online) {
        _why_down.clear();
        _server_said.reset();
    } else if (!reason.isEmpty()) {
        _why_down = reason;
    }
    emit state_changed(state, reason);
}

bool ChatSession::_in_outage() const {
    return _state == State::Waiting || _state == State::Connecting || _state == State::LoggingIn;
}

bool ChatSession::tries_on_request() const {
    if (_state == State::Refused)
        return true;
    return _state == State::Stopped && _comeback == Comeback::Press && _schedule.retries();
}

std::optional<QString> ChatSession::log_in(const QString& username, const QString& password) {
    _username = username;
    _password = password;
    _tries = 1;
    _set_state(State::Connecting);
    if (auto error = _client.connect_to(_client.host, _client.port)) {
        _set_state(State::Stopped, *error);
        return error;
    }
    _send_login();
    return std::nullopt;
}

void ChatSession::open() {
    // Subscribed before the request, so that its answer reaches the window.
    if (_client.send(protocol::get_users()))
        return;
    _flow.ask_login_history();
}

void ChatSession::start() {
    if (_comeback == Comeback::Nobody)
        _comeback = Comeback::Schedule;
}

void ChatSession::try_now() {
    if (_state == State::Waiting) {
        _timer.stop();
        _start_try();
    } else if (tries_on_request()) {
        _tries = 0;
        _comeback = Comeback::Press;
        _start_try();
    }
}

void ChatSession::stop() {
    // What was read before the window closed is not left waiting for a timer.
    if (_read_timer.isActive()) {
        _read_timer.stop();
        _tell_read();
    }
    _flow.end();
    _comeback = Comeback::Closed;
    _timer.stop();
    _answer_timer.stop();
    _set_state(State::Stopped);
    _client.close();
}

void ChatSession::lines_seen() {
    const auto newest = _flow.last_id();
    if (!_reports_read || !newest || *newest <= std::max(_read_seen, _read_sent))
        return;
    _read_seen = *newest;
    if (!_read_timer.isActive())
        _read_timer.start();
}

void ChatSession::_tell_read() {
    if (!_reports_read || _state != State::Online || _read_seen <= _read_sent)
        return;
    if (!_client.send(protocol::read_up_to(_read_seen)))
        _read_sent = _read_seen;
}

std::optional<QString> ChatSession::send_line(const QString& text) {
    if (_moderation) {
        if (const auto typed = read_moderation_command(text)) {
            if (const auto* usage = std::get_if<QString>(&*typed)) {
                _flow.take(protocol::Notice{*usage});
                return std::nullopt;
            }
            return _client.send(protocol::moderate(std::get<ModerationAction>(*typed)));
        }
    }
    return _client.send(protocol::chat_line(text));
}

std::optional<QString> ChatSession::delete_line(qint64 id) {
    if (!_moderation)
        return QStringLiteral("not a moderator");
    ModerationAction action;
    action.kind = ModerationAction::Kind::Delete;
    action.id = id;
    return _client.send(protocol::moderate(action));
}

void ChatSession::change_password(const QString& new_password) {
    if (_state != State::LoggingIn)
        return;
    _password = new_password;
    _answer_timer.start();
    _client.send(protocol::change_password(new_password));
}

void ChatSession::cancel_password_change() {
    if (_state != State::LoggingIn)
        return;
    const QString reason = kLoginFailed;
    emit login_failed(reason);
    _client.close();
    _set_state(State::Refused, reason);
}

void ChatSession::take(const protocol::Incoming& incoming) {
    std::visit(
        [this](const auto& message) {
            using T = std::decay_t<decltype(message)>;
            if constexpr (std::is_same_v<T, protocol::ChatLine>) {
                protocol::ChatLine line = message;
                // Only a line the user sent names its recipient: a received one is to them.
                if (line.sender != _username)
                    line.to.clear();
                // Marks mean something only from a server that said it keeps what they
                // stand on.
                line.unread = line.unread && _reports_read;
                line.offline = line.offline && _flow.keeps_history();
                _flow.take(std::move(line));
            } else if constexpr (std::is_same_v<T, protocol::Notice> ||
                                 std::is_same_v<T, protocol::HistoryEnd>) {
                _flow.take(message);
            } else if constexpr (std::is_same_v<T, protocol::Missed>) {
                if (_state == State::Online)
                    _flow.take(message);
            } else if constexpr (std::is_same_v<T, protocol::UserList>) {
                emit users_listed(message);
            } else if constexpr (std::is_same_v<T, protocol::LineDeleted>) {
                emit line_deleted(message.id);
            } else if constexpr (std::is_same_v<T, protocol::Error>) {
                _on_error(message.message);
            } else if constexpr (std::is_same_v<T, protocol::LoginResponse>) {
                _on_answer(message);
            }
        },
        incoming);
}

void ChatSession::_on_error(const QString& message) {
    // The server meant it: coming back by itself would only be refused again, or take turns
    // with the other login. Only the user's own press tries.
    _server_said = message;
    if (_comeback == Comeback::Schedule)
        _comeback = Comeback::Press;
    emit server_error(message);
    _client.close();
    if (_state != State::Online) {
        _timer.stop();
        _answer_timer.stop();
        _set_state(State::Stopped);
    }
}

void ChatSession::_on_answer(const protocol::LoginResponse& response) {
    if (_state != State::LoggingIn)
        return;
    _answer_timer.stop();
    // Only the first login has a window to ask in; a later try is refused like any other.
    if (!response.success && response.change_password && _comeback == Comeback::Nobody) {
        // The connection stays: the new password goes on it, and its answer is the login's.
        emit password_change_needed(response.message.value_or(kLoginFailed));
        return;
    }
    if (!response.success) {
        const QString reason = response.message.value_or(kLoginFailed);
        if (refusal_passes(reason) && _comeback != Comeback::Closed && _schedule.retries()) {
            _client.close();
            _retry_later(reason);
            return;
        }
        // A wrong name or password does not become right by asking again: no try follows
        // unless the user asks for one by sending.
        emit login_failed(reason);
        _client.close();
        _set_state(State::Refused, reason);
        return;
    }
    // The first login's window asks for itself once it is open (which happens while the
    // state change is told).
    const bool first = _comeback == Comeback::Nobody;
    if (_comeback == Comeback::Press)
        _comeback = Comeback::Schedule;
    _line_limit = response.max_length;
    _moderation = response.moderation;
    _max_file_bytes = response.max_file_bytes;
    _flow.set_keeps_history(response.keeps_history);
    _flow.set_history_epoch(response.history_epoch);
    _reports_read = response.keeps_history && response.last_read;
    // What was seen on the old connection is told to the new one.
    if (_read_seen > _read_sent)
        _read_timer.start();
    // Announced first: should this request fail, the new end follows the news.
    _set_state(State::Online);
    if (first || _client.send(protocol::get_users()))
        return;
    _flow.ask_resume();
}

void ChatSession::_on_answer_timeout() {
    if (_state != State::LoggingIn)
        return;
    // A server that takes the connection but never answers is no way back either.
    emit login_failed(kNoAnswer);
    _client.close();
    _try_failed(kNoAnswer);
}

void ChatSession::_on_disconnected(const QString& text) {
    if (_state == State::Online) {
        _flow.end();
        if (_comeback != Comeback::Schedule || !_schedule.retries()) {
            _set_state(State::Stopped, text);
            return;
        }
        _tries = 0;
        // A connection whose write failed may still be open: it is given up all the same.
        _client.close();
        _timer.start(_schedule.delay(0, _random));
        _set_state(State::Waiting, text);
    } else if (_state == State::LoggingIn) {
        // The first login's server hung up on it: that, not a silence, is the reason. A
        // write that failed keeps its own text.
        if (_comeback == Comeback::Nobody && text == kConnectionEnded) {
            _answer_timer.stop();
            emit login_failed(kClosedBeforeAnswer);
        }
        _try_failed(text); // the try's own connection ended before the answer
    }
}

void ChatSession::_on_connected() {
    // A try's connection is not logged in yet: that is told by its answer.
    if (!_in_outage()) {
        if (_comeback == Comeback::Press)
            _comeback = Comeback::Schedule;
        _set_state(State::Online);
    }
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
    _send_login();
}

void ChatSession::_send_login() {
    _set_state(State::LoggingIn);
    _answer_timer.start(_schedule.answer_timeout);
    // A failure here comes back at once through disconnected, and the try counts as failed.
    _client.send(protocol::login(_username, _password));
}

void ChatSession::_retry_later(const QString& reason) {
    // The first wait is the schedule's shortest: the server asked for a moment, not an outage.
    _timer.start(_schedule.delay(_tries > 0 ? _tries - 1 : 0, _random));
    _set_state(State::Waiting, reason);
}

void ChatSession::_try_failed(const QString& reason) {
    _answer_timer.stop();
    if (_comeback == Comeback::Schedule) {
        _timer.start(_schedule.delay(_tries, _random));
        _set_state(State::Waiting, reason);
        return;
    }
    // The user's one try, or the first login: nothing follows by itself.
    _server_said.reset();
    _set_state(State::Stopped, reason);
}

} // namespace nuvra::connection
