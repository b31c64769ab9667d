// How the chat window copes with a flood: the widget's own limit, the whole road from a
// loopback socket to the transcript, how appending scales with the transcript's length,
// and how long a large user list takes. Prints its figures; run offscreen:
//   QT_QPA_PLATFORM=offscreen build/bin/bench_flood [N...]

#include "chat_window.h"
#include "tcp_client.h"
#include "wire.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QListWidget>
#include <QTextDocument>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace nuvra;

namespace {

constexpr int kTimerMs = 10;
constexpr qint64 kGiveUpMs = 600'000;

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
    return wire::write({{"type", "message"},
                        {"sender", m["sender"]},
                        {"content", m["content"]},
                        {"timestamp", m["timestamp"]}});
}

Locations no_network() {
    // Nothing listens on port 9 of the loopback: the update check fails at once.
    return Locations{QString(), QUrl("http://127.0.0.1:9/version.json")};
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

// A loopback server on its own thread that writes the given bytes as fast as the socket
// takes them, once a client connects.
class Sender {
public:
    explicit Sender(QByteArray bytes)
        : bytes_(std::move(bytes)) {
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
            const char* p = bytes_.constData();
            qsizetype left = bytes_.size();
            while (left > 0) {
                const ssize_t w = ::send(peer_, p, size_t(left), MSG_NOSIGNAL);
                if (w <= 0)
                    break;
                p += w;
                left -= w;
            }
        });
    }
    qint64 started_ns() const { return started_ns_; }

private:
    QByteArray bytes_;
    int fd_ = -1;
    int peer_ = -1;
    quint16 port_ = 0;
    std::thread thread_;
    std::atomic<qint64> started_ns_{0};
};

struct FloodResult {
    double ms = 0;
    double worst_stall_ms = 0;
    qint64 rss_after_kib = 0;
    qint64 rss_growth_kib = 0;
};

// 2. The whole road: socket, receive thread, queued signals, the chat window.
FloodResult end_to_end(int n) {
    QByteArray all;
    for (int i = 0; i < n; ++i)
        all += message_bytes(i);
    Sender sender(all);

    TcpClient client;
    const qint64 rss_before = resident_kib();
    // The window subscribes before the connection exists, so it sees every message.
    ChatWindow window(client, "bench", no_network());
    window.show();
    QElapsedTimer clock;
    clock.start();
    sender.start(clock);
    if (client.connect_to("127.0.0.1", sender.port())) {
        std::fprintf(stderr, "connect failed\n");
        return {};
    }
    QTextDocument* doc = window.chat_display->document();
    const int blocks_before = doc->blockCount();
    // QTextEdit::append on an empty document fills its first block.
    const int target = (doc->isEmpty() ? 0 : blocks_before) + n;

    FloodResult r;
    qint64 last_tick = clock.nsecsElapsed();
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(kTimerMs);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        const qint64 now = clock.nsecsElapsed();
        r.worst_stall_ms = std::max(r.worst_stall_ms, (now - last_tick) / 1e6 - kTimerMs);
        last_tick = now;
        if (doc->blockCount() >= target || now / 1'000'000 > kGiveUpMs) {
            r.ms = (now - sender.started_ns()) / 1e6;
            loop.quit();
        }
    });
    tick.start();
    loop.exec();
    r.rss_after_kib = resident_kib();
    r.rss_growth_kib = r.rss_after_kib - rss_before;
    client.close();
    return r;
}

// 3. How appending scales: the cost of 1,000 lines after `before` lines.
double append_cost(int before) {
    TcpClient client;
    ChatWindow window(client, "bench", no_network());
    window.show();
    QTextDocument* doc = window.chat_display->document();
    // Lines may be written in later turns of the event loop: wait for them all.
    auto settle = [&](int lines) {
        while (doc->blockCount() < lines)
            QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    };
    for (int i = 0; i < before; ++i)
        window.on_message(message(i));
    settle(before);
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < 1000; ++i)
        window.on_message(message(before + i));
    settle(before + 1000);
    return t.nsecsElapsed() / 1e6;
}

// 4. A user list of n names.
double user_list_fill(int n) {
    TcpClient client;
    ChatWindow window(client, "bench", no_network());
    window.show();
    QJsonArray users;
    for (int i = 0; i < n; ++i)
        users.append(QStringLiteral("用户_%1").arg(i));
    const QJsonObject msg{{"type", "user_list"}, {"users", users}};
    QElapsedTimer t;
    t.start();
    window.on_message(msg);
    QCoreApplication::processEvents();
    const double ms = t.nsecsElapsed() / 1e6;
    if (window.user_list->count() != n)
        std::fprintf(stderr, "user list holds %d of %d\n", window.user_list->count(), n);
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QList<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes << QByteArray(argv[i]).toInt();
    if (sizes.isEmpty())
        sizes = {20000, 100000};

    for (int n : sizes) {
        const double limit = widget_limit(n);
        const FloodResult flood = end_to_end(n);
        std::printf("N=%d\n", n);
        std::printf("  widget alone (QTextEdit::append loop): %9.1f ms\n", limit);
        std::printf("  end to end (socket to transcript):     %9.1f ms  = %.2fx the widget "
                    "(target <= 1.25)\n",
                    flood.ms, flood.ms / limit);
        std::printf("  longest UI stall during the flood:     %9.1f ms  (target <= 100)\n",
                    flood.worst_stall_ms);
        std::printf("  resident after: %lld MiB, grown by %lld MiB = %.1f KiB per 1,000 lines\n",
                    flood.rss_after_kib / 1024, flood.rss_growth_kib / 1024,
                    double(flood.rss_growth_kib) * 1000.0 / n);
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
    return 0;
}
