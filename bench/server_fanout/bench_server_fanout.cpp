// Fan-out through the real nuvra-server: many clients on loopback, each sending a
// number of public messages that the server delivers to every client. Prints the
// deliveries per second and the delivery times (from the sender's write to the
// receiver's read, one clock, one process).
//
//   bench_server_fanout [clients] [messages-per-client] [ms-between-rounds] [-- server options]
//   bench_server_fanout --compare-nodes [clients] [messages-per-client] [ms-between-rounds]
//
// --compare-nodes runs the room five ways back to back, each with its own throwaway
// PostgreSQL cluster where it needs one: one node on SQLite, and one, two, three and five
// nodes on PostgreSQL with the clients split between them; it prints each one's
// deliveries per second against the first's, and its delivery times. Each setup then
// sends kPacedLines lines one at a time at kPacedRate a second, from its clients in turn:
// the p99 of their delivery times, and on PostgreSQL the statements the database ran
// per line (every node's, counted by pg_stat_statements) while they went through.
// Options after "--" go to the server as they are, e.g. "-- --history-lines 0" for a
// server that stores nothing.
// Defaults 200, 100 and 0: every client sends one message per turn of the event loop,
// which offers far more than one thread can fan out, so the delivery times measure how
// long the backlog takes to drain. A pause between rounds shows them at a given load.
//
// The same readers then take the same lines from a reference: a small process that
// writes them to every socket in one write per turn of its loop and does nothing else.
// The server's deliveries per second are printed as a ratio against it.

#include "connection/protocol.h"
#include "connection/wire.h"
#include "server/account_store.h"
#include "server/database.h"
#include "support/pg_cluster.h"
#include "support/process_stats.h"
#include "support/server_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTime>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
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
constexpr int kPacedLines = 3000;
constexpr int kPacedRate = 1000; // lines a second
// The reference writer queues new rounds while every socket has less than this unsent,
// so it writes as much per turn as the readers take without growing without bound.
constexpr std::size_t kReferenceQueue = 64 * 1024;
const char* const kReferenceOption = "--reference-writer";
const char* const kCompareNodesOption = "--compare-nodes";

// The monotonic clock, not one started here: the reference writer is another process and
// stamps its lines with the same clock.
qint64 now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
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

// User and system CPU seconds.
QString cpu_time(const CpuTicks& ticks) {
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

QString bench_name(int i) {
    return QString("bench_%1").arg(i, 3, 10, QChar('0'));
}

// The reference: listens on 127.0.0.1, says its port on stdout, takes `clients`
// connections, then writes `rounds` rounds of one line from every client to every socket,
// pause_ms apart (0: as fast as they are taken). Each turn of its loop, each socket gets
// at most one write holding everything queued for it. When all is written it waits for
// its standard input to close, so that its processor time can be read first.
struct Out {
    int fd;
    QByteArray queued;
};

// Listens on 127.0.0.1 and says its port on stdout; -1 when it cannot.
int listen_on_loopback(int backlog) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    std::printf("port %d\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    return listener;
}

std::optional<std::vector<Out>> accept_readers(int listener, int clients) {
    std::vector<Out> outs;
    while (int(outs.size()) < clients) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, int(kStartTimeoutMs)) <= 0)
            return std::nullopt;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0)
            outs.push_back({fd, {}});
    }
    return outs;
}

// The reference's rounds: made so far, and when the next is due.
struct Rounds {
    int clients;
    int total;
    int pause_ms;
    int made = 0;
    qint64 next = now_us();

    bool due() const { return made < total && now_us() >= next; }
    // How long a poll may wait for the next round; -1 once all are made.
    int wait_ms() const {
        if (due())
            return 0;
        return made < total ? int(std::max<qint64>(0, (next - now_us()) / 1000)) : -1;
    }
};

// New rounds, as many as the slowest socket leaves room for.
void queue_rounds(std::vector<Out>& outs, Rounds& rounds) {
    while (rounds.due()) {
        const bool room = std::all_of(outs.begin(), outs.end(), [](const Out& o) {
            return o.queued.size() < qsizetype(kReferenceQueue);
        });
        if (!room)
            break;
        QByteArray block;
        const QString stamp = QTime::currentTime().toString("HH:mm:ss");
        for (int i = 0; i < rounds.clients; ++i) {
            block += nuvra::connection::write(nuvra::connection::protocol::public_message(
                         bench_name(i), QString("b%1").arg(now_us()), stamp)) +
                     '\n';
        }
        for (Out& o : outs)
            o.queued += block;
        ++rounds.made;
        rounds.next += qint64(rounds.pause_ms) * 1000;
    }
}

// The sockets with something queued, polled for writing; kept across turns.
struct Polled {
    std::vector<pollfd> fds;
    std::vector<Out*> outs;
};

// One poll and the writes it allows: at most one write per socket. The failure, if any.
std::optional<const char*> write_turn(std::vector<Out>& outs, const Rounds& rounds,
                                      Polled& polled_sockets, bool& done) {
    std::vector<pollfd>& polled = polled_sockets.fds;
    std::vector<Out*>& polled_out = polled_sockets.outs;
    polled.clear();
    polled_out.clear();
    for (Out& o : outs) {
        if (!o.queued.isEmpty()) {
            polled.push_back({o.fd, POLLOUT, 0});
            polled_out.push_back(&o);
        }
    }
    done = polled.empty() && rounds.made == rounds.total;
    if (done)
        return std::nullopt;
    if (::poll(polled.data(), nfds_t(polled.size()), rounds.wait_ms()) < 0 && errno != EINTR)
        return "reference: poll failed";
    for (std::size_t i = 0; i < polled.size(); ++i) {
        if (!(polled[i].revents & (POLLOUT | POLLERR | POLLHUP)))
            continue;
        Out& o = *polled_out[i];
        const ssize_t n = ::write(o.fd, o.queued.constData(), std::size_t(o.queued.size()));
        if (n > 0)
            o.queued.remove(0, n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return "reference: a reader went away";
    }
    return std::nullopt;
}

int reference_writer(int clients, int rounds, int pause_ms) {
    const int listener = listen_on_loopback(clients);
    if (listener < 0)
        return fail("reference: cannot listen");
    auto outs = accept_readers(listener, clients);
    ::close(listener);
    if (!outs)
        return fail("reference: the readers did not connect");
    Rounds made{clients, rounds, pause_ms};
    Polled polled;
    for (bool done = false; !done;) {
        queue_rounds(*outs, made);
        if (const auto failure = write_turn(*outs, made, polled, done))
            return fail(*failure);
    }
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    for (const Out& o : *outs)
        ::close(o.fd);
    return 0;
}

struct Figures {
    double seconds = 0;
    qint64 delivered = 0;
    double p50 = 0;
    double p99 = 0;
    double slowest = 0;
};

Figures figures(double seconds, qint64 delivered, std::vector<quint32>& latencies) {
    return {seconds, delivered, percentile(latencies, 0.50), percentile(latencies, 0.99),
            latencies.empty() ? 0.0
                              : *std::max_element(latencies.begin(), latencies.end()) / 1000.0};
}

qint64 total_delivered(const std::vector<std::unique_ptr<Client>>& all) {
    qint64 n = 0;
    for (const auto& c : all)
        n += c->delivered;
    return n;
}

// The same readers against the reference writer; nullopt when it failed.
std::optional<Figures> run_reference(int clients, int per_client, int pause_ms,
                                     CpuTicks& writer_ticks) {
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    writer.start(QCoreApplication::applicationFilePath(),
                 {kReferenceOption, QString::number(clients), QString::number(per_client),
                  QString::number(pause_ms)});
    if (!writer.waitForReadyRead(int(kStartTimeoutMs)))
        return std::nullopt;
    const quint16 port = quint16(writer.readLine().mid(5).trimmed().toUInt());
    if (!port)
        return std::nullopt;

    std::vector<quint32> latencies;
    latencies.reserve(size_t(clients) * size_t(clients) * size_t(per_client));
    std::vector<std::unique_ptr<Client>> all;
    for (int i = 0; i < clients; ++i) {
        auto c = std::make_unique<Client>();
        c->latencies = &latencies;
        Client* raw = c.get();
        QObject::connect(&c->socket, &QTcpSocket::readyRead, &c->socket,
                         [raw] { raw->on_ready_read(); });
        c->socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        all.push_back(std::move(c));
    }
    // The writer starts once the last reader is in; the clock starts with it.
    const bool connected = spin_until(
        [&] {
            return std::all_of(all.begin(), all.end(), [](const auto& c) {
                return c->socket.state() == QAbstractSocket::ConnectedState;
            });
        },
        kStartTimeoutMs);
    if (!connected)
        return std::nullopt;
    const qint64 t0 = now_us();
    const qint64 expected = qint64(clients) * clients * per_client;
    const bool finished =
        spin_until([&] { return total_delivered(all) >= expected; }, kRunTimeoutMs);
    const double seconds = (now_us() - t0) / 1e6;
    writer_ticks = cpu_ticks(writer.processId());
    writer.closeWriteChannel();
    writer.waitForFinished(int(kStartTimeoutMs));
    if (!finished)
        return std::nullopt;
    return figures(seconds, total_delivered(all), latencies);
}

} // namespace

// Where the room is kept and on how many nodes it runs.
struct Setup {
    const char* name;
    bool postgres = false;
    int nodes = 1;
};

struct Served {
    Figures figures;
    Figures paced;
    double statements_per_line = -1; // unknown
    bool finished = false;
    qint64 expected = 0;
    CpuTicks ticks; // all nodes together
};

// The accounts, with the cheapest argon2id parameters: this measures fan-out, and the
// server verifies with the parameters stored in each hash.
bool create_accounts(nuvra::server::AccountStore& store, int clients) {
    bool ok = true;
    for (int i = 0; i < clients; ++i)
        store.create(bench_name(i), "password", QCoreApplication::instance(),
                     [&](const nuvra::server::AccountStore::Result& r) { ok = ok && r.ok; });
    return ok;
}

// The statements every node has run since the last reset; -1 when they cannot be read.
qint64 statements(nuvra::support::PgCluster& cluster, bool reset) {
    qint64 n = -1;
    {
        QSqlDatabase db = cluster.open("postgres", "bench-statements");
        QSqlQuery q(db);
        q.exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
        if (reset ? q.exec("SELECT pg_stat_statements_reset()")
                  : q.exec("SELECT sum(calls) FROM pg_stat_statements"
                           " WHERE query NOT LIKE '%pg_stat_statements%'") &&
                        q.next())
            n = reset ? 0 : q.value(0).toLongLong();
        db.close();
    }
    QSqlDatabase::removeDatabase("bench-statements");
    return n;
}

// kPacedLines lines one at a time, kPacedRate a second, from the clients in turn: their
// delivery times, and the statements per line when `cluster` is given.
Figures paced_run(std::vector<std::unique_ptr<Client>>& all, nuvra::support::PgCluster* cluster,
                  double& per_line) {
    std::vector<quint32> latencies;
    for (auto& c : all) {
        c->latencies = &latencies;
        c->delivered = 0;
    }
    if (cluster)
        statements(*cluster, true);
    const qint64 expected = qint64(kPacedLines) * qint64(all.size());
    const qint64 t0 = now_us();
    int sent = 0;
    QTimer pace;
    pace.setTimerType(Qt::PreciseTimer);
    pace.setInterval(1);
    QObject::connect(&pace, &QTimer::timeout, &pace, [&] {
        // As many as are due by now: a late timer does not lower the rate.
        const qint64 due =
            std::min<qint64>(kPacedLines, (now_us() - t0) * kPacedRate / 1'000'000 + 1);
        for (; sent < due; ++sent) {
            all[std::size_t(sent) % all.size()]->socket.write(nuvra::connection::write(
                {{"type", "message"}, {"content", QString("b%1").arg(now_us())}}));
        }
        if (sent == kPacedLines)
            pace.stop();
    });
    pace.start();
    spin_until([&] { return total_delivered(all) >= expected; }, kRunTimeoutMs);
    const double seconds = (now_us() - t0) / 1e6;
    if (cluster) {
        const qint64 n = statements(*cluster, false);
        per_line = n < 0 ? -1 : double(n) / kPacedLines;
    }
    return figures(seconds, total_delivered(all), latencies);
}

// The accounts in a fresh database for the setup; its name or URL, nothing on failure.
std::optional<QString> prepare_database(const Setup& setup, int clients, const QTemporaryDir& dir,
                                        nuvra::support::PgCluster& cluster) {
    using nuvra::server::AccountStore;
    QString db = dir.filePath("accounts.sqlite");
    AccountStore store(AccountStore::HashCost::minimal(), AccountStore::Mode::Inline);
    if (setup.postgres) {
        cluster.set_settings({"shared_preload_libraries=pg_stat_statements"});
        if (const auto error = cluster.start()) {
            std::fprintf(stderr, "%s\n", qPrintable(*error));
            return std::nullopt;
        }
        // The nodes inherit it: it never goes on their command line.
        cluster.export_password();
        db = cluster.url();
        const auto address = nuvra::server::parse_database_url(db);
        if (store.open(std::get<nuvra::server::DatabaseAddress>(address)))
            return std::nullopt;
    } else if (store.open(db)) {
        return std::nullopt;
    }
    if (!create_accounts(store, clients))
        return std::nullopt;
    return db;
}

// The clients, each connecting to a node in turn and logging in once connected.
std::vector<std::unique_ptr<Client>> connect_clients(int clients, const std::vector<quint16>& ports,
                                                     std::vector<quint32>& latencies) {
    std::vector<std::unique_ptr<Client>> all;
    for (int i = 0; i < clients; ++i) {
        auto c = std::make_unique<Client>();
        c->name = bench_name(i);
        c->latencies = &latencies;
        Client* raw = c.get();
        QObject::connect(&c->socket, &QTcpSocket::readyRead, &c->socket,
                         [raw] { raw->on_ready_read(); });
        QObject::connect(&c->socket, &QTcpSocket::connected, &c->socket, [raw] { raw->log_in(); });
        // From several loopback addresses: the server holds only so many per address.
        c->socket.bind(QHostAddress(quint32(0x7f000002 + ((i % kAddresses + 1) << 8))), 0);
        c->socket.connectToHost(QHostAddress(QHostAddress::LocalHost),
                                ports[std::size_t(i) % ports.size()]);
        all.push_back(std::move(c));
    }
    return all;
}

// Every client sends one message per round; rounds are turns of the event loop (or
// pause_ms apart), so sending and reading interleave as they would with real clients.
Served send_rounds(std::vector<std::unique_ptr<Client>>& all, int per_client, int pause_ms,
                   std::vector<quint32>& latencies) {
    Served served;
    served.expected = qint64(all.size()) * qint64(all.size()) * per_client;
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
    const qint64 t0 = now_us();
    sender.start();
    served.finished =
        spin_until([&] { return total_delivered(all) >= served.expected; }, kRunTimeoutMs);
    const double seconds = (now_us() - t0) / 1e6;
    served.figures = figures(seconds, total_delivered(all), latencies);
    return served;
}

// One run of the clients against the servers of a setup; nothing when they did not start.
std::optional<Served> run_servers(const Setup& setup, int clients, int per_client, int pause_ms,
                                  const QStringList& server_options) {
    QTemporaryDir dir;
    nuvra::support::PgCluster cluster;
    const std::optional<QString> db = prepare_database(setup, clients, dir, cluster);
    if (!db)
        return std::nullopt;
    std::vector<std::unique_ptr<ServerProcess>> nodes;
    std::vector<quint16> ports;
    for (int n = 0; n < setup.nodes; ++n) {
        nodes.push_back(std::make_unique<ServerProcess>(
            *db, dir.filePath(QString("server-%1.log").arg(n)), server_options));
        ports.push_back(nodes.back()->wait_listening());
        if (!ports.back())
            return std::nullopt;
    }
    std::vector<quint32> latencies;
    latencies.reserve(size_t(clients) * size_t(clients) * size_t(per_client));
    std::vector<std::unique_ptr<Client>> all = connect_clients(clients, ports, latencies);
    QElapsedTimer phase;
    phase.start();
    // The whole room's list on every node: presence has spread as well.
    const bool joined = spin_until(
        [&] {
            return std::all_of(all.begin(), all.end(), [&](const auto& c) {
                return c->logged_in && c->list_size == clients;
            });
        },
        kStartTimeoutMs);
    if (!joined) {
        std::fprintf(stderr, "bench_server_fanout: not every client logged in\n");
        return std::nullopt;
    }
    std::printf("%s: %d clients logged in and saw the full user list in %.2f s\n", setup.name,
                clients, phase.elapsed() / 1000.0);
    Served served = send_rounds(all, per_client, pause_ms, latencies);
    served.ticks = {0, 0};
    for (const auto& node : nodes) {
        const CpuTicks t = cpu_ticks(node->pid());
        served.ticks.user += t.user;
        served.ticks.system += t.system;
    }
    served.paced = paced_run(all, setup.postgres ? &cluster : nullptr, served.statements_per_line);
    for (auto& c : all)
        c->socket.abort();
    for (auto& node : nodes)
        node->terminate();
    return served;
}

void print_served(const Served& served, int clients, int per_client, int pause_ms) {
    const Figures& f = served.figures;
    std::printf("messages sent:       %d (%d clients x %d, %d ms between rounds)\n",
                clients * per_client, clients, per_client, pause_ms);
    std::printf("deliveries:          %lld of %lld%s\n", f.delivered, served.expected,
                served.finished ? "" : " (timed out)");
    std::printf("time:                %.2f s\n", f.seconds);
    std::printf("deliveries/s:        %.0f\n", f.delivered / f.seconds);
    std::printf("messages fanned/s:   %.0f\n", f.delivered / f.seconds / clients);
    std::printf("delivery time p50:   %.1f ms\n", f.p50);
    std::printf("delivery time p99:   %.1f ms\n", f.p99);
    std::printf("slowest delivery:    %.1f ms\n", f.slowest);
    std::printf("server CPU time:     %s\n", qPrintable(cpu_time(served.ticks)));
    if (f.delivered > 0 && served.ticks.system >= 0) {
        std::printf("server system/deliv: %.2f us\n",
                    served.ticks.system * 1e6 / double(sysconf(_SC_CLK_TCK)) / double(f.delivered));
    }
}

struct Options {
    int clients = kDefaultClients;
    int per_client = kDefaultMessages;
    int pause_ms = 0;
    bool compare_nodes = false;
    QStringList server_options = kAnyRate;
};

Options parse_options(int argc, char* argv[]) {
    Options o;
    QList<int> numbers;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            for (++i; i < argc; ++i)
                o.server_options << QString::fromLocal8Bit(argv[i]);
        } else if (std::strcmp(argv[i], kCompareNodesOption) == 0) {
            o.compare_nodes = true;
        } else {
            numbers << atoi(argv[i]);
        }
    }
    if (numbers.size() > 0)
        o.clients = std::max(1, numbers[0]);
    if (numbers.size() > 1)
        o.per_client = std::max(1, numbers[1]);
    if (numbers.size() > 2)
        o.pause_ms = std::max(0, numbers[2]);
    return o;
}

// Each setup's deliveries per second against the first's, its delivery times, and its
// paced run's.
void print_comparison(const Setup* setups, const std::vector<Served>& runs) {
    const double base = runs[0].figures.delivered / runs[0].figures.seconds;
    std::printf("\n%-24s %14s %8s %10s %14s %16s\n", "setup", "deliveries/s", "ratio", "p99 ms",
                "paced p99 ms", "statements/line");
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const double rate = runs[i].figures.delivered / runs[i].figures.seconds;
        const QString per_line = runs[i].statements_per_line < 0
                                     ? QString("-")
                                     : QString::number(runs[i].statements_per_line, 'f', 2);
        std::printf("%-24s %14.0f %8.2f %10.1f %14.1f %16s%s\n", setups[i].name, rate, rate / base,
                    runs[i].figures.p99, runs[i].paced.p99, qPrintable(per_line),
                    runs[i].finished ? "" : " (timed out)");
    }
    std::printf("(paced: %d lines one at a time, %d a second, to every client)\n", kPacedLines,
                kPacedRate);
}

// Back to back, so that the ratios compare runs on one machine in one state.
int compare_setups(const Options& o) {
    const Setup setups[] = {{"one node, SQLite", false, 1},
                            {"one node, PostgreSQL", true, 1},
                            {"two nodes, PostgreSQL", true, 2},
                            {"three nodes, PostgreSQL", true, 3},
                            {"five nodes, PostgreSQL", true, 5}};
    std::vector<Served> runs;
    for (const Setup& setup : setups) {
        const auto served =
            run_servers(setup, o.clients, o.per_client, o.pause_ms, o.server_options);
        if (!served)
            return fail("a setup did not start");
        print_served(*served, o.clients, o.per_client, o.pause_ms);
        runs.push_back(*served);
    }
    print_comparison(setups, runs);
    return std::all_of(runs.begin(), runs.end(), [](const Served& r) { return r.finished; }) ? 0
                                                                                             : 1;
}

int compare_with_reference(const Options& o, const Figures& f) {
    CpuTicks writer_ticks;
    const std::optional<Figures> reference =
        run_reference(o.clients, o.per_client, o.pause_ms, writer_ticks);
    if (!reference)
        return fail("the reference writer did not deliver everything");
    const double reference_rate = double(reference->delivered) / reference->seconds;
    std::printf("reference (one process, one write per socket per turn):\n");
    std::printf("  deliveries/s:      %.0f\n", reference_rate);
    std::printf("  delivery time p50: %.1f ms\n", reference->p50);
    std::printf("  delivery time p99: %.1f ms\n", reference->p99);
    std::printf("  writer CPU time:   %s\n", qPrintable(cpu_time(writer_ticks)));
    std::printf("server/reference:    %.2f of the deliveries/s\n",
                f.delivered / f.seconds / reference_rate);
    return 0;
}

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc == 5 && std::strcmp(argv[1], kReferenceOption) == 0)
        return reference_writer(std::max(1, atoi(argv[2])), std::max(1, atoi(argv[3])),
                                std::max(0, atoi(argv[4])));
    const Options o = parse_options(argc, argv);
    if (o.compare_nodes)
        return compare_setups(o);
    const auto served =
        run_servers({"one node, SQLite"}, o.clients, o.per_client, o.pause_ms, o.server_options);
    if (!served)
        return fail("nuvra-server did not start, or not every client logged in");
    print_served(*served, o.clients, o.per_client, o.pause_ms);
    std::printf("this program's CPU:  %s\n",
                qPrintable(cpu_time(cpu_ticks(QCoreApplication::applicationPid()))));
    if (!served->finished)
        return 1;
    return compare_with_reference(o, served->figures);
}
