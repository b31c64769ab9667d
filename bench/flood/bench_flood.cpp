// How the chat window copes with a flood: the widget's own limit, the whole road from a
// loopback socket to the transcript, what dropping the oldest lines costs, how appending
// scales with the transcript's length, how long a large user list takes, and what one
// very long line costs. Each flood runs in a process of its own, so its resident memory
// is its own. Prints its figures; run offscreen:
//   QT_QPA_PLATFORM=offscreen build/bin/bench_flood [N...]
//   QT_QPA_PLATFORM=offscreen build/bin/bench_flood --long-line   (the long line alone)
// BENCH_FLOOD_NO_WIDGET=1 skips the bare widget; BENCH_FLOOD_WHAT=1 tells on stderr what
// each new longest event was.

#include "connection/protocol.h"
#include "connection/tcp_client.h"
#include "connection/wire.h"
#include "support/flood_server.h"
#include "support/process_stats.h"
#include "windows/chat_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QListWidget>
#include <QProcess>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

using namespace nuvra::app;
using namespace nuvra::connection;
using namespace nuvra::windows;
using nuvra::support::FloodServer;
using nuvra::support::resident_kib;

namespace {

constexpr int kTimerMs = 10;
constexpr double kSliceBudgetMs = 8; // the chat window's transcript work per turn
constexpr qint64 kGiveUpMs = 900'000;
constexpr int kWidgetAloneMax = 100'000; // past this the bare widget takes minutes
const QString kEndMark = QStringLiteral("flood-end");
constexpr qsizetype kLongLineChars = 4 * 1024 * 1024;
constexpr qint64 kSettleMs = 500;
constexpr qint64 kAtRestMs = 2000;
constexpr qint64 kLongLineGiveUpMs = 60'000;
constexpr int kDropped = 1'000; // lines past the bound in the drop measure

// Times how long the application takes to hand each event to its receiver; the longest
// tells which single piece of work held the UI thread.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        if (_depth++ > 0) {
            const bool done = QApplication::notify(receiver, event);
            --_depth;
            return done;
        }
        // Taken before: the event may delete its receiver, and itself.
        const char* what = receiver->metaObject()->className();
        const int type = int(event->type());
        QElapsedTimer t;
        t.start();
        const bool done = QApplication::notify(receiver, event);
        --_depth;
        const double ms = t.nsecsElapsed() / 1e6;
        ++events;
        longest_since_ms = std::max(longest_since_ms, ms);
        if (ms > longest_ms) {
            longest_ms = ms;
            if (qEnvironmentVariableIsSet("BENCH_FLOOD_WHAT"))
                std::fprintf(stderr, "longest so far %.1f ms: event %d to %s, %d lines\n", ms, type,
                             what, debug_lines());
        }
        return done;
    }

    std::function<int()> debug_lines = [] { return 0; };
    static TimedApplication& get() { return *static_cast<TimedApplication*>(qApp); }

    double longest_ms = 0;
    // Since the caller last reset them: events handed out, the longest of them.
    qint64 events = 0;
    double longest_since_ms = 0;

private:
    int _depth = 0;
};

QJsonObject message(qint64 i) {
    return QJsonObject{
        {"type", "message"},
        {"sender", QStringLiteral("user_%1").arg(i % 50)},
        {"content", QStringLiteral("第 %1 条消息：大家好 😀 hello <b>world</b>").arg(i)},
        {"timestamp", "12:34:56"}};
}

QByteArray message_bytes(qint64 i) {
    const QJsonObject m = message(i);
    return nuvra::connection::write({{"type", "message"},
                                     {"sender", m["sender"]},
                                     {"content", m["content"]},
                                     {"timestamp", m["timestamp"]}});
}

Locations no_network() {
    // Nothing listens on port 9 of the loopback: the update check fails at once; nor is
    // there a bus at that path, so no notification is raised.
    return Locations{QString(), QUrl("http://127.0.0.1:9/version.json"),
                     QStringLiteral("unix:path=/nonexistent")};
}

std::unique_ptr<ChatWindow> make_window(TcpClient& client) {
    auto window = std::make_unique<ChatWindow>(client, "bench", no_network());
    window->show();
    return window;
}

// Runs the event loop for a while: a window's first showing, or the drop after a flood.
void settle(qint64 ms = kSettleMs) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, kTimerMs);
}

// Runs the event loop with a kTimerMs timer until done() says so or give_up_ms pass, and
// keeps how much later than due the timer fired at worst: how long the UI thread was
// deaf at a time.
struct StallWatch {
    const QElapsedTimer& clock;
    double worst_ms = 0;

    void run(const std::function<bool(qint64 now_ns)>& done, qint64 give_up_ms) {
        qint64 last_tick = clock.nsecsElapsed();
        QEventLoop loop;
        QTimer tick;
        tick.setInterval(kTimerMs);
        QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
            const qint64 now = clock.nsecsElapsed();
            const double late_ms = (now - last_tick) / 1e6 - kTimerMs;
            auto& app = TimedApplication::get();
            if (late_ms > worst_ms && qEnvironmentVariableIsSet("BENCH_FLOOD_WHAT"))
                std::fprintf(stderr,
                             "longest stall so far %.1f ms: %lld events, the longest %.1f ms\n",
                             late_ms, app.events, app.longest_since_ms);
            app.events = 0;
            app.longest_since_ms = 0;
            worst_ms = std::max(worst_ms, late_ms);
            last_tick = now;
            if (done(now) || now / 1'000'000 > give_up_ms)
                loop.quit();
        });
        tick.start();
        loop.exec();
    }
};

// 1. The widget alone: the same fragments appended straight to a QTextEdit.
double widget_limit(int n) {
    TranscriptView view;
    view.setReadOnly(true);
    view.resize(600, 500);
    view.show();
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < n; ++i) {
        const QJsonObject m = message(i);
        view.append(public_line(m["sender"].toString(), m["timestamp"].toString(),
                                m["content"].toString()));
    }
    QCoreApplication::processEvents();
    return t.nsecsElapsed() / 1e6;
}

struct FloodResult {
    double widget_ms = -1;
    double ms = 0;
    double worst_stall_ms = 0;
    double longest_event_ms = 0;
    qint64 rss_empty_kib = 0; // the same window shown, before the flood
    qint64 rss_after_kib = 0;
    int lines_kept = 0;
};

// 2. The whole road: socket, receive thread, queued signals, the chat window.
FloodResult end_to_end(int n) {
    QElapsedTimer clock;
    clock.start();
    FloodServer server(clock, n + 1, [n](qint64 i) {
        // The end notice is the last line the server writes.
        return i < n ? message_bytes(i)
                     : nuvra::connection::write({{"type", "notification"}, {"content", kEndMark}});
    });
    TcpClient client;
    // The window subscribes before the connection exists, so it sees every message.
    const auto window = make_window(client);
    settle();
    FloodResult r;
    r.rss_empty_kib = resident_kib();
    TimedApplication::get().longest_ms = 0;
    if (client.connect_to("127.0.0.1", server.port())) {
        std::fprintf(stderr, "connect failed\n");
        return {};
    }
    QTextDocument* doc = window->chat_display->document();
    TimedApplication::get().debug_lines = [doc] { return doc->blockCount(); };
    StallWatch watch{clock};
    watch.run(
        [&](qint64 now) {
            if (!doc->lastBlock().text().contains(kEndMark))
                return false;
            r.ms = (now - server.accepted_ns()) / 1e6;
            return true;
        },
        kGiveUpMs);
    r.worst_stall_ms = watch.worst_ms;
    r.longest_event_ms = TimedApplication::get().longest_ms;
    TimedApplication::get().debug_lines = [] { return 0; };
    // The lines past the bound leave, and the memory freed goes back, within a second or
    // so of the last slice.
    settle(kAtRestMs);
    r.rss_after_kib = resident_kib();
    r.lines_kept = doc->blockCount();
    client.close();
    return r;
}

// Feeds a window messages first..last-1 and waits until the last is written.
void feed(ChatWindow& window, int first, int last) {
    for (int i = first; i < last; ++i)
        window.on_message(protocol::parse(message(i)));
    const QString mark = QStringLiteral("第 %1 条").arg(last - 1);
    QTextDocument* doc = window.chat_display->document();
    while (!doc->lastBlock().text().contains(mark))
        QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// The transcript's own memory: the window fed n lines straight, without a socket, in
// bursts of a thousand; resident memory before and after, at rest.
int run_direct(int n) {
    TcpClient client;
    const auto window = make_window(client);
    settle();
    const qint64 empty = resident_kib();
    for (int i = 0; i < n; i += 1000)
        feed(*window, i, std::min(n, i + 1000));
    settle(kAtRestMs);
    std::printf("%lld %lld %d\n", empty, resident_kib(),
                window->chat_display->document()->blockCount());
    return 0;
}

// 3. One drop at the bound: the longest turn of the event loop while `dropped` lines past
// it leave, and whether exactly the bound stays.
double drop_cost(int dropped) {
    TcpClient client;
    const auto window = make_window(client);
    window->chat_display->set_line_bound(kTranscriptLines + dropped);
    feed(*window, 0, kTranscriptLines + dropped);
    settle();
    TimedApplication::get().longest_ms = 0;
    window->chat_display->set_line_bound(kTranscriptLines);
    QTextDocument* doc = window->chat_display->document();
    while (doc->blockCount() > kTranscriptLines)
        QCoreApplication::processEvents();
    return TimedApplication::get().longest_ms;
}

// 4. How appending scales: the cost of 1,000 lines after `before` lines.
double append_cost(int before) {
    TcpClient client;
    const auto window = make_window(client);
    feed(*window, 0, before);
    QElapsedTimer t;
    t.start();
    feed(*window, before, before + 1000);
    return t.nsecsElapsed() / 1e6;
}

// 5. A user list of n names.
double user_list_fill(int n) {
    TcpClient client;
    const auto window = make_window(client);
    QJsonArray users;
    for (int i = 0; i < n; ++i)
        users.append(QStringLiteral("用户_%1").arg(i));
    const QJsonObject msg{{"type", "user_list"}, {"users", users}};
    QElapsedTimer t;
    t.start();
    window->on_message(protocol::parse(msg));
    QCoreApplication::processEvents();
    const double ms = t.nsecsElapsed() / 1e6;
    if (window->user_list->count() != n)
        std::fprintf(stderr, "user list holds %d of %d\n", window->user_list->count(), n);
    return ms;
}

// 6. One content line of `chars` characters with no space in it, from a loopback server.
// As the line reaches the UI thread, a typed line is queued behind the window's own work
// for it, as a key pressed then would be: how soon it reaches the server tells how long
// the window was deaf.
struct LongLineResult {
    double arrived_ms = -1;  // from the line written to the message on the UI thread
    double shown_ms = -1;    // from the message on the UI thread to its note in the transcript
    double answered_ms = -1; // from the message on the UI thread to the typed line at the server
    double worst_stall_ms = 0;
};

LongLineResult long_line(qsizetype chars) {
    const QString typed = QStringLiteral("typed-answer");
    QElapsedTimer clock;
    clock.start();
    FloodServer server(
        clock, 1,
        [chars](qint64) {
            return nuvra::connection::write({{"type", "message"},
                                             {"sender", "bob"},
                                             {"content", QString(chars, QLatin1Char('x'))},
                                             {"timestamp", "12:34:56"}});
        },
        [typed](const QByteArray& received) { return received.contains(typed.toUtf8()); });

    TcpClient client;
    const auto window = make_window(client);
    ChatWindow* w = window.get();
    qint64 arrived_ns = -1;
    // Subscribed after the window, so this runs once the window has taken the message.
    QObject::connect(&client, &TcpClient::incoming_received, w, [&](const protocol::Incoming& msg) {
        const auto* line = std::get_if<protocol::ChatLine>(&msg);
        if (!line || line->sender != QLatin1String("bob"))
            return;
        arrived_ns = clock.nsecsElapsed();
        QTimer::singleShot(0, w, [w, typed] {
            w->msg_input->setPlainText(typed);
            w->send_message();
        });
    });
    LongLineResult r;
    // The window's first showing is not the line's to pay for.
    settle();
    if (client.connect_to("127.0.0.1", server.port())) {
        std::fprintf(stderr, "connect failed\n");
        return r;
    }
    QTextDocument* doc = w->chat_display->document();
    StallWatch watch{clock};
    watch.run(
        [&](qint64 now) {
            if (r.shown_ms < 0 && arrived_ns >= 0 &&
                doc->lastBlock().text().contains(QStringLiteral("个字符）")))
                r.shown_ms = (now - arrived_ns) / 1e6;
            return r.shown_ms >= 0 && server.answered_ns() >= 0;
        },
        kLongLineGiveUpMs);
    r.worst_stall_ms = watch.worst_ms;
    server.stop(); // a server still waiting for the typed line gives up
    if (server.answered_ns() >= 0 && arrived_ns >= 0) {
        r.arrived_ms = (arrived_ns - server.written_ns()) / 1e6;
        r.answered_ms = (server.answered_ns() - arrived_ns) / 1e6;
    }
    client.close();
    return r;
}

void print_long_line(qsizetype chars) {
    const LongLineResult r = long_line(chars);
    std::printf("one line of %lld characters without a space:\n", (long long)chars);
    std::printf(
        "  on the UI thread %.1f ms after the server wrote it (read and parsed meanwhile)\n",
        r.arrived_ms);
    std::printf("  shown, cut with its note, %.1f ms after that\n", r.shown_ms);
    std::printf("  a line typed as it arrived reached the server after %.1f ms (target <= 1000 "
                "ms)\n",
                r.answered_ms);
    std::printf("  longest UI stall meanwhile: %.1f ms (target <= 200 ms)\n", r.worst_stall_ms);
    std::fflush(stdout);
}

// One flood in this process; the parent reads the line.
int run_one(int n) {
    // The flood first: the bare widget's memory, freed but kept by the allocator, would
    // count in the flood's resident figure.
    FloodResult r = end_to_end(n);
    if (n <= kWidgetAloneMax && !qEnvironmentVariableIsSet("BENCH_FLOOD_NO_WIDGET"))
        r.widget_ms = widget_limit(n);
    std::printf("%f %f %f %f %lld %lld %d\n", r.widget_ms, r.ms, r.worst_stall_ms,
                r.longest_event_ms, r.rss_empty_kib, r.rss_after_kib, r.lines_kept);
    return 0;
}

// The fields of the line a child process printed, or none.
QList<QByteArray> child_fields(const char* mode, int n) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QString::fromLatin1(mode), QString::number(n)});
    if (!child.waitForFinished(int(kGiveUpMs) + 60'000) || child.exitCode() != 0)
        return {};
    return child.readAllStandardOutput().trimmed().split(' ');
}

std::optional<FloodResult> run_child(int n) {
    const QList<QByteArray> f = child_fields("--one", n);
    if (f.size() != 7)
        return std::nullopt;
    return FloodResult{f[0].toDouble(),   f[1].toDouble(),   f[2].toDouble(), f[3].toDouble(),
                       f[4].toLongLong(), f[5].toLongLong(), f[6].toInt()};
}

void print_flood(int n, const FloodResult& r, const std::optional<FloodResult>& first,
                 int first_n) {
    std::printf("N=%d\n", n);
    if (r.widget_ms >= 0) {
        std::printf("  widget alone (QTextEdit::append loop): %9.1f ms\n", r.widget_ms);
        std::printf("  end to end (socket to transcript):     %9.1f ms  = %.2fx the widget\n", r.ms,
                    r.ms / r.widget_ms);
    } else {
        std::printf("  widget alone: skipped above %d lines (it takes minutes)\n", kWidgetAloneMax);
        std::printf("  end to end (socket to transcript):     %9.1f ms  = %.1f µs a message\n",
                    r.ms, r.ms * 1000 / n);
    }
    std::printf("  longest UI stall during the flood:     %9.1f ms  = %.1fx the %.0f ms slice "
                "budget (target <= %s)\n",
                r.worst_stall_ms, r.worst_stall_ms / kSliceBudgetMs, kSliceBudgetMs,
                n <= 20'000 ? "50 ms" : "100 ms");
    std::printf("  longest single event handled:          %9.1f ms\n", r.longest_event_ms);
    std::printf("  transcript holds %d lines\n", r.lines_kept);
    std::printf("  resident after: %.1f MiB; the window empty: %.1f MiB; "
                "(after - empty) / lines kept = %.2f KiB a line%s\n",
                r.rss_after_kib / 1024.0, r.rss_empty_kib / 1024.0,
                double(r.rss_after_kib - r.rss_empty_kib) / std::max(1, r.lines_kept),
                n <= kTranscriptLines ? " (target <= 1 under the bound)" : "");
    if (first && n != first_n && first->rss_after_kib > 0)
        std::printf("  resident against N=%d: %.2fx (target <= 1.2 once the bound is reached)\n",
                    first_n, double(r.rss_after_kib) / first->rss_after_kib);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    TimedApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--one")
        return run_one(QByteArray(argv[2]).toInt());
    if (argc == 3 && QByteArray(argv[1]) == "--direct")
        return run_direct(QByteArray(argv[2]).toInt());

    if (argc == 2 && QByteArray(argv[1]) == "--long-line") {
        print_long_line(kLongLineChars);
        return 0;
    }

    QList<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes << QByteArray(argv[i]).toInt();
    if (sizes.isEmpty())
        sizes = {20'000, 100'000, 1'000'000};

    std::optional<FloodResult> first;
    for (int n : sizes) {
        const auto r = run_child(n);
        if (!r) {
            std::printf("N=%d\n  failed\n", n);
            std::fflush(stdout);
            continue;
        }
        print_flood(n, *r, first, sizes.first());
        if (!first)
            first = r;
    }

    const QList<QByteArray> direct = child_fields("--direct", kTranscriptLines);
    if (direct.size() == 3) {
        const qint64 empty = direct[0].toLongLong(), full = direct[1].toLongLong();
        std::printf("the transcript alone, %d lines fed without a socket: %.1f MiB -> %.1f MiB = "
                    "%.2f KiB a line (target <= 1)\n",
                    direct[2].toInt(), empty / 1024.0, full / 1024.0,
                    double(full - empty) / std::max(1, direct[2].toInt()));
    }
    const double many = drop_cost(kDropped);
    const double one = drop_cost(1);
    std::printf("one drop at the bound of %d lines, the longest turn meanwhile: %d past it %.1f "
                "ms, 1 past it %.1f ms\n",
                kTranscriptLines, kDropped, many, one);
    const double early = append_cost(1000);
    const double late = append_cost(100000);
    std::printf(
        "1,000 lines after 1,000: %.1f ms; after 100,000: %.1f ms = %.2fx (target <= 1.5)\n", early,
        late, late / early);
    const double small = user_list_fill(10000);
    const double large = user_list_fill(100000);
    std::printf("user_list of 10,000: %.1f ms; of 100,000: %.1f ms = %.2fx (target <= 10)\n", small,
                large, large / small);
    print_long_line(kLongLineChars);
    return 0;
}
