#include "windows/reconnector.h"

#include "connection/tcp_client.h"
#include "windows/fragments.h"

#include <QRandomGenerator>
#include <algorithm>
#include <utility>

namespace nuvra::windows {

std::chrono::milliseconds ReconnectSchedule::delay(std::size_t index) const {
    if (delays.empty())
        return std::chrono::milliseconds(0);
    const auto base = delays[std::min(index, delays.size() - 1)];
    const double spread = (QRandomGenerator::global()->generateDouble() * 2.0 - 1.0) * jitter;
    return std::chrono::milliseconds(
        qMax<qint64>(0, qint64(double(base.count()) * (1.0 + spread))));
}

Reconnector::Reconnector(connection::TcpClient& client, QString username, QString password,
                         ReconnectSchedule schedule, QObject* parent)
    : QObject(parent)
    , _client(client)
    , _username(std::move(username))
    , _password(std::move(password))
    , _schedule(std::move(schedule)) {
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &Reconnector::_start_try);
    _answer_timer.setSingleShot(true);
    connect(&_answer_timer, &QTimer::timeout, this, [this] {
        if (_state != State::LoggingIn)
            return;
        // A server that takes the connection but never answers is no way back either.
        _client.close();
        _wait_for_next();
    });
}

Reconnector::~Reconnector() {
    // A try still connecting would otherwise hand its socket to a client nobody logs in.
    if (_state == State::Connecting)
        _client.close();
}

bool Reconnector::in_outage() const {
    return _state == State::Waiting || _state == State::Connecting || _state == State::LoggingIn;
}

void Reconnector::connection_lost() {
    if (_state == State::Online) {
        _tries = 0;
        _announced = false;
        // A connection whose write failed may still be open: it is given up all the same.
        _client.close();
        _state = State::Waiting;
        _timer.start(_schedule.delay(0));
    } else if (_state == State::LoggingIn) {
        _wait_for_next(); // the try's own connection ended before the answer
    }
}

void Reconnector::try_now() {
    if (_state == State::Waiting) {
        _timer.stop();
        _start_try();
    } else if (_state == State::Refused) {
        _tries = 0;
        _announced = false;
        _start_try();
    }
}

void Reconnector::stop() {
    _state = State::Stopped;
    _timer.stop();
    _answer_timer.stop();
}

void Reconnector::_start_try() {
    _state = State::Connecting;
    if (!std::exchange(_announced, true))
        emit trying();
    ++_tries;
    _client.connect_async(_client.host, _client.port, this,
                          [this](const std::optional<QString>& error) { _on_connect_done(error); });
}

void Reconnector::_on_connect_done(const std::optional<QString>& error) {
    if (_state != State::Connecting)
        return;
    if (error) {
        _wait_for_next();
        return;
    }
    _state = State::LoggingIn;
    _answer_timer.start(_schedule.answer_timeout);
    // A failure here comes back at once through disconnected, as connection_lost.
    _client.send({{"type", "login"}, {"username", _username}, {"password", _password}});
}

void Reconnector::_wait_for_next() {
    _answer_timer.stop();
    _state = State::Waiting;
    _timer.start(_schedule.delay(_tries));
}

bool Reconnector::on_login_response(const QJsonObject& msg) {
    if (_state != State::LoggingIn)
        return false;
    _answer_timer.stop();
    if (msg.value(QLatin1String("status")).toString() == QLatin1String("success")) {
        _state = State::Online;
        // Announced first: should this request fail, the new end follows the news.
        emit reconnected();
        _client.send({{"type", "command"}, {"command", "get_users"}});
        return true;
    }
    // A wrong name or password does not become right by asking again: no try follows
    // unless the user asks for one by sending.
    _state = State::Refused;
    _client.close();
    const QJsonValue reason = msg.value(QLatin1String("message"));
    emit refused(reason.isUndefined() ? QStringLiteral("登录失败") : text_form(reason));
    return true;
}

} // namespace nuvra::windows
