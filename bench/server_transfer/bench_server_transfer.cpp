// A large file through the real nuvra-server on loopback: its upload and its download on
// transfer connections, against a plain copy of the same bytes through one TCP socket in
// this process, and the delivery times of chat lines said meanwhile (from the sender's
// write to the other user's read, one clock, one process) against the same lines with no
// transfer going on.
//
//   bench_server_transfer [MiB] [-- server options]
//
// Default 50 MiB; chat lines go every 20 ms.

#include "connection/protocol.h"
#include "connection/stream_decoder.h"
#include "connection/wire.h"
#include "support/server_process.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace protocol = nuvra::connection::protocol;
using nuvra::support::ServerProcess;

namespace {

// Each upload write is at most this many bytes, and the unsent backlog in a socket is held near
// kAhead so the sender never queues the whole file at once.
constexpr qint64 kSlice = 256 * 1024;
constexpr qint64 kAhead = 1024 * 1024;
constexpr int kLineEveryMs = 20;

bool spin_until(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// One chat connection, its messages decoded as they come.
struct Chat {
    QTcpSocket socket;
    nuvra::connection::StreamDecoder decoder;
    std::function<void(const QJsonObject&)> on_message;
    QList<QJsonObject> inbox;

    bool open(quint16 port) {
        // Every decoded value is passed to `on_message` first and then queued in `inbox`, so a
        // watcher sees each message even if `next_of` never asks for it.
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] {
            for (const QJsonValue& v : decoder.feed(socket.readAll())) {
                if (on_message)
                    on_message(v.toObject());
                inbox << v.toObject();
            }
        });
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        return socket.waitForConnected(5000);
    }
    void send(const nuvra::connection::Message& m,
              nuvra::connection::Form form = nuvra::connection::Form::Utf8) {
        socket.write(nuvra::connection::write(m, form));
    }
    QJsonObject next_of(const QString& type) {
        QJsonObject found;
        spin_until(
            [&] {
                while (!inbox.isEmpty()) {
                    const QJsonObject m = inbox.takeFirst();
                    if (m.value("type").toString() == type) {
                        found = m;
                        return true;
                    }
                }
                return false;
            },
            20000);
        return found;
    }
};

// Lines said by one user every kLineEveryMs and timed at another's read.
struct LineClock {
    QElapsedTimer clock;
    // Maps each pending line's text to its send time in nanoseconds, and an entry is removed once
    // that line has been read.
    std::map<QString, qint64> sent;
    std::vector<double> ms;
    QTimer timer;
    // The line counter is never reset, so line texts stay unique across every timed phase.
    int n = 0;

    void watch(Chat& reader) {
        // Only a "message" whose content matches a pending line is timed. Erasing the entry means
        // a line that arrives twice is counted once.
        reader.on_message = [this](const QJsonObject& m) {
            const auto it = sent.find(m.value("content").toString());
            if (m.value("type").toString() == "message" && it != sent.end()) {
                ms.push_back(double(clock.nsecsElapsed() - it->second) / 1e6);
                sent.erase(it);
            }
        };
    }
    void start(Chat& sender) {
        clock.start();
        ms.clear();
        QObject::connect(&timer, &QTimer::timeout, &timer, [this, &sender] {
            const QString text = QStringLiteral("line %1").arg(++n);
            sent[text] = clock.nsecsElapsed();
            sender.send(protocol::chat_line(text));
            // Flushing pushes the line to the socket right away instead of waiting for the event
            // loop, so the time includes little local delay.
            sender.socket.flush();
        });
        timer.start(kLineEveryMs);
    }
    void stop() {
        timer.stop();
        // Disconnecting drops the timeout lambda, so the next `start` does not add a second one
        // that would send two lines per tick.
        timer.disconnect();
    }
    double percentile(double p) const {
        if (ms.empty())
            return 0;
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        // Nearest rank on a sorted copy, clamped to the last sample. With 100 samples, p=0.99
        // gives index 99, the largest, and p=0.5 gives index 50. With no samples the result is 0.
        return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
    }
};

// Writes `bytes` from `offset` keeping at most kAhead unsent.
void pump(QTcpSocket& socket, const QByteArray& bytes, qint64& offset) {
    // The backlog is checked before each write, so the unsent bytes can go past kAhead by up to
    // one slice. The caller refills from `bytesWritten`, and `offset` carries the position between
    // calls.
    while (offset < bytes.size() && socket.bytesToWrite() < kAhead) {
        const qint64 n = std::min<qint64>(kSlice, bytes.size() - offset);
        socket.write(bytes.constData() + offset, n);
        offset += n;
    }
}

// Seconds to push the bytes through one loopback socket in this process, the reference.
double plain_copy(const QByteArray& bytes) {
    QTcpServer server;
    // Port 0 lets the system pick a free port, which is read back with `serverPort`.
    server.listen(QHostAddress(QHostAddress::LocalHost), 0);
    QTcpSocket writer;
    writer.connectToHost(QHostAddress(QHostAddress::LocalHost), server.serverPort());
    spin_until([&] { return server.hasPendingConnections(); }, 5000);
    std::unique_ptr<QTcpSocket> reader(server.nextPendingConnection());
    qint64 got = 0;
    QObject::connect(reader.get(), &QTcpSocket::readyRead, reader.get(),
                     [&] { got += reader->readAll().size(); });
    qint64 offset = 0;
    QObject::connect(&writer, &QTcpSocket::bytesWritten, &writer,
                     [&] { pump(writer, bytes, offset); });
    QElapsedTimer t;
    // The clock runs from the first write until the reader has counted every byte. On the 120 s
    // timeout the elapsed time is returned anyway.
    t.start();
    pump(writer, bytes, offset);
    spin_until([&] { return got >= bytes.size(); }, 120000);
    return double(t.nsecsElapsed()) / 1e9;
}

// The answer line of a transfer connection, then what follows it.
struct Transfer {
    QTcpSocket socket;
    QByteArray got;
    qint64 raw = 0; // a download's bytes after the answer line, counted only
    bool download = false;

    bool open(quint16 port, const QString& token) {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] {
            const QByteArray in = socket.readAll();
            // For a download, once the answer line is in `got`, later reads are only counted in
            // `raw`, not kept. `got` still holds any payload that arrived in the same reads as the
            // answer line.
            if (download && got.contains('\n'))
                raw += in.size();
            else
                got += in;
        });
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        if (!socket.waitForConnected(5000))
            return false;
        // Sends the ticket's token as the first message on the new connection, then waits up to 20
        // s for the answer line.
        socket.write(nuvra::connection::write(protocol::transfer(token)));
        return spin_until([this] { return got.contains('\n'); }, 20000);
    }
};

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QStringList server_options;
    // Arguments before "--" give the size, and everything after it is passed to the server.
    if (const qsizetype dash = args.indexOf("--"); dash >= 0) {
        server_options = args.mid(dash + 1);
        args = args.mid(0, dash);
    }
    // A non-numeric size parses as 0. For example, 50 gives 52428800 bytes.
    const qint64 mib = args.isEmpty() ? 50 : args.first().toLongLong();
    const qint64 size = mib * 1024 * 1024;
    QTemporaryDir dir;
    ServerProcess server;
    const quint16 port = server.start(
        dir.filePath("bench.sqlite"), 0,
        QStringList{"--max-file-bytes", QString::number(size), "--line-rate", "100/200"} +
            server_options);
    if (!port) {
        std::fprintf(stderr, "the server did not start:\n%s\n",
                     qPrintable(server.log_since_start()));
        return 1;
    }
    Chat alice, bob;
    // Each user registers on a short-lived connection in the ASCII form, and any reply ends the
    // wait before that connection is destroyed.
    for (const QString name : {"alice", "bob"}) {
        Chat reg;
        reg.open(port);
        reg.send(protocol::register_request(name, "pw-" + name), nuvra::connection::Form::Ascii);
        spin_until([&] { return !reg.inbox.isEmpty(); }, 20000);
    }
    if (!alice.open(port) || !bob.open(port))
        return 1;
    alice.send(protocol::login("alice", "pw-alice"));
    bob.send(protocol::login("bob", "pw-bob"));
    // A missing `max_file_bytes` reads as 0 and fails the check. Only Bob's login status is tested
    // directly.
    if (alice.next_of("login_response").value("max_file_bytes").toInteger() < size ||
        bob.next_of("login_response").value("status").toString() != "success") {
        std::fprintf(stderr, "no files, or no login\n");
        return 1;
    }

    QByteArray content(size, Qt::Uninitialized);
    // A fixed seed gives the same bytes on every run. The size is a whole number of MiB, so it
    // divides into 32-bit words.
    QRandomGenerator gen(1);
    gen.fillRange(reinterpret_cast<quint32*>(content.data()), int(size / 4));
    const QString sha256 =
        QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());

    LineClock lines;
    lines.watch(alice);
    // Without a transfer, as long as an upload takes about.
    const double plain = plain_copy(content);
    lines.start(bob);
    // The idle phase lasts four times the plain copy's duration, with a minimum of 2 s. A 0.1 s
    // copy gives 400 ms, which is raised to 2000 ms.
    spin_until([] { return false; }, std::max(2000, int(plain * 4000)));
    lines.stop();
    const double idle_p50 = lines.percentile(0.5), idle_p99 = lines.percentile(0.99);
    const std::size_t idle_n = lines.ms.size();

    protocol::FileOffer offer{1, "bench.bin", size, sha256, "application/octet-stream", {}, {}};
    alice.send(protocol::file_offer(offer));
    const QJsonObject ticket = alice.next_of("file_ticket");
    Transfer up;
    if (!up.open(port, ticket.value("token").toString())) {
        std::fprintf(stderr, "no upload: %s\n", qPrintable(server.log_since_start()));
        return 1;
    }
    lines.start(bob);
    qint64 offset = 0;
    // Each `bytesWritten` signal refills the socket, so the upload runs without this code stepping
    // in.
    QObject::connect(&up.socket, &QTcpSocket::bytesWritten, &up.socket,
                     [&] { pump(up.socket, content, offset); });
    QElapsedTimer t;
    t.start();
    pump(up.socket, content, offset);
    spin_until([&] { return up.got.count('\n') >= 2; }, 300000);
    const double upload = double(t.nsecsElapsed()) / 1e9;
    lines.stop();
    const double up_p50 = lines.percentile(0.5), up_p99 = lines.percentile(0.99);
    const std::size_t up_n = lines.ms.size();
    QString file;
    // Chat lines are also of type "message", so messages are skipped until one carries a file
    // object with an id.
    while (file.isEmpty()) {
        const QJsonObject m = alice.next_of("message");
        if (m.isEmpty())
            break;
        file = m.value("file").toObject().value("id").toString();
    }

    bob.send(protocol::file_fetch(2, file));
    const QJsonObject fetch = bob.next_of("file_ticket");
    lines.watch(alice);
    lines.start(bob);
    Transfer down;
    down.download = true;
    // The download time includes opening the connection and the answer line, because the clock
    // restarts before `open`.
    t.restart();
    if (!down.open(port, fetch.value("token").toString()) ||
        !down.got.startsWith(R"({"type": "transfer_ready")")) {
        std::fprintf(stderr, "no download: %s\n", down.got.constData());
        return 1;
    }
    // Payload bytes are `raw` plus whatever in `got` follows the newline. For example, if `got`
    // has 100 bytes with the newline at index 59, that is 40 bytes plus `raw`.
    spin_until([&] { return down.raw + down.got.size() - down.got.indexOf('\n') - 1 >= size; },
               300000);
    const double download = double(t.nsecsElapsed()) / 1e9;
    lines.stop();
    const double down_p99 = lines.percentile(0.99), down_p50 = lines.percentile(0.5);

    const double mb = double(size) / (1024 * 1024);
    std::printf("%lld MiB on loopback (%s)\n", mib,
                qPrintable(up.got.trimmed().split('\n').last()));
    std::printf("plain copy, one socket: %8.1f MiB/s\n", mb / plain);
    // A ratio above 1 means the server transfer beat the plain in-process copy.
    std::printf("upload:                 %8.1f MiB/s  (%.2fx the plain copy)\n", mb / upload,
                plain / upload);
    std::printf("download:               %8.1f MiB/s  (%.2fx the plain copy)\n", mb / download,
                plain / download);
    std::printf("chat lines every %d ms, delivery p50 / p99:\n", kLineEveryMs);
    std::printf("  no transfer:          %6.2f / %6.2f ms  (%zu lines)\n", idle_p50, idle_p99,
                idle_n);
    std::printf("  during the upload:    %6.2f / %6.2f ms  (%zu lines)\n", up_p50, up_p99, up_n);
    std::printf("  during the download:  %6.2f / %6.2f ms  (%zu lines)\n", down_p50, down_p99,
                lines.ms.size());
    return 0;
}
