// A file on two nodes sharing PostgreSQL: a 20 MiB file is sent on node A, then fetched by
// a user on A and by one on B; the time of each fetch is printed with B's against A's, and
// a fetch from one node keeping its files in a folder as the reference.
//   build/bin/bench_transfer_nodes [--mib 20] [--runs 5]
// Real nuvra-server processes on a throwaway cluster, real sockets on 127.0.0.1.

#include "connection/protocol.h"
#include "server/account_store.h"
#include "server/database.h"
#include "support/chat_peer.h"
#include "support/pg_cluster.h"
#include "support/server_process.h"
#include "support/transfer_peer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>

using namespace nuvra::server;
using namespace nuvra::support;
namespace protocol = nuvra::connection::protocol;

namespace {

// Reads the peer's messages in order, dropping any of another type, until one of `type` arrives;
// empty as soon as a single read waits 60 s without a message.
std::optional<QJsonObject> next_of_type(ChatPeer& peer, const QString& type) {
    for (;;) {
        const auto m = peer.next(60'000);
        if (!m)
            return std::nullopt;
        if (m->value("type").toString() == type)
            return *m;
    }
}

bool log_in(ChatPeer& peer, quint16 port, const QString& name) {
    // The password is "pw-" plus the name, the same rule create_accounts uses for bob, alice and
    // carol.
    return peer.log_in(port, protocol::login(name, "pw-" + name));
}

// The file's id once alice has sent it on `port`; empty when that failed.
QString send_file(ChatPeer& alice, quint16 port, const QByteArray& content) {
    // The offer gives the file's size and the hex SHA-256 of its bytes. The ticket it brings back
    // has a token, which opens a separate transfer connection, and the file's id, which is
    // returned only after that connection reports transfer_done.
    protocol::FileOffer o;
    o.ref = 1;
    o.name = QStringLiteral("bench.bin");
    o.size = content.size();
    o.sha256 =
        QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    o.mime = QStringLiteral("application/octet-stream");
    alice.send(protocol::file_offer(o));
    const auto ticket = next_of_type(alice, "file_ticket");
    if (!ticket)
        return {};
    // The transfer connection must first report transfer_ready; only then are the bytes sent, all
    // in one call.
    TransferPeer t;
    if (!t.open(port, ticket->value("token").toString()) ||
        t.answer().value("type").toString() != QLatin1String("transfer_ready"))
        return {};
    t.send(content);
    if (t.answer().value("type").toString() != QLatin1String("transfer_done"))
        return {};
    return ticket->value("file").toString();
}

// Milliseconds from the fetch asked to the last byte in, or -1 when the bytes differ.
double fetch_ms(ChatPeer& peer, quint16 port, const QString& id, const QByteArray& content,
                int ref) {
    // The clock starts before the request, so the time includes the ticket's round trip and
    // opening the transfer connection, not just the bytes.
    QElapsedTimer timer;
    timer.start();
    peer.send(protocol::file_fetch(ref, id));
    const auto ticket = next_of_type(peer, "file_ticket");
    if (!ticket)
        return -1;
    TransferPeer t;
    if (!t.open(port, ticket->value("token").toString()) ||
        t.answer().value("type").toString() != QLatin1String("transfer_ready"))
        return -1;
    // The bytes are compared only after the time is taken, so the comparison is not part of the
    // measured time.
    const QByteArray got = t.rest();
    const double ms = timer.nsecsElapsed() / 1e6;
    return got == content ? ms : -1;
}

// The list is taken by value and sorted; for an even count the upper middle value wins, e.g.
// [1,2,3,4] gives 3. Failed fetches (-1) sort first, so [-1,-1,3,4,5] still gives 3.
double median(QList<double> v) {
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? -1 : v[v.size() / 2];
}

void create_accounts(AccountStore& accounts) {
    // The result of each create is ignored, so an account that could not be made shows up only
    // later, as a failed login.
    for (const QString name : {"alice", "bob", "carol"})
        accounts.create(name, "pw-" + name, &accounts, [](const AccountStore::Result&) {});
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    qsizetype mib = 20;
    int runs = 5;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        // An unknown argument, or a flag without a value, prints the usage and exits with 2.
        if (args[i] == QStringLiteral("--mib") && i + 1 < args.size())
            mib = args[++i].toInt();
        else if (args[i] == QStringLiteral("--runs") && i + 1 < args.size())
            runs = std::max(1, args[++i].toInt());
        else {
            std::fprintf(stderr, "usage: %s [--mib 20] [--runs 5]\n", argv[0]);
            return 2;
        }
    }
    // The generator's seed is fixed, so each run of the benchmark sends the same bytes: the low
    // byte of each 32-bit draw.
    QByteArray content(mib * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator gen(1);
    for (char& c : content)
        c = char(gen.generate() & 0xff);

    PgCluster pg;
    if (const auto error = pg.start()) {
        std::fprintf(stderr, "no PostgreSQL: %s\n", qPrintable(*error));
        return 1;
    }
    pg.export_password();
    const QString url = pg.url();
    {
        // The store sits in its own block, so it is destroyed before the nodes start.
        AccountStore accounts(AccountStore::HashCost::minimal(), AccountStore::Mode::Inline);
        if (const auto error = accounts.open(std::get<DatabaseAddress>(parse_database_url(url)))) {
            std::fprintf(stderr, "accounts: %s\n", qPrintable(*error));
            return 1;
        }
        create_accounts(accounts);
    }
    ServerProcess a, b;
    // Both nodes share the cluster's environment and database URL, so a file sent on A can be
    // fetched through B.
    a.set_environment(pg.environment());
    b.set_environment(pg.environment());
    if (!a.start(url, 0) || !b.start(url, 0)) {
        std::fprintf(stderr, "the nodes did not start\n");
        return 1;
    }
    // alice sends on A, bob fetches on A, and carol fetches on B.
    ChatPeer alice, on_a, on_b;
    if (!log_in(alice, a.port(), "alice") || !log_in(on_a, a.port(), "bob") ||
        !log_in(on_b, b.port(), "carol")) {
        std::fprintf(stderr, "login failed\n");
        return 1;
    }
    QElapsedTimer sent;
    // The send time covers the offer, the ticket and the upload up to transfer_done.
    sent.start();
    const QString id = send_file(alice, a.port(), content);
    const double send_ms = sent.nsecsElapsed() / 1e6;
    if (id.isEmpty()) {
        std::fprintf(stderr, "the upload failed\n");
        return 1;
    }
    QList<double> on_a_ms, on_b_ms;
    // In each run A fetches first, then B. The request ref 10+run differs from the upload's ref 1
    // and from every earlier run's.
    for (int run = 0; run < runs; ++run) {
        on_a_ms << fetch_ms(on_a, a.port(), id, content, 10 + run);
        on_b_ms << fetch_ms(on_b, b.port(), id, content, 10 + run);
    }

    // One node, its files in a folder beside its SQLite file.
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("chat.sqlite"));
    {
        AccountStore accounts(AccountStore::HashCost::minimal(), AccountStore::Mode::Inline);
        if (const auto error = accounts.open(db)) {
            std::fprintf(stderr, "accounts: %s\n", qPrintable(*error));
            return 1;
        }
        create_accounts(accounts);
    }
    // If this node or its logins fail, folder_ms stays empty, its median is -1 and folder_send_ms
    // keeps -1; the exit code does not depend on them.
    ServerProcess single;
    QList<double> folder_ms;
    double folder_send_ms = -1;
    if (single.start(db, 0)) {
        ChatPeer sender, fetcher;
        if (log_in(sender, single.port(), "alice") && log_in(fetcher, single.port(), "bob")) {
            sent.restart();
            const QString folder_id = send_file(sender, single.port(), content);
            folder_send_ms = sent.nsecsElapsed() / 1e6;
            // A failed upload gives an empty id, which skips every fetch.
            for (int run = 0; !folder_id.isEmpty() && run < runs; ++run)
                folder_ms << fetch_ms(fetcher, single.port(), folder_id, content, 10 + run);
        }
    }

    const double fa = median(on_a_ms), fb = median(on_b_ms), ff = median(folder_ms);
    const double mib_f = double(mib);
    std::printf("%lld MiB file, median of %d fetches (-1: failed or bytes differ)\n",
                qlonglong(mib), runs);
    std::printf("%-40s %10s %10s\n", "", "ms", "MiB/s");
    const auto row = [&](const char* what, double ms) {
        // MiB/s is the size over seconds: 20 MiB in 400 ms prints 50.0. A time of 0 or -1 prints
        // -1.
        std::printf("%-40s %10.1f %10.1f\n", what, ms, ms > 0 ? mib_f / (ms / 1000) : -1.0);
    };
    row("sent on node A (PostgreSQL)", send_ms);
    row("fetched on node A (PostgreSQL)", fa);
    row("fetched on node B (PostgreSQL)", fb);
    row("sent on one node (folder)", folder_send_ms);
    row("fetched on one node (folder)", ff);
    // Each ratio is -1 when its reference median failed.
    std::printf("node B / node A: %.2fx; node B / one node with a folder: %.2fx\n",
                fa > 0 ? fb / fa : -1.0, ff > 0 ? fb / ff : -1.0);
    // Only the two fetch medians decide success; the send and the folder node do not.
    return fa > 0 && fb > 0 ? 0 : 1;
}
