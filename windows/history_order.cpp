#include "windows/history_order.h"

#include "connection/chat_session.h"
#include "windows/transcript_view.h"

#include <algorithm>
#include <utility>

namespace nuvra::windows {

namespace {

using connection::protocol::ChatLine;
using connection::protocol::HistoryEnd;
using connection::protocol::Notice;

// Silence after the request or the answer's latest line, after which the answer counts as
// over (a refused request is answered with a notice and no end at all).
constexpr int kOverdueMs = 3000;
// An answer holds at most 1000 lines; a server that sends more does not get to keep
// live lines waiting for the rest.
constexpr std::size_t kMostHeld = 2000;
// While missed lines are fetched, the pages of one spell are held together as well.
constexpr std::size_t kMostHeldInGap = kMostHeld + std::size_t(connection::kMostMissedLines);
const QString kHistoryAbove = QStringLiteral("以上是历史消息");

QString omitted_notice(qint64 count) {
    return QStringLiteral("省略了 %1 条较早的消息").arg(count);
}

} // namespace

HistoryOrder::HistoryOrder(TranscriptView& view, QObject* parent)
    : QObject(parent)
    , _view(view) {
    _overdue.setSingleShot(true);
    _overdue.setInterval(kOverdueMs);
    connect(&_overdue, &QTimer::timeout, this, &HistoryOrder::release);
}

void HistoryOrder::expect(bool at_login) {
    if (_waiting)
        release();
    _waiting = true;
    _at_login = at_login;
    _overdue.start();
}

void HistoryOrder::expect_gap() {
    if (!_waiting) {
        _waiting = true;
        _at_login = false;
    }
    // The session gives the fetch up itself, when its pages stop coming.
    _gap = true;
    _overdue.stop();
}

void HistoryOrder::gap_filled(qint64 omitted) {
    if (_waiting && _gap)
        _finish(omitted);
}

void HistoryOrder::take(ChatLine line) {
    if (!_waiting) {
        _show(std::move(line));
        return;
    }
    if (line.history) {
        if (!_gap)
            _overdue.start();
        _history.push_back(std::move(line));
    } else {
        _live.emplace_back(std::move(line));
    }
    if (_history.size() + _live.size() >= (_gap ? kMostHeldInGap : kMostHeld))
        release();
}

void HistoryOrder::take(Notice notice) {
    if (!_waiting) {
        _view.append_message(std::move(notice));
        return;
    }
    _live.push_back(std::move(notice));
    if (_history.size() + _live.size() >= (_gap ? kMostHeldInGap : kMostHeld))
        release();
}

void HistoryOrder::take(const HistoryEnd& end) {
    if (_waiting && !_gap)
        _finish(end.omitted);
}

void HistoryOrder::release() {
    if (_waiting)
        _finish(std::nullopt);
}

void HistoryOrder::_finish(std::optional<qint64> omitted) {
    _overdue.stop();
    _waiting = false;
    _gap = false;
    // The login's newest lines are all there was to show; only a gap after a reconnect is
    // one the user would otherwise not know of.
    if (!_at_login && omitted.value_or(0) > 0)
        _view.append_message(Notice{omitted_notice(*omitted)});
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
    if (_at_login && shown)
        _view.append_message(Notice{kHistoryAbove});
    for (auto& held : std::exchange(_live, {})) {
        if (auto* line = std::get_if<ChatLine>(&held))
            _show(std::move(*line));
        else
            _view.append_message(std::move(std::get<Notice>(held)));
    }
}

void HistoryOrder::_show(ChatLine line) {
    if (line.id) {
        if (_last_id && *line.id <= *_last_id)
            return;
        _last_id = line.id;
    }
    _view.append_message(std::move(line));
}

} // namespace nuvra::windows
