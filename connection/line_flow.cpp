#include "connection/line_flow.h"

#include <algorithm>
#include <utility>

namespace nuvra::connection {

namespace {

using protocol::ChatLine;
using protocol::Notice;

constexpr int kLoginHistoryLines = protocol::kLoginHistoryLines;
constexpr int kResumeLines = protocol::kMaxHistoryLines; // the most one answer holds
// What one connection's server may have said it skipped and is still to be fetched.
constexpr std::size_t kMostGaps = 64;
// An answer holds at most kResumeLines lines; a server that sends more does not get to keep live
// lines waiting for the rest.
constexpr std::size_t kMostHeld = 2 * std::size_t(kResumeLines);
// While missed lines are fetched, the pages of one spell are held together as well.
constexpr std::size_t kMostHeldInGap = kMostHeld + std::size_t(kMostMissedLines);
const QString kHistoryAbove = QStringLiteral("以上是历史消息");

QString omitted_notice(qint64 count) {
    return QStringLiteral("省略了 %1 条较早的消息").arg(count);
}

} // namespace

LineFlow::LineFlow(Send send, HistoryPace pace, QObject* parent)
    : QObject(parent)
    , _send(std::move(send))
    , _pace(pace) {
    _silence.setSingleShot(true);
    _silence.setInterval(_pace.silence);
    connect(&_silence, &QTimer::timeout, this, &LineFlow::_on_silence);
    _next.setSingleShot(true);
    _next.setInterval(_pace.interval);
    connect(&_next, &QTimer::timeout, this, &LineFlow::_request_page);
}

std::optional<QString> LineFlow::_ask(std::optional<qint64> after, int limit,
                                      std::optional<qint64> before) {
    auto failed = _send(protocol::history_request(after, limit, before));
    if (!failed)
        _next.start();
    return failed;
}

void LineFlow::ask_login_history() {
    if (!_keeps_history || std::exchange(_login_asked, true))
        return;
    if (_ask(std::nullopt, kLoginHistoryLines))
        return;
    _release();
    _awaiting = Awaiting::Login;
    _hold = Hold::Login;
    _silence.start();
}

void LineFlow::set_history_epoch(const std::optional<QString>& epoch) {
    if (!epoch)
        return;
    if (_epoch && *_epoch != *epoch)
        _last_id.reset();
    _epoch = epoch;
}

void LineFlow::ask_resume() {
    _life_floor = _last_id;
    // Without a line shown or a first answer from a history server, asking after 0 would
    // replay what was said before the window opened.
    if (!_keeps_history || !(_last_id || _login_asked))
        return;
    if (_ask(_last_id.value_or(0), kResumeLines))
        return;
    _release();
    _awaiting = Awaiting::Resume;
    _hold = Hold::Other;
    _silence.start();
}

void LineFlow::take(ChatLine line) {
    _check_life(line);
    if (line.history) {
        if (line.id && _fetch == Fetch::Page) {
            _page_lowest = std::min(_page_lowest.value_or(*line.id), *line.id);
            ++_page_lines;
        }
        if (_fetch == Fetch::Page || _awaiting != Awaiting::Nothing)
            _silence.start();
    }
    _hold_or_show(std::move(line));
}

void LineFlow::take(Notice notice) {
    _hold_or_show(std::move(notice));
}

void LineFlow::_hold_or_show(std::variant<ChatLine, Notice> item) {
    if (_hold == Hold::Showing) {
        if (auto* line = std::get_if<ChatLine>(&item))
            _show(std::move(*line));
        else
            emit notice_ready(std::get<Notice>(item));
        return;
    }
    if (auto* line = std::get_if<ChatLine>(&item); line && line->history)
        _history.push_back(std::move(*line));
    else
        _live.push_back(std::move(item));
    if (_history.size() + _live.size() >= (_fetch != Fetch::Idle ? kMostHeldInGap : kMostHeld))
        _release();
}

void LineFlow::take(const protocol::HistoryEnd& end) {
    if (_fetch == Fetch::Page)
        return _page_ended(end.omitted);
    if (_awaiting == Awaiting::Nothing)
        return;
    const Awaiting answered = std::exchange(_awaiting, Awaiting::Nothing);
    if (_fetch == Fetch::Idle) {
        _silence.stop();
        return _finish(end.omitted);
    }
    // Left out of a reconnect's answer: as missed as what the gaps hold. The fetch goes on,
    // and what is held waits for its end.
    if (answered == Awaiting::Resume)
        _missed_omitted += end.omitted;
    _request_page();
}

void LineFlow::take(const protocol::Missed& missed) {
    // Only a server that keeps history has lines to fetch; nothing goes to another.
    if (!_keeps_history)
        return;
    if (_gaps.size() >= kMostGaps) {
        _missed_omitted += missed.count;
        return;
    }
    _gaps.push_back({missed.after, missed.last + 1, missed.count, 0});
    if (_fetch != Fetch::Idle)
        return;
    _fetch = Fetch::Queued;
    _missed_fetched = 0;
    _missed_omitted = 0;
    if (_hold == Hold::Showing)
        _hold = Hold::Other;
    _request_page();
}

void LineFlow::_on_silence() {
    if (_fetch == Fetch::Page)
        return _end_fetch(true);
    if (std::exchange(_awaiting, Awaiting::Nothing) == Awaiting::Nothing)
        return;
    if (_fetch == Fetch::Queued)
        _request_page();
    else
        _release();
}

// Pages go one at a time, after any other answer under way, and no sooner than the server
// takes them.
void LineFlow::_request_page() {
    if (_fetch != Fetch::Queued)
        return;
    if (_awaiting != Awaiting::Nothing) {
        if (!_silence.isActive())
            _silence.start();
        return;
    }
    if (_gaps.empty())
        return _end_fetch(false);
    if (_next.isActive())
        return; // asked again when it runs out
    const Gap& gap = _gaps.front();
    // A failure comes back at once through the connection's end, which ends the fetch.
    if (_ask(gap.after, kResumeLines, gap.before))
        return;
    _fetch = Fetch::Page;
    _page_lowest.reset();
    _page_lines = 0;
    _silence.start();
}

void LineFlow::_page_ended(qint64 omitted) {
    _fetch = Fetch::Queued;
    _silence.stop();
    Gap& gap = _gaps.front();
    gap.fetched += _page_lines;
    // A page that leaves lines out holds an answer's worth, whatever it held: a server that
    // sends fewer does not keep the fetch going for longer.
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

void LineFlow::_end_fetch(bool given_up) {
    if (_fetch == Fetch::Idle)
        return;
    _silence.stop();
    if (given_up) {
        if (_fetch == Fetch::Page && !_gaps.empty())
            _gaps.front().fetched += _page_lines;
        for (const Gap& gap : _gaps)
            _missed_omitted += std::max<qint64>(0, gap.count - gap.fetched);
    }
    _gaps.clear();
    _fetch = Fetch::Idle;
    _finish(_missed_omitted);
}

void LineFlow::end() {
    _awaiting = Awaiting::Nothing;
    _end_fetch(true);
    _release();
    _silence.stop();
    _next.stop();
}

void LineFlow::_release() {
    _finish(std::nullopt);
}

void LineFlow::_finish(std::optional<qint64> omitted) {
    if (_hold == Hold::Showing)
        return;
    const bool at_login = std::exchange(_hold, Hold::Showing) == Hold::Login;
    // The login's newest lines are all there was to show; only a gap after a reconnect is
    // one the user would otherwise not know of.
    if (!at_login && omitted.value_or(0) > 0)
        emit notice_ready(Notice{omitted_notice(*omitted)});
    // Lines kept for the user while they were away come right after the login answer,
    // before the answer that holds them again among older ones.
    std::stable_sort(_history.begin(), _history.end(), [](const ChatLine& a, const ChatLine& b) {
        return a.id.value_or(0) < b.id.value_or(0);
    });
    bool shown = false;
    for (ChatLine& line : std::exchange(_history, {})) {
        const bool fresh = !line.id || !_last_id || *line.id > *_last_id;
        _show(std::move(line));
        shown = shown || fresh;
    }
    if (at_login && shown)
        emit notice_ready(Notice{kHistoryAbove});
    for (auto& held : std::exchange(_live, {})) {
        if (auto* line = std::get_if<ChatLine>(&held))
            _show(std::move(*line));
        else
            emit notice_ready(std::get<Notice>(held));
    }
}

void LineFlow::_check_life(const ChatLine& line) {
    if (!line.id || !_life_floor || line.history)
        return;
    // A line the same server says after the login is newer than all it said before: the
    // answer may hold older ones again, but not a live line.
    if (*line.id <= *_life_floor)
        _last_id.reset();
    _life_floor.reset();
}

void LineFlow::_show(ChatLine line) {
    if (line.id && _keeps_history) {
        if (_last_id && *line.id <= *_last_id)
            return;
        _last_id = line.id;
    }
    emit line_ready(line);
}

} // namespace nuvra::connection
