#pragma once

#include "connection/protocol.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

class QJsonObject;

namespace nuvra::connection {

class TcpClient;
namespace protocol {
struct Missed;
}

// How long a login waits for its answer, at the first login and at every try after an end.
inline constexpr std::chrono::milliseconds kLoginAnswerTimeout = std::chrono::seconds(10);
// The most lines fetched for what one lagging spell missed; older ones are told as left out.
inline constexpr int kMostMissedLines = 5000;

// When tries come after a connection has ended: each delay in turn, the last one again
// and again, each varied by up to ±jitter of itself so that many clients do not all
// return at the same moment. Without delays no try ever starts by itself.
struct ReconnectSchedule {
    std::vector<std::chrono::milliseconds> delays{
        std::chrono::seconds(1), std::chrono::seconds(2),  std::chrono::seconds(4),
        std::chrono::seconds(8), std::chrono::seconds(16), std::chrono::seconds(30)};
    double jitter = 0.2;
    // How long a try's login waits for its answer before the try counts as failed.
    std::chrono::milliseconds answer_timeout = kLoginAnswerTimeout;

    // The schedule of a session with nothing to log in with.
    static ReconnectSchedule never();
    bool retries() const { return !delays.empty(); }
    // The wait before try number `index` (0 is the first try), jitter applied.
    std::chrono::milliseconds delay(std::size_t index) const;
};

// What a session logs in again with after an unexpected end. The password is held in
// memory only, for as long as the session lives.
struct Relogin {
    QString password;
    ReconnectSchedule schedule;
    // The first login's answer said the server keeps history.
    bool keeps_history = false;

    // No password: the session stays down when its connection ends.
    static Relogin none() { return {QString(), ReconnectSchedule::never()}; }
};

// The logged-in connection of a chat window, and its way back after the connection ended
// unexpectedly: connects off the UI thread to the client's current address, sends the
// login of this run, and on success asks for the users. It hears the client itself; the
// window is told what state it is in and says only when the user wants a try now, or no
// try any more.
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

    // Starts Online: the client's connection is logged in as username.
    ChatSession(TcpClient& client, QString username, Relogin relogin, QObject* parent = nullptr);
    ~ChatSession() override;

    State state() const { return _state; }
    // The state before the latest change.
    State previous_state() const { return _previous; }
    // Tries made since the connection last ended (or since the user asked after a refusal).
    std::size_t tries() const { return _tries; }
    // Why the session is down, as the user should read it: the server's "error" text where
    // the server ended it, else the latest reason told.
    const QString& why_down() const { return _why_down; }
    // Down for good after a take-over, a refusal or a failed try of the user's: try_now
    // makes exactly one try, and nothing follows by itself.
    bool tries_on_request() const;
    // The most characters per line the latest login answer of a try named, if any.
    std::optional<int> line_limit() const { return _line_limit; }

    // Someone is there to come back to: from now on an unexpected end starts the tries.
    // Before it, an end leaves the session Stopped.
    void start();
    // The user wants to send: a try that waits for its time starts now; after a refusal or
    // a server's "error", one more try starts, and should it fail, none after it.
    void try_now();
    // No try any more (the window is closing).
    void stop();

    // Asks a server that keeps history for the newest lines, once, for the window's first
    // login; after each later login the session asks for what came after the last id seen.
    void request_login_history();
    // The newest id of a line heard on this session.
    std::optional<qint64> last_id() const { return _last_id; }

signals:
    // reason: why, where there is one: the refusal's text for Refused, the client's
    // text for an end or a failed try.
    void state_changed(nuvra::connection::ChatSession::State state, const QString& reason);
    // A history request has just been sent: its answer follows, then its "history_end".
    void history_requested(bool at_login);
    // The server skipped lines while this end was behind, and they are being fetched: the
    // answers follow, each with its "history_end", until missed_fetched.
    void missed_requested();
    // Every missed line fetched has come; `omitted` older ones were not fetched.
    void missed_fetched(qint64 omitted);

private:
    void _set_state(State state, const QString& reason = QString());
    void _on_message(const protocol::Incoming& incoming);
    void _on_disconnected(const QString& text);
    void _on_connected();
    void _start_try();
    void _on_connect_done(const std::optional<QString>& error);
    void _wait_for_next(const QString& reason = QString());
    void _try_failed(const QString& reason);
    bool _in_outage() const;
    std::optional<QString> _send_history(std::optional<qint64> after, int limit,
                                         std::optional<qint64> before = std::nullopt);
    void _on_missed(const protocol::Missed& missed);
    void _on_history_end(qint64 omitted);
    void _request_page();
    // `given_up`: what is still to be fetched counts as left out.
    void _end_missed(bool given_up = true);

    TcpClient& _client;
    const QString _username;
    const Relogin _relogin;
    QTimer _timer;        // the wait before the next try
    QTimer _answer_timer; // the wait for the answer to a try's login
    State _state = State::Online;
    State _previous = State::Online;
    std::size_t _tries = 0;
    bool _started = false;
    // The window is closing: nothing is tried again.
    bool _closing = false;
    // The server said "error": coming back by itself would only be refused again, or take
    // turns with the other login. Only the user's own press tries.
    bool _server_ended = false;
    // The try under way is the user's one try: failing, it leaves the session Stopped.
    bool _single_try = false;
    QString _why_down;
    std::optional<int> _line_limit;
    bool _login_history_asked = false;
    std::optional<qint64> _last_id;

    // Fetching what the server skipped: the gaps still to fetch, each as the ids between
    // which its lines lie, fetched a page at a time from the top down.
    struct Gap {
        qint64 after = 0;
        qint64 before = 0;
        qint64 count = 0;   // as the server told it
        qint64 fetched = 0; // lines its pages have held so far
    };
    std::deque<Gap> _gaps;
    bool _fetching = false;
    bool _page_asked = false;     // a page's answer is on its way
    bool _answer_pending = false; // another history answer is on its way
    bool _pending_at_login = false;
    std::optional<qint64> _page_lowest; // the lowest id in the page's answer so far
    qint64 _page_lines = 0;
    bool _keeps_history = false; // the latest login answer said so
    qint64 _missed_fetched = 0;
    qint64 _missed_omitted = 0;
    QTimer _page_timer; // the wait before the next page, then for its answer
    std::chrono::steady_clock::time_point _last_request;
};

} // namespace nuvra::connection
