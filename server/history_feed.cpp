#include "server/history_feed.h"

#include "server/log.h"

#include <QJsonDocument>
#include <algorithm>

namespace nuvra::server {
namespace {

namespace protocol = connection::protocol;

const QString kBadAfter = QStringLiteral("历史消息请求无效：after 须为不小于 0 的整数");
const QString kBadLimit = QStringLiteral("历史消息请求无效：limit 须为 1 到 %1 的整数");
const QString kBadBefore = QStringLiteral("历史消息请求无效：before 须为大于 after 的整数");
const QString kTooOften = QStringLiteral("历史消息请求过于频繁，请稍后再试");
const QString kUnavailable = QStringLiteral("历史消息暂时无法读取，请稍后再试");

} // namespace

connection::Message line_message(const StoredLine& line, bool history, bool unread, bool offline) {
    // A line that is not kept has neither id nor time.
    if (line.id == 0) {
        return line.to.isEmpty()
                   ? protocol::public_message(line.sender, line.content, line.timestamp)
                   : protocol::private_message(line.sender, line.content, line.timestamp);
    }
    const protocol::Stamp stamp{line.id, line.time.toString(Qt::ISODateWithMs), history, unread,
                                offline};
    // A member that no longer reads leaves the line as its text alone.
    const std::optional<protocol::FileMember> file =
        line.file.isEmpty()
            ? std::nullopt
            : protocol::read_file_member(QJsonDocument::fromJson(line.file.toUtf8()).object());
    if (line.to.isEmpty())
        return protocol::public_message(line.sender, line.content, line.timestamp, stamp, file);
    return protocol::private_message(line.sender, line.content, line.timestamp, line.to, stamp,
                                     file);
}

HistoryFeed::HistoryFeed(HistoryStore& store, Send send, QObject* parent, Now now)
    : QObject(parent)
    , _store(store)
    , _send(std::move(send))
    , _now(std::move(now)) {
    _timer.setSingleShot(true);
    _timer.setInterval(0);
    connect(&_timer, &QTimer::timeout, this, [this] { _turn(); });
}

std::optional<QString> HistoryFeed::request(SessionId id, const QString& user,
                                            const protocol::HistoryRequest& request,
                                            std::optional<ReadStart> start) {
    Job job;
    job.id = id;
    job.user = user;
    if (start && request.after.isUndefined()) {
        job.after = start->after;
        job.unread_after = start->unread_after;
        job.omitted = start->left_out;
    }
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
    // A client fetching what it missed asks for a gap, a page at a time from its top.
    if (!request.before.isUndefined()) {
        const auto before = protocol::whole_number(request.before, job.after + 1);
        if (!before)
            return kBadBefore;
        job.before = *before;
    }
    const auto now = _now();
    const auto last = _last_request.find(id);
    const bool answering = std::any_of(_jobs.begin(), _jobs.end(),
                                       [&](const Job& j) { return j.id == id && j.closing; });
    if (answering || (last != _last_request.end() && now - last->second < kMinInterval))
        return kTooOften;
    _last_request[id] = now;
    // Lines delivered here from now on reach the session live; the answer stops short of
    // them, and of a line stored and not yet delivered here.
    if (job.before == 0 && _horizon) {
        if (const auto newest = _horizon(id, job.after))
            job.before = *newest + 1;
    }
    _jobs.push_back(std::move(job));
    _timer.start(std::chrono::milliseconds(0));
    return std::nullopt;
}

void HistoryFeed::deliver_kept(SessionId id, const QString& user, qint64 unread_after) {
    // One read: lines wait for an offline user only up to the private retention.
    auto kept = _store.take_undelivered(user, kMaxLines);
    if (!kept || kept->empty())
        return;
    Job job;
    job.id = id;
    job.user = user;
    job.planned = true;
    job.closing = false;
    job.offline = true;
    job.unread_after = unread_after;
    job.lines = std::move(*kept);
    std::reverse(job.lines.begin(), job.lines.end());
    _jobs.push_back(std::move(job));
    _timer.start(std::chrono::milliseconds(0));
}

void HistoryFeed::forget(SessionId id) {
    _last_request.erase(id);
    std::erase_if(_jobs, [id](const Job& j) { return j.id == id; });
}

qint64 HistoryFeed::held_bytes() const {
    qint64 bytes = 0;
    for (const Job& job : _jobs) {
        for (const StoredLine& line : job.lines)
            bytes += (line.sender.size() + line.content.size() + line.timestamp.size()) * 2;
    }
    return bytes;
}

void HistoryFeed::_turn() {
    QElapsedTimer spent;
    spent.start();
    bool stepped = false;
    // Each job waiting at the start gets at most one step, in turn, while the budget lasts.
    for (std::size_t n = _jobs.size(); n > 0 && !_jobs.empty(); --n) {
        Job job = std::move(_jobs.front());
        _jobs.pop_front();
        // An answer written faster than its reader takes it would pile up until the
        // session is cut for not reading, and a reader that fell behind asks for big ones.
        if (job.planned && _ready && !_ready(job.id)) {
            _jobs.push_back(std::move(job));
            continue;
        }
        stepped = true;
        if (_step(job))
            _jobs.push_back(std::move(job));
        if (spent.elapsed() >= kTurnBudget.count())
            break;
    }
    if (!_jobs.empty())
        _timer.start(stepped ? std::chrono::milliseconds(0) : kBehindRetry);
}

bool HistoryFeed::_step(Job& job) {
    return job.planned ? _write_slice(job) : _plan(job);
}

bool HistoryFeed::_plan(Job& job) {
    if (job.before == 0) {
        const auto last = _store.last_id();
        if (!last)
            return _unavailable(job);
        job.before = *last + 1;
    }
    const int want = std::min<int>(kSliceLines, job.limit - int(job.ahead.size()));
    const auto slice = _store.sizes(job.user, job.after, job.before, want);
    if (!slice)
        return _unavailable(job);
    job.ahead.insert(job.ahead.end(), slice->begin(), slice->end());
    if (!slice->empty())
        job.before = slice->back().id;
    if (int(slice->size()) == want && int(job.ahead.size()) < job.limit)
        return true;
    if (int(job.ahead.size()) == job.limit) {
        const auto older = _store.count(job.user, job.after, job.before);
        if (!older)
            return _unavailable(job);
        job.omitted += *older;
    }
    job.planned = true;
    return true;
}

bool HistoryFeed::_write_slice(Job& job) {
    // What a line costs on the wire beyond its text: member names, id and time.
    constexpr qint64 kFraming = 160;
    if (job.lines.empty() && !job.ahead.empty()) {
        std::size_t n = 0;
        qint64 bytes = 0;
        while (n < job.ahead.size() && n < std::size_t(kSliceLines)) {
            const qint64 next = job.ahead[job.ahead.size() - 1 - n].bytes + kFraming;
            if (n > 0 && bytes + next > kSliceBytes)
                break;
            bytes += next;
            ++n;
        }
        const qint64 oldest = job.ahead.back().id;
        const qint64 newest = job.ahead[job.ahead.size() - n].id;
        auto read = _store.lines(job.user, oldest - 1, newest + 1, int(n));
        if (!read)
            return _unavailable(job);
        job.ahead.resize(job.ahead.size() - n);
        job.lines = std::move(*read);
    }
    QList<connection::Message> slice;
    qint64 bytes = 0;
    while (!job.lines.empty() && slice.size() < kSliceLines && bytes < kSliceBytes) {
        const StoredLine& line = job.lines.back();
        bytes += line.content.size() * 2 + kFraming;
        slice << line_message(line, true, job.unread_after > 0 && line.id > job.unread_after,
                              job.offline);
        job.lines.pop_back();
    }
    const bool done = job.lines.empty() && job.ahead.empty();
    if (done && job.closing)
        slice << protocol::history_end(job.omitted);
    // Lines pruned since the answer was planned are not there to write.
    if (slice.isEmpty())
        return !done;
    return _send(job.id, slice) && !done;
}

bool HistoryFeed::_unavailable(const Job& job) {
    _send(job.id, {protocol::notification(kUnavailable)});
    return false;
}

} // namespace nuvra::server
