#pragma once

#include "connection/line_flow.h"
#include "connection/protocol.h"

#include <QObject>
#include <QRandomGenerator>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace nuvra::connection {

class TcpClient;

// How long a login waits for its answer, at the first login and at every try after an end.
inline constexpr std::chrono::milliseconds kLoginAnswerTimeout = std::chrono::seconds(10);

// When tries come after a connection has ended: each delay in turn, the last one again
// and again, each varied by up to ±jitter of itself so that many clients do not all
// return at the same moment. Without delays no try ever starts by itself.
struct ReconnectSchedule {
    // At most 10 s: a server back after a long outage is found within that.
    std::vector<std::chrono::milliseconds> delays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                  std::chrono::seconds(4), std::chrono::seconds(8),
                                                  std::chrono::seconds(10)};
    double jitter = 0.2;
    // How long a try's login waits for its answer before the try counts as failed.
    std::chrono::milliseconds answer_timeout = kLoginAnswerTimeout;
    // No wait, jitter and all, is longer than this.
    std::chrono::milliseconds longest = std::chrono::seconds(10);

    // The schedule of a session with nothing to log in with.
    static ReconnectSchedule never();
    bool retries() const { return !delays.empty(); }
    // The wait before try number `index` (0 is the first try), its jitter drawn from random.
    std::chrono::milliseconds delay(std::size_t index, QRandomGenerator& random) const;
};

// A login refused because the server is busy or hit a fault of its own: the same login may
// pass in a moment, so it is tried again after a wait instead of given up.
bool refusal_passes(const QString& reason);

// What a session logs in again with after an unexpected end. The password is held in
// memory only, for as long as the session lives.
struct Relogin {
    QString password;
    ReconnectSchedule schedule;
    // The first login's answer said the server keeps history.
    bool keeps_history = false;
    HistoryPace pace{};
    // Where the jitter of the schedule comes from; absent: a seed of the system's.
    std::optional<quint32> seed{};
    // The first login's answer said the server keeps where the user read up to.
    bool reports_read = false;
    // The largest file the first login's answer said the server takes; absent: none.
    std::optional<qint64> max_file_bytes{};

    // No password: the session stays down when its connection ends.
    static Relogin none() { return {QString(), ReconnectSchedule::never()}; }
};

// The conversation of one login on the client: makes the first login from the login
// window's fields and every later one after an unexpected end (connecting off the UI thread
// to the client's current address), waits for each answer, ends on the server's "error",
// and hands the lines on in the order they are to be shown (LineFlow). The windows are told
// what state it is in and say only when the user wants a try now, or no try any more.
class ChatSession : public QObject {
    Q_OBJECT

public:
    enum class State {
        Online,     // logged in
        Waiting,    // the connection has ended; the next try waits for its time
        Connecting, // a try connects
        LoggingIn,  // a try's connection waits for the answer to its login
        Refused,    // a try's login was refused: no try follows by itself
        Stopped,    // down for good, unless someone else connects the client
    };
    Q_ENUM(State)

    // Not logged in yet: log_in makes the first login.
    ChatSession(TcpClient& client, Relogin relogin, QObject* parent = nullptr);
    // Starts Online: the client's connection is logged in as username.
    ChatSession(TcpClient& client, QString username, Relogin relogin, QObject* parent = nullptr);
    ~ChatSession() override;

    TcpClient& client() const { return _client; }
    const QString& username() const { return _username; }
    State state() const { return _state; }
    // The state before the latest change.
    State previous_state() const { return _previous; }
    // Tries made since the connection last ended (or since the user asked after a refusal).
    std::size_t tries() const { return _tries; }
    // Why the session is down, as the user should read it: the server's "error" text where
    // the server ended it, else the latest reason told.
    QString why_down() const { return _server_said.value_or(_why_down); }
    // Down for good after a take-over, a refusal or a failed try of the user's: try_now
    // makes exactly one try, and nothing follows by itself.
    bool tries_on_request() const;
    // While Waiting: how long until the next try starts by itself.
    std::chrono::milliseconds next_try_in() const {
        return std::chrono::milliseconds(std::max(0, _timer.remainingTime()));
    }
    // The most characters per line the latest login answer named, if any.
    std::optional<int> line_limit() const { return _line_limit; }
    LineFlow& lines() { return _flow; }
    // The latest login answer said the user moderates here: typed moderation commands and
    // deletions go to the server as its own messages.
    bool moderation() const { return _moderation; }
    // The largest file the latest login answer said the server takes; absent: it takes none.
    std::optional<qint64> max_file_bytes() const { return _max_file_bytes; }

    // The first login: connects the client to its current address, blocking for as long as
    // the client's connect may take, and sends the login. The connect's failure, if any;
    // the answer comes as a state change (or login_failed, or server_error). A refusal that
    // passes (refusal_passes) waits for the schedule's time and tries again, as after an end.
    std::optional<QString> log_in(const QString& username, const QString& password);
    // The window is open: asks for the users and, of a server that keeps history, the
    // newest lines.
    void open();
    // Someone is there to come back to: from now on an unexpected end starts the tries.
    // Before it, an end leaves the session Stopped.
    void start();
    // The user wants to send: a try that waits for its time starts now; after a refusal or
    // a server's "error", one more try starts, and should it fail, none after it.
    void try_now();
    // No try any more, and the connection ends (the window is closing).
    void stop();
    // A chat line of the user's; the failure, if any.
    std::optional<QString> send_line(const QString& text);
    // A message from the server, as the client hears them.
    void take(const protocol::Incoming& incoming);
    // Every line shown so far is on screen in an active window. To a server that keeps
    // where the user read up to, the newest one's id goes soon, unless it went already.
    void lines_seen();
    // The newest id told as read on this session, 0 before any.
    qint64 read_told() const { return _read_sent; }
    // Only while moderation(): the line with this id is to be deleted. The failure, if any.
    std::optional<QString> delete_line(qint64 id);
    // After password_change_needed: the new password, sent on the same connection (and
    // logged in again with after an end), or no change (the login is over).
    void change_password(const QString& new_password);
    void cancel_password_change();

signals:
    // reason: why, where there is one: the refusal's text for Refused, the client's
    // text for an end or a failed try.
    void state_changed(nuvra::connection::ChatSession::State state, const QString& reason);
    // A login was refused, or its answer never came, or (the first login) the server closed
    // the connection without one; the connection is closed.
    void login_failed(const QString& reason);
    // The server said "error": the session has closed the connection.
    void server_error(const QString& message);
    void users_listed(const nuvra::connection::protocol::UserList& users);
    // A moderator deleted the line with this id.
    void line_deleted(qint64 id);
    // The login's password was a one-time one: the server waits for a new password on this
    // connection (reason: the server's text). The answer to it comes as for a login.
    void password_change_needed(const QString& reason);

private:
    // Who brings the session back after an end: nobody yet (no window), the schedule, only
    // the user's press (after the server's "error", or for the user's one try), or nobody
    // any more (the window is closing).
    enum class Comeback { Nobody, Schedule, Press, Closed };

    void _set_state(State state, const QString& reason = QString());
    void _on_disconnected(const QString& text);
    void _on_connected();
    void _on_answer(const protocol::LoginResponse& response);
    void _on_error(const QString& message);
    void _on_answer_timeout();
    void _start_try();
    void _on_connect_done(const std::optional<QString>& error);
    void _send_login();
    void _try_failed(const QString& reason);
    void _retry_later(const QString& reason);
    bool _in_outage() const;
    void _tell_read();

    TcpClient& _client;
    QString _username;
    QString _password;
    const ReconnectSchedule _schedule;
    QRandomGenerator _random; // the schedule's jitter
    QTimer _timer;            // the wait before the next try
    QTimer _answer_timer;     // the wait for the answer to a login
    State _state = State::Online;
    State _previous = State::Online;
    Comeback _comeback = Comeback::Nobody;
    std::size_t _tries = 0;
    QString _why_down;
    // The server's "error" text, until the session is online again or the user's try fails.
    std::optional<QString> _server_said;
    std::optional<int> _line_limit;
    bool _reports_read = false; // the latest login answer said "last_read"
    qint64 _read_seen = 0;      // the newest id seen on screen
    qint64 _read_sent = 0;      // the newest id told; only ever grows
    QTimer _read_timer;
    bool _moderation = false;
    std::optional<qint64> _max_file_bytes;
    LineFlow _flow;
};

} // namespace nuvra::connection
