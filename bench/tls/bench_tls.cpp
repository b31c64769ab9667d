// What TLS costs the client: the time to connect with the TLS handshake against a plain
// TCP connect, and bytes written through a TLS session against plain ones, both to a
// local Qt server (QSslServer, QTcpServer) on this process's event loop, the client on
// a thread of its own. Prints its figures:
//   build/bin/bench_tls [connects] [flood MiB]

#include "test_pki.h"
#include "tls.h"
#include "tls_config.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono;
using nuvra::net::Clock;
using nuvra::net::Socket;
using nuvra::net::TlsSession;

namespace {

constexpr int kDefaultConnects = 200;
constexpr int kDefaultFloodMiB = 64;
constexpr qsizetype kWriteSize = 4096; // a large chat message per write
constexpr auto kBound = 10s;

// Accepts connections; counts what each sends and answers "k" once it has had `expect`
// bytes, so the writer knows they have all been read.
template <class Server> class Sink : public QObject {
public:
    explicit Sink(qint64 expect)
        : _expect(expect) {
        QObject::connect(&server, &Server::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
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
    Server server;

private:
    qint64 _expect;
};

// A connected, non-blocking socket to 127.0.0.1:port, as the client's socket unit has it.
int connect_fd(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

struct Figures {
    double median_ms = 0, p90_ms = 0;
};

Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty())
        return {};
    return {ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

double ms_since(Clock::time_point t) {
    return duration<double, std::milli>(Clock::now() - t).count();
}

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Flood {
    double seconds = -1;
    double writer_cpu = 0; // the writing thread's own processor time
};

// Writes the bytes in kWriteSize pieces through write, then waits for the sink's "k".
template <class Write, class Read> Flood flood(qint64 total, Write write, Read read) {
    const QByteArray piece(kWriteSize, 'x');
    const auto start = Clock::now();
    const double cpu = thread_cpu_seconds();
    for (qint64 sent = 0; sent < total; sent += kWriteSize) {
        if (!write(piece))
            return {};
    }
    const double writer_cpu = thread_cpu_seconds() - cpu;
    if (!read())
        return {};
    return {ms_since(start) / 1000.0, writer_cpu};
}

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
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, int(duration_cast<milliseconds>(kBound * 6).count())) == 1 &&
           ::recv(fd, &c, 1, 0) == 1 && c == 'k';
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const int connects = argc > 1 ? std::max(1, atoi(argv[1])) : kDefaultConnects;
    const qint64 flood_bytes = qint64(argc > 2 ? std::max(1, atoi(argv[2])) : kDefaultFloodMiB)
                               << 20;

    TestPki pki; // before any thread: certtool runs in child processes
    if (!pki.ok()) {
        std::fprintf(stderr, "bench_tls: %s\n", qPrintable(pki.error()));
        return 1;
    }
    auto config = nuvra::server::load_tls_config(pki.server_cert(), pki.server_key());
    if (const QString* e = std::get_if<QString>(&config)) {
        std::fprintf(stderr, "bench_tls: %s\n", qPrintable(*e));
        return 1;
    }
    Sink<QTcpServer> plain(flood_bytes);
    Sink<QSslServer> tls(flood_bytes);
    tls.server.setSslConfiguration(std::get<QSslConfiguration>(config));
    plain.server.listen(QHostAddress::LocalHost, 0);
    tls.server.listen(QHostAddress::LocalHost, 0);
    const quint16 plain_port = plain.server.serverPort();
    const quint16 tls_port = tls.server.serverPort();
    const nuvra::net::TlsTrust trust{pki.ca_file()};

    int status = 0;
    std::thread client([&] {
        std::vector<double> plain_ms, tls_ms;
        QString protocol;
        for (int i = 0; i < connects; ++i) {
            auto t = Clock::now();
            const int a = connect_fd(plain_port);
            plain_ms.push_back(ms_since(t));
            ::close(a);

            t = Clock::now();
            const int b = connect_fd(tls_port);
            auto h = TlsSession::handshake(b, "127.0.0.1", trust, Clock::now() + kBound);
            tls_ms.push_back(ms_since(t));
            if (auto* e = std::get_if<QString>(&h)) {
                std::fprintf(stderr, "bench_tls: %s\n", qPrintable(*e));
                status = 1;
                ::close(b);
                break;
            }
            protocol = std::get<0>(h)->protocol();
            std::get<0>(h).reset();
            ::close(b);
        }
        if (status == 0) {
            const Figures p = figures(plain_ms), t = figures(tls_ms);
            std::printf("connect, %d times: plain TCP median %.3f ms (p90 %.3f); "
                        "TCP + %s handshake median %.3f ms (p90 %.3f); ratio %.1fx\n",
                        connects, p.median_ms, p.p90_ms, qPrintable(protocol), t.median_ms,
                        t.p90_ms, t.median_ms / p.median_ms);

            const int a = connect_fd(plain_port);
            const Flood plain_f = flood(
                flood_bytes, [&](const QByteArray& b) { return plain_write(a, b); },
                [&] { return plain_read_ack(a); });
            ::close(a);

            const int b = connect_fd(tls_port);
            auto h = TlsSession::handshake(b, "127.0.0.1", trust, Clock::now() + kBound);
            Flood tls_f;
            if (auto* s = std::get_if<0>(&h)) {
                TlsSession& session = **s;
                tls_f = flood(
                    flood_bytes,
                    [&](const QByteArray& bytes) {
                        return !session.write_all(bytes, Clock::now() + kBound);
                    },
                    [&] {
                        char c = 0;
                        const auto r = session.read(&c, 1, kBound * 6);
                        return r.status == Socket::ReadStatus::Data && c == 'k';
                    });
                s->reset();
            }
            ::close(b);
            const double mib = double(flood_bytes) / (1 << 20);
            const double plain_s = plain_f.seconds, tls_s = tls_f.seconds;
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
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    app.exec();
    client.join();
    return status;
}
