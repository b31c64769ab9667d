// What TLS costs the client: the time to connect with the TLS handshake against a plain
// TCP connect, and bytes written through a TLS session against plain ones, both to a
// local Qt server (QSslServer, QTcpServer) on this process's event loop, the client on
// a thread of its own. Then the same through TcpClient and the chat server: a login's
// connect (connect_async to ChatServer, plain and with use_tls) and a flood of chat
// messages end to end (socket, TLS session, receive thread, decoder, queued signals to
// this thread; the sending servers on a thread of their own), plain against TLS in one
// run. Prints its figures:
//   build/bin/bench_tls [connects] [flood MiB] [flood messages]

#include "connection/tcp_client.h"
#include "connection/tls.h"
#include "connection/wire.h"
#include "server/account_store.h"
#include "server/chat_server.h"
#include "server/tls_config.h"
#include "support/sockets.h"
#include "support/test_pki.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <vector>

using namespace nuvra::connection;
using namespace nuvra::support;
using namespace std::chrono;

namespace {

// Connect timings per kind when no first argument is given. main clamps any argument with
// std::max(1, atoi(...)), so "0" or a non-number gives 1 rather than an empty run.
constexpr int kDefaultConnects = 200;
// Default flood size in MiB. main widens it to qint64 and shifts it left by 20, so 64 becomes
// 67,108,864 bytes.
constexpr int kDefaultFloodMiB = 64;
constexpr qsizetype kWriteSize = 4096; // a large chat message per write
// Deadline for each handshake and for each blocked write of a whole buffer. The wait for the
// sink's "k" uses six times this, 60 s, because it comes only after all the flood's bytes have
// been read.
constexpr auto kBound = 10s;
constexpr int kDefaultFloodMessages = 100'000;
// Login connects per kind in end_to_end. This is fixed and not read from the command line.
constexpr int kClientConnects = 50;
constexpr int kFloodRounds = 3; // alternating plain and TLS; the medians are compared
// Caps each event loop in client_connect_ms and client_flood_ms at 300 s. The loop then quits, and
// the result counts as a failure unless the callback or the message count had already recorded
// success.
constexpr int kGiveUpMs = 300'000;
// As the client's socket unit has it.
constexpr auto kNoDelay = ClientFd::Delay::NoDelay;

// Accepts connections; counts what each sends and answers "k" once it has had `expect`
// bytes, so the writer knows they have all been read.
template <class Server> class Sink : public QObject {
public:
    // The byte counter `got` lives in each socket's own lambda capture, so every connection counts
    // separately. The "k" goes out only on the read that first crosses `expect`: with expect 10
    // and reads of 6 and 6, the second read has before 6 and got 12 and writes "k", and a third
    // read has before 12, so it writes nothing.
    explicit Sink(qint64 expect)
        : _expect(expect) {
        QObject::connect(&server, &Server::pendingConnectionAvailable, this, [this] {
            // Loops until nextPendingConnection returns null, so every connection queued when the
            // signal fires is taken, not just one.
            while (QTcpSocket* s = server.nextPendingConnection()) {
                // Parenting to the Sink destroys any socket still open together with the Sink. A
                // socket that disconnects earlier is deleted on its own through the disconnected
                // connection below.
                s->setParent(this);
                QObject::connect(s, &QTcpSocket::readyRead, s,
                                 [this, s, got = qint64(0)]() mutable {
                                     const qint64 before = got;
                                     got += s->readAll().size();
                                     if (before < _expect && got >= _expect)
                                         s->write("k");
                                 });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    // Public so main can set the TLS configuration and call listen. Sink never listens by itself,
    // unlike Spout.
    Server server;

private:
    qint64 _expect;
};

struct Figures {
    double median_ms = 0, p90_ms = 0;
};

// Takes the vector by value and sorts the copy. The median is the element at size/2, the upper
// middle for even counts, and p90 is at size*9/10. For 200 timings that is indexes 100 and 180. An
// empty vector gives zeros, which would make the printed ratio 0/0.
Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty())
        return {};
    return {ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

// Fractional milliseconds from t to now on the same Clock as the start points.
double ms_since(Clock::time_point t) {
    return duration<double, std::milli>(Clock::now() - t).count();
}

// Processor time of the calling thread only. A flood's writer_cpu therefore leaves out the Qt
// server's work on the main thread.
double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Flood {
    // -1 marks a flood that did not finish; main treats any value <= 0 as failure.
    double seconds = -1;
    double writer_cpu = 0; // the writing thread's own processor time
};

// Writes the bytes in kWriteSize pieces through write, then waits for the sink's "k".
template <class Write, class Read> Flood flood(qint64 total, Write write, Read read) {
    const QByteArray piece(kWriteSize, 'x');
    const auto start = Clock::now();
    // Read after the wall-clock start. writer_cpu spans only the write loop, while seconds also
    // includes the wait for the sink's "k".
    const double cpu = thread_cpu_seconds();
    // Sends whole pieces while sent < total, so a total that is not a multiple of 4096 rounds up.
    // For example, 10,000 bytes would send 3 pieces, 12,288 bytes. Totals from main are whole MiB,
    // so they divide evenly and match what the Sink expects.
    for (qint64 sent = 0; sent < total; sent += kWriteSize) {
        if (!write(piece))
            return {};
    }
    const double writer_cpu = thread_cpu_seconds() - cpu;
    // Waiting for the ack makes the time cover the sink having read every byte, not just the bytes
    // handed to the local socket or TLS buffers.
    if (!read())
        return {};
    return {ms_since(start) / 1000.0, writer_cpu};
}

// Loops until the whole buffer is sent; a partial send advances `at`. MSG_NOSIGNAL makes a closed
// peer return an error instead of raising SIGPIPE. EAGAIN and EINTR retry after a poll of up to
// 100 ms until the single deadline for the whole buffer passes. A zero return or any other error
// fails.
bool plain_write(int fd, const QByteArray& bytes) {
    qsizetype at = 0;
    const auto deadline = Clock::now() + kBound;
    while (at < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
        if (n > 0) {
            at += n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR) && Clock::now() < deadline) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        return false;
    }
    return true;
}

bool plain_read_ack(int fd) {
    // poll must report exactly one ready descriptor within 60 s. A timeout (0) or an error (-1)
    // fails, and then one byte is read that must be 'k'.
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, int(duration_cast<milliseconds>(kBound * 6).count())) == 1 &&
           ::recv(fd, &c, 1, 0) == 1 && c == 'k';
}

} // namespace

namespace {

// Sends its bytes to each client once connected (for TLS, once encrypted).
template <class Server> class Spout : public QObject {
public:
    // Listens on an ephemeral loopback port in the constructor, so the port can be read straight
    // after construction. It is built on the serving thread, so its sockets are handled there.
    // Each client is handed the whole buffer in one write.
    explicit Spout(QByteArray bytes)
        : _bytes(std::move(bytes)) {
        QObject::connect(&server, &Server::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                s->setParent(this);
                s->write(_bytes);
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
                // Aborting on any socket error drops a failed connection at once instead of
                // leaving it open until the Spout is destroyed.
                QObject::connect(s, &QTcpSocket::errorOccurred, s, [s] { s->abort(); });
            }
        });
        server.listen(QHostAddress::LocalHost, 0);
    }
    Server server;

private:
    QByteArray _bytes;
};

// connect_async until done, in ms; negative on failure.
double client_connect_ms(quint16 port, const std::optional<nuvra::connection::TlsTrust>& tls) {
    // A fresh TcpClient on each call, so each timing covers the whole connect path. When tls is
    // nullopt the connection is plain. If the callback never comes, the kGiveUpMs timer ends the
    // loop with ok still false, and the result is -1.
    nuvra::connection::TcpClient client;
    client.tls = tls;
    QEventLoop loop;
    bool ok = false;
    const auto t = Clock::now();
    client.connect_async(QStringLiteral("127.0.0.1"), port, &loop,
                         [&](const std::optional<QString>& error) {
                             // An empty optional from connect_async means the connection
                             // succeeded.
                             ok = !error;
                             if (error)
                                 std::fprintf(stderr, "bench_tls: %s\n", qPrintable(*error));
                             loop.quit();
                         });
    QTimer::singleShot(kGiveUpMs, &loop, &QEventLoop::quit);
    loop.exec();
    // Measured before close, so closing is not counted. Closing still happens on success and
    // failure alike, before the next connect.
    const double ms = ms_since(t);
    client.close();
    return ok ? ms : -1;
}

// From connect_async until the n-th message has reached this thread, in ms; negative when
// they do not all come.
double client_flood_ms(quint16 port, const std::optional<nuvra::connection::TlsTrust>& tls, int n) {
    // The Spout writes all n messages as soon as it accepts the connection, so the time covers the
    // connect plus the receipt of every message through the client's decoder and signals. A
    // connect error ends the loop early, and any count short of n returns -1.
    nuvra::connection::TcpClient client;
    client.tls = tls;
    QEventLoop loop;
    int got = 0;
    QObject::connect(&client, &nuvra::connection::TcpClient::message_received, &loop, [&] {
        // Uses ++got == n, so the loop is asked to quit once, when the count first reaches n.
        if (++got == n)
            loop.quit();
    });
    const auto t = Clock::now();
    client.connect_async(QStringLiteral("127.0.0.1"), port, &loop,
                         [&](const std::optional<QString>& error) {
                             if (error)
                                 loop.quit();
                         });
    QTimer::singleShot(kGiveUpMs, &loop, &QEventLoop::quit);
    loop.exec();
    const double ms = ms_since(t);
    client.close();
    return got == n ? ms : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Picks the element at size/2; for the three flood rounds that is index 1, the middle value.
    return v[v.size() / 2];
}

// Both ChatServers share one AccountStore whose file lives in a temporary directory, removed when
// `dir` goes out of scope. The login connects run first and the floods after them. The return
// value becomes the process's exit code.
int end_to_end(const QSslConfiguration& config, const nuvra::connection::TlsTrust& trust,
               int messages) {
    QLoggingCategory::setFilterRules(
        QStringLiteral("nuvra.server.info=false")); // a line per client
    QTemporaryDir dir;
    nuvra::server::AccountStore accounts;
    if (auto error = accounts.open(dir.filePath(QStringLiteral("bench.sqlite")))) {
        std::fprintf(stderr, "bench_tls: %s\n", qPrintable(*error));
        return 1;
    }
    nuvra::server::ChatServer plain_server(accounts), tls_server(accounts);
    tls_server.use_tls(config);
    // listen returns something truthy on failure, as its use here shows. Because of ||, the TLS
    // server is not tried once the plain one fails.
    if (plain_server.listen(QHostAddress::LocalHost, 0) ||
        tls_server.listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "bench_tls: the chat servers cannot listen\n");
        return 1;
    }
    std::vector<double> plain_ms, tls_ms;
    // Interleaves plain and TLS in every iteration so that slow drift during the run affects both
    // alike. The first failure returns 1 before anything is printed.
    for (int i = 0; i < kClientConnects; ++i) {
        plain_ms.push_back(client_connect_ms(plain_server.port(), std::nullopt));
        tls_ms.push_back(client_connect_ms(tls_server.port(), trust));
        if (plain_ms.back() < 0 || tls_ms.back() < 0)
            return 1;
    }
    const Figures p = figures(plain_ms), t = figures(tls_ms);
    std::printf("login connect (TcpClient::connect_async to the chat server), %d times: plain "
                "median %.3f ms (p90 %.3f); TLS median %.3f ms (p90 %.3f); ratio %.1fx\n",
                kClientConnects, p.median_ms, p.p90_ms, t.median_ms, t.p90_ms,
                t.median_ms / p.median_ms);

    // Encodes every message once, each record ending in '\n'. The same buffer is handed to each
    // client of both Spouts in every round.
    QByteArray all;
    const QString content = QString(200, u'x');
    for (int i = 0; i < messages; ++i)
        all += nuvra::connection::write({{"type", "message"},
                                         {"sender", "bench"},
                                         {"content", content},
                                         {"timestamp", "12:00:00"}}) +
               '\n';
    // The senders on a thread of their own, as a server program would be: their
    // encryption does not take turns with this thread's handling of the messages.
    QThread serving;
    // Moving `there` to the started thread makes the invokeMethod lambdas below run on that
    // thread. The Spouts they create, and those Spouts' sockets, therefore belong to it.
    serving.start();
    QObject there;
    there.moveToThread(&serving);
    std::unique_ptr<Spout<QTcpServer>> plain;
    std::unique_ptr<Spout<QSslServer>> tls;
    quint16 plain_port = 0, tls_port = 0;
    // BlockingQueuedConnection makes this thread wait until the lambda has run, so plain_port and
    // tls_port are set when the call returns.
    QMetaObject::invokeMethod(
        &there,
        [&] {
            plain = std::make_unique<Spout<QTcpServer>>(all);
            tls = std::make_unique<Spout<QSslServer>>(all);
            tls->server.setSslConfiguration(config);
            plain_port = plain->server.serverPort();
            tls_port = tls->server.serverPort();
        },
        Qt::BlockingQueuedConnection);
    std::vector<double> plain_flood, tls_flood;
    bool finished = true;
    // Stops after the first round in which either kind fails. The order alternates plain, then
    // TLS, within each round.
    for (int round = 0; round < kFloodRounds && finished; ++round) {
        plain_flood.push_back(client_flood_ms(plain_port, std::nullopt, messages));
        tls_flood.push_back(client_flood_ms(tls_port, trust, messages));
        finished = plain_flood.back() >= 0 && tls_flood.back() >= 0;
    }
    // Destroys the Spouts on the thread they live on, and before that thread's loop is told to
    // quit.
    QMetaObject::invokeMethod(
        &there,
        [&] {
            plain.reset();
            tls.reset();
        },
        Qt::BlockingQueuedConnection);
    serving.quit();
    serving.wait();
    // Checked only after serving.wait(), so the early return never destroys a QThread that is
    // still running.
    if (!finished) {
        std::fprintf(stderr, "bench_tls: the end-to-end flood did not finish\n");
        return 1;
    }
    const double pf = median(plain_flood), tf = median(tls_flood);
    std::printf("end-to-end flood of %d messages (%.1f MiB) through TcpClient, median of %d: "
                "plain %.1f ms; TLS %.1f ms; TLS takes %.2fx the time (target <= 1.15x)\n",
                messages, double(all.size()) / (1 << 20), kFloodRounds, pf, tf, tf / pf);
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    // atoi turns a non-number into 0, which std::max raises to 1.
    const int connects = argc > 1 ? std::max(1, atoi(argv[1])) : kDefaultConnects;
    // Widens to qint64 before the shift to bytes, so counts of 2048 MiB and more do not overflow
    // an int.
    const qint64 flood_bytes = qint64(argc > 2 ? std::max(1, atoi(argv[2])) : kDefaultFloodMiB)
                               << 20;

    // Certificate generation runs child processes, so it happens before the client thread below is
    // started.
    TestPki pki; // before any thread: certtool runs in child processes
    if (!pki.ok()) {
        std::fprintf(stderr, "bench_tls: %s\n", qPrintable(pki.error()));
        return 1;
    }
    // The result is a variant: either an error string or the QSslConfiguration used by both the
    // Sink and the chat server.
    auto config = nuvra::server::load_tls_config(pki.server_cert(), pki.server_key());
    if (const QString* e = std::get_if<QString>(&config)) {
        std::fprintf(stderr, "bench_tls: %s\n", qPrintable(*e));
        return 1;
    }
    // Both sinks live on the main thread and only accept and read once app.exec() runs. Until
    // then, the client's connects wait in the kernel's listen backlog.
    Sink<QTcpServer> plain(flood_bytes);
    Sink<QSslServer> tls(flood_bytes);
    tls.server.setSslConfiguration(std::get<QSslConfiguration>(config));
    plain.server.listen(QHostAddress::LocalHost, 0);
    tls.server.listen(QHostAddress::LocalHost, 0);
    const quint16 plain_port = plain.server.serverPort();
    const quint16 tls_port = tls.server.serverPort();
    const nuvra::connection::TlsTrust trust{pki.ca_file()};

    int status = 0;
    // Everything in this thread blocks, so the Qt servers on the main event loop run alongside it.
    // `status` is written only here and is read by main after join.
    std::thread client([&] {
        std::vector<double> plain_ms, tls_ms;
        QString protocol;
        for (int i = 0; i < connects; ++i) {
            auto t = Clock::now();
            { const ClientFd a(plain_port, kNoDelay); }
            plain_ms.push_back(ms_since(t));

            t = Clock::now();
            const ClientFd b(tls_port, kNoDelay);
            // The handshake result holds either a session (index 0) or an error string. It is
            // timed before the check, and a failure breaks out of the loop with status 1.
            auto h = TlsSession::handshake(b.fd, "127.0.0.1", trust, Clock::now() + kBound);
            tls_ms.push_back(ms_since(t));
            if (auto* e = std::get_if<QString>(&h)) {
                std::fprintf(stderr, "bench_tls: %s\n", qPrintable(*e));
                status = 1;
                break;
            }
            // Only the last handshake's protocol name is kept for the printed line.
            protocol = std::get<0>(h)->protocol();
            // Ends the session before b is destroyed at the end of the iteration, so the TLS
            // session closes while its descriptor is still open.
            std::get<0>(h).reset();
        }
        if (status == 0) {
            const Figures p = figures(plain_ms), t = figures(tls_ms);
            std::printf("connect, %d times: plain TCP median %.3f ms (p90 %.3f); "
                        "TCP + %s handshake median %.3f ms (p90 %.3f); ratio %.1fx\n",
                        connects, p.median_ms, p.p90_ms, qPrintable(protocol), t.median_ms,
                        t.p90_ms, t.median_ms / p.median_ms);

            // The plain flood uses its own connection and closes it at the end of the block,
            // before the TLS flood begins.
            Flood plain_f;
            {
                const ClientFd a(plain_port, kNoDelay);
                plain_f = flood(
                    flood_bytes, [&](const QByteArray& b) { return plain_write(a.fd, b); },
                    [&] { return plain_read_ack(a.fd); });
            }

            const ClientFd b(tls_port, kNoDelay);
            auto h = TlsSession::handshake(b.fd, "127.0.0.1", trust, Clock::now() + kBound);
            Flood tls_f;
            if (auto* s = std::get_if<0>(&h)) {
                TlsSession& session = **s;
                tls_f = flood(
                    flood_bytes,
                    [&](const QByteArray& bytes) {
                        // write_all returns something falsy on success, as the negation shows.
                        return !session.write_all(bytes, Clock::now() + kBound);
                    },
                    [&] {
                        char c = 0;
                        const auto r = session.read(&c, 1, kBound * 6);
                        return r.status == Socket::ReadStatus::Data && c == 'k';
                    });
                // As in the connect loop, the session is ended before its descriptor b goes out of
                // scope.
                s->reset();
            }
            const double mib = double(flood_bytes) / (1 << 20);
            const double plain_s = plain_f.seconds, tls_s = tls_f.seconds;
            // A flood that failed keeps seconds at -1, which this check catches.
            if (plain_s <= 0 || tls_s <= 0) {
                std::fprintf(stderr, "bench_tls: the flood did not finish\n");
                status = 1;
            } else {
                std::printf("flood of %.0f MiB in %lld-byte writes to a Qt server: plain %.1f "
                            "MiB/s; TLS %.1f MiB/s; TLS takes %.2fx the time; the writer's "
                            "processor time: plain %.3f s, TLS %.3f s\n",
                            mib, qlonglong(kWriteSize), mib / plain_s, mib / tls_s, tls_s / plain_s,
                            plain_f.writer_cpu, tls_f.writer_cpu);
            }
        }
        // Posts quit to the application from this thread, so app.exec() returns on the main thread
        // and join can follow.
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    app.exec();
    client.join();
    if (status != 0)
        return status;
    // The third argument is read only once the connect and flood stages have succeeded.
    const int messages = argc > 3 ? std::max(1, atoi(argv[3])) : kDefaultFloodMessages;
    return end_to_end(std::get<QSslConfiguration>(config), trust, messages);
}
