// Fan-out through the real nuvra-server: many clients on loopback, each sending a
// number of public messages that the server delivers to every client. Prints the
// deliveries per second and the delivery times (from the sender's write to the
// receiver's read, one clock, one process).
//
//   bench_server_fanout [clients] [messages-per-client] [ms-between-rounds]
//
// Defaults 200, 100 and 0: every client sends one message per turn of the event loop,
// which offers far more than one thread can fan out, so the delivery times measure how
// long the backlog takes to drain. A pause between rounds shows them at a given load.

#include "connection/wire.h"
#include "server/account_store.h"
#include "support/process_stats.h"
#include "support/server_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

using nuvra::support::cpu_ticks;
using nuvra::support::CpuTicks;
using nuvra::support::ServerProcess;

namespace {

constexpr int kDefaultClients = 200;
constexpr int kDefaultMessages = 100;
constexpr qint64 kStartTimeoutMs = 60'000;
constexpr qint64 kRunTimeoutMs = 120'000;
constexpr int kAddresses = 64; // 127.0.1.2, 127.0.2.2 and on: a /24 each
// The bench measures fan-out, not the limits on one sender: they are lifted so that its
// figures compare with those of servers that had none.
const QStringList kAnyRate{"--line-rate",      "1e9", "--line-bytes",    "1e12",
                           "--command-rate",   "1e9", "--command-bytes", "1e12",
                           "--login-attempts", "1e9", "--registrations", "1e9"};
constexpr int kRetryMs = 100;

QElapsedTimer g_clock;
qint64 now_us() {
    return g_clock.nsecsElapsed() / 1000;
}

// Runs the event loop until done() or the timeout; false on timeout.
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

// One chat client. The server ends every message with a line feed and escapes line
// feeds inside strings, so lines are messages; only the members needed are picked out.
struct Client {
    QTcpSocket socket;
    QByteArray pending;
    QString name;
    bool logged_in = false;
    int list_size = 0;
    qint64 delivered = 0;
    std::vector<quint32>* latencies = nullptr;

    void log_in() {
        socket.write(nuvra::connection::write(
            {{"type", "login"}, {"username", name}, {"password", "password"}}));
    }

    void on_ready_read() {
        pending += socket.readAll();
        const qint64 t = now_us();
        qsizetype start = 0;
        for (qsizetype nl; (nl = pending.indexOf('\n', start)) >= 0; start = nl + 1)
            on_line(QByteArrayView(pending.constData() + start, nl - start), t);
        pending.remove(0, start);
    }

    void on_line(QByteArrayView line, qint64 t) {
        static const QByteArrayView kMessage = R"({"type": "message")";
        static const QByteArrayView kContent = R"("content": "b)";
        static const QByteArrayView kList = R"({"type": "user_list")";
        static const QByteArrayView kSuccess = R"("status": "success")";
        static const QByteArrayView kResponse = R"({"type": "login_response")";
        if (line.startsWith(kMessage)) {
            const qsizetype at = line.indexOf(kContent);
            if (at < 0)
                return;
            const QByteArrayView rest = line.sliced(at + kContent.size());
            const qint64 sent = rest.first(std::max<qsizetype>(0, rest.indexOf('"'))).toLongLong();
            latencies->push_back(quint32(std::max<qint64>(0, t - sent)));
            ++delivered;
        } else if (line.startsWith(kList)) {
            list_size = int(line.count(QByteArrayView("\"bench_")));
        } else if (line.contains(kSuccess)) {
            logged_in = true;
        } else if (line.startsWith(kResponse)) {
            // Busy: the server takes only a few password checks per address at once.
            QTimer::singleShot(kRetryMs, &socket, [this] { log_in(); });
        }
    }
};

double percentile(std::vector<quint32>& v, double p) {
    if (v.empty())
        return 0;
    const size_t k = std::min(v.size() - 1, size_t(p * double(v.size())));
    std::nth_element(v.begin(), v.begin() + qsizetype(k), v.end());
    return v[k] / 1000.0;
}

// User and system CPU seconds of a process.
QString cpu_time(qint64 pid) {
    const CpuTicks ticks = cpu_ticks(pid);
    if (ticks.user < 0)
        return "unknown";
    const double tick = double(sysconf(_SC_CLK_TCK));
    return QString("%1 s user, %2 s system")
        .arg(ticks.user / tick, 0, 'f', 2)
        .arg(ticks.system / tick, 0, 'f', 2);
}

int fail(const char* what) {
    std::fprintf(stderr, "bench_server_fanout: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const int clients = argc > 1 ? std::max(1, atoi(argv[1])) : kDefaultClients;
    const int per_client = argc > 2 ? std::max(1, atoi(argv[2])) : kDefaultMessages;
    const int pause_ms = argc > 3 ? std::max(0, atoi(argv[3])) : 0;
    g_clock.start();

    // Accounts with the cheapest argon2id parameters: this measures fan-out, and the
    // server verifies with the parameters stored in each hash.
    QTemporaryDir dir;
    const QString db = dir.filePath("accounts.sqlite");
    {
        nuvra::server::AccountStore store(nuvra::server::AccountStore::HashCost::minimal(),
                                          nuvra::server::AccountStore::Mode::Inline);
        if (store.open(db))
            return fail("cannot create the account database");
        for (int i = 0; i < clients; ++i)
            store.create(QString("bench_%1").arg(i, 3, 10, QChar('0')), "password", &app,
                         [](const nuvra::server::AccountStore::Result&) {});
    }

    ServerProcess server(db, dir.filePath("server.log"), kAnyRate);
    const quint16 port = server.wait_listening();
    if (!port)
        return fail("nuvra-server did not start listening");

    std::vector<quint32> latencies;
    latencies.reserve(size_t(clients) * size_t(clients) * size_t(per_client));
    std::vector<std::unique_ptr<Client>> all;
    for (int i = 0; i < clients; ++i) {
        auto c = std::make_unique<Client>();
        c->name = QString("bench_%1").arg(i, 3, 10, QChar('0'));
        c->latencies = &latencies;
        Client* raw = c.get();
        QObject::connect(&c->socket, &QTcpSocket::readyRead, &c->socket,
                         [raw] { raw->on_ready_read(); });
        QObject::connect(&c->socket, &QTcpSocket::connected, &c->socket, [raw] { raw->log_in(); });
        // From several loopback addresses: the server holds only so many per address.
        c->socket.bind(QHostAddress(quint32(0x7f000002 + ((i % kAddresses + 1) << 8))), 0);
        c->socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        all.push_back(std::move(c));
    }
    QElapsedTimer phase;
    phase.start();
    const bool joined = spin_until(
        [&] {
            return std::all_of(all.begin(), all.end(), [&](const auto& c) {
                return c->logged_in && c->list_size == clients;
            });
        },
        kStartTimeoutMs);
    if (!joined)
        return fail("not every client logged in");
    std::printf("%d clients logged in and saw the full user list in %.2f s\n", clients,
                phase.elapsed() / 1000.0);

    // Every client sends one message per round; rounds are turns of the event loop (or
    // pause_ms apart), so sending and reading interleave as they would with real clients.
    const qint64 expected = qint64(clients) * clients * per_client;
    int round = 0;
    QTimer sender;
    sender.setInterval(pause_ms);
    QObject::connect(&sender, &QTimer::timeout, &sender, [&] {
        for (auto& c : all) {
            c->socket.write(nuvra::connection::write(
                {{"type", "message"}, {"content", QString("b%1").arg(now_us())}}));
        }
        if (++round == per_client)
            sender.stop();
    });
    auto total = [&] {
        qint64 n = 0;
        for (const auto& c : all)
            n += c->delivered;
        return n;
    };
    const qint64 t0 = now_us();
    sender.start();
    const bool finished = spin_until([&] { return total() >= expected; }, kRunTimeoutMs);
    const double seconds = (now_us() - t0) / 1e6;
    const qint64 delivered = total();

    std::printf("messages sent:       %d (%d clients x %d, %d ms between rounds)\n",
                clients * per_client, clients, per_client, pause_ms);
    std::printf("deliveries:          %lld of %lld%s\n", delivered, expected,
                finished ? "" : " (timed out)");
    std::printf("time:                %.2f s\n", seconds);
    std::printf("deliveries/s:        %.0f\n", delivered / seconds);
    std::printf("messages fanned/s:   %.0f\n", delivered / seconds / clients);
    std::printf("delivery time p50:   %.1f ms\n", percentile(latencies, 0.50));
    std::printf("delivery time p99:   %.1f ms\n", percentile(latencies, 0.99));
    std::printf("slowest delivery:    %.1f ms\n",
                latencies.empty() ? 0.0
                                  : *std::max_element(latencies.begin(), latencies.end()) / 1000.0);

    std::printf("server CPU time:     %s\n", qPrintable(cpu_time(server.pid())));
    std::printf("this program's CPU:  %s\n",
                qPrintable(cpu_time(QCoreApplication::applicationPid())));

    for (auto& c : all)
        c->socket.abort();
    std::printf("server exit code:    %d\n", server.terminate());
    return finished ? 0 : 1;
}
