// How the chat window copes with a flood: the widget's own limit, the whole road from a
// loopback socket to the transcript, how appending scales with the transcript's length,
// how long a large user list takes, and what one very long line costs. Each flood runs in
// a process of its own, so its resident memory is its own. Prints its figures; run
// offscreen:
//   QT_QPA_PLATFORM=offscreen build/bin/bench_flood [N...]
//   QT_QPA_PLATFORM=offscreen build/bin/bench_flood --long-line   (the long line alone)

#include "windows/chat_window.h"
#include "connection/tcp_client.h"
#include "connection/wire.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QListWidget>
#include <QProcess>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace nuvra::app;
using namespace nuvra::connection;
using namespace nuvra::windows;

namespace {

constexpr int kTimerMs = 10;
constexpr double kSliceBudgetMs = 8; // the chat window's transcript work per turn
constexpr qint64 kGiveUpMs = 900'000;
constexpr int kWidgetAloneMax = 100'000; // past this the bare widget takes minutes
const QString kEndMark = QStringLiteral("flood-end");
constexpr qsizetype kLongLineChars = 4 * 1024 * 1024;
constexpr qint64 kSettleMs = 500;
constexpr qint64 kLongLineGiveUpMs = 60'000;

qint64 resident_kib() {
    QFile f("/proc/self/status");
    f.open(QIODevice::ReadOnly);
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

QJsonObject message(int i) {
    return QJsonObject{
        {"type", "message"},
        {"sender", QStringLiteral("user_%1").arg(i % 50)},
        {"content", QStringLiteral("第 %1 条消息：大家好 😀 hello <b>world</b>").arg(i)},
        {"timestamp", "12:34:56"}};
}

QByteArray message_bytes(int i) {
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
    return std::make_unique<ChatWindow>(client, "bench", no_network());
}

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

// A loopback server on its own thread that writes n messages and an end notice as fast as
// the socket takes them, once a client connects. The bytes are made as they go, so the
// flood's own size does not count in the process's memory.
class Sender {
public:
    explicit Sender(int n)
        : n_(n) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 1);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Sender() {
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
        if (peer_ >= 0)
            ::close(peer_);
    }
    quint16 port() const { return port_; }
    void start(QElapsedTimer& clock) {
        thread_ = std::thread([this, &clock] {
            peer_ = ::accept(fd_, nullptr, nullptr);
            started_ns_ = clock.nsecsElapsed();
            QByteArray chunk;
            for (int i = 0; i <= n_; ++i) {
                chunk += i < n_ ? message_bytes(i)
                                : nuvra::connection::write({{"type", "notification"}, {"content", kEndMark}});
                if (chunk.size() >= 65536 || i == n_) {
                    if (!send_all(chunk))
                        return;
                    chunk.clear();
                }
            }
        });
    }
    qint64 started_ns() const { return started_ns_; }

private:
    bool send_all(const QByteArray& bytes) {
        const char* p = bytes.constData();
        qsizetype left = bytes.size();
        while (left > 0) {
            const ssize_t w = ::send(peer_, p, size_t(left), MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            p += w;
            left -= w;
        }
        return true;
    }

    const int n_;
    int fd_ = -1;
    int peer_ = -1;
    quint16 port_ = 0;
    std::thread thread_;
    std::atomic<qint64> started_ns_{0};
};

struct FloodResult {
    double widget_ms = -1;
    double ms = 0;
    double worst_stall_ms = 0;
    qint64 rss_after_kib = 0;
    qint64 rss_growth_kib = 0;
    int lines_kept = 0;
};

// 2. The whole road: socket, receive thread, queued signals, the chat window.
FloodResult end_to_end(int n) {
    Sender sender(n);
    TcpClient client;
    const qint64 rss_before = resident_kib();
    // The window subscribes before the connection exists, so it sees every message.
    const auto window = make_window(client);
    window->show();
    QElapsedTimer clock;
    clock.start();
    sender.start(clock);
    if (client.connect_to("127.0.0.1", sender.port())) {
        std::fprintf(stderr, "connect failed\n");
        return {};
    }
    QTextDocument* doc = window->chat_display->document();

    FloodResult r;
    qint64 last_tick = clock.nsecsElapsed();
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(kTimerMs);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        const qint64 now = clock.nsecsElapsed();
        r.worst_stall_ms = std::max(r.worst_stall_ms, (now - last_tick) / 1e6 - kTimerMs);
        last_tick = now;
        // The end notice is the last line the sender writes.
        if (doc->lastBlock().text().contains(kEndMark) || now / 1'000'000 > kGiveUpMs) {
            r.ms = (now - sender.started_ns()) / 1e6;
            loop.quit();
        }
    });
    tick.start();
    loop.exec();
    // The lines past the bound leave a moment after the last slice.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < kSettleMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, kTimerMs);
    r.rss_after_kib = resident_kib();
    r.rss_growth_kib = r.rss_after_kib - rss_before;
    r.lines_kept = doc->blockCount();
    client.close();
    return r;
}

// 3. How appending scales: the cost of 1,000 lines after `before` lines.
double append_cost(int before) {
    TcpClient client;
    const auto window = make_window(client);
    window->show();
    QTextDocument* doc = window->chat_display->document();
    // Lines are written in later turns of the event loop: wait for the last one.
    auto settle = [&](int last) {
        const QString mark = QStringLiteral("第 %1 条").arg(last);
        while (!doc->lastBlock().text().contains(mark))
            QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    };
    for (int i = 0; i < before; ++i)
        window->on_message(message(i));
    settle(before - 1);
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < 1000; ++i)
        window->on_message(message(before + i));
    settle(before + 999);
    return t.nsecsElapsed() / 1e6;
}

// 4. A user list of n names.
double user_list_fill(int n) {
    TcpClient client;
    const auto window = make_window(client);
    window->show();
    QJsonArray users;
    for (int i = 0; i < n; ++i)
        users.append(QStringLiteral("用户_%1").arg(i));
    const QJsonObject msg{{"type", "user_list"}, {"users", users}};
    QElapsedTimer t;
    t.start();
    window->on_message(msg);
    QCoreApplication::processEvents();
    const double ms = t.nsecsElapsed() / 1e6;
    if (window->user_list->count() != n)
        std::fprintf(stderr, "user list holds %d of %d\n", window->user_list->count(), n);
    return ms;
}

// 5. One content line of `chars` characters with no space in it, from a loopback server.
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
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

    TcpClient client;
    const auto window = make_window(client);
    window->show();
    QElapsedTimer clock;
    clock.start();
    std::atomic<qint64> sent_ns{-1};
    std::atomic<qint64> answered_ns{-1};
    std::atomic<int> peer_fd{-1};
    ChatWindow* w = window.get();
    std::thread server([&] {
        const int peer = ::accept(fd, nullptr, nullptr);
        peer_fd = peer;
        const QByteArray line = nuvra::connection::write({{"type", "message"},
                                             {"sender", "bob"},
                                             {"content", QString(chars, QLatin1Char('x'))},
                                             {"timestamp", "12:34:56"}});
        const char* p = line.constData();
        qsizetype left = line.size();
        while (left > 0) {
            const ssize_t n = ::send(peer, p, size_t(left), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            p += n;
            left -= n;
        }
        sent_ns = clock.nsecsElapsed();
        QByteArray got;
        char buf[65536];
        while (!got.contains(typed.toUtf8())) {
            const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, n);
        }
        answered_ns = clock.nsecsElapsed();
        ::close(peer);
    });
    qint64 arrived_ns = -1;
    // Subscribed after the window, so this runs once the window has taken the message.
    QObject::connect(&client, &TcpClient::message_received, w, [&](const QJsonObject& msg) {
        if (msg.value(QLatin1String("sender")) != QLatin1String("bob"))
            return;
        arrived_ns = clock.nsecsElapsed();
        QTimer::singleShot(0, w, [w, typed] {
            w->msg_input->setPlainText(typed);
            w->send_message();
        });
    });
    LongLineResult r;
    // The window's first showing is not the line's to pay for.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < kSettleMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, kTimerMs);
    if (client.connect_to("127.0.0.1", ntohs(a.sin_port))) {
        std::fprintf(stderr, "connect failed\n");
        server.join();
        ::close(fd);
        return r;
    }
    QTextDocument* doc = w->chat_display->document();
    qint64 last_tick = clock.nsecsElapsed();
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(kTimerMs);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        const qint64 now = clock.nsecsElapsed();
        r.worst_stall_ms = std::max(r.worst_stall_ms, (now - last_tick) / 1e6 - kTimerMs);
        last_tick = now;
        if (r.shown_ms < 0 && arrived_ns >= 0 &&
            doc->lastBlock().text().contains(QStringLiteral("个字符）")))
            r.shown_ms = (now - arrived_ns) / 1e6;
        if ((r.shown_ms >= 0 && answered_ns >= 0) || now / 1'000'000 > kLongLineGiveUpMs)
            loop.quit();
    });
    tick.start();
    loop.exec();
    ::shutdown(peer_fd, SHUT_RDWR); // a server still waiting for the typed line gives up
    if (answered_ns >= 0 && arrived_ns >= 0) {
        r.arrived_ms = (arrived_ns - sent_ns) / 1e6;
        r.answered_ms = (answered_ns - arrived_ns) / 1e6;
    }
    client.close();
    server.join();
    ::close(fd);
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
    FloodResult r;
    const FloodResult e = end_to_end(n);
    if (n <= kWidgetAloneMax && !qEnvironmentVariableIsSet("BENCH_FLOOD_NO_WIDGET"))
        r.widget_ms = widget_limit(n);
    r.ms = e.ms;
    r.worst_stall_ms = e.worst_stall_ms;
    r.rss_after_kib = e.rss_after_kib;
    r.rss_growth_kib = e.rss_growth_kib;
    r.lines_kept = e.lines_kept;
    std::printf("%f %f %f %lld %lld %d\n", r.widget_ms, r.ms, r.worst_stall_ms, r.rss_after_kib,
                r.rss_growth_kib, r.lines_kept);
    return 0;
}

std::optional<FloodResult> run_child(const QString& program, int n) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program, {QStringLiteral("--one"), QString::number(n)});
    if (!child.waitForFinished(int(kGiveUpMs) + 60'000) || child.exitCode() != 0)
        return std::nullopt;
    const QList<QByteArray> f = child.readAllStandardOutput().trimmed().split(' ');
    if (f.size() != 6)
        return std::nullopt;
    return FloodResult{f[0].toDouble(),   f[1].toDouble(),   f[2].toDouble(),
                       f[3].toLongLong(), f[4].toLongLong(), f[5].toInt()};
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--one")
        return run_one(QByteArray(argv[2]).toInt());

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
        const auto r = run_child(QCoreApplication::applicationFilePath(), n);
        std::printf("N=%d\n", n);
        if (!r) {
            std::printf("  failed\n");
            continue;
        }
        if (r->widget_ms >= 0) {
            std::printf("  widget alone (QTextEdit::append loop): %9.1f ms\n", r->widget_ms);
            std::printf("  end to end (socket to transcript):     %9.1f ms  = %.2fx the widget\n",
                        r->ms, r->ms / r->widget_ms);
        } else {
            std::printf("  widget alone: skipped above %d lines (it takes minutes)\n",
                        kWidgetAloneMax);
            std::printf("  end to end (socket to transcript):     %9.1f ms  = %.1f µs a message\n",
                        r->ms, r->ms * 1000 / n);
        }
        std::printf("  longest UI stall during the flood:     %9.1f ms  = %.1fx the %.0f ms slice "
                    "budget (target <= %s)\n",
                    r->worst_stall_ms, r->worst_stall_ms / kSliceBudgetMs, kSliceBudgetMs,
                    n <= 20'000 ? "50 ms" : "100 ms");
        std::printf("  transcript holds %d lines\n", r->lines_kept);
        std::printf("  resident after: %.1f MiB, grown by %.1f MiB = %.2f KiB a line received\n",
                    r->rss_after_kib / 1024.0, r->rss_growth_kib / 1024.0,
                    double(r->rss_growth_kib) / n);
        if (first && first->rss_after_kib > 0)
            std::printf(
                "  resident against N=%d: %.2fx (target <= 1.2 once the bound is reached)\n",
                sizes.first(), double(r->rss_after_kib) / first->rss_after_kib);
        if (!first)
            first = r;
        std::fflush(stdout);
    }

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
