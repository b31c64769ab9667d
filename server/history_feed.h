#pragma once

#include "connection/protocol.h"
#include "server/history_store.h"
#include "server/read_mark.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>

namespace nuvra::server {

// A stored line as the chat line a client gets: live, or replayed as history; `unread`
// above what the user has read, `offline` kept while they were away.
connection::Message line_message(const StoredLine& line, bool history, bool unread = false,
                                 bool offline = false);

// Answers history requests, and hands each user the private lines that reached them
// while they were offline. Answers are written a slice at a time, the sessions taking
// turns and each turn bounded in time, so no session waits behind another's history.
// Lines delivered after an answer began go out live meanwhile: all of them are newer
// than every line of the answer, which ends at the newest line delivered here then.
class HistoryFeed : public QObject {
    Q_OBJECT

public:
    using SessionId = quint64;
    // Writes messages to a session, at once; false when the session is gone or ending.
    using Send = std::function<bool(SessionId, const QList<connection::Message>&)>;
    // Whether a session has taken enough of what it was sent to be written more.
    using Ready = std::function<bool(SessionId)>;

    static constexpr int kMaxLines = connection::protocol::kMaxHistoryLines; // in one answer
    static constexpr int kSliceLines = 100; // read and written at once, at most
    // What one step writes, about: an answer's lines are read from the store only as its
    // session takes them, so a reader that stops holds no more than this of it.
    static constexpr qint64 kSliceBytes = 64 * 1024;
    static constexpr std::chrono::milliseconds kMinInterval{1000}; // between requests
    static constexpr std::chrono::milliseconds kTurnBudget{4};
    // How soon a turn in which every answer waited for its session comes again.
    static constexpr std::chrono::milliseconds kBehindRetry{20};

    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    HistoryFeed(
        HistoryStore& store, Send send, QObject* parent = nullptr,
        Now now = [] { return Clock::now(); });
    // Until it is set, every session is ready.
    void set_ready(Ready ready) { _ready = std::move(ready); }
    // Where an answer to a session asking for the lines after `after` ends (the newest
    // line delivered live here, or one it had live already), so that the lines after it
    // come live, once. Until it is set, or where it tells nothing, the store's newest line
    // when the answer begins.
    using Horizon = std::function<std::optional<qint64>(SessionId, qint64 after)>;
    void set_horizon(Horizon horizon) { _horizon = std::move(horizon); }

    // Checks a request and queues its answer; otherwise the notice that refuses it.
    // `start`: where a request without "after" starts, and which lines it marks unread.
    std::optional<QString> request(SessionId id, const QString& user,
                                   const connection::protocol::HistoryRequest& request,
                                   std::optional<ReadStart> start = std::nullopt);
    // At login: the private lines kept for this user while they were away; those above
    // `unread_after` (if not 0) marked unread.
    void deliver_kept(SessionId id, const QString& user, qint64 unread_after = 0);
    // The session has ended.
    void forget(SessionId id);

    // Answers still being written, for tests.
    qsizetype answers() const { return qsizetype(_jobs.size()); }
    // The bytes of line text the answers hold read and not yet written, for tests.
    qint64 held_bytes() const;

private:
    // An answer is planned newest first, a slice of ids and sizes a step, back to the
    // oldest line it holds; then the older lines left out are counted. Its lines are read
    // and written oldest first, a slice a step, as its session takes them.
    struct Job {
        SessionId id = 0;
        QString user;
        qint64 after = 0;
        qint64 before = 0; // 0 until the first step: above the newest line at that time
        int limit = 0;
        bool planned = false;    // `ahead` holds every line of the answer
        bool closing = true;     // ends with the closing message
        bool offline = false;    // lines kept while the user was away
        qint64 unread_after = 0; // lines above it are marked unread; 0: none
        qint64 omitted = 0;
        std::vector<LineSize> ahead;   // newest first; written from the back
        std::vector<StoredLine> lines; // lines read already (those kept for a login), the same
    };

    void _turn();
    bool _step(Job& job); // false once the job is done (or its session gone)
    bool _plan(Job& job);
    bool _write_slice(Job& job);
    bool _unavailable(const Job& job);

    HistoryStore& _store;
    Send _send;
    Ready _ready;
    Now _now;
    Horizon _horizon;
    std::deque<Job> _jobs;
    std::map<SessionId, std::chrono::steady_clock::time_point> _last_request;
    QTimer _timer;
};

} // namespace nuvra::server
