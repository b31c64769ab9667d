// What a file transfer costs against the plain copy of its bytes: a 50 MiB upload and
// download through FileTransfers (SHA-256 before the offer, its own connection, the
// download written to a file and checked) against a file server on a thread of its own,
// and the same bytes written to, and read from, one TCP socket to a server on that thread
// that only counts them. Plain TCP, then TLS. Prints the times and the throughput ratios:
//   build/bin/bench_transfer [MiB] [rounds] [plain]   (plain: without the TLS runs)

#include "connection/file_transfers.h"
#include "connection/sha256.h"
#include "connection/socket.h"
#include "connection/tcp_client.h"
#include "connection/tls.h"
#include "server/tls_config.h"
#include "support/file_server.h"
#include "support/test_pki.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QSslServer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace nuvra::connection;
using nuvra::support::FileServer;
using namespace std::chrono;

namespace {

constexpr int kDefaultMiB = 50;
constexpr int kDefaultRounds = 3;
constexpr int kGiveUpMs = 300'000;
// 256 KiB: the write slice for plain uploads, the read buffer for plain downloads, and the slice
// that Plain writes to a client.
constexpr qsizetype kPiece = 256 * 1024;
// Plain refills only while less than this is queued, so the queue can reach just under kAhead +
// kPiece. For example, with 900 KiB queued, one more 256 KiB slice makes 1,156 KiB, and the loop
// stops.
constexpr qint64 kAhead = 1024 * 1024; // written and not yet taken by the socket

double ms_since(Clock::time_point t) {
    return duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // -1 on an empty vector, the same value that marks a failed run.
    return v.empty() ? -1 : v[v.size() / 2];
}

// On the serving thread: takes every byte a client writes and answers "k" once it has
// them all; or writes `bytes` to every client and closes.
class Plain : public QObject {
public:
    // One class for both roles. A non-empty `bytes` makes it a spout that writes to every client;
    // an empty one makes it a sink that counts to `expect`. It is built on the serving thread and
    // starts listening in its constructor.
    Plain(std::unique_ptr<QTcpServer> server, qint64 expect, QByteArray bytes)
        : _server(std::move(server))
        , _expect(expect)
        , _bytes(std::move(bytes)) {
        connect(_server.get(), &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* s = _server->nextPendingConnection()) {
                s->setParent(this);
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
                // The cast succeeds only when listener() gave a QSslServer, so only TLS
                // connections get abort on error.
                if (auto* tls = qobject_cast<QSslSocket*>(s))
                    connect(tls, &QSslSocket::errorOccurred, tls, [tls] { tls->abort(); });
                if (!_bytes.isEmpty()) {
                    // A slice at a time as the socket takes it, as the file server does.
                    auto pour = [this, s, at = qsizetype(0)]() mutable {
                        while (s->bytesToWrite() < kAhead && at < _bytes.size()) {
                            // The last slice is the remainder. 50 MiB is exactly 200 slices of 256
                            // KiB, while 1 MiB plus one byte would be four full slices and then a
                            // one-byte slice.
                            const qsizetype n = std::min(kPiece, _bytes.size() - at);
                            s->write(_bytes.constData() + at, n);
                            at += n;
                            if (at == _bytes.size())
                                s->disconnectFromHost();
                        }
                    };
                    connect(s, &QTcpSocket::bytesWritten, s, pour);
                    pour();
                    continue;
                }
                // Sink role: the same before/got test as Sink in the TLS benchmark, so "k" is
                // written once, on the read that reaches `expect`.
                connect(s, &QTcpSocket::readyRead, s, [this, s, got = qint64(0)]() mutable {
                    const qint64 before = got;
                    got += s->readAll().size();
                    if (before < _expect && got >= _expect)
                        s->write("k");
                });
            }
        });
        _server->listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return _server->serverPort(); }

private:
    std::unique_ptr<QTcpServer> _server;
    qint64 _expect;
    QByteArray _bytes;
};

// A QSslServer handed out as a QTcpServer when a configuration is given, so Plain serves either
// plain TCP or TLS unchanged.
std::unique_ptr<QTcpServer> listener(const std::optional<QSslConfiguration>& tls) {
    if (!tls)
        return std::make_unique<QTcpServer>();
    auto s = std::make_unique<QSslServer>();
    s->setSslConfiguration(*tls);
    return s;
}

// The plain copies, on a thread of this process's own as FileTransfers' workers are.
double plain_upload_ms(quint16 port, const std::optional<TlsTrust>& trust, const QByteArray& b) {
    double ms = -1;
    std::thread([&] {
        const auto t = Clock::now();
        Socket sock;
        // A null trust pointer makes the Socket connect over plain TCP.
        if (sock.connect("127.0.0.1", port, 10s, trust ? &*trust : nullptr))
            return;
        for (qsizetype at = 0; at < b.size(); at += kPiece) {
            // Each slice is min(kPiece, remaining), so the last one carries only what is left.
            if (sock.write_all(QByteArrayView(b).sliced(at, std::min(kPiece, b.size() - at)),
                               Clock::now() + 30s))
                return;
        }
        char c = 0;
        if (sock.read(&c, 1, 30s).status == Socket::ReadStatus::Data && c == 'k')
            ms = ms_since(t);
    }).join();
    return ms;
}

// Reads into one reusable buffer until `size` bytes have been counted, discarding them. Any status
// other than Data fails the run with -1.
double plain_download_ms(quint16 port, const std::optional<TlsTrust>& trust, qint64 size) {
    double ms = -1;
    std::thread([&] {
        const auto t = Clock::now();
        Socket sock;
        if (sock.connect("127.0.0.1", port, 10s, trust ? &*trust : nullptr))
            return;
        QByteArray buffer(kPiece, Qt::Uninitialized);
        for (qint64 got = 0; got < size;) {
            const auto r = sock.read(buffer.data(), kPiece, 30s);
            if (r.status != Socket::ReadStatus::Data)
                return;
            got += r.size;
        }
        ms = ms_since(t);
    }).join();
    return ms;
}

struct Run {
    double upload_ms = -1, download_ms = -1;
    // Offer time is measured from the same start as upload_ms, so it is a part of upload_ms.
    double offer_ms = -1; // of the upload: until its ticket came (the hash, the offer)
};

// One upload and one download through FileTransfers, each timed from the call to its end.
Run through_transfers(quint16 port, const std::optional<TlsTrust>& trust, FileServer& server,
                      QThread& serving, const QByteArray& bytes, const QString& save) {
    TcpClient client;
    client.tls = trust;
    FileTransfers files(client);
    QEventLoop loop;
    bool ok = false;
    QObject::connect(&files, &FileTransfers::finished, &loop,
                     [&](FileTransfers::Id, bool done, const QString& message) {
                         ok = done;
                         if (!done)
                             std::fprintf(stderr, "bench_transfer: %s\n", qPrintable(message));
                         loop.quit();
                     });
    QObject::connect(&files, &FileTransfers::max_file_bytes_changed, &loop, &QEventLoop::quit);
    QTimer::singleShot(kGiveUpMs, &loop, &QEventLoop::quit);
    // connect_to returns an error string on failure, and the run then keeps all its times at -1.
    if (auto error = client.connect_to("127.0.0.1", port)) {
        std::fprintf(stderr, "bench_transfer: %s\n", qPrintable(*error));
        return {};
    }
    client.send(protocol::login("bench", "pw"));
    // Waits for the loop to quit after the login, on max_file_bytes_changed, finished or the
    // give-up timer.
    loop.exec();
    Run run;
    FileTransfers::Upload upload;
    upload.bytes = bytes;
    upload.name = QStringLiteral("bench.bin");
    upload.mime = QStringLiteral("application/octet-stream");
    auto t = Clock::now();
    QObject::connect(&files, &FileTransfers::upload_started, &loop,
                     [&] { run.offer_ms = ms_since(t); });
    files.upload(upload);
    loop.exec();
    // A failed upload returns with download_ms still -1, so measure reports it.
    if (!ok)
        return run;
    run.upload_ms = ms_since(t);

    protocol::FileMember file;
    // The file is added on the serving thread where the FileServer lives. The blocking call has
    // `file` filled in before the download starts.
    QMetaObject::invokeMethod(
        &server, [&] { file = server.add_file(bytes); }, Qt::BlockingQueuedConnection);
    Q_UNUSED(serving);
    // Removes an earlier round's download so each round writes the file afresh.
    QFile::remove(save);
    t = Clock::now();
    files.download(file, save);
    loop.exec();
    if (ok)
        run.download_ms = ms_since(t);
    return run;
}

// Chat lines said every few milliseconds and said back by the file server, each timed
// from send to its arrival on this thread; with transfers of the bytes going on all the
// while (an upload and a download, each started again as it ends), or with none. The
// server only says each line back, but on the one thread that also takes the transfers.
std::vector<double> chat_delays(quint16 port, const std::optional<TlsTrust>& trust,
                                FileServer& server, const QByteArray& bytes, const QString& save,
                                bool with_transfers, int lines) {
    TcpClient client;
    client.tls = trust;
    FileTransfers files(client);
    QEventLoop loop;
    QObject::connect(&files, &FileTransfers::max_file_bytes_changed, &loop, &QEventLoop::quit);
    QTimer::singleShot(kGiveUpMs, &loop, &QEventLoop::quit);
    if (client.connect_to("127.0.0.1", port))
        return {};
    client.send(protocol::login("bench", "pw"));
    loop.exec();

    protocol::FileMember file;
    QMetaObject::invokeMethod(
        &server, [&] { file = server.add_file(bytes); }, Qt::BlockingQueuedConnection);
    FileTransfers::Upload upload;
    upload.bytes = bytes;
    upload.name = QStringLiteral("bench.bin");
    upload.mime = QStringLiteral("application/octet-stream");
    FileTransfers::Id up = 0, down = 0;
    bool stopping = false;
    int transfers = 0;
    QObject::connect(&files, &FileTransfers::finished, &loop, [&](FileTransfers::Id id, bool ok) {
        if (stopping || !ok)
            return;
        ++transfers;
        if (id == up)
            up = files.upload(upload);
        else if (id == down)
            down = files.download(file, save);
    });
    if (with_transfers) {
        up = files.upload(upload);
        down = files.download(file, save);
    }

    // Send times are indexed by the number carried in each line's content. Only numbers in [0,
    // lines) are timed, and the loop quits when as many delays as lines have been recorded.
    std::vector<Clock::time_point> sent(lines);
    std::vector<double> delays;
    QObject::connect(&client, &TcpClient::incoming_received, &loop,
                     [&](const protocol::Incoming& in) {
                         const auto* line = std::get_if<protocol::ChatLine>(&in);
                         if (!line)
                             return;
                         const int i = line->content.toInt();
                         if (i >= 0 && i < lines)
                             delays.push_back(ms_since(sent[i]));
                         if (int(delays.size()) == lines)
                             loop.quit();
                     });
    int next = 0;
    QTimer pace;
    // One line every 5 ms, so 400 lines take about 2 s to send. The timer stops itself after the
    // last one.
    pace.setInterval(5);
    QObject::connect(&pace, &QTimer::timeout, &loop, [&] {
        if (next == lines)
            return pace.stop();
        sent[next] = Clock::now();
        client.send(protocol::chat_line(QString::number(next)));
        ++next;
    });
    pace.start();
    // Whether this thread, the one the lines reach, was ever held up meanwhile.
    QTimer probe;
    // Ticks every 1 ms. The longest gap between ticks shows how long this thread's event loop was
    // held at once; a value well above 1 ms means it was busy.
    probe.setInterval(1);
    auto last = Clock::now();
    double longest = 0;
    QObject::connect(&probe, &QTimer::timeout, &loop, [&] {
        longest = std::max(longest, ms_since(last));
        last = Clock::now();
    });
    probe.start();
    loop.exec();
    // Keeps the finished handler from starting more transfers after the loop has ended.
    stopping = true;
    std::printf("           lines %s: this thread's longest gap between 1 ms ticks %.1f ms",
                with_transfers ? "during transfers" : "alone", longest);
    if (with_transfers)
        std::printf(", %d transfers finished meanwhile", transfers);
    std::printf("\n");
    return delays;
}

// Sorts a copy and takes index floor(n*p), clamped to n-1. For 400 values, p 0.5 gives index 200
// and p 0.99 gives index 396.
double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

// The ratio is plain_ms/files_ms, which equals FileTransfers' throughput over the plain copy's.
// For example, 400 ms plain against 500 ms gives 0.80.
void report(const char* what, double mib, double plain_ms, double files_ms) {
    std::printf("  %-8s plain copy %7.1f ms (%6.0f MiB/s); FileTransfers %7.1f ms (%6.0f MiB/s); "
                "throughput ratio %.2f (goal >= 0.8)\n",
                what, plain_ms, mib / plain_ms * 1000, files_ms, mib / files_ms * 1000,
                plain_ms / files_ms);
}

// Builds the FileServer and two Plain servers on a fresh serving thread. It runs `rounds` rounds
// of plain upload, plain download and FileTransfers, then the chat-line delays, quiet before busy.
// It returns 1 at the first failure.
int measure(const char* name, const std::optional<QSslConfiguration>& config,
            const std::optional<TlsTrust>& trust, const QByteArray& bytes, int rounds,
            const QString& save) {
    QThread serving;
    serving.start();
    QObject there;
    there.moveToThread(&serving);
    std::unique_ptr<FileServer> server;
    std::unique_ptr<Plain> sink, spout;
    QMetaObject::invokeMethod(
        &there,
        [&] {
            server = std::make_unique<FileServer>(config);
            // A limit of twice the payload, 100 MiB for 50 MiB, so the benchmark's uploads stay
            // within it.
            server->switches.max_file_bytes = bytes.size() * 2;
            server->switches.keep_uploads = false;
            sink = std::make_unique<Plain>(listener(config), bytes.size(), QByteArray());
            spout = std::make_unique<Plain>(listener(config), 0, bytes);
        },
        Qt::BlockingQueuedConnection);
    std::vector<double> up, down, plain_up, plain_down, offer;
    for (int i = 0; i < rounds; ++i) {
        plain_up.push_back(plain_upload_ms(sink->port(), trust, bytes));
        plain_down.push_back(plain_download_ms(spout->port(), trust, bytes.size()));
        const Run run = through_transfers(server->port(), trust, *server, serving, bytes, save);
        up.push_back(run.upload_ms);
        offer.push_back(run.offer_ms);
        down.push_back(run.download_ms);
        if (run.upload_ms < 0 || run.download_ms < 0 || plain_up.back() < 0 ||
            plain_down.back() < 0) {
            std::fprintf(stderr, "bench_transfer: a %s transfer did not finish\n", name);
            return 1;
        }
    }
    constexpr int kLines = 400;
    const auto quiet = chat_delays(server->port(), trust, *server, bytes, save, false, kLines);
    const auto busy = chat_delays(server->port(), trust, *server, bytes, save, true, kLines);
    if (int(quiet.size()) != kLines || int(busy.size()) != kLines) {
        std::fprintf(stderr, "bench_transfer: the %s chat lines did not all come back\n", name);
        return 1;
    }
    // Destroys the servers on the thread they live on before that thread is told to quit.
    QMetaObject::invokeMethod(
        &there,
        [&] {
            server.reset();
            sink.reset();
            spout.reset();
        },
        Qt::BlockingQueuedConnection);
    serving.quit();
    serving.wait();
    const double mib = double(bytes.size()) / (1 << 20);
    std::printf("%s, %.0f MiB, median of %d:\n", name, mib, rounds);
    report("upload", mib, median(plain_up), median(up));
    std::printf("           of the upload: %.1f ms until its ticket (hash and offer), the rest "
                "the bytes and the server's check\n",
                median(offer));
    report("download", mib, median(plain_down), median(down));
    std::printf("  chat lines, %d said every 5 ms and said back by this file server (one "
                "thread for chat and transfers): without transfers p50 %.2f ms, p99 %.2f ms; "
                "during transfers "
                "p50 %.2f ms, p99 %.2f ms (goal p99 <= 50 ms)\n",
                kLines, percentile(quiet, 0.5), percentile(quiet, 0.99), percentile(busy, 0.5),
                percentile(busy, 0.99));
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    // The MiB count is widened to qint64 before the shift, so large sizes do not overflow.
    const qint64 size = qint64(argc > 1 ? std::max(1, atoi(argv[1])) : kDefaultMiB) << 20;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : kDefaultRounds;

    nuvra::support::TestPki pki; // before any thread: certtool runs in child processes
    if (!pki.ok()) {
        std::fprintf(stderr, "bench_transfer: %s\n", qPrintable(pki.error()));
        return 1;
    }
    auto config = nuvra::server::load_tls_config(pki.server_cert(), pki.server_key());
    if (const QString* e = std::get_if<QString>(&config)) {
        std::fprintf(stderr, "bench_transfer: %s\n", qPrintable(*e));
        return 1;
    }

    QByteArray bytes(size, Qt::Uninitialized);
    // Fills size/4 32-bit words from a generator seeded with 7, so every run sends the same bytes.
    // size is whole MiB, so this covers every byte.
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    auto t = Clock::now();
    // The hash result is discarded; only the time is compared against Sha256 below.
    QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    const double qt_ms = ms_since(t);
    t = Clock::now();
    Sha256::of(bytes);
    std::printf("SHA-256 of %lld MiB (part of each upload, and of each download, on its "
                "worker): QCryptographicHash %.1f ms; Sha256 (GnuTLS) %.1f ms, used\n",
                qlonglong(size >> 20), qt_ms, ms_since(t));

    QTemporaryDir dir;
    const QString save = dir.filePath(QStringLiteral("download.bin"));
    // measure returns nonzero on failure, which ends the program with 1.
    if (measure("plain TCP", std::nullopt, std::nullopt, bytes, rounds, save))
        return 1;
    // A third argument of "plain" skips the TLS runs.
    if (argc > 3 && QByteArray(argv[3]) == "plain")
        return 0;
    if (measure("TLS", std::get<QSslConfiguration>(config), TlsTrust{pki.ca_file()}, bytes, rounds,
                save))
        return 1;
    // The same chat-line figures through the real chat server (its rooms, store and
    // delivery, with transfers on its own connections) belong here, beside these.
    return 0;
}
