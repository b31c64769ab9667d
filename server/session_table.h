#pragma once

#include <QString>
#include <QtGlobal>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace nuvra::server {

// Sessions by id and how they end. One that is ended is taken down only when the
// outermost call holding the table returns, so no handler sees its session vanish under
// it; a peer's word that it has drained, which may come from within a write, is looked at
// then too, so no write calls back into its caller. `Session` has `id`, `ending`,
// `flush` and `end_reason`.
template <class Session> class SessionTable {
public:
    using SessionId = quint64;
    struct Handlers {
        std::function<void(Session&)> drained;
        std::function<void(std::unique_ptr<Session>)> take_down;
    };

    // Every entry point holds the table while it runs.
    class Hold {
    public:
        explicit Hold(SessionTable& table)
            : _table(table) {
            ++_table._depth;
        }
        ~Hold() { _table._release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        SessionTable& _table;
    };

    explicit SessionTable(Handlers handlers)
        : _handlers(std::move(handlers)) {}

    SessionId add(const std::function<std::unique_ptr<Session>(SessionId)>& make) {
        const SessionId id = ++_next_id;
        _sessions.emplace(id, make(id));
        return id;
    }
    Session* find(SessionId id) const {
        auto it = _sessions.find(id);
        return it == _sessions.end() ? nullptr : it->second.get();
    }
    qsizetype size() const { return qsizetype(_sessions.size()); }

    void end(Session& s, const QString& reason, bool flush) {
        if (s.ending)
            return;
        s.ending = true;
        s.flush = flush;
        // A decoder's reason may quote a byte of the input; keep the log line printable.
        s.end_reason = reason;
        for (QChar& c : s.end_reason) {
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                c = QLatin1Char('?');
        }
        _ending.push_back(s.id);
    }
    void drained(SessionId id) { _drains.push_back(id); }

    // Forgets every session without taking any down.
    void clear() {
        _ending.clear();
        _drains.clear();
        _sessions.clear();
    }
    template <class F> void for_each(F f) const {
        for (const auto& [id, s] : _sessions)
            f(*s);
    }

private:
    void _release() {
        if (_depth == 1)
            _look_at_drained();
        if (--_depth == 0)
            _reap();
    }
    void _look_at_drained() {
        while (!_drains.empty()) {
            Session* s = find(_drains.back());
            _drains.pop_back();
            if (s && !s->ending)
                _handlers.drained(*s);
        }
    }
    void _reap() {
        if (_reaping)
            return;
        _reaping = true;
        while (!_ending.empty()) {
            auto it = _sessions.find(_ending.front());
            _ending.pop_front();
            if (it == _sessions.end())
                continue;
            std::unique_ptr<Session> s = std::move(it->second);
            _sessions.erase(it);
            _handlers.take_down(std::move(s));
        }
        _reaping = false;
    }

    Handlers _handlers;
    SessionId _next_id = 0;
    // Looked up once per receiver of every line.
    std::unordered_map<SessionId, std::unique_ptr<Session>> _sessions;
    std::deque<SessionId> _ending;  // to take down once the outermost hold ends
    std::vector<SessionId> _drains; // peers that said they drained, to look at
    int _depth = 0;
    bool _reaping = false;
};

} // namespace nuvra::server
