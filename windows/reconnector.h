#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace nuvra::connection {
class TcpClient;
}

namespace nuvra::windows {

// When tries come after a connection has ended: each delay in turn, the last one again
// and again, each varied by up to ±jitter of itself so that many clients do not all
// return at the same moment.
struct ReconnectSchedule {
    std::vector<std::chrono::milliseconds> delays{
        std::chrono::seconds(1), std::chrono::seconds(2),  std::chrono::seconds(4),
        std::chrono::seconds(8), std::chrono::seconds(16), std::chrono::seconds(30)};
    double jitter = 0.2;
    // How long a try's login waits for its answer before the try counts as failed.
    std::chrono::milliseconds answer_timeout = std::chrono::seconds(10);

    // The wait before try number `index` (0 is the first try), jitter applied.
    std::chrono::milliseconds delay(std::size_t index) const;
};

// Logs the chat window's user in again after its connection ended unexpectedly: connects
// off the UI thread to client's current address, sends the "login" of this run, and on
// "success" asks for the users. The window tells it what happens and shows what it says.
class Reconnector : public QObject {
    Q_OBJECT

public:
    // The password is held here, in memory only, for as long as the window lives.
    Reconnector(connection::TcpClient& client, QString username, QString password,
                ReconnectSchedule schedule, QObject* parent);
    ~Reconnector() override;

    // The connection ended, not by this program's wish: an outage begins, unless one is
    // under way or reconnecting has stopped.
    void connection_lost();
    // The user wants to send: a try that waits for its time starts now; after a refusal,
    // one more try starts.
    void try_now();
    // A "login_response": true when it answered this object's own login (and was handled).
    bool on_login_response(const QJsonObject& msg);
    // No try any more: the server said "error", or the window is closing.
    void stop();

    // From the end of a connection until the login is accepted again.
    bool in_outage() const;
    bool stopped() const { return _state == State::Stopped; }

signals:
    void trying();                       // the first try of this outage has started
    void reconnected();                  // logged in again; the users are asked for next
    void refused(const QString& reason); // no automatic try follows

private:
    enum class State { Online, Waiting, Connecting, LoggingIn, Refused, Stopped };

    void _start_try();
    void _on_connect_done(const std::optional<QString>& error);
    void _wait_for_next();

    connection::TcpClient& _client;
    const QString _username;
    const QString _password;
    const ReconnectSchedule _schedule;
    QTimer _timer;        // the wait before the next try
    QTimer _answer_timer; // the wait for the answer to a try's login
    State _state = State::Online;
    std::size_t _tries = 0;  // tries made in this outage
    bool _announced = false; // "正在重新连接" shown for this outage
};

} // namespace nuvra::windows
