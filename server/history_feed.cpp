#include "server/history_feed.h"

#include "server/log.h"

#include <algorithm>

namespace nuvra::server {
namespace {

namespace protocol = connection::protocol;

const QString kBadAfter = QStringLiteral("历史消息请求无效：after 须为不小于 0 的整数");
const QString kBadLimit = QStringLiteral("历史消息请求无效：limit 须为 1 到 %1 的整数");
const QString kTooOften = QStringLiteral("历史消息请求过于频繁，请稍后再试");
const QString kUnavailable = QStringLiteral("历史消息暂时无法读取，请稍后再试");

} // namespace

connection::Message line_message(const StoredLine& line, bool history) {
    const protocol::Stamp stamp{line.id, line.time.toString(Qt::ISODateWithMs), history};
    if (line.to.isEmpty())
        return protocol::public_line(line.sender, line.content, line.timestamp, stamp);
    return protocol::private_line(line.sender, line.content, line.timestamp, line.to, stamp);
}

HistoryFeed::HistoryFeed(HistoryStore& store, Send send, QObject* parent)
    : QObject(parent)
    , _store(store)
    , _send(std::move(send)) {
    _timer.setSingleShot(true);
    _timer.setInterval(0);
    connect(&_timer, &QTimer::timeout, this, [this] { _turn(); });
}

std::optional<QString> HistoryFeed::request(SessionId id, const QString& user,
                                            const protocol::HistoryRequest& request) {
    Job job;
    job.id = id;
    job.user = user;
    if (!request.after.isUndefined()) {
        const auto after = protocol::whole_number(request.after, 0);
        if (!after)
            return kBadAfter;
        job.after = *after;
    }
    job.limit = kMaxLines;
    if (!request.limit.isUndefined()) {
        const auto limit = protocol::whole_number(request.limit, 1);
        if (!limit || *limit > kMaxLines)
            return kBadLimit.arg(kMaxLines);
        job.limit = int(*limit);
    }
    const auto now = std::chrono::steady_clock::now();
    const auto last = _last_request.find(id);
    const bool answering = std::any_of(_jobs.begin(), _jobs.end(),
                                       [&](const Job& j) { return j.id == id && j.closing; });
    if (answering || (last != _last_request.end() && now - last->second < kMinInterval))
        return kTooOften;
    _last_request[id] = now;
    _jobs.push_back(std::move(job));
    _timer.start();
    return std::nullopt;
}

void HistoryFeed::deliver_kept(SessionId id, const QString& user) {
    // One read: lines wait for an offline user only up to the private retention.
    auto kept = _store.take_undelivered(user, kMaxLines);
    if (!kept || kept->empty())
        return;
    Job job;
    job.id = id;
    job.user = user;
    job.planned = true;
    job.closing = false;
    job.kept = std::move(*kept);
    std::reverse(job.kept.begin(), job.kept.end()); // taken from the back
    _jobs.push_back(std::move(job));
    _timer.start();
}

void HistoryFeed::forget(SessionId id) {
    _last_request.erase(id);
    std::erase_if(_jobs, [id](const Job& j) { return j.id == id; });
}

void HistoryFeed::_turn() {
    QElapsedTimer spent;
    spent.start();
    // Each job waiting at the start gets at most one step, in turn, while the budget lasts.
    for (std::size_t n = _jobs.size(); n > 0 && !_jobs.empty(); --n) {
        Job job = std::move(_jobs.front());
        _jobs.pop_front();
        if (_step(job))
            _jobs.push_back(std::move(job));
        if (spent.elapsed() >= kTurnBudget.count())
            break;
    }
    if (!_jobs.empty())
        _timer.start();
}

bool HistoryFeed::_step(Job& job) {
    if (!job.kept.empty()) {
        for (int i = 0; i < kSliceLines && !job.kept.empty(); ++i) {
            if (!_send(job.id, line_message(job.kept.back(), true)))
                return false;
            job.kept.pop_back();
        }
        return !job.kept.empty() || job.closing;
    }
    if (!job.planned) {
        const auto window = _store.window(job.user, job.after, job.limit);
        if (!window) {
            _send(job.id, protocol::notification(kUnavailable));
            return false;
        }
        job.window = *window;
        job.planned = true;
        return true;
    }
    if (job.window.first <= job.window.last) {
        const auto slice = _store.lines(job.user, job.window.first, job.window.last, kSliceLines);
        if (!slice) {
            _send(job.id, protocol::notification(kUnavailable));
            return false;
        }
        for (const StoredLine& line : *slice) {
            if (!_send(job.id, line_message(line, true)))
                return false;
        }
        // A short slice: the rest of the window was pruned meanwhile.
        job.window.first = int(slice->size()) < kSliceLines || slice->empty()
                               ? job.window.last + 1
                               : slice->back().id + 1;
        if (job.window.first <= job.window.last)
            return true;
    }
    _send(job.id, protocol::history_end(job.window.omitted));
    return false;
}

} // namespace nuvra::server
