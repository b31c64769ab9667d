#pragma once

#include "connection/protocol.h"
#include "connection/wire.h"

#include <QObject>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace nuvra::connection {

// The most lines fetched for what one lagging spell missed; older ones are told as left out.
inline constexpr int kMostMissedLines = 5000;

// The history clocks. The defaults are the real ones; tests run on shorter ones.
struct HistoryPace {
    // The server answers about one history request a second; a page asked sooner is refused.
    std::chrono::milliseconds interval{1200};
    // An answer (or a page) that stops coming this long is over: a refused request is
    // answered with a notice and no end at all.
    std::chrono::milliseconds silence{3000};
    // Lines on screen are told to a server that keeps where the user read up to at most
    // this often.
    std::chrono::milliseconds read_report{1500};
};

// The lines of one conversation, from the connection to the transcript: asks a server that
// keeps history for the newest lines at the first login and for what came after the last
// line shown after each later one, fetches what the server skipped while this end lagged,
// and hands every line on once and in the order of its id. While an answer comes, the live
// lines and notices said meanwhile wait (they are all newer than the answer); at its end the
// answer goes first, framed by its notices, then those.
class LineFlow : public QObject {
    Q_OBJECT

public:
    using Send = std::function<std::optional<QString>(const Message&)>;
    LineFlow(Send send, HistoryPace pace, QObject* parent = nullptr);

    // What the latest login answer said: only a server that keeps history is asked, and only
    // its ids are trusted to tell a line shown already.
    void set_keeps_history(bool keeps) { _keeps_history = keeps; }
    bool keeps_history() const { return _keeps_history; }
    // What a login answer says of the history its ids count in: another epoch than the
    // one seen before numbers its lines afresh, so the newest line shown says nothing of
    // what is new there.
    void set_history_epoch(const std::optional<QString>& epoch);
    // The window's first login: the newest lines, once.
    void ask_login_history();
    // After a later login: what came after the last line shown. The ids of the server
    // logged in to now are those of the same server's life unless a live line says
    // otherwise: one at or below the last id shown before comes from a server that started
    // afresh, and the count starts again.
    void ask_resume();

    void take(connection::protocol::ChatLine line);
    void take(connection::protocol::Notice notice);
    void take(const connection::protocol::HistoryEnd& end);
    void take(const connection::protocol::Missed& missed);
    // The connection ended (or the window closes): what is held is shown now, and what was
    // still to be fetched counts as left out.
    void end();

    std::optional<qint64> last_id() const { return _last_id; }

signals:
    void line_ready(const nuvra::connection::protocol::ChatLine& line);
    void notice_ready(const nuvra::connection::protocol::Notice& notice);

private:
    // A history answer other than a page is on its way.
    enum class Awaiting { Nothing, Login, Resume };
    // Fetching what the server skipped: Queued waits for its turn (the answer under way, or
    // the server's pace), Page for the answer to the page asked.
    enum class Fetch { Idle, Queued, Page };
    // What lines wait for: Login frames the answer with its notice at the end.
    enum class Hold { Showing, Login, Other };

    std::optional<QString> _ask(std::optional<qint64> after, int limit,
                                std::optional<qint64> before = std::nullopt);
    void _hold_or_show(std::variant<protocol::ChatLine, protocol::Notice> item);
    void _on_silence();
    void _request_page();
    void _page_ended(qint64 omitted);
    // given_up: what is still to be fetched counts as left out.
    void _end_fetch(bool given_up);
    void _release();
    void _finish(std::optional<qint64> omitted);
    void _check_life(const protocol::ChatLine& line);
    void _show(protocol::ChatLine line);

    const Send _send;
    const HistoryPace _pace;
    QTimer _silence; // the answer or page awaited
    QTimer _next;    // the server's pace: no request before it runs out
    bool _keeps_history = false;
    Awaiting _awaiting = Awaiting::Nothing;
    Fetch _fetch = Fetch::Idle;
    Hold _hold = Hold::Showing;
    // The window's first login is answered once; a later login asks after 0 only once it has.
    bool _login_asked = false;
    std::optional<qint64> _last_id; // of the newest line shown
    std::optional<QString> _epoch;  // the last one a server said
    // The last id shown before the latest later login, until a live line with an id has
    // told whether the server is still the same.
    std::optional<qint64> _life_floor;

    std::vector<protocol::ChatLine> _history;
    std::vector<std::variant<protocol::ChatLine, protocol::Notice>> _live;

    // The gaps still to fetch, each as the ids between which its lines lie, fetched a page
    // at a time from the top down.
    struct Gap {
        qint64 after = 0;
        qint64 before = 0;
        qint64 count = 0;   // as the server told it
        qint64 fetched = 0; // lines its pages have held so far
    };
    std::deque<Gap> _gaps;
    std::optional<qint64> _page_lowest; // the lowest id in the page's answer so far
    qint64 _page_lines = 0;
    qint64 _missed_fetched = 0;
    qint64 _missed_omitted = 0;
};

} // namespace nuvra::connection
