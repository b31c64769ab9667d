// The real client and chat window against a server that streams huge user lists as fast
// as the client takes them. Prints the client's memory growth, the longest stall of the
// UI thread, and how late lines typed meanwhile reach the server. One scenario a run:
//   QT_QPA_PLATFORM=offscreen build/bin/bench_hostile lists [seconds]   (200,000 names each)
//   QT_QPA_PLATFORM=offscreen build/bin/bench_hostile big               (3 lists of ~16 MiB)
// The figures are taken on a thread of their own, so a UI thread that never catches up
// still gets its report (the process then ends without waiting for it).

#include "connection/tcp_client.h"
#include "support/ports.h"
#include "support/process_stats.h"
#include "support/stream_server.h"
#include "windows/chat_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace nuvra::support;
using namespace std::chrono_literals;
using nuvra::app::Locations;
using nuvra::connection::TcpClient;
using nuvra::windows::ChatWindow;

namespace {

constexpr int kNames = 200'000;
constexpr qint64 kBigList = 16 * 1024 * 1024 - 4096; // just inside the decoder's bound
constexpr int kBigLists = 3;
constexpr int kTickMs = 10;
constexpr qint64 kTypeEveryMs = 1000;
constexpr qint64 kGraceMs = 30'000;    // after the stream, for typed lines to arrive
constexpr qint64 kRssCapKib = 4 << 20; // the stream is cut here: the machine is shared
constexpr auto kSample = 50ms;

qint64 now_ms(const QElapsedTimer& clock) {
    return clock.elapsed();
}

QByteArray user_list(qint64 min_size, int min_names) {
    QByteArray m = R"({"type": "user_list", "users": [)";
    for (int i = 0; i < min_names || m.size() < min_size; ++i) {
        if (i)
            m += ", ";
        m += "\"u" + QByteArray::number(i) + '"';
    }
    return m + "]}";
}

// When each typed line reached the server: the client writes
// {"type": "message", "content": "typed N"} for each. Fed on the server's thread.
class Arrivals {
public:
    explicit Arrivals(const QElapsedTimer& clock)
        : _clock(clock) {}

    void note(QByteArrayView more) {
        _got += more;
        static const QByteArray mark = "typed ";
        qsizetype at;
        while ((at = _got.indexOf(mark)) >= 0) {
            const qsizetype end = _got.indexOf('"', at);
            if (end < 0)
                return;
            const int n = _got.mid(at + mark.size(), end - at - mark.size()).toInt();
            {
                std::lock_guard lock(_mutex);
                _arrivals.emplace(n, now_ms(_clock));
            }
            _got.remove(0, end);
        }
        _got = _got.right(64);
    }
    std::map<int, qint64> map() const {
        std::lock_guard lock(_mutex);
        return _arrivals;
    }

private:
    const QElapsedTimer& _clock;
    QByteArray _got; // the server's thread only
    mutable std::mutex _mutex;
    std::map<int, qint64> _arrivals; // typed line -> ms of arrival; guarded by _mutex
};

struct Scenario {
    QByteArray list;
    int count = 0; // lists to send; 0: stream for `seconds`
    qint64 seconds = 0;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QByteArray which = argc > 1 ? QByteArray(argv[1]) : QByteArray("lists");
    Scenario sc;
    if (which == "big") {
        sc.list = user_list(kBigList - 32, 0);
        sc.count = kBigLists;
        sc.seconds = 120; // at most; it ends when the lists are out
    } else {
        sc.list = user_list(0, kNames);
        sc.seconds = argc > 2 ? QByteArray(argv[2]).toLongLong() : 20;
    }

    QElapsedTimer clock;
    clock.start();
    TcpClient client;
    ChatWindow window(client, "bench", Locations{QString(), closed_url(), dead_bus()});
    window.resize(900, 600);
    window.show();
    QCoreApplication::processEvents();

    std::atomic<qint64> lists_emitted{0}, lists_shown{0};
    QObject::connect(
        &client, &TcpClient::message_received, &window,
        [&](const QJsonObject&) { ++lists_emitted; }, Qt::DirectConnection);
    std::atomic<qint64> last_shown{-1}, worst_list_ms{0};
    QObject::connect(&client, &TcpClient::message_received, &window, [&](const QJsonObject&) {
        ++lists_shown;
        const qint64 now = now_ms(clock);
        if (last_shown >= 0)
            worst_list_ms = std::max<qint64>(worst_list_ms, now - last_shown);
        last_shown = now;
    });

    // The UI thread's ticks: a gap between two is a stall.
    std::atomic<qint64> last_tick{now_ms(clock)}, worst_stall{0};
    std::atomic<int> stalls_250{0}, stalls_1000{0};
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &window, [&] {
        const qint64 now = now_ms(clock), stall = now - last_tick - kTickMs;
        worst_stall = std::max<qint64>(worst_stall, stall);
        stalls_250 += stall > 250;
        stalls_1000 += stall > 1000;
        last_tick = now;
    });
    tick.start(kTickMs);

    // A line "typed" each second of the stream, at its own time: a turn of the UI thread
    // that comes late sends every line typed since its last turn.
    std::atomic<int> typed{0};
    std::atomic<qint64> typing_until{std::numeric_limits<qint64>::max()};
    QTimer typist;
    QObject::connect(&typist, &QTimer::timeout, &window, [&] {
        while ((typed + 1) * kTypeEveryMs <= std::min<qint64>(now_ms(clock), typing_until)) {
            ++typed;
            window.msg_input->setPlainText(QStringLiteral("typed %1").arg(int(typed)));
            window.send_message();
        }
    });
    typist.start(50);

    // Written again and again (or sc.count times) as fast as the client takes it.
    Arrivals typed_lines(clock);
    StreamServer server(sc.list, {StreamServer::End::StayOpen, sc.count,
                                  [&](QByteArrayView bytes) { typed_lines.note(bytes); }});
    const qint64 rss_start = resident_kib();
    const qint64 t0 = now_ms(clock);
    if (const auto error = client.connect_to("127.0.0.1", server.port())) {
        std::fprintf(stderr, "connect failed: %s\n", qPrintable(*error));
        return 1;
    }

    // The referee: samples memory, ends the stream, and reports.
    std::thread referee([&] {
        qint64 peak = rss_start, cut_at = -1;
        qint64 stream_end = -1;
        const qint64 limit = t0 + sc.seconds * 1000;
        for (;;) {
            std::this_thread::sleep_for(kSample);
            const qint64 now = now_ms(clock), rss = resident_kib();
            peak = std::max(peak, rss);
            if (stream_end < 0 && (now >= limit || server.done_writing() || rss > kRssCapKib)) {
                if (rss > kRssCapKib)
                    cut_at = now - t0;
                server.stop_writing();
                typing_until = now;
                stream_end = now;
            }
            if (stream_end < 0)
                continue;
            const bool caught_up = lists_shown == server.times_sent() &&
                                   qint64(typed_lines.map().size()) >= stream_end / kTypeEveryMs;
            if (caught_up || now - stream_end >= kGraceMs)
                break;
        }
        const qint64 now = now_ms(clock);
        const auto arrivals = typed_lines.map();
        std::vector<qint64> late;
        int missing = 0;
        qint64 worst_missing = 0;
        const int due = int(stream_end / kTypeEveryMs); // typed, whether the UI took them or not
        for (int n = 1; n <= due; ++n) {
            const auto it = arrivals.find(n);
            if (it == arrivals.end()) {
                ++missing;
                worst_missing = std::max(worst_missing, now - n * kTypeEveryMs);
            } else {
                late.push_back(it->second - n * kTypeEveryMs);
            }
        }
        std::sort(late.begin(), late.end());
        const qint64 stall = std::max<qint64>(worst_stall, now - last_tick - kTickMs);

        std::printf("scenario %s: list %.2f MB, stream %lld s%s\n", which.constData(),
                    sc.list.size() / 1e6, (stream_end - t0) / 1000,
                    cut_at >= 0 ? " (cut at the 4 GiB memory cap)" : "");
        std::printf("  server wrote %lld lists (%.1f MB); client emitted %lld, window took %lld\n",
                    qint64(server.times_sent()), server.sent() / 1e6, qint64(lists_emitted),
                    qint64(lists_shown));
        std::printf("  client RSS: start %lld MiB, peak %lld MiB = +%lld MiB, at the end +%lld "
                    "MiB (target <= +400)\n",
                    rss_start / 1024, peak / 1024, (peak - rss_start) / 1024,
                    (resident_kib() - rss_start) / 1024);
        std::printf("  longest UI stall: %lld ms; stalls over 250 ms: %d, over 1 s: %d; longest "
                    "between two lists taken: %lld ms\n",
                    stall, int(stalls_250), int(stalls_1000), qint64(worst_list_ms));
        if (!late.empty())
            std::printf("  typed lines: %zu of %d reached the server; late by median %lld ms, "
                        "worst %lld ms (target <= 2000)\n",
                        late.size(), due, late[late.size() / 2], late.back());
        if (missing)
            std::printf("  %d typed lines never reached the server within %lld s after the "
                        "stream (the oldest %lld ms late so far)\n",
                        missing, kGraceMs / 1000, worst_missing);
        std::fflush(stdout);
        if (lists_shown != server.times_sent())
            _exit(0); // the UI thread is still buried: nothing to wait for
        QMetaObject::invokeMethod(&app, "quit", Qt::QueuedConnection);
    });
    const int rc = app.exec();
    referee.join();
    client.close();
    return rc;
}
