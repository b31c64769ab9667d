// History answers through the real nuvra-server: many sessions ask for the newest lines
// at once while one more session, on a thread of its own, asks for the user list again
// and again. Its round trips are the server's event-loop stalls as another session feels
// them; they are printed next to the same figures measured while the server is quiet.
//
//   bench_history_stall [sessions] [lines-asked] [lines-stored]
//
// Defaults 100, 1000 and 10000.

#include "connection/protocol.h"
#include "connection/wire.h"
#include "server/account_store.h"
#include "server/sqlite_history_store.h"
#include "support/server_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using nuvra::support::ServerProcess;
namespace protocol = nuvra::connection::protocol;

namespace {

constexpr int kDefaultSessions = 100;
constexpr int kDefaultAsked = 1000;
constexpr int kDefaultStored = 10'000;
constexpr qint64 kStartTimeoutMs = 60'000;
constexpr qint64 kRunTimeoutMs = 120'000;
constexpr qint64 kQuietMs = 2000;
constexpr int kProbeGapMs = 2;
constexpr int kAddresses = 64; // 127.0.0.2 and on
constexpr int kRetryMs = 100;

// Pads the index to at least three digits, so 7 gives "bench_007" and 1234 gives "bench_1234".
QString name_of(int i) {
    return QString("bench_%1").arg(i, 3, 10, QChar('0'));
}

// Turns the event loop in slices of at most 50 ms until done() holds, returning false once
// timeout_ms has passed. A done that never holds, as in main's quiet phase, makes it a plain wait
// that still serves every session socket.
template <class F> bool spin_until(F done, qint64 timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// The server ends every message with a line feed, so lines are messages.
struct Session {
    QTcpSocket socket;
    QByteArray pending;
    QString name;
    bool logged_in = false;
    int history = 0;
    bool ended = false;

    void log_in() { socket.write(nuvra::connection::write(protocol::login(name, "password"))); }
    // Appends what arrived and hands each complete line to on_line, keeping an unfinished tail for
    // the next read. For example, pending "ab\ncd" gives on_line("ab") and leaves "cd".
    void on_ready_read() {
        pending += socket.readAll();
        qsizetype start = 0;
        for (qsizetype nl; (nl = pending.indexOf('\n', start)) >= 0; start = nl + 1)
            on_line(QByteArrayView(pending.constData() + start, nl - start));
        pending.remove(0, start);
    }
    // A line counts under the first pattern it matches, so history lines are tested before
    // anything else. A login_response without the success marker is treated as a refusal, and the
    // login is sent again kRetryMs later.
    void on_line(QByteArrayView line) {
        if (line.endsWith(R"("history": true})"))
            ++history;
        else if (line.startsWith(R"({"type": "history_end")"))
            ended = true;
        else if (line.contains(R"("status": "success")"))
            logged_in = true;
        else if (line.startsWith(R"({"type": "login_response")"))
            QTimer::singleShot(kRetryMs, &socket, [this] { log_in(); });
    }
};

// Asks for the user list, waits for it, and asks again, on its own thread and socket.
class Prober {
public:
    Prober(quint16 port, QString name)
        : _port(port)
        , _name(std::move(name)) {}
    ~Prober() { stop(); }

    // Polls every 10 ms until _run reports either a login or a failure. It returns false if the
    // connection took over 5 s or the login went unanswered.
    bool start() {
        _thread = std::thread([this] { _run(); });
        while (!_ready.load() && !_failed.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return _ready.load();
    }
    // _read_until checks the flag on each turn, and each of its waits lasts at most 1 s. The join
    // therefore returns within about a second.
    void stop() {
        _stop = true;
        if (_thread.joinable())
            _thread.join();
    }
    // Round trips in microseconds since the last call.
    std::vector<qint64> take() {
        std::lock_guard lock(_mutex);
        std::vector<qint64> out;
        out.swap(_trips);
        return out;
    }

private:
    // Consumes whole lines from buf and drops them until one contains marker; a partial line stays
    // in buf for the next call. A 1 s wait that times out only ends the call if the socket is no
    // longer connected.
    bool _read_until(QTcpSocket& s, QByteArray& buf, QByteArrayView marker) {
        while (!_stop) {
            qsizetype nl;
            while ((nl = buf.indexOf('\n')) >= 0) {
                const bool hit = QByteArrayView(buf).first(nl).contains(marker);
                buf.remove(0, nl + 1);
                if (hit)
                    return true;
            }
            if (!s.waitForReadyRead(1000) && s.state() != QAbstractSocket::ConnectedState)
                return false;
            buf += s.readAll();
        }
        return false;
    }
    // The socket lives on this thread and is driven only by blocking waits, so no event loop is
    // needed here. Its readings do not depend on the main thread's loop, which is busy with the
    // sessions.
    void _run() {
        QTcpSocket s;
        s.connectToHost(QHostAddress(QHostAddress::LocalHost), _port);
        QByteArray buf;
        if (!s.waitForConnected(5000)) {
            _failed = true;
            return;
        }
        s.write(nuvra::connection::write(protocol::login(_name, "password")));
        if (!_read_until(s, buf, R"("status": "success")")) {
            _failed = true;
            return;
        }
        _ready = true;
        const QByteArray ask = nuvra::connection::write(protocol::get_users());
        QElapsedTimer t;
        while (!_stop) {
            // A round trip runs from the write until the matching user_list line has been read. It
            // is stored in microseconds.
            t.start();
            s.write(ask);
            s.flush();
            if (!_read_until(s, buf, R"({"type": "user_list")"))
                break;
            {
                std::lock_guard lock(_mutex);
                _trips.push_back(t.nsecsElapsed() / 1000);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kProbeGapMs));
        }
    }

    quint16 _port;
    QString _name;
    std::thread _thread;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _ready{false};
    std::atomic<bool> _failed{false};
    std::mutex _mutex;
    std::vector<qint64> _trips; // guarded by _mutex
};

struct Figures {
    double p50 = 0, p99 = 0, max = 0;
    std::size_t n = 0;
};
// Sorts its own copy and turns microseconds into milliseconds. p50 is the upper median. For p99,
// 100 trips give index 99 (the max) and 1000 trips give index 990.
Figures figures(std::vector<qint64> v) {
    Figures f;
    f.n = v.size();
    if (v.empty())
        return f;
    std::sort(v.begin(), v.end());
    f.p50 = v[v.size() / 2] / 1000.0;
    f.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)] / 1000.0;
    f.max = v.back() / 1000.0;
    return f;
}

int fail(const char* what) {
    std::fprintf(stderr, "bench_history_stall: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    // atoi yields 0 for text that is not a number, so sessions then becomes 1 and asked is clamped
    // into 1..1000.
    const int sessions = argc > 1 ? std::max(1, atoi(argv[1])) : kDefaultSessions;
    const int asked = argc > 2 ? std::clamp(atoi(argv[2]), 1, 1000) : kDefaultAsked;
    const int stored = argc > 3 ? std::max(0, atoi(argv[3])) : kDefaultStored;

    QTemporaryDir dir;
    const QString db = dir.filePath("server.sqlite");
    {
        using nuvra::server::AccountStore;
        AccountStore accounts(AccountStore::HashCost::minimal(), AccountStore::Mode::Inline);
        if (accounts.open(db))
            return fail("cannot create the account database");
        // The loop runs through i == sessions, creating one account more than there are sessions;
        // the prober logs in with that extra account.
        for (int i = 0; i <= sessions; ++i)
            accounts.create(name_of(i), "password", &app, [](const AccountStore::Result&) {});
        nuvra::server::SqliteHistoryStore history({std::max(stored, 1), 30});
        if (history.open(db))
            return fail("cannot create the history");
        for (int i = 0; i < stored; ++i) {
            if (!history.append(name_of(i % sessions), {}, QString("line %1 ").arg(i).repeated(4),
                                "12:00:00", true))
                return fail("cannot store a line");
        }
    }

    // The prober asks for the list more often than a session may: the command rate is
    // lifted, or its questions would go unanswered and measure nothing.
    ServerProcess server(db, dir.filePath("server.log"),
                         {"--command-rate", "1e9", "--command-bytes", "1e12"});
    // A port of 0 means the server never reported listening.
    const quint16 port = server.wait_listening();
    if (!port)
        return fail("nuvra-server did not start listening");

    std::vector<std::unique_ptr<Session>> all;
    for (int i = 0; i < sessions; ++i) {
        auto s = std::make_unique<Session>();
        s->name = name_of(i);
        // Each Session sits behind a unique_ptr, so the raw pointer stays valid while the vector
        // grows. The socket is the context object, so the connections go away with it.
        Session* raw = s.get();
        QObject::connect(&s->socket, &QTcpSocket::readyRead, &s->socket,
                         [raw] { raw->on_ready_read(); });
        QObject::connect(&s->socket, &QTcpSocket::connected, &s->socket, [raw] { raw->log_in(); });
        // Binding before connecting spreads the sessions over kAddresses loopback source
        // addresses: session 70 binds 127.0.0.8.
        s->socket.bind(QHostAddress(quint32(0x7f000002 + i % kAddresses)), 0);
        s->socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        all.push_back(std::move(s));
    }
    if (!spin_until(
            [&] {
                return std::all_of(all.begin(), all.end(),
                                   [](const auto& s) { return s->logged_in; });
            },
            kStartTimeoutMs))
        return fail("not every session logged in");

    Prober prober(port, name_of(sessions));
    if (!prober.start())
        return fail("the prober did not log in");
    // Two seconds of a quiet server serve as the baseline, while the loop keeps the logged-in
    // sessions serviced.
    spin_until([] { return false; }, kQuietMs);
    // take() drains the quiet trips, so busy only holds trips measured while the history answers
    // flow.
    const Figures quiet = figures(prober.take());

    QElapsedTimer t;
    t.start();
    // One encoded request is written to every session at once, asking for the newest asked lines.
    const QByteArray ask = nuvra::connection::write(protocol::history_request(std::nullopt, asked));
    for (auto& s : all)
        s->socket.write(ask);
    // On a timeout, done is false, but the lines received so far are still counted and reported.
    const bool done = spin_until(
        [&] { return std::all_of(all.begin(), all.end(), [](const auto& s) { return s->ended; }); },
        kRunTimeoutMs);
    const double seconds = t.elapsed() / 1000.0;
    // Taken before stop(), so the trips of the whole answer phase are included.
    const Figures busy = figures(prober.take());
    prober.stop();

    qint64 lines = 0;
    for (const auto& s : all)
        lines += s->history;
    std::printf("%d sessions each asking for the newest %d of %d stored lines\n", sessions, asked,
                stored);
    std::printf("history lines received: %lld%s in %.2f s (%.0f lines/s)\n", lines,
                done ? "" : " (timed out)", seconds, lines / seconds);
    std::printf("another session's round trip, quiet:    p50 %.2f ms, p99 %.2f ms, max %.2f ms "
                "(%zu trips)\n",
                quiet.p50, quiet.p99, quiet.max, quiet.n);
    std::printf("another session's round trip, answers:  p50 %.2f ms, p99 %.2f ms, max %.2f ms "
                "(%zu trips)\n",
                busy.p50, busy.p99, busy.max, busy.n);
    // For example, a busy max of 25 ms against a quiet p50 of 0.30 ms prints 24.70 ms.
    std::printf("longest stall over quiet: %.2f ms (goal <= 20 ms)\n", busy.max - quiet.p50);
    // The sessions are dropped before the server is terminated, so its exit does not wait on open
    // clients.
    for (auto& s : all)
        s->socket.abort();
    std::printf("server exit code: %d\n", server.terminate());
    // The process exits with 1 only when the history answers timed out.
    return done ? 0 : 1;
}
